// The capacities a max-flow run changes, with the values they had: probing
// holds a variable at 0 and at 1 from the same flow, and restoring these
// values takes it back to that flow in time proportional to what the hold
// pushed, where a further run would first have to push it all back.
// Augmentation is the only step of a run that writes a capacity (residual
// ones along the path, the terminal ones at its two ends), so it alone saves.
// The two residual capacities of an arc and its sister are always written
// together and are saved as one entry: half the entries, each restored by
// value (exact for floating types as well, where adding back what was pushed
// need not be).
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
    ~FlowJournal() {
        mem_free(singles_.items);
        mem_free(pairs_.items);
    }

    // Saves the value at `where` before it is written.
    void save(REAL* where) {
        if (singles_.size == singles_.capacity) singles_.grow(error_callback_);
        singles_.items[singles_.size++] = {where, *where};
    }

    // Saves the values at `a` and `b` (an arc's residual capacity and its
    // sister's) before they are written.
    void save(REAL* a, REAL* b) {
        if (pairs_.size == pairs_.capacity) pairs_.grow(error_callback_);
        pairs_.items[pairs_.size++] = {a, b, *a, *b};
    }

    // Room for n more pairs, so that the n saves that follow need not ask
    // (save_reserved): one question per path instead of one per arc.
    void reserve_pairs(std::size_t n) {
        while (pairs_.capacity - pairs_.size < n) pairs_.grow(error_callback_);
    }
    void save_reserved(REAL* a, REAL* b) { pairs_.items[pairs_.size++] = {a, b, *a, *b}; }

    // Writes every saved value back, the latest first, so that a place saved
    // more than once ends with its first value; the journal is then empty.
    // (A place is saved alone or in pairs, never both ways.)
    void restore() {
        for (std::size_t k = pairs_.size; k > 0; --k) {
            const Pair& e = pairs_.items[k - 1];
            *e.a = e.va;
            *e.b = e.vb;
        }
        for (std::size_t k = singles_.size; k > 0; --k)
            *singles_.items[k - 1].where = singles_.items[k - 1].value;
        clear();
    }

    // Forgets every saved value (the writes stay).
    void clear() {
        singles_.size = 0;
        pairs_.size = 0;
    }

    // The entries: one per place saved alone, one per pair.
    std::size_t size() const { return singles_.size + pairs_.size; }

    // Calls f(where) for every place saved alone and for the first place of
    // every pair.
    template <typename F>
    void for_each(F f) const {
        for (std::size_t k = 0; k < singles_.size; ++k) f(singles_.items[k].where);
        for (std::size_t k = 0; k < pairs_.size; ++k) f(pairs_.items[k].a);
    }

private:
    struct Single {
        REAL* where;
        REAL value;
    };
    struct Pair {
        REAL *a, *b;
        REAL va, vb;
    };

    template <typename Entry>
    struct Entries {
        Entry* items = nullptr;
        std::size_t size = 0;
        std::size_t capacity = 0;

        void grow(ErrorFunction error_callback) {
            const std::size_t grown = capacity ? 2 * capacity : 1024;
            if (grown > static_cast<std::size_t>(-1) / sizeof(Entry)) out_of_memory(error_callback);
            Entry* moved = static_cast<Entry*>(mem_alloc(sizeof(Entry) * grown));
            if (!moved) out_of_memory(error_callback);
            if (size) std::memcpy(static_cast<void*>(moved), items, sizeof(Entry) * size);
            mem_free(items);
            items = moved;
            capacity = grown;
        }
    };

    Entries<Single> singles_;
    Entries<Pair> pairs_;
    ErrorFunction error_callback_;
};

}  // namespace qpbo
