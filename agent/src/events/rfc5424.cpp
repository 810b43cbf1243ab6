// The RFC 5424 formatter: every header field within its characters and length, every
// structured-data value escaped, the message free of line ends.
#include "rfc5424.h"

#include <cstdio>
#include <ctime>

namespace rva {
namespace {

// A header field: printable US-ASCII without spaces, at most max characters; "-" when empty.
std::string header_field(const std::string &text, size_t max) {
    std::string out;
    for (char c : text) {
        if (out.size() == max) break;
        unsigned char u = static_cast<unsigned char>(c);
        out += u > 32 && u < 127 ? c : '_';
    }
    return out.empty() ? "-" : out;
}

// A PARAM-NAME: printable, none of = ] " and space, at most 32.
std::string param_name(const std::string &key) {
    std::string out;
    for (char c : key) {
        if (out.size() == 32) break;
        unsigned char u = static_cast<unsigned char>(c);
        bool ok = u > 32 && u < 127 && c != '=' && c != ']' && c != '"';
        out += ok ? c : '_';
    }
    return out.empty() ? "_" : out;
}

// A PARAM-VALUE: " \ and ] escaped; control characters (a line end would split the record
// for a reader of lines) become a space.
std::string param_value(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += static_cast<unsigned char>(c) < 32 || c == 127 ? ' ' : c;
    }
    return out;
}

std::string timestamp(int64_t time_us) {
    time_t t = static_cast<time_t>(time_us / 1000000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(time_us % 1000000));
    return buf;
}

} // namespace

std::string format_rfc5424(const event_record &e, const std::string &host, const char *app, pid_t pid) {
    int pri = SYSLOG_FACILITY_DAEMON * 8 + (e.priority >= PRI_EMERG && e.priority <= PRI_DEBUG ? e.priority : PRI_INFO);
    std::string out = "<" + std::to_string(pri) + ">1 " + timestamp(e.time_us) + " " + header_field(host, 255) + " " +
                      header_field(app, 48) + " " + std::to_string(pid) + " " +
                      header_field(event_kind_of(e.kind).name, 32) + " [" + SD_ID;
    for (const event_field &f : e.fields) out += " " + param_name(f.key) + "=\"" + param_value(f.value) + "\"";
    out += "] ";
    for (char c : e.message) out += static_cast<unsigned char>(c) < 32 || c == 127 ? ' ' : c;
    return out;
}

} // namespace rva
