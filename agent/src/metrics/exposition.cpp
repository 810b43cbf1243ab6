// The two text formats of a scrape, and which of them a scraper asks for.
#include "exposition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rva {
namespace {

// Builds the text of a scrape by appending to one string, and decides from an Accept header which
// format to use. A caller writes a family's header first, then its samples, and calls finish last.
// The append helpers keep label values, numbers and bounds in the form the formats accept. The
// openmetrics flag changes only the family name of counters and the end marker, so samples are
// written alike in both.
void append_escaped(std::string &out, const std::string &value) {
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Writes nothing when there are no labels and no le. le goes last and unescaped, since it is a
// number from bound_text or "+Inf".
void append_labels(std::string &out, std::initializer_list<label> labels, const char *le) {
    if (labels.size() == 0 && le == nullptr) return;
    out += '{';
    bool first = true;
    for (const label &l : labels) {
        if (!first) out += ',';
        first = false;
        out += l.name;
        out += "=\"";
        append_escaped(out, l.value);
        out += '"';
    }
    if (le != nullptr) {
        if (!first) out += ',';
        out += "le=\"";
        out += le;
        out += '"';
    }
    out += '}';
}

void append_double(std::string &out, double v) {
    char buf[40];
    // NaN and infinities are spelled out because printf would write "nan" and "inf".
    if (std::isnan(v)) std::snprintf(buf, sizeof buf, "NaN");
    else if (std::isinf(v)) std::snprintf(buf, sizeof buf, v > 0 ? "+Inf" : "-Inf");
    else std::snprintf(buf, sizeof buf, "%.15g", v);
    out += buf;
}

void append_u64(std::string &out, uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    out += buf;
}

// A bound as a plain decimal ("0.00001", "2.5", "10"), the form people write in queries.
std::string bound_text(double b) {
    char buf[32];
    // Six decimals are enough for the finest bound, 0.000025; a finer one would be rounded.
    std::snprintf(buf, sizeof buf, "%.6f", b);
    size_t n = std::strlen(buf);
    while (n > 0 && buf[n - 1] == '0') --n;
    // The zeros before the point survive because the loop stops at it: "10.000000" becomes "10."
    // and then "10".
    if (n > 0 && buf[n - 1] == '.') --n;
    return std::string(buf, n);
}

// The q of one media range of an Accept header ("type/sub;version=x;q=0.5"): 1 without one.
double quality(const char *params, size_t len) {
    // The q must start the parameters or follow ';' or a space, so a name that merely ends in q is
    // not taken for it.
    for (size_t i = 0; i + 1 < len; ++i) {
        if ((params[i] == 'q' || params[i] == 'Q') && params[i + 1] == '=' &&
            (i == 0 || params[i - 1] == ';' || params[i - 1] == ' '))
            return std::strtod(params + i + 2, nullptr);
    }
    return 1.0;
}

} // namespace

// With OpenMetrics, a counter named "x_total" gets the family name "x", while its samples keep the
// full name. help is written as it is, so it must hold no line break or backslash.
void family(exposition &x, const char *name, metric_type type, const char *help) {
    size_t len = std::strlen(name);
    if (x.openmetrics && type == METRIC_COUNTER && len > 6 && std::strcmp(name + len - 6, "_total") == 0)
        len -= 6;
    // Indexed by metric_type, so the order must match that enum.
    static const char *const types[] = {"counter", "gauge", "histogram"};
    x.out += "# HELP ";
    x.out.append(name, len);
    x.out += ' ';
    x.out += help;
    x.out += "\n# TYPE ";
    x.out.append(name, len);
    x.out += ' ';
    x.out += types[type];
    x.out += '\n';
}

void sample(exposition &x, const char *name, std::initializer_list<label> labels, double value) {
    x.out += name;
    append_labels(x.out, labels, nullptr);
    x.out += ' ';
    append_double(x.out, value);
    x.out += '\n';
}

// Writes the integer exactly, where going through a double and fifteen digits would round large
// counts.
void sample_u64(exposition &x, const char *name, std::initializer_list<label> labels, uint64_t value) {
    x.out += name;
    append_labels(x.out, labels, nullptr);
    x.out += ' ';
    append_u64(x.out, value);
    x.out += '\n';
}

void histogram_samples(exposition &x, const char *name, std::initializer_list<label> labels,
                       const uint64_t (&bucket)[LATENCY_BUCKETS], uint64_t count, uint64_t sum_ns) {
    std::string base = name;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < LATENCY_BUCKETS; ++i) {
        // Stored buckets count separately but the format wants running totals. Buckets 1, 2, 0
        // with a count of 3 give 1, 3, 3; if the count was read as 2, they give 1, 2, 2.
        cumulative += bucket[i];
        // The buckets are read one by one while others add to them: +Inf is the count and no
        // bucket goes above it, so the histogram a scraper reads is always consistent.
        uint64_t value = i + 1 == LATENCY_BUCKETS ? count : (cumulative < count ? cumulative : count);
        std::string le = i + 1 < LATENCY_BUCKETS ? bound_text(LATENCY_BOUNDS[i]) : "+Inf";
        x.out += base;
        x.out += "_bucket";
        append_labels(x.out, labels, le.c_str());
        x.out += ' ';
        append_u64(x.out, value);
        x.out += '\n';
    }
    x.out += base;
    x.out += "_sum";
    append_labels(x.out, labels, nullptr);
    x.out += ' ';
    // Nanoseconds become seconds, the unit of the bounds: 1500000000 is written as 1.5.
    append_double(x.out, static_cast<double>(sum_ns) / 1e9);
    x.out += '\n';
    x.out += base;
    x.out += "_count";
    append_labels(x.out, labels, nullptr);
    x.out += ' ';
    append_u64(x.out, count);
    x.out += '\n';
}

void finish(exposition &x) {
    if (x.openmetrics) x.out += "# EOF\n";
}

bool wants_openmetrics(const char *accept) {
    if (accept == nullptr) return false;
    // -1 marks a format the header does not mention, which differs from q=0, a refusal.
    double om = -1, text = -1;
    for (const char *p = accept; *p != '\0';) {
        const char *end = std::strchr(p, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        while (len > 0 && *p == ' ') {
            ++p;
            --len;
        }
        // Copied so that the searches and the number parsing below end with this range and do not
        // run on into the next one.
        std::string range(p, len);
        const char *params = std::strchr(range.c_str(), ';');
        size_t type_len = params != nullptr ? static_cast<size_t>(params - range.c_str()) : range.size();
        std::string type = range.substr(0, type_len);
        while (!type.empty() && type.back() == ' ') type.pop_back();
        double q = params != nullptr ? quality(params + 1, std::strlen(params + 1)) : 1.0;
        if (type == "application/openmetrics-text") {
            // Only the version this writer speaks, or none named.
            bool other_version = params != nullptr && std::strstr(params, "version=") != nullptr &&
                                 std::strstr(params, "version=1.0.0") == nullptr;
            // The highest q wins when a type is listed more than once.
            if (!other_version && q > om) om = q;
        } else if (type == "text/plain" || type == "*/*" || type == "text/*") {
            if (q > text) text = q;
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return om > 0 && om >= text;
}

} // namespace rva
