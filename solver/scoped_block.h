// A work array that frees itself: every temporary block a solver routine
// takes (a drawn permutation, a mapping between passes, the contraction's
// read-out of the old graph) is owned by one of these, so that a failure that
// unwinds through the routine (a host's fatal handler or ErrorFunction that
// throws) leaves nothing behind; callers of the solver use it for their own
// work arrays alike. Memory comes from mem_alloc; exhausted memory goes
// through out_of_memory(error_callback).
#pragma once

#include <cstddef>

#include "solver/errors.h"

namespace qpbo {

template <typename T>
class ScopedBlock {
public:
    ScopedBlock() = default;
    ScopedBlock(const ScopedBlock&) = delete;
    ScopedBlock& operator=(const ScopedBlock&) = delete;
    ~ScopedBlock() { mem_free(data_); }

    // Room for n items (at least one byte is taken, so the result is never
    // null); the previous block, if any, is freed first.
    T* allocate(std::size_t n, ErrorFunction error_callback) {
        reset();
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) out_of_memory(error_callback);
        data_ = static_cast<T*>(mem_alloc(sizeof(T) * n));
        if (!data_) out_of_memory(error_callback);
        size_ = n;
        return data_;
    }
    void reset() {
        mem_free(data_);
        data_ = nullptr;
        size_ = 0;
    }
    void swap(ScopedBlock& other) {
        T* const d = data_;
        const std::size_t n = size_;
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = d;
        other.size_ = n;
    }
    T* get() const { return data_; }
    T& operator[](std::size_t k) const { return data_[k]; }
    std::size_t size() const { return size_; }  // items allocated; 0 after reset

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qpbo
