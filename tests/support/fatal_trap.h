// Test helpers for the solver's exits: a throwing fatal handler (so that a
// precondition violation or exhausted memory can be observed and the test goes
// on), a recorder for ErrorFunction messages, and a guard for forced
// allocation failures.
#pragma once

#include <string>
#include <vector>

#include "solver/errors.h"

namespace qpbo_test {

// What the throwing fatal handler throws: the text given to qpbo::fatal.
struct FatalError {
    std::string message;
};

// Installs the throwing fatal handler for its lifetime (per thread).
class FatalTrap {
public:
    FatalTrap();
    ~FatalTrap();
    FatalTrap(const FatalTrap&) = delete;
    FatalTrap& operator=(const FatalTrap&) = delete;

private:
    qpbo::FatalHandler previous_;
};

// Runs f under a FatalTrap; returns the fatal message, or "<returned>" when f
// came back normally.
template <typename F>
std::string fatal_message(F&& f) {
    FatalTrap trap;
    try {
        f();
    } catch (const FatalError& e) {
        return e.message;
    }
    return "<returned>";
}

// An ErrorFunction that appends every message to callback_messages().
void record_callback(const char* message);
std::vector<std::string>& callback_messages();

// Makes allocation number n from now (0 = the next) and all later ones fail
// for its lifetime.
class AllocationFailure {
public:
    explicit AllocationFailure(long n) { qpbo::allocation_failure_after(n); }
    ~AllocationFailure() { qpbo::allocation_failure_reset(); }
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;
};

}  // namespace qpbo_test
