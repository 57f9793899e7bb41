// Fuzz target: the bytes of one input become one call of mexFunction through
// the substitute host, with arbitrary input counts, classes, shapes and
// values, options vectors and cells, callbacks that succeed, fail or return
// junk, and (sometimes) memory that runs out after a given number of the
// solver's allocations.
//
// Whatever the input, the call must end with its outputs or with a host
// error; no C++ exception may leave mexFunction, no array may be leaked, the
// inputs must be left as they were, no internal assertion of the solver may
// be reached (the gateway must refuse such input with its own message), and a
// successful call must return well-formed outputs. A violation aborts with a
// description, which libFuzzer records as a crash; the sanitizers and
// libFuzzer's time and memory limits cover the rest.
//
// Sizes. The host really allocates what an array declares, so the arrays
// built here are small (at most a few thousand elements). Huge counts come
// from values (a variable count in U, indices, option elements) and from
// dimensions next to a zero dimension, which declare no elements at all. A
// huge variable count that the gateway lets through must fail on memory:
// the target's process caps single allocations (see the build script), as a
// 32-bit host's address space would.
//
// The same file serves libFuzzer (LLVMFuzzerTestOneInput) and the replay of
// the saved inputs in the ordinary test suite (gateway_fuzz_replay_test.cpp).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "host/host.h"
#include "solver/errors.h"
#include "solver/random.h"

#if defined(__SANITIZE_ADDRESS__)
#define QPBO_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QPBO_FUZZ_ASAN 1
#endif
#endif
#ifndef QPBO_FUZZ_ASAN
#define QPBO_FUZZ_ASAN 0
#endif

#if QPBO_FUZZ_ASAN
// Single allocations above 1 GB fail (malloc returns null) instead of being
// made: the limit stands in for a 32-bit host's address space, so a huge
// variable count that the gateway lets through ends in "Not enough memory!".
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace qpbo_fuzz {

// ------------------------------------------------------------------ bytes
// The fuzzer's bytes, read front to back; past the end every read gives 0,
// so that every input decodes to exactly one call.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    std::uint8_t u8() { return k_ < n_ ? p_[k_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() {
        return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16);
    }
    std::uint64_t u64() {
        return static_cast<std::uint64_t>(u32()) | (static_cast<std::uint64_t>(u32()) << 32);
    }
    // true with probability about percent / 100
    bool chance(int percent) { return u8() * 100 < percent * 256; }
    // one of 0 .. n - 1
    unsigned pick(unsigned n) { return n ? u8() % n : 0; }
    template <typename T>
    T raw() {
        std::uint64_t v = u64();
        T t;
        std::memcpy(&t, &v, sizeof t);
        return t;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t k_ = 0;
};

// --------------------------------------------------------------- failures
struct Call;
[[noreturn]] void violation(const std::string& what, const Call* call);

// --------------------------------------------------------------- values
// A double in a floating type, out-of-range values going to infinity (a
// plain conversion would be undefined for single precision).
template <typename T>
T to_floating(double v) {
    const double top = static_cast<double>(std::numeric_limits<T>::max());
    if (v > top) return std::numeric_limits<T>::infinity();
    if (v < -top) return -std::numeric_limits<T>::infinity();
    return static_cast<T>(v);
}

// Values that sit on the edges of what the gateway and the solver handle.
template <typename T>
T interesting(unsigned k) {
    if constexpr (std::is_floating_point_v<T>) {
        static const double table[] = {0.0,
                                       -0.0,
                                       1.0,
                                       -1.0,
                                       0.5,
                                       2.9,
                                       -2.9,
                                       1e5,
                                       -1e5,
                                       1e15 + 0.5,
                                       9007199254740993.0,
                                       1e80,
                                       -1e80,
                                       1e100,
                                       1e300,
                                       -1e300,
                                       std::numeric_limits<double>::max(),
                                       -std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       -std::numeric_limits<double>::quiet_NaN(),
                                       2147483647.0,
                                       2147483648.0,
                                       -2147483649.0,
                                       4294967296.0,
                                       1099511627776.0};
        return to_floating<T>(table[k % (sizeof table / sizeof table[0])]);
    } else {
        static const std::int64_t table[] = {0,
                                             1,
                                             -1,
                                             2,
                                             -2,
                                             100000,
                                             -100000,
                                             1 << 20,
                                             -(1 << 20),
                                             1 << 30,
                                             -(1 << 30),
                                             2147483647,
                                             -2147483647 - 1,
                                             2147483648LL,
                                             4294967295LL,
                                             4294967296LL,
                                             82595524,
                                             -82595524,  // 2^31 / 26
                                             std::int64_t(1) << 47,
                                             -(std::int64_t(1) << 47),
                                             std::int64_t(1) << 62,
                                             std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min()};
        const unsigned n = sizeof table / sizeof table[0];
        if (k % (n + 2) == n) return std::numeric_limits<T>::max();
        if (k % (n + 2) == n + 1) return std::numeric_limits<T>::min();
        // Out-of-range entries wrap: still edge values of the type.
        return static_cast<T>(static_cast<std::uint64_t>(table[k % (n + 2)]));
    }
}

