/*
 * Reports failures and text through replaceable handlers and wraps the C allocator with counters
 * and a switch that makes allocations fail on demand. The precondition reporters format a message
 * and end in fatal, which hands it to the calling thread's handler or, without one, prints it and
 * exits. Handlers, counters and the failure switch are thread-local, so a setting made on one
 * thread has no effect on another.
 */
#include "solver/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qpbo {

namespace {

void default_fatal(const char* message) {
    std::fprintf(stderr, "qpbo: %s\n", message);
    std::exit(1);
}

void default_print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

thread_local FatalHandler fatal_handler = nullptr;
thread_local PrintHandler print_handler = nullptr;
thread_local long alloc_count = 0;
thread_local long fail_from = -1;  // allocation number from which all fail
thread_local long live_blocks = 0;

// Refused attempts advance the count too, so once the threshold is reached every later request
// fails until the reset.
bool allocation_allowed() {
    long n = alloc_count++;
    return fail_from < 0 || n < fail_from;
}

}  // namespace

FatalHandler set_fatal_handler(FatalHandler handler) {
    FatalHandler previous = fatal_handler;
    fatal_handler = handler;
    return previous;
}

void fatal(const char* message) {
    FatalHandler handler = fatal_handler ? fatal_handler : default_fatal;
    handler(message);
    // A handler that returns breaks the contract; there is no safe way on.
    std::abort();
}

PrintHandler set_print_handler(PrintHandler handler) {
    PrintHandler previous = print_handler;
    print_handler = handler;
    return previous;
}

void print(const char* format, ...) {
    char local[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second formatting pass needs its own copy, ended on
    // every path out.
    va_copy(again, args);
    const int length = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    const PrintHandler handler = print_handler ? print_handler : default_print;
    if (length < 0) {
        va_end(again);
        return;
    }
    // The length leaves out the terminating zero: 511 characters still fit in local, 512 need the
    // block.
    if (std::size_t(length) < sizeof local) {
        va_end(again);
        handler(local);
        return;
    }
    // A long text (a long path): format it again into a block of its size.
    // Printing is not worth a fatal exit, so without memory the cut text goes.
    char* text = static_cast<char*>(mem_alloc(std::size_t(length) + 1));
    if (text) std::vsnprintf(text, std::size_t(length) + 1, format, again);
    va_end(again);
    handler(text ? text : local);
    mem_free(text);
}

namespace {
// Not a local array of the reporters, so the message stays readable if a handler leaves by an
// exception; the thread's next report overwrites it.
thread_local char precondition_text[256];
}  // namespace

void variable_out_of_range(const char* operation, int i, int count) {
    if (count > 0)
        std::snprintf(precondition_text, sizeof precondition_text, "%s: variable %d out of range 0..%d",
                      operation, i, count - 1);
    else
        std::snprintf(precondition_text, sizeof precondition_text,
                      "%s: variable %d out of range: there are none", operation, i);
    fatal(precondition_text);
}

void edge_not_in_use(const char* operation, int e, int capacity) {
    if (e < 0 || e >= capacity)
        std::snprintf(precondition_text, sizeof precondition_text, "%s: edge %d out of range 0..%d",
                      operation, e, capacity - 1);
    else
        std::snprintf(precondition_text, sizeof precondition_text, "%s: edge %d is not in use", operation, e);
    fatal(precondition_text);
}

void precondition_failed(const char* operation, const char* what) {
    std::snprintf(precondition_text, sizeof precondition_text, "%s: %s", operation, what);
    fatal(precondition_text);
}

// The callback hears of the failure first; if it returns, fatal ends the matter.
void out_of_memory(ErrorFunction callback) {
    if (callback) callback("Not enough memory!");
    fatal("Unspecified Error");
}

void* mem_alloc(std::size_t bytes) {
    if (!allocation_allowed()) return nullptr;
    // Zero bytes are asked for as one, so a null result always means failure.
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) ++live_blocks;
    return p;
}

void* mem_calloc(std::size_t count, std::size_t size) {
    if (!allocation_allowed()) return nullptr;
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (p) ++live_blocks;
    return p;
}

void* mem_realloc(void* block, std::size_t bytes) {
    if (!allocation_allowed()) return nullptr;
    void* p = std::realloc(block, bytes ? bytes : 1);
    // Only a null block makes a new one; a resized block is already counted. On failure the old
    // block stays valid and still belongs to the caller.
    if (p && !block) ++live_blocks;
    return p;
}

void mem_free(void* block) {
    if (block) --live_blocks;
    std::free(block);
}

// Counts from now: with 5 attempts made, n = 2 lets numbers 5 and 6 through and refuses from 7 on.
void allocation_failure_after(long n) { fail_from = alloc_count + (n < 0 ? 0 : n); }

void allocation_failure_reset() { fail_from = -1; }

long allocation_count() { return alloc_count; }

long live_block_count() { return live_blocks; }

}  // namespace qpbo
