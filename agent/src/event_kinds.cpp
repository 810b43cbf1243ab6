// The kinds of event: their names, the journal's message ids (fixed: a catalog or a filter on
// MESSAGE_ID keeps working across versions, so never change one) and their usual priority.
#include "event.h"

#include <cctype>
#include <cstring>

namespace rva {
namespace {

const event_kind_info KINDS[EV_KIND_COUNT] = {
    {"service-started", "fc41e6ab00384719878f44007d9aebe9", PRI_INFO},
    {"service-exited", "8bdbda847843467eb1e09f7b29b43757", PRI_NOTICE},
    {"service-restarted", "244348c948b24f82ade9e20a67e04761", PRI_NOTICE},
    {"operator-stop", "e9da487fde604134b47b6234d6c699bc", PRI_NOTICE},
    {"operator-start", "6dbe51e369f24ff8b487716d60b7b65b", PRI_NOTICE},
    {"operator-restart", "4345ae70ecdb408bafaaac662d2dfecd", PRI_NOTICE},
    {"module-lost", "46bdd905fe0b462f93026767061f3124", PRI_ERR},
    {"module-back", "167fe13f06244389846b3907ca037846", PRI_NOTICE},
    {"role-changed", "970ed0c898ef4234a92a11dff3c6bada", PRI_WARNING},
    {"access-refused", "2adb568b727949619d76a3b8b47ebc49", PRI_WARNING},
    {"exit-log-trimmed", "270c74db9c9041c5814d458dfed1590e", PRI_INFO},
    {"cores-trimmed", "8389714d70d14dfd84996de56d87798c", PRI_INFO},
    {"disk-full", "5f6841331ba24b4493d8682b54d3d6c2", PRI_CRIT},
    {"disk-recovered", "d0662512265740af954ed6ce93407855", PRI_NOTICE},
    {"cpu-rising", "9734fa290205450e9289cb86ee0d411a", PRI_WARNING},
    {"cpu-falling", "1e1341cc73674083b2ec4e51c3c15dda", PRI_NOTICE},
    {"memory-low", "774e6acb79a749bdb4cf56c567a75646", PRI_WARNING},
    {"memory-recovered", "f9525e5540a142988b2ccbd36b3f94ee", PRI_NOTICE},
};

const char *const PRIORITIES[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

} // namespace

const event_kind_info &event_kind_of(uint32_t kind) {
    static const event_kind_info unknown{"unknown", "00000000000000000000000000000000", PRI_INFO};
    return kind < EV_KIND_COUNT ? KINDS[kind] : unknown;
}

bool event_kind_named(const std::string &name, uint32_t &kind) {
    for (uint32_t k = 0; k < EV_KIND_COUNT; ++k) {
        if (name == KINDS[k].name) {
            kind = k;
            return true;
        }
    }
    return false;
}

const char *priority_name(int priority) {
    return priority >= PRI_EMERG && priority <= PRI_DEBUG ? PRIORITIES[priority] : "info";
}

bool priority_named(const std::string &name, int &priority) {
    for (int p = PRI_EMERG; p <= PRI_DEBUG; ++p) {
        if (name == PRIORITIES[p]) {
            priority = p;
            return true;
        }
    }
    return false;
}

std::string journal_field_name(const std::string &key) {
    if (key == "status") return "RUNVIEW_EXIT_STATUS";
    if (key == "core") return "RUNVIEW_CORE_FILE";
    std::string out = "RUNVIEW_";
    for (char c : key) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
    return out;
}

} // namespace rva