enum class ValueMode { Small, Medium, Edges, Raw };

ValueMode value_mode(Bytes& b) {
    const unsigned r = b.u8();
    if (r < 150) return ValueMode::Small;
    if (r < 190) return ValueMode::Medium;
    if (r < 235) return ValueMode::Edges;
    return ValueMode::Raw;
}

template <typename T>
T value_of(Bytes& b, ValueMode mode) {
    switch (mode) {
        case ValueMode::Small:
            return static_cast<T>(static_cast<int>(b.pick(19)) - 9);
        case ValueMode::Medium:
            return static_cast<T>(static_cast<std::int16_t>(b.u16()));
        case ValueMode::Edges:
            return b.chance(70) ? interesting<T>(b.u8()) : static_cast<T>(static_cast<int>(b.pick(19)) - 9);
        case ValueMode::Raw:
            break;
    }
    return b.raw<T>();
}

// Sets element k of a numeric, logical or char array.
template <typename T>
void put(mxArray* a, std::size_t k, T v) {
    static_cast<T*>(mxGetData(a))[k] = v;
}

void fill_numeric(mxArray* a, Bytes& b, ValueMode mode) {
    const std::size_t n = mxGetNumberOfElements(a);
    if (n == 0 || !mxGetData(a)) return;
    for (std::size_t k = 0; k < n; ++k) {
        switch (mxGetClassID(a)) {
            case mxDOUBLE_CLASS:
                put(a, k, value_of<double>(b, mode));
                break;
            case mxSINGLE_CLASS:
                put(a, k, value_of<float>(b, mode));
                break;
            case mxINT8_CLASS:
                put(a, k, value_of<std::int8_t>(b, mode));
                break;
            case mxUINT8_CLASS:
                put(a, k, value_of<std::uint8_t>(b, mode));
                break;
            case mxINT16_CLASS:
                put(a, k, value_of<std::int16_t>(b, mode));
                break;
            case mxUINT16_CLASS:
                put(a, k, value_of<std::uint16_t>(b, mode));
                break;
            case mxINT32_CLASS:
                put(a, k, value_of<std::int32_t>(b, mode));
                break;
            case mxUINT32_CLASS:
                put(a, k, value_of<std::uint32_t>(b, mode));
                break;
            case mxINT64_CLASS:
                put(a, k, value_of<std::int64_t>(b, mode));
                break;
            case mxUINT64_CLASS:
                put(a, k, value_of<std::uint64_t>(b, mode));
                break;
            case mxLOGICAL_CLASS:
                put(a, k, static_cast<mxLogical>(b.u8() & 1));
                break;
            case mxCHAR_CLASS:
                put(a, k, static_cast<mxChar>('a' + b.pick(26)));
                break;
            default:
                return;
        }
    }
}

// ---------------------------------------------------------------- shapes
constexpr std::size_t MAX_ELEMENTS = 4096;

// Dimensions that overflow 32-bit counts (saturated where mwSize is 32 bits).
constexpr mwSize saturate(std::uint64_t x) {
    return x > std::numeric_limits<mwSize>::max() ? std::numeric_limits<mwSize>::max()
                                                  : static_cast<mwSize>(x);
}
const mwSize HUGE_DIMS[] = {saturate(std::uint64_t(1) << 31),       saturate((std::uint64_t(1) << 31) - 1),
                            saturate((std::uint64_t(1) << 32) + 2), saturate((std::uint64_t(1) << 32) + 4),
                            saturate((std::uint64_t(1) << 32) + 8), saturate(std::uint64_t(1) << 40)};

