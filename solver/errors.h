// The solver's only ways out: a fatal exit that never returns, and one
// allocator that every block, pool and work array goes through.
//
// The solver never talks to a host. A host (a front end, a tool, a test)
// installs its own fatal handler for the duration of a call; without one, the
// message goes to stderr and the process exits with status 1. Allocation
// failure can be forced from tests, so the "Not enough memory!" path is real.
#pragma once

#include <cstddef>

namespace qpbo {

// Called with a message before the solver or one of its pools gives up.
typedef void (*ErrorFunction)(const char* message);

// A fatal handler must not return (it unwinds or exits). Handlers are per
// thread. Passing nullptr restores the default. Returns the previous handler.
typedef void (*FatalHandler)(const char* message);
FatalHandler set_fatal_handler(FatalHandler handler);

[[noreturn]] void fatal(const char* message);

// The host's text output (messages of the graph text reader). Handlers are
// per thread; nullptr restores the default, which writes to stdout. Returns the
// previous handler.
typedef void (*PrintHandler)(const char* text);
PrintHandler set_print_handler(PrintHandler handler);
void print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Exhausted memory: "Not enough memory!" to the callback (if any), then the
// fatal exit with "Unspecified Error".
[[noreturn]] void out_of_memory(ErrorFunction callback);

// The one allocator. Returns nullptr on failure (real or forced).
void* mem_alloc(std::size_t bytes);
void* mem_realloc(void* block, std::size_t bytes);
// Zero-filled; pages the caller never touches need not become resident.
void* mem_calloc(std::size_t count, std::size_t size);
void mem_free(void* block);

// Test hook: the allocation with number `n` (0 = the next one) and every later
// one fail, until `allocation_failure_reset`. Counts are per thread.
void allocation_failure_after(long n);
void allocation_failure_reset();
// Number of allocations made through mem_alloc/mem_realloc on this thread.
long allocation_count();
// Number of blocks from mem_alloc/mem_realloc on this thread not yet given
// back through mem_free (a leak check for tests).
long live_block_count();

}  // namespace qpbo

namespace qpbo {

// Preconditions of the public operations: always checked, and a violation
// ends the call through the fatal exit with a message that names the operation
// and says in words what the caller did wrong, for instance
// "AddPairwise: variable 7 out of range 0..4".
inline void require_variable(const char* operation, int i, int count);
inline void require(bool ok, const char* operation, const char* what);  // "<operation>: <what>"
// The messages themselves (in a buffer of the thread that lives until the
// next one).
[[noreturn]] void variable_out_of_range(const char* operation, int i, int count);
[[noreturn]] void edge_not_in_use(const char* operation, int e, int capacity);
[[noreturn]] void precondition_failed(const char* operation, const char* what);

inline void require_variable(const char* operation, int i, int count) {
    if (i < 0 || i >= count) variable_out_of_range(operation, i, count);
}
inline void require(bool ok, const char* operation, const char* what) {
    if (!ok) precondition_failed(operation, what);
}

}  // namespace qpbo

// Invariants of the solver and the preconditions of its internal operations,
// which trust their callers: always checked, and a violation ends the call
// through the fatal exit with the expression's text.
#define QPBO_REQUIRE(expr) ((expr) ? (void)0 : ::qpbo::fatal(#expr))

// Invariants inside inner loops: checked only in builds with QPBO_DEBUG_CHECKS.
#ifdef QPBO_DEBUG_CHECKS
#define QPBO_DEBUG_ASSERT(expr) QPBO_REQUIRE(expr)
#else
#define QPBO_DEBUG_ASSERT(expr) ((void)0)
#endif
