// Writing metrics in the Prometheus text exposition format (0.0.4) or in OpenMetrics (1.0.0):
// the same samples, with the family names, the end marker and the content type each wants.
#pragma once

#include "counters.h"

#include <cstdint>
#include <string>

namespace rva {

enum metric_type { METRIC_COUNTER, METRIC_GAUGE, METRIC_HISTOGRAM };

constexpr const char *TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *OPENMETRICS_CONTENT_TYPE =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

struct exposition {
    bool openmetrics = false;
    std::string out;
};

// A family's HELP and TYPE lines. name is the sample name: a counter's ends in _total, which
// OpenMetrics leaves out of the family name.
void family(exposition &x, const char *name, metric_type type, const char *help);

// One label pair, name="value" with the value escaped; labels are written joined by ','.
struct label {
    const char *name;
    std::string value;
};

// One sample: name{labels} value.
void sample(exposition &x, const char *name, std::initializer_list<label> labels, double value);
void sample_u64(exposition &x, const char *name, std::initializer_list<label> labels, uint64_t value);

// A histogram's samples (_bucket for each bound and +Inf, _sum, _count) from per-bucket counts.
void histogram_samples(exposition &x, const char *name, std::initializer_list<label> labels,
                       const uint64_t (&bucket)[LATENCY_BUCKETS], uint64_t count, uint64_t sum_ns);

// The end of the exposition (OpenMetrics marks it).
void finish(exposition &x);

// True when an Accept header asks for OpenMetrics before the text format.
bool wants_openmetrics(const char *accept);

} // namespace rva