// The dimensions of an array meant to be rows x cols, sometimes bent: another
// row count, another column count, more dimensions, or a huge dimension next
// to a zero one (no elements, but counts that must not wrap in the gateway).
std::vector<mwSize> shape(Bytes& b, mwSize rows, mwSize cols) {
    static const mwSize odd[] = {0, 1, 2, 3, 4, 5, 7, 8, 9};
    std::vector<mwSize> d = {rows, cols};
    if (b.chance(12)) {
        switch (b.pick(6)) {
            case 0:
                d[0] = odd[b.pick(9)];
                break;
            case 1:
                d[1] = odd[b.pick(9)];
                break;
            case 2:
                d.push_back(b.pick(4));
                break;  // rows x cols x (0..3)
            case 3:
                d = {d[0], 1, d[1]};
                break;  // columns spread over a third dimension
            case 4:
                d[b.pick(2)] = 0;
                d.push_back(HUGE_DIMS[b.pick(6)]);
                break;
            case 5:
                d[1 - b.pick(2)] = HUGE_DIMS[b.pick(6)];
                d.push_back(0);
                break;
        }
    }
    // Keep the declared element count small (it is really allocated). The
    // product of the non-zero dimensions stays far from wrapping around.
    const mwSize limit = std::numeric_limits<mwSize>::max() / 4;
    mwSize product = 1;
    bool zero = false;
    for (mwSize x : d) {
        if (x == 0) {
            zero = true;
        } else {
            if (x > limit / product) return {0, 0};
            product *= x;
        }
    }
    if (!zero && product > MAX_ELEMENTS) return {rows, 0};
    return d;
}

// -------------------------------------------------------------- callbacks
enum class Behaviour {
    Labels,
    LabelsAsRow,
    CountPlusOne,
    CountMinusOne,
    Empty,
    Doubles,
    Int32s,
    NoArray,
    Throws,
    ThrowsOther,
    Cell,
    Chars,
    kCount
};

struct CallbackLog {
    int calls = 0;
    bool bad_argument = false;
    std::string argument_problem;
};

host::Callable make_callback(Behaviour how, std::vector<std::uint8_t> bits, CallbackLog* log) {
    return [how, bits, log](const std::vector<const mxArray*>& args) -> host::Array {
        ++log->calls;
        // The module must pass the current labels: one int32 column of 0, 1 or -1.
        if (args.size() != 1 || !args[0] || mxGetClassID(args[0]) != mxINT32_CLASS || mxGetN(args[0]) != 1) {
            log->bad_argument = true;
            log->argument_problem = "callback argument is not one int32 column";
        } else {
            const std::vector<std::int32_t> labels = host::values<std::int32_t>(args[0]);
            for (std::int32_t x : labels)
                if (x < -1 || x > 1) {
                    log->bad_argument = true;
                    log->argument_problem = "callback argument holds a label other than -1, 0, 1";
                }
        }
        const mwSize n = args.empty() || !args[0] ? 0 : mxGetNumberOfElements(args[0]);
        auto logical = [&](mwSize m, mwSize c) {
            host::Array a = host::make(mxLOGICAL_CLASS, {m, c});
            for (std::size_t k = 0; k < m * c; ++k)
                put(a.get(), k, static_cast<mxLogical>(bits.empty() ? 0 : bits[k % bits.size()] & 1));
            return a;
        };
        switch (how) {
            case Behaviour::Labels:
                return logical(n, 1);
            case Behaviour::LabelsAsRow:
                return logical(1, n);
            case Behaviour::CountPlusOne:
                return logical(n + 1, 1);
            case Behaviour::CountMinusOne:
                return logical(n ? n - 1 : 0, 1);
            case Behaviour::Empty:
                return logical(0, 0);
            case Behaviour::Doubles:
                return host::make(mxDOUBLE_CLASS, {n, 1});
            case Behaviour::Int32s:
                return host::make(mxINT32_CLASS, {n, 1});
            case Behaviour::NoArray:
                return host::Array();
            case Behaviour::Throws:
                throw std::runtime_error("callback failed");
            case Behaviour::ThrowsOther:
                throw 42;
            case Behaviour::Cell: {
                std::vector<host::Array> element;
                element.push_back(logical(n, 1));
                return host::cell(1, 1, std::move(element));
            }
            case Behaviour::Chars:
                return host::chars("junk");
            case Behaviour::kCount:
                break;
        }
        return host::Array();
    };
}

// ------------------------------------------------------------------ calls
const char* const CLASS_NAMES[] = {"unknown", "cell",   "struct", "logical", "char",    "void",
                                   "double",  "single", "int8",   "uint8",   "int16",   "uint16",
                                   "int32",   "uint32", "int64",  "uint64",  "function"};

struct Call {
    int nlhs = 1;
    std::vector<host::Array> inputs;
    mxClassID energy_class = mxDOUBLE_CLASS;
    std::int64_t N = 0;        // the count the inputs were meant for
    bool has_options = false;  // an int32 options vector reaches the gateway
    std::vector<std::int32_t> options;
    bool shuffled = false;      // inputs swapped: the roles above may not hold
    long fail_allocation = -1;  // solver allocation from which all fail
    CallbackLog callback;
};

