// Calls of the module through the substitute host, for the gateway's tests:
// a call that also checks what every call must satisfy (no leaked array, no
// C++ exception out of the module, inputs untouched, the live-array count
// back where it was apart from the outputs), and builders of energy arrays in
// the class under test. Header only: the support library does not link the
// host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace gw {

inline host::CallResult call(int nlhs, const std::vector<const mxArray*>& inputs) {
    const long before = host::live_arrays();
    host::CallResult r = host::call(nlhs, inputs);
    EXPECT_FALSE(r.exception_escaped) << r.error;
    EXPECT_FALSE(r.inputs_modified);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_EQ(host::live_arrays(), before + static_cast<long>(r.outputs.size()));
    return r;
}

inline std::vector<const mxArray*> args(std::initializer_list<const host::Array*> arrays) {
    std::vector<const mxArray*> v;
    for (const host::Array* a : arrays) v.push_back(a->get());
    return v;
}

// An m x n array of `class_id` from values that every energy class can hold
// exactly for the values used (int64 for exact integers, double otherwise).
template <typename T>
host::Array energies(mxClassID class_id, mwSize m, mwSize n, const std::vector<T>& v) {
    return host::matrix(class_id, m, n, v);
}

inline host::Array pairs(mwSize rows, mwSize n, const std::vector<std::uint32_t>& v) {
    return host::uint32s(rows, n, v);
}

inline std::vector<std::int32_t> int32_values(const host::Array& a) {
    return host::values<std::int32_t>(a.get());
}

}  // namespace gw
