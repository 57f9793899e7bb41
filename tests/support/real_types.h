// The REAL types the solver is instantiated for (QPBO_FOR_EACH_REAL), as one
// GoogleTest type list, so that every typed suite runs over the same four.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace qpbo_test {

typedef ::testing::Types<std::int32_t, std::int64_t, float, double> RealTypes;

}  // namespace qpbo_test