std::string describe(const mxArray* a, int depth = 0) {
    if (!a) return "(unset)";
    const mxClassID c = mxGetClassID(a);
    std::string s = c >= 0 && c <= mxFUNCTION_CLASS ? CLASS_NAMES[c] : "?";
    if (mxIsComplex(a)) s += " complex";
    s += " [";
    const std::vector<mwSize> d = host::dims(a);
    for (std::size_t k = 0; k < d.size(); ++k) s += (k ? "x" : "") + std::to_string(d[k]);
    s += "]";
    const std::size_t n = mxGetNumberOfElements(a);
    if (c == mxCELL_CLASS && depth < 2) {
        s += " {";
        for (std::size_t k = 0; k < n && k < 4; ++k)
            s += (k ? ", " : "") + describe(mxGetCell(a, k), depth + 1);
        s += "}";
    } else if (host::detail::element_size(c) && n) {
        s += " =";
        const std::vector<double> v = host::values<double>(a);
        for (std::size_t k = 0; k < v.size() && k < 12; ++k) {
            char buf[32];
            std::snprintf(buf, sizeof buf, " %.17g", v[k]);
            s += buf;
        }
        if (v.size() > 12) s += " ...";
    }
    return s;
}

void violation(const std::string& what, const Call* call) {
    std::fprintf(stderr, "gateway fuzz: %s\n", what.c_str());
    if (call) {
        std::fprintf(stderr, "  nlhs %d, nrhs %zu, allocation failure from %ld\n", call->nlhs,
                     call->inputs.size(), call->fail_allocation);
        for (std::size_t k = 0; k < call->inputs.size(); ++k)
            std::fprintf(stderr, "  input %zu: %s\n", k + 1, describe(call->inputs[k].get()).c_str());
    }
    std::abort();
}

mxClassID any_class(Bytes& b) {
    static const mxClassID classes[] = {mxCELL_CLASS,   mxSTRUCT_CLASS, mxLOGICAL_CLASS, mxCHAR_CLASS,
                                        mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT8_CLASS,    mxUINT8_CLASS,
                                        mxINT16_CLASS,  mxUINT16_CLASS, mxINT32_CLASS,   mxUINT32_CLASS,
                                        mxINT64_CLASS,  mxUINT64_CLASS, mxFUNCTION_CLASS};
    return classes[b.pick(sizeof classes / sizeof classes[0])];
}

// An array of class c and the given dimensions, its elements from the bytes.
host::Array array_of(Bytes& b, mxClassID c, const std::vector<mwSize>& dims, ValueMode mode, int depth = 0) {
    if (c == mxFUNCTION_CLASS)
        return host::function([](const std::vector<const mxArray*>&) { return host::Array(); });
    const bool complex =
        host::detail::element_size(c) && c != mxLOGICAL_CLASS && c != mxCHAR_CLASS && b.chance(3);
    host::Array a = host::make(c, dims, complex);
    if (c == mxCELL_CLASS) {
        // The host's cells are made with their elements: rows x (the rest).
        const std::size_t n = mxGetNumberOfElements(a.get());
        const mwSize m = dims.empty() ? 1 : dims[0];
        std::vector<host::Array> elements;
        for (std::size_t k = 0; k < n; ++k)
            elements.push_back(depth < 2 && b.chance(80)
                                   ? array_of(b, any_class(b), {b.pick(3), b.pick(3)}, mode, depth + 1)
                                   : host::Array());
        return host::cell(n ? m : 0, n ? n / m : 0, std::move(elements));
    }
    fill_numeric(a.get(), b, mode);
    return a;
}

// The class of an input in the role of an energy array: mostly the call's
// energy class, sometimes anything.
mxClassID role_class(Bytes& b, mxClassID wanted) { return b.chance(90) ? wanted : any_class(b); }

// A variable index (1-based) for N variables: mostly valid, sometimes not.
std::uint32_t variable_index(Bytes& b, std::int64_t N) {
    if (N > 0 && N <= 64 && b.chance(93)) return 1 + b.pick(static_cast<unsigned>(N));
    static const std::uint32_t junk[] = {0, 1, 2, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffeu};
    const unsigned r = b.pick(9);
    if (r < 7) return junk[r];
    return static_cast<std::uint32_t>(N + (r == 7 ? 1 : 0));
}

