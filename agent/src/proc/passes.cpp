// Queueing, joining and reading the passes.
#include "passes.h"

#include <algorithm>

namespace rva {

struct pass {
    uint32_t key;
    bool done = false;
    std::shared_ptr<pass_result> result;
};

namespace {

bool key_reading(const pass_queue &q, uint32_t key) {
    return std::find(q.reading.begin(), q.reading.end(), key) != q.reading.end();
}

// Whether p may begin now: a slot is free, no pass of its key reads, and no pass that waits
// longer could take the slot instead (lock held).
bool may_begin(const pass_queue &q, const pass &p) {
    if (q.reading.size() >= MAX_PASSES_READING || key_reading(q, p.key)) return false;
    for (const auto &w : q.waiting) {
        if (w.get() == &p) return true;
        if (!key_reading(q, w->key)) return false; // an older one may begin first
    }
    return false;
}

} // namespace

std::shared_ptr<pass_result> pass_rows(pass_queue &q, uint32_t key,
                                       const std::function<void(pass_result &)> &read) {
    std::unique_lock<std::mutex> lock(q.m);
    std::shared_ptr<pass> p;
    for (const auto &w : q.waiting) {
        if (w->key == key) p = w;
    }
    if (p == nullptr) {
        p = std::make_shared<pass>();
        p->key = key;
        q.waiting.push_back(p);
    }
    while (!p->done) {
        if (!may_begin(q, *p)) {
            q.changed.wait(lock);
            continue;
        }
        q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), p));
        q.reading.push_back(key);
        lock.unlock();
        auto result = std::make_shared<pass_result>();
        try {
            read(*result);
        } catch (...) {
            // Whoever joined gets what was read (possibly nothing) rather than waiting for ever.
            lock.lock();
            q.reading.erase(std::find(q.reading.begin(), q.reading.end(), key));
            p->result = result;
            p->done = true;
            q.changed.notify_all();
            throw;
        }
        lock.lock();
        q.reading.erase(std::find(q.reading.begin(), q.reading.end(), key));
        ++q.passes;
        p->result = std::move(result);
        p->done = true;
        q.changed.notify_all();
    }
    return p->result;
}

} // namespace rva
