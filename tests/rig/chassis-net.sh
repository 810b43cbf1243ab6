#!/usr/bin/env bash
# The network of a lab chassis, made from one description of it: every slot in a network
# namespace of its own with its own address on one bridge, and chosen slots' links slowed down,
# made lossy or cut off. Needs root, iproute2, nftables, and vde2 for delayed links.
#
#   chassis-net.sh up TAG DESCRIPTION RUNDIR   make it; prints "SLOT NETNS ADDRESS" per slot
#   chassis-net.sh partition TAG SLOT...       cut the slots' links (both ways)
#   chassis-net.sh heal TAG SLOT...            join them again
#   chassis-net.sh set TAG RUNDIR SLOT SETTING... change a link: delay=MS[+JITTER] (a delayed
#                                              link only), loss=PERCENT (0: none)
#   chassis-net.sh down TAG RUNDIR             remove everything "up" made
#
# TAG prefixes every namespace (TAGb the bridge's, TAGs<slot> a slot's), so include a pid to
# keep chassis of different runs apart. RUNDIR holds the delayed links' control sockets and
# pid files. The description has one line per occupied slot ('#' starts a comment):
#
#   net 10.77                  the /16 of the bridge (optional, default 10.77)
#   1 1                        slot, type (1 and 4 supervisors, others line cards)
#   3 2 delay=50+10            50 ms each way, +-10 ms jitter (vde_switch and wirefilter);
#                              delay=0 makes a link whose delay "set" may change later
#   4 2 loss=5                 5 % of the packets on the link lost, each way (nftables)
#
# Slot S gets NET.1.S/16. A delayed link runs through two vde_switch processes (a tap device in
# the slot's namespace, one on the bridge) joined by wirefilter; the kernel here has no netem.
# Loss and partitions are nftables rules on the bridge's forwarding path, so neither end sees
# anything but a packet that never arrived.
set -euo pipefail

die() { echo "chassis-net: $*" >&2; exit 1; }

valid_tag() { [[ "$1" =~ ^[a-z][a-z0-9]{1,10}$ ]] || die "bad tag '$1' (a-z0-9, 2 to 11 characters)"; }

# The bridge-side interface of slot $2 in bridge namespace $1: its veth end, or for a delayed
# link its tap.
port_of() { if ip -n "$1" link show "t$2" >/dev/null 2>&1; then echo "t$2"; else echo "v$2"; fi; }

# set_loss BRIDGE_NS SLOT PERCENT: a chain of the slot's own that the forwarding path jumps to
# both ways, holding the drop rule (none for 0).
set_loss() {
  local br=$1 s=$2 pct=$3 port
  [[ "$pct" =~ ^[0-9]+$ ]] && [ "$pct" -le 100 ] || die "slot $s: loss=$pct: want 0 to 100"
  if ! ip netns exec "$br" nft list chain bridge rvnet "loss$s" >/dev/null 2>&1; then
    port=$(port_of "$br" "$s")
    ip netns exec "$br" nft -f - <<EOF
add chain bridge rvnet loss$s
add rule bridge rvnet forward iifname "$port" jump loss$s
add rule bridge rvnet forward oifname "$port" jump loss$s
EOF
  fi
  ip netns exec "$br" nft flush chain bridge rvnet "loss$s"
  if [ "$pct" -ge 100 ]; then
    ip netns exec "$br" nft add rule bridge rvnet "loss$s" drop
  elif [ "$pct" -gt 0 ]; then
    ip netns exec "$br" nft add rule bridge rvnet "loss$s" numgen random mod 100 "<" "$pct" drop
  fi
}