// A column reference (1-based) into K columns.
std::uint32_t column_index(Bytes& b, std::size_t K) {
    if (K > 0 && b.chance(93)) return 1 + b.pick(static_cast<unsigned>(K < 256 ? K : 256));
    static const std::uint32_t junk[] = {0, 0xffffffffu, 0x80000000u};
    const unsigned r = b.pick(4);
    return r < 3 ? junk[r] : static_cast<std::uint32_t>(K + 1);
}

// An index array (TI or PI): `vars` variable rows and an optional column row.
host::Array index_array(Bytes& b, std::int64_t N, unsigned vars, bool column_row, std::size_t cols,
                        std::size_t refs) {
    const mwSize rows = vars + (column_row ? 1 : 0);
    const mxClassID c = b.chance(95) ? mxUINT32_CLASS : any_class(b);
    std::vector<mwSize> d = shape(b, rows, cols);
    if (c != mxUINT32_CLASS) return array_of(b, c, d, value_mode(b));
    host::Array a = host::make(c, d, b.chance(2));
    const std::size_t n = mxGetNumberOfElements(a.get());
    const mwSize m = mxGetM(a.get());
    for (std::size_t k = 0; k < n; ++k) {
        const mwSize row = m ? k % m : 0;
        std::uint32_t v;
        if (row < vars) {
            v = variable_index(b, N);
            // Distinct variables in one column, mostly.
            for (mwSize r = 0; r < row && N >= vars && N <= 64 && b.chance(90); ++r)
                if (static_cast<const std::uint32_t*>(mxGetData(a.get()))[k - row + r] == v) {
                    v = static_cast<std::uint32_t>(v % N + 1);
                    r = static_cast<mwSize>(-1);  // look again from the first row
                }
        } else {
            v = column_index(b, refs);
        }
        put(a.get(), k, v);
    }
    return a;
}

