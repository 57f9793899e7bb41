/*
 * Turns fatal solver exits into C++ exceptions and collects callback messages in a per-thread
 * list.
 */
#include "support/fatal_trap.h"

namespace qpbo_test {

namespace {
void throwing_handler(const char* message) { throw FatalError{message}; }
}  // namespace

// Keeps the handler it replaces, so nested traps must end in reverse order.
FatalTrap::FatalTrap() : previous_(qpbo::set_fatal_handler(throwing_handler)) {}
FatalTrap::~FatalTrap() { qpbo::set_fatal_handler(previous_); }

std::vector<std::string>& callback_messages() {
    static thread_local std::vector<std::string> messages;
    return messages;
}

void record_callback(const char* message) { callback_messages().push_back(message); }

}  // namespace qpbo_test