# set_delay RUNDIR SLOT MS[+JITTER]: the wirefilter between the slot's two switches, (re)started.
set_delay() {
  local run=$1 s=$2 d=$3
  [[ "$d" =~ ^[0-9]+(\+[0-9]+)?$ ]] || die "slot $s: delay=$d"
  [ -S "$run/s$s.slot/ctl" ] || die "slot $s: not a delayed link (give it delay= in the description)"
  if [ -f "$run/s$s.wire.pid" ]; then
    kill "$(cat "$run/s$s.wire.pid")" 2>/dev/null || true
    rm -f "$run/s$s.wire.pid"
  fi
  wirefilter -v "$run/s$s.slot:$run/s$s.br" -d "$d" --daemon --pidfile "$run/s$s.wire.pid"
  wait_for test -s "$run/s$s.wire.pid" || die "slot $s: wirefilter did not start"
}

read_description() {
  net=10.77
  slots=()
  declare -gA delay=() loss=()
  local line slot type word
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    read -r -a f <<<"$line" || true
    [ ${#f[@]} -eq 0 ] && continue
    if [ "${f[0]}" = net ]; then
      [[ "${f[1]:-}" =~ ^[0-9]{1,3}\.[0-9]{1,3}$ ]] || die "net: want two numbers, as 10.77"
      net=${f[1]}
      continue
    fi
    slot=${f[0]} type=${f[1]:-}
    [[ "$slot" =~ ^[0-9]+$ ]] && [ "$slot" -ge 1 ] && [ "$slot" -le 255 ] ||
      die "slot '$slot': want 1 to 255"
    [[ "$type" =~ ^[0-9]+$ ]] || die "slot $slot: want its type"
    for word in "${f[@]:2}"; do
      case $word in
        delay=*) [[ "${word#delay=}" =~ ^[0-9]+(\+[0-9]+)?$ ]] || die "slot $slot: $word"
                 delay[$slot]=${word#delay=} ;;
        loss=*) [[ "${word#loss=}" =~ ^[0-9]+$ ]] && [ "${word#loss=}" -le 100 ] || die "slot $slot: $word"
                loss[$slot]=${word#loss=} ;;
        *) die "slot $slot: unknown setting '$word' (delay=MS[+JITTER], loss=PERCENT)" ;;
      esac
    done
    slots+=("$slot")
  done <"$1"
  [ ${#slots[@]} -gt 0 ] || die "no slots in $1"
}

wait_for() { # wait_for TEST... : up to 30 s
  local i
  for i in $(seq 300); do "$@" && return 0; sleep 0.1; done
  return 1
}

up() {
  local desc=$2 br=${1}b s ns
  up_tag=$1 up_run=$3 made=0
  read_description "$desc"
  mkdir -p "$up_run"
  local run=$up_run tag=$up_tag
  : >"$run/netns"
  # Whatever fails from here on, nothing stays behind.
  trap '[ "$made" = 1 ] || down "$up_tag" "$up_run" >/dev/null 2>&1' EXIT
  # Listed before they are made, so that "down" finds whatever part of them was made.
  { echo "$br"; for s in "${slots[@]}"; do echo "${tag}s$s"; done; } >"$run/netns"
  sed 's/^/netns add /' "$run/netns" | ip -b -
  {
    echo "link set lo up"
    echo "link add br0 type bridge"
    echo "link set br0 up"
    for s in "${slots[@]}"; do
      [ -n "${delay[$s]:-}" ] && continue
      echo "link add v$s type veth peer name eth0 netns ${tag}s$s"
      echo "link set v$s master br0"
      echo "link set v$s up"
    done
  } | ip -n "$br" -b -
  for s in "${slots[@]}"; do
    [ -z "${delay[$s]:-}" ] && continue
    ns=${tag}s$s
    ip netns exec "$ns" vde_switch -s "$run/s$s.slot" -M "$run/s$s.slot.mgmt" -t eth0 -d -p "$run/s$s.slot.pid"
    ip netns exec "$br" vde_switch -s "$run/s$s.br" -M "$run/s$s.br.mgmt" -t "t$s" -d -p "$run/s$s.br.pid"
    wait_for test -S "$run/s$s.slot/ctl" -a -S "$run/s$s.br/ctl" || die "slot $s: the vde switches did not come up"
    set_delay "$run" "$s" "${delay[$s]}"
    wait_for ip -n "$br" link show "t$s" >/dev/null 2>&1 || die "slot $s: no tap on the bridge"
    ip -n "$br" link set "t$s" master br0
    ip -n "$br" link set "t$s" up
  done
  for s in "${slots[@]}"; do
    printf 'link set lo up\naddr add %s.1.%s/16 dev eth0\nlink set eth0 up\n' "$net" "$s" |
      ip -n "${tag}s$s" -b -
  done
  {
    echo "table bridge rvnet {"
    echo "  set cut { type ifname; }"
    echo "  chain forward {"
    echo "    type filter hook forward priority 0; policy accept;"
    echo "    iifname @cut drop"
    echo "    oifname @cut drop"
    echo "  }"
    echo "}"
  } | ip netns exec "$br" nft -f -
  for s in "${slots[@]}"; do
    if [ -n "${loss[$s]:-}" ]; then set_loss "$br" "$s" "${loss[$s]}"; fi
  done
  made=1
  for s in "${slots[@]}"; do echo "$s ${tag}s$s $net.1.$s"; done
}

# partition|heal TAG SLOT...: the slots' bridge ports into or out of the set of cut links.
cut() {
  local op=$1 tag=$2 br=${2}b s ports=()
  shift 2
  [ $# -gt 0 ] || die "which slots?"
  for s in "$@"; do
    [[ "$s" =~ ^[0-9]+$ ]] || die "slot '$s'"
    ports+=("\"$(port_of "$br" "$s")\"")
  done
  local list
  list=$(IFS=,; echo "${ports[*]}")
  ip netns exec "$br" nft "$op" element bridge rvnet cut "{ $list }"
}

down() {
  local tag=$1 run=$2 f ns pid
  # The wirefilters first: one whose switch went away spins on its socket.
  for f in "$run"/*.wire.pid "$run"/*.pid; do
    [ -e "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  # And any of this chassis's link processes a pid file missed (started while another stopped).
  for pid in $(pgrep -f -- "$run/s[0-9]+\.(slot|br)" || true); do kill "$pid" 2>/dev/null || true; done
  if [ -f "$run/netns" ]; then
    while read -r ns; do
      if [[ "$ns" =~ ^${tag}(b|s[0-9]+)$ ]] && [ -e "/run/netns/$ns" ]; then echo "netns delete $ns"; fi
    done <"$run/netns" | ip -force -b - 2>/dev/null || true
    rm -f "$run/netns"
  fi
  rm -rf "$run"/s*.slot "$run"/s*.br "$run"/*.mgmt
}

[ $# -ge 2 ] || die "usage: $0 up TAG DESCRIPTION RUNDIR | partition TAG SLOT... | heal TAG SLOT... | set TAG RUNDIR SLOT SETTING... | down TAG RUNDIR"
[ "$(id -u)" -eq 0 ] || die "needs root"
cmd=$1 tag=$2
valid_tag "$tag"
shift 2
case $cmd in
  up) [ $# -eq 2 ] || die "up TAG DESCRIPTION RUNDIR"; up "$tag" "$1" "$2" ;;
  partition) cut add "$tag" "$@" ;;
  heal) cut delete "$tag" "$@" ;;
  set)
    [ $# -ge 3 ] || die "set TAG RUNDIR SLOT SETTING..."
    run=$1 slot=$2
    shift 2
    for word in "$@"; do
      case $word in
        delay=*) set_delay "$run" "$slot" "${word#delay=}" ;;
        loss=*) set_loss "${tag}b" "$slot" "${word#loss=}" ;;
        *) die "unknown setting '$word' (delay=MS[+JITTER], loss=PERCENT)" ;;
      esac
    done ;;
  down) [ $# -eq 1 ] || die "down TAG RUNDIR"; down "$tag" "$1" ;;
  *) die "unknown command '$cmd'" ;;
esac