// The options: an int32 vector, a cell holding one (and the callback), or junk.
host::Array options_array(Bytes& b, Call& call) {
    static const std::int32_t counts[] = {
        0, 1, 2, 3, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    static const std::int32_t modes[] = {0, 1, 2, 2, 2, 3, -1, std::numeric_limits<std::int32_t>::min()};
    static const std::int32_t passes[] = {0, 1, 2, 3, 10, -1, std::numeric_limits<std::int32_t>::max()};
    const unsigned length = b.chance(10) ? b.pick(6) : 3 + b.pick(2);
    std::vector<std::int32_t> o;
    for (unsigned k = 0; k < length; ++k) {
        std::int32_t v = 0;
        switch (k) {
            case 0:
                v = b.chance(50) ? static_cast<std::int32_t>(call.N < 64 ? call.N : 64) -
                                       static_cast<std::int32_t>(b.pick(2))
                                 : counts[b.pick(7)];
                break;
            case 1:
                v = modes[b.pick(8)];
                break;
            case 2:
                v = passes[b.pick(7)];
                break;
            case 3:
                v = b.chance(60) ? 0 : (b.chance(50) ? 1 : -1);
                break;
            default:
                v = static_cast<std::int32_t>(b.u32());
                break;
        }
        o.push_back(v);
    }
    const bool int32 = b.chance(95);
    auto vector = [&]() {
        const mxClassID c = int32 ? mxINT32_CLASS : any_class(b);
        const std::vector<mwSize> d = shape(b, 1, o.size());
        if (c != mxINT32_CLASS) return array_of(b, c, d, ValueMode::Small);
        host::Array a = host::make(c, d, b.chance(2));
        const std::size_t n = std::min(o.size(), mxGetNumberOfElements(a.get()));
        for (std::size_t k = 0; k < n; ++k) put(a.get(), k, o[k]);
        return a;
    };
    const unsigned form = b.u8();
    if (form < 110) return vector();
    if (form < 240) {
        // A cell: {options} or {options, function}, or of another size.
        const unsigned size = form < 130 ? 1 : (form < 230 ? 2 : b.pick(4));
        std::vector<host::Array> elements;
        for (unsigned k = 0; k < size; ++k) {
            if (k == 0) {
                elements.push_back(
                    b.chance(95) ? vector() : array_of(b, any_class(b), {1, b.pick(4)}, ValueMode::Small, 1));
                continue;
            }
            if (k > 1) {
                elements.push_back(array_of(b, any_class(b), {1, 1}, ValueMode::Small, 1));
                continue;
            }
            const Behaviour how =
                static_cast<Behaviour>(b.chance(60) ? 0 : b.pick(static_cast<unsigned>(Behaviour::kCount)));
            std::vector<std::uint8_t> bits;
            for (unsigned j = 0, n = 1 + b.pick(8); j < n; ++j) bits.push_back(b.u8());
            const unsigned target = b.pick(10);
            if (target < 6) {
                elements.push_back(host::function(make_callback(how, bits, &call.callback)));
            } else if (target < 8) {
                host::register_function("qpbo_fuzz_callback", make_callback(how, bits, &call.callback));
                elements.push_back(host::chars(target == 6 ? "qpbo_fuzz_callback" : "no_such_function"));
            } else if (target == 8) {
                elements.push_back(host::Array());  // unset
            } else {
                elements.push_back(array_of(b, any_class(b), {1, 1}, ValueMode::Small, 1));
            }
        }
        return host::cell(1, size, std::move(elements));
    }
    return array_of(b, any_class(b), shape(b, 1, o.size()), ValueMode::Small, 0);
}

// An edge value of an integer class as a variable count. Counts that the
// gateway accepts and the memory cap lets through (from about 2^16 to 2^24)
// are real work of seconds under the sanitizers, not a robustness test:
// they are moved up to 2^28, which must fail on memory.
template <typename T>
T huge_or_edge(unsigned k) {
    const T v = interesting<T>(k);
    const long double x = static_cast<long double>(v);
    if (x > 65536.0L && x < 67108864.0L) return static_cast<T>(std::int64_t(1) << 28);
    return v;
}

// A one-element U: the count in its class when the class can hold it, else
// an edge value of the class.
template <typename T>
void set_count_as(mxArray* u, double count, Bytes& b) {
    if constexpr (std::is_floating_point_v<T>) put(u, 0, to_floating<T>(count));
    else if (count >= 0 && count < 64) put(u, 0, static_cast<T>(count));
    else put(u, 0, huge_or_edge<T>(b.u8()));
}

void set_count(mxArray* u, double count, Bytes& b) {
    switch (mxGetClassID(u)) {
        case mxDOUBLE_CLASS:
            set_count_as<double>(u, count, b);
            break;
        case mxSINGLE_CLASS:
            set_count_as<float>(u, count, b);
            break;
        case mxINT8_CLASS:
            set_count_as<std::int8_t>(u, count, b);
            break;
        case mxUINT8_CLASS:
            set_count_as<std::uint8_t>(u, count, b);
            break;
        case mxINT16_CLASS:
            set_count_as<std::int16_t>(u, count, b);
            break;
        case mxUINT16_CLASS:
            set_count_as<std::uint16_t>(u, count, b);
            break;
        case mxINT32_CLASS:
            set_count_as<std::int32_t>(u, count, b);
            break;
        case mxUINT32_CLASS:
            set_count_as<std::uint32_t>(u, count, b);
            break;
        case mxINT64_CLASS:
            set_count_as<std::int64_t>(u, count, b);
            break;
        case mxUINT64_CLASS:
            set_count_as<std::uint64_t>(u, count, b);
            break;
        default:
            fill_numeric(u, b, ValueMode::Small);
            break;  // logical, char
    }
}

// Decodes the bytes into a call.
void decode(Bytes& b, Call& call) {
    const unsigned nrhs = b.chance(92) ? 3 + b.pick(4) : b.pick(8);
    const unsigned out = b.u8();
    call.nlhs = out < 120                        ? 1
                : out < 240                      ? 2
                : static_cast<int>(out % 4) == 1 ? 3
                                                 : static_cast<int>(out % 4);

    const unsigned ec = b.u8();
    call.energy_class = ec < 85    ? mxINT32_CLASS
                        : ec < 170 ? mxDOUBLE_CLASS
                        : ec < 235 ? mxINT64_CLASS
                                   : any_class(b);

    // The variable count: small, or one of the counts that must be refused.
    static const double huge_counts[] = {268435456.0,
                                         1073741824.0,
                                         2147483647.0,
                                         2147483648.0,
                                         4294967296.0,
                                         1e15,
                                         1e300,
                                         -1.0,
                                         -0.5,
                                         -2147483648.0,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         2.9,
                                         -0.0};
    const bool unary = b.chance(70);
    double count = b.pick(13);
    if (!unary && b.chance(15)) count = huge_counts[b.pick(sizeof huge_counts / sizeof huge_counts[0])];
    call.N = std::isfinite(count) && count >= 0 && count < 64 ? static_cast<std::int64_t>(count) : 64;

    std::vector<host::Array>& in = call.inputs;
    // U
    if (unary) {
        const mxClassID c = role_class(b, call.energy_class);
        in.push_back(array_of(b, c, shape(b, 2, static_cast<mwSize>(call.N)), value_mode(b)));
    } else {
        mxClassID c = b.chance(60) ? call.energy_class : any_class(b);
        if (!host::detail::element_size(c)) c = mxDOUBLE_CLASS;
        host::Array u = host::make(c, {1, 1}, c != mxLOGICAL_CLASS && c != mxCHAR_CLASS && b.chance(3));
        set_count(u.get(), count, b);
        in.push_back(std::move(u));
    }
    // PI, PE
    const bool pe_refs = b.chance(35);
    const std::size_t M = b.pick(b.chance(80) ? 12 : 40);
    const std::size_t K = pe_refs ? 1 + b.pick(6) : M;
    in.push_back(index_array(b, call.N, 2, pe_refs, M, K));
    in.push_back(array_of(b, role_class(b, call.energy_class), shape(b, 4, K), value_mode(b)));

    // TI, TE, options by position; a seventh input is anything.
    const bool triples = nrhs >= 5;
    if (triples) {
        const bool te_refs = b.chance(35);
        const std::size_t T = b.chance(30) ? 0 : b.pick(b.chance(80) ? 6 : 20);
        const std::size_t S = te_refs ? 1 + b.pick(4) : T;
        in.push_back(index_array(b, call.N, 3, te_refs, T, S));
        in.push_back(array_of(b, role_class(b, call.energy_class), shape(b, 8, S), value_mode(b)));
    }
    if (nrhs == 4 || nrhs == 6 || nrhs == 7) in.push_back(options_array(b, call));
    if (nrhs == 7) in.push_back(array_of(b, any_class(b), {1, 1}, ValueMode::Small, 0));
    if (nrhs < in.size()) in.resize(nrhs);  // fewer than three inputs
    // Shuffle the roles now and then: inputs in the wrong places.
    if (in.size() >= 2 && b.chance(4)) {
        std::swap(in[b.pick(static_cast<unsigned>(in.size()))], in[b.pick(static_cast<unsigned>(in.size()))]);
        call.shuffled = true;
    }

    if (b.chance(10)) call.fail_allocation = b.pick(48);

    // What the gateway will take as the options: the last of four or six
    // inputs, or the first element of a cell of one to three elements (three
    // with the run settings; a call in any other form fails).
    if ((in.size() == 4 || in.size() == 6) && !call.shuffled) {
        const mxArray* o = in.back().get();
        if (mxIsCell(o) && mxGetNumberOfElements(o) >= 1 && mxGetNumberOfElements(o) <= 3)
            o = mxGetCell(o, 0);
        if (o && mxIsInt32(o)) {
            call.has_options = true;
            call.options = host::values<std::int32_t>(o);
        }
    }
}

// m without the elements it names as the caller writes them, PI(1,3), and
// without "(N is 0)": words for the user, not expression text.
std::string without_elements(const std::string& m) {
    std::string out;
    for (std::size_t k = 0; k < m.size();) {
        if (m.compare(k, 8, "(N is 0)") == 0) {
            k += 8;
            continue;
        }
        std::size_t e = k;
        while (e < m.size() && std::isalpha(static_cast<unsigned char>(m[e]))) ++e;
        if (e > k && e < m.size() && m[e] == '(') {
            std::size_t d = e + 1;
            while (d < m.size() && (std::isdigit(static_cast<unsigned char>(m[d])) || m[d] == ',')) ++d;
            if (d > e + 1 && d < m.size() && m[d] == ')') {
                k = d + 1;
                continue;
            }
        }
        const std::size_t next = e > k ? e : k + 1;
        out.append(m, k, next - k);
        k = next;
    }
    return out;
}

// An error the gateway raises by its own checks or by exhausted memory;
// anything else that looks like the text of an internal assertion, or a
// message of the host's misuse checks, is a fault.
bool internal_message(const std::string& m) {
    if (m.rfind("host: ", 0) == 0) return true;
    return without_elements(m).find_first_of("<>=&|[]()") != std::string::npos;
}

// Kept alive until the very end: the report runs from atexit.
std::map<std::string, long>& message_counts() {
    static std::map<std::string, long>* counts = new std::map<std::string, long>;
    return *counts;
}

// QPBO_FUZZ_VERBOSE: every call and its outcome on stderr.
bool verbose() {
    static const bool on = std::getenv("QPBO_FUZZ_VERBOSE") != nullptr;
    return on;
}

void check_outputs(const Call& call, const host::CallResult& r) {
    if (r.outputs.size() != static_cast<std::size_t>(call.nlhs))
        violation("successful call with " + std::to_string(r.outputs.size()) + " outputs for nlhs " +
                      std::to_string(call.nlhs),
                  &call);
    const mxArray* labels = r.outputs[0].get();
    if (mxGetClassID(labels) != mxINT32_CLASS || mxGetN(labels) != 1 || host::dims(labels).size() != 2)
        violation("first output is not an int32 column: " + describe(labels), &call);
    const std::vector<std::int32_t> x = host::values<std::int32_t>(labels);
    long open = 0;
    for (std::int32_t v : x) {
        if (v < -1 || v > 1) violation("first output holds a label other than -1, 0, 1", &call);
        open += v < 0;
    }
    if (call.nlhs == 2) {
        const mxArray* c = r.outputs[1].get();
        if (mxGetClassID(c) != mxINT32_CLASS || mxGetM(c) != 3 || mxGetN(c) != 1)
            violation("second output is not a 3 x 1 int32 array: " + describe(c), &call);
        const std::vector<std::int32_t> n = host::values<std::int32_t>(c);
        // Probing may leave more variables open than the solve did: its pass
        // starts again from a plain solve, without the weak persistencies.
        if (n[1] != 0 || n[0] < 0 || n[2] < 0 || n[0] > static_cast<std::int64_t>(x.size()) ||
            n[2] > static_cast<std::int64_t>(x.size()))
            violation("second output counts are inconsistent: " + describe(c) + " for " +
                          std::to_string(x.size()) + " labels",
                      &call);
        // Without the improvement move the open labels are the ones counted
        // after probing; with it none is left open.
        const bool improve = call.has_options && call.options.size() >= 2 && call.options[1] != 0;
        if (call.shuffled) return;
        if (!improve && open != n[2])
            violation("first output has " + std::to_string(open) + " open labels, second output says " +
                          std::to_string(n[2]),
                      &call);
        if (improve && open != 0) violation("open labels after the improvement move", &call);
    }
}

void run(const std::uint8_t* data, std::size_t size) {
    const long live_at_start = host::live_arrays();
    {
        Bytes b(data, size);
        Call call;
        decode(b, call);
        const long live_before = host::live_arrays();
        std::vector<const mxArray*> inputs;
        for (const host::Array& a : call.inputs) inputs.push_back(a.get());

        qpbo::srand15(1);  // the same call every time the input is replayed
        if (call.fail_allocation >= 0) qpbo::allocation_failure_after(call.fail_allocation);
        host::CallResult r = host::call(call.nlhs, inputs);
        qpbo::allocation_failure_reset();

        if (verbose()) {
            std::fprintf(stderr, "call: nlhs %d, allocation failure from %ld\n", call.nlhs,
                         call.fail_allocation);
            for (std::size_t k = 0; k < call.inputs.size(); ++k)
                std::fprintf(stderr, "  input %zu: %s\n", k + 1, describe(call.inputs[k].get()).c_str());
            std::fprintf(stderr, "  -> %s\n", r.ok ? "outputs" : r.error.c_str());
            for (std::size_t k = 0; k < r.outputs.size(); ++k)
                std::fprintf(stderr, "  output %zu: %s\n", k + 1, describe(r.outputs[k].get()).c_str());
        }
        if (r.exception_escaped) violation("a C++ exception escaped mexFunction", &call);
        if (r.leaked) violation(std::to_string(r.leaked) + " arrays leaked by the call", &call);
        if (r.inputs_modified) violation("the call wrote into its inputs", &call);
        if (call.callback.bad_argument) violation(call.callback.argument_problem, &call);
        const long live_after = host::live_arrays() - static_cast<long>(r.outputs.size());
        if (live_after != live_before)
            violation("live arrays " + std::to_string(live_before) + " before the call, " +
                          std::to_string(live_after) + " after it (outputs not counted)",
                      &call);
        if (r.ok) {
            check_outputs(call, r);
            ++message_counts()["(outputs)"];
        } else {
            if (r.error.empty()) violation("failed call without a message", &call);
            if (internal_message(r.error))
                violation("internal failure reached the caller: \"" + r.error + "\"", &call);
            ++message_counts()[r.error];
        }
    }
    host::unregister_function("qpbo_fuzz_callback");
    if (host::live_arrays() != live_at_start)
        violation("arrays still alive after everything of the call was destroyed", nullptr);
}

void print_message_counts() {
    std::fprintf(stderr, "gateway fuzz: outcomes of the calls\n");
    for (const auto& kv : message_counts()) std::fprintf(stderr, "  %8ld  %s\n", kv.second, kv.first.c_str());
}

}  // namespace qpbo_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool stats = [] {
        const bool on = std::getenv("QPBO_FUZZ_STATS") != nullptr;
        if (on) std::atexit(qpbo_fuzz::print_message_counts);
        return on;
    }();
    (void)stats;
    qpbo_fuzz::run(data, size);
    return 0;
}
