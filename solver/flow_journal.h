// The capacities a max-flow run changes, with the values they had: probing
// holds a variable at 0 and at 1 from the same flow, and restoring these
// values takes it back to that flow in time proportional to what the hold
// pushed, where a further run would first have to push it all back.
// Augmentation is the only step of a run that writes a capacity (residual
// ones along the path, the terminal ones at its two ends), so it alone saves.
#pragma once

#include <cstddef>
#include <cstring>

#include "solver/errors.h"

namespace qpbo {

template <typename REAL>
class FlowJournal {
public:
    explicit FlowJournal(ErrorFunction error_callback) : error_callback_(error_callback) {}
    FlowJournal(const FlowJournal&) = delete;
    FlowJournal& operator=(const FlowJournal&) = delete;
    ~FlowJournal() { mem_free(items_); }

    // Saves the value at `where` before it is written.
    void save(REAL* where) {
        if (size_ == capacity_) grow();
        items_[size_].where = where;
        items_[size_].value = *where;
        ++size_;
    }

    // Writes every saved value back, the latest first, so that a place saved
    // more than once ends with its first value; the journal is then empty.
    void restore() {
        while (size_ > 0) {
            --size_;
            *items_[size_].where = items_[size_].value;
        }
    }

    // Forgets every saved value (the writes stay).
    void clear() { size_ = 0; }

    std::size_t size() const { return size_; }

    // Calls f(where) for every place saved, in the order saved.
    template <typename F>
    void for_each(F f) const {
        for (std::size_t k = 0; k < size_; ++k) f(items_[k].where);
    }

private:
    struct Entry {
        REAL* where;
        REAL value;
    };

    void grow() {
        const std::size_t capacity = capacity_ ? 2 * capacity_ : 1024;
        if (capacity > static_cast<std::size_t>(-1) / sizeof(Entry)) out_of_memory(error_callback_);
        Entry* items = static_cast<Entry*>(mem_alloc(sizeof(Entry) * capacity));
        if (!items) out_of_memory(error_callback_);
        if (size_) std::memcpy(static_cast<void*>(items), items_, sizeof(Entry) * size_);
        mem_free(items_);
        items_ = items;
        capacity_ = capacity;
    }

    Entry* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    ErrorFunction error_callback_;
};

}  // namespace qpbo
