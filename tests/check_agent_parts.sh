#!/usr/bin/env bash
# The agent's parts (agent/src) stand in layers, each behind one public header: a file includes
# its own part's headers and the public header of a part below its own, never another part's
# inner headers and nothing of a part above. The chassis reaches the agent only through
# <rvagent/agent.h>. Names the file and line of every include that breaks this, and fails.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
SRC=agent/src

# The layers, lowest first, as drawn in docs/hacking.md: a part and its public header.
PARTS=(core proc supervise events record services serve metrics root)
declare -A PUBLIC=(
  [proc]=proc/proc.h [supervise]=supervise/supervise.h [events]=events/events.h
  [record]=agent_impl.h [services]=services/services.h [serve]=serve/serve.h
  [metrics]=metrics/metrics.h)
# The files at the top of agent/src, which are no folder's: each one's layer. core's headers are
# all public (the configuration and the vocabulary every part uses).
declare -A TOP=(
  [config.h]=core [config.cpp]=core [own_files.h]=core [own_files.cpp]=core [event.h]=core
  [event_kinds.cpp]=core [syslog_target.h]=core [syslog_target.cpp]=core [counters.h]=core
  [counters.cpp]=core [files_limit.h]=core [files_limit.cpp]=core
  [agent_impl.h]=record [peer_log.h]=record [agent_impl.cpp]=record
  [agent_root.cpp]=root [agent_events.cpp]=root)

declare -A RANK=()
for i in "${!PARTS[@]}"; do RANK[${PARTS[$i]}]=$i; done

status=0
say() { echo "$1"; status=1; }

# The part a file of agent/src belongs to ("" with a complaint when none).
part_of() {
  local rel=${1#"$SRC"/}
  if [[ $rel == */* ]]; then
    local dir=${rel%%/*}
    [[ -n ${RANK[$dir]:-} ]] && { echo "$dir"; return; }
  elif [[ -n ${TOP[$rel]:-} ]]; then
    echo "${TOP[$rel]}"
    return
  fi
  echo ""
}

while IFS= read -r file; do
  from=$(part_of "$file")
  if [[ -z $from ]]; then
    say "$file: in no layer of tests/check_agent_parts.sh (place it there and in docs/hacking.md)"
    continue
  fi
  while IFS=: read -r line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
    # Where the compiler finds it: beside the file first, then from agent/src.
    target=""
    if [[ -f $(dirname "$file")/$name ]]; then target=$(realpath -m --relative-to=. "$(dirname "$file")/$name")
    elif [[ -f $SRC/$name ]]; then target=$SRC/$name
    else continue; fi
    to=$(part_of "$target")
    [[ -z $to || $to == "$from" ]] && continue
    rel=${target#"$SRC"/}
    if (( RANK[$to] > RANK[$from] )); then
      say "$file:$line: includes $rel of $to, which stands above $from"
    elif [[ $to != core && $rel != "${PUBLIC[$to]:-}" ]]; then
      say "$file:$line: includes $rel, inside $to (its public header is ${PUBLIC[$to]:-none})"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard -- "$SRC" | grep -E '\.(h|cpp)$')

# The chassis plugs into the agent through its public interface only.
while IFS=: read -r file line text; do
  name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1/' <<<"$text")
  if [[ -f $SRC/$name && ! -f $(dirname "$file")/$name ]]; then
    say "$file:$line: includes the agent's $name (the chassis uses <rvagent/agent.h>)"
  fi
done < <(git ls-files --cached --others --exclude-standard -- agent/chassis | grep -E '\.(h|cpp)$' |
         xargs -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' || true)

exit $status
