/*
 * Keeps arrays in memory behind the mex.h functions and gives tests the means to build them, run a
 * module's entry point and see what it did. Everything shares one State: new_array enters each
 * array in its live set, destroy removes it, and the accessors check pointers against that set
 * before reading. call_entry clears the per-call records, runs the entry, turns the host's own
 * exceptions into a CallResult, then sorts the arrays into outputs, discarded and leaked. Nothing
 * locks, so callers keep to one thread.
 */
#include "host/host.h"
#include "host/interrupt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>

namespace host {
namespace {
struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
// Zero-filled storage from calloc: large arrays (size checks of the module
// are tested with arrays of several gigabytes) cost address space only until
// written.
struct Bytes {
    std::unique_ptr<unsigned char, FreeDeleter> data;
    std::size_t size = 0;
    void assign(std::size_t n) {
        // The old block goes first and size with it, so a failed calloc leaves the object empty,
        // never with a size that has no storage behind it.
        data.reset();
        size = 0;
        if (n == 0) return;
        data.reset(static_cast<unsigned char*>(std::calloc(n, 1)));
        if (!data) throw std::bad_alloc();
        size = n;
    }
    bool empty() const { return size == 0; }
    unsigned char* get() const { return data.get(); }
};
}  // namespace
}  // namespace host

// The class decides which storage is in use: real for element bytes, cells for cells and structs,
// callable for function arrays. new_array gives dims at least two entries, which mxGetM relies on.
// A plain delete does not free the elements in cells; destroy() does.
struct mxArray_tag {
    mxClassID class_id = mxUNKNOWN_CLASS;
    std::vector<mwSize> dims;
    bool complex = false;
    host::Bytes real, imag;                    // element bytes, column-major
    std::vector<mxArray*> cells;               // owned elements (structs: element-major fields); null = unset
    std::vector<std::string> fields;           // struct field names
    std::shared_ptr<host::Callable> callable;  // function arrays
};

namespace host {

namespace {

// The host's error exit and its reports of misuse: private types that only
// call() catches, so nothing in the module can swallow them by accident
// (the module has no business catching a type it cannot name).
struct ErrorExit {
    std::string message;
};
struct Misuse {
    std::string message;
};

// printed_call, warnings_call and created_in_call start afresh with each call_entry; last_error,
// warnings_off, the registered functions and the counters carry over. A negative
// fail_creations_from or interrupt_from means that none is planned.
struct State {
    std::unordered_set<const mxArray*> live;
    std::map<std::string, Callable> functions;
    std::string printed_total;
    std::string printed_call;
    bool in_call = false;
    std::vector<mxArray*> created_in_call;  // arrays handed to the module
    long creations = 0;                     // mxCreateNumericMatrix calls
    long fail_creations_from = -1;
    std::string last_error;  // of the last failing callee
    std::vector<std::pair<std::string, std::string>> warnings_call;
    std::unordered_set<std::string> warnings_off;
    long interrupt_checks = 0;
    long interrupt_from = -1;
    std::unordered_set<const char*> host_strings;  // from mxArrayToString
};

State& state() {
    static State s;
    return s;
}

[[noreturn]] void misuse(const std::string& what) { throw Misuse{what}; }

// Looks the address up without dereferencing it, so a pointer to a destroyed array can be tested
// too. Returns its argument so that accessors can chain on it.
const mxArray* alive(const mxArray* a, const char* operation) {
    if (!a) misuse(std::string(operation) + " of a null array");
    if (!state().live.count(a)) misuse(std::string(operation) + " of an array that is not alive");
    return a;
}

mwSize element_count(const std::vector<mwSize>& dims) {
    mwSize n = 1;
    for (mwSize d : dims) n *= d;
    return n;
}

// The one place where arrays enter the live set. Until the release, the unique_ptr frees the
// half-built array if an allocation throws; registering comes last, so live names finished arrays
// only. The caller takes ownership.
mxArray* new_array(mxClassID c, const std::vector<mwSize>& dims, bool complex,
                   std::vector<std::string> fields = {}) {
    std::unique_ptr<mxArray> a(new mxArray);
    a->fields = std::move(fields);
    a->class_id = c;
    a->dims = dims;
    while (a->dims.size() < 2) a->dims.push_back(1);
    a->complex = complex;
    const mwSize n = element_count(a->dims);
    const std::size_t es = detail::element_size(c);
    // Refuses a byte count that would wrap: with a 64-bit mwSize and 8-byte elements, n may be at
    // most 2^61 - 1. Classes with element size 0 must skip the division.
    if (es != 0 && n > static_cast<mwSize>(-1) / es) throw std::bad_alloc();
    a->real.assign(n * es);
    if (complex) a->imag.assign(n * es);
    if (c == mxCELL_CLASS) a->cells.assign(n, nullptr);
    // One slot per field of each element, so fields must be set before this: 3 elements with 2
    // fields take 6 slots.
    if (c == mxSTRUCT_CLASS) a->cells.assign(n * a->fields.size(), nullptr);
    state().live.insert(a.get());
    return a.release();
}

// Takes a live, non-null array that nothing else owns. Nested arrays have their own entries in
// live, so the recursion removes those as well as the memory.
void destroy(mxArray* a) {
    for (mxArray* e : a->cells)
        if (e) destroy(e);
    state().live.erase(a);
    delete a;
}

// FNV-1a over everything a module could write through.
void fingerprint(const mxArray* a, std::uint64_t& h) {
    auto mix = [&h](const void* p, std::size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (std::size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 1099511628211ull;
    };
    if (!a) {
        mix("null", 4);
        return;
    }
    mix(&a->class_id, sizeof a->class_id);
    mix(a->dims.data(), a->dims.size() * sizeof(mwSize));
    // Arrays of many megabytes are only made to test size checks; reading
    // them all for every call would dominate the test's time.
    const std::size_t large = std::size_t(64) << 20;
    // The limit is inclusive: a double array of 8388608 elements (64 MiB) is still read, one
    // element more is not. Class and dimensions are hashed either way.
    if (a->real.size <= large) mix(a->real.get(), a->real.size);
    if (a->imag.size <= large) mix(a->imag.get(), a->imag.size);
    for (const mxArray* e : a->cells) fingerprint(e, h);
}

std::uint64_t fingerprint(const std::vector<const mxArray*>& inputs) {
    std::uint64_t h = 14695981039346656037ull;
    for (const mxArray* a : inputs) fingerprint(a, h);
    return h;
}

// Leans on the enum's consecutive numbers: 6 to 15 are the floating-point and integer classes,
// while logical (3) and char (4) fall below.
bool is_numeric(mxClassID c) { return c >= mxDOUBLE_CLASS && c <= mxUINT64_CLASS; }

}  // namespace

namespace detail {
// A result of 0 marks classes without element bytes, structs included: new_array then allocates no
// data, matrix() refuses the class and values() returns an empty vector.
std::size_t element_size(mxClassID c) {
    switch (c) {
        case mxLOGICAL_CLASS:
        case mxINT8_CLASS:
        case mxUINT8_CLASS:
            return 1;
        case mxCHAR_CLASS:
        case mxINT16_CLASS:
        case mxUINT16_CLASS:
            return 2;
        case mxSINGLE_CLASS:
        case mxINT32_CLASS:
        case mxUINT32_CLASS:
            return 4;
        case mxDOUBLE_CLASS:
        case mxINT64_CLASS:
        case mxUINT64_CLASS:
            return 8;
        default:
            return 0;
    }
}
}  // namespace detail

// ------------------------------------------------------------ building arrays
Array make(mxClassID class_id, const std::vector<mwSize>& dims, bool complex) {
    if (class_id == mxFUNCTION_CLASS || class_id == mxUNKNOWN_CLASS)
        throw std::invalid_argument("host::make: use host::function for function arrays");
    // A complex request is dropped without an error for logical, char and cell classes. A struct
    // made this way has no fields.
    return Array(new_array(class_id, dims, complex && is_numeric(class_id)));
}

Array scalar(mxClassID class_id, double value) { return matrix(class_id, 1, 1, std::vector<double>{value}); }

Array chars(const std::string& text) {
    Array a = make(mxCHAR_CLASS, {1, text.size()});
    // Goes through unsigned char so that bytes above 127 are not sign-extended where char is
    // signed: 0xE9 is stored as 0x00E9, not 0xFFE9.
    for (std::size_t k = 0; k < text.size(); ++k)
        detail::store(mxCHAR_CLASS, a->real.get(), k, static_cast<unsigned char>(text[k]));
    return a;
}

Array cell(mwSize m, mwSize n, std::vector<Array> elements) {
    if (elements.size() != m * n) throw std::invalid_argument("host::cell: wrong element count");
    Array a = make(mxCELL_CLASS, {m, n});
    for (std::size_t k = 0; k < elements.size(); ++k) a->cells[k] = elements[k].release();
    return a;
}

Array function(Callable f) {
    Array a(new_array(mxFUNCTION_CLASS, {1, 1}, false));
    a->callable = std::make_shared<Callable>(std::move(f));
    return a;
}

Array structure(std::vector<std::pair<std::string, Array>> fields) {
    std::vector<std::string> names;
    for (const auto& f : fields) names.push_back(f.first);
    Array a(new_array(mxSTRUCT_CLASS, {1, 1}, false, names));
    for (std::size_t k = 0; k < fields.size(); ++k) a->cells[k] = fields[k].second.release();
    return a;
}

void register_function(const std::string& name, Callable f) { state().functions[name] = std::move(f); }
void unregister_function(const std::string& name) { state().functions.erase(name); }

std::vector<mwSize> dims(const mxArray* a) { return alive(a, "host::dims")->dims; }

// Turns a relative count into an absolute creation number: with 5 creations so far and n = 2,
// numbers 5 and 6 succeed and 7 onward fail. A negative n acts as 0.
void creation_failure_after(long n) { state().fail_creations_from = state().creations + (n < 0 ? 0 : n); }
void creation_failure_reset() { state().fail_creations_from = -1; }

void warning_enabled(const std::string& id, bool on) {
    if (on) state().warnings_off.erase(id);
    else state().warnings_off.insert(id);
}

// Restarts the count of checks so that n is relative to now: with n = 2, checks 0 and 1 answer
// false and check 2 onward true.
void interrupt_after(long n) {
    state().interrupt_checks = 0;
    state().interrupt_from = n < 0 ? 0 : n;
}
void interrupt_reset() {
    state().interrupt_checks = 0;
    state().interrupt_from = -1;
}
long interrupt_checks() { return state().interrupt_checks; }

long live_arrays() { return static_cast<long>(state().live.size()); }
const std::string& printed_total() { return state().printed_total; }

// --------------------------------------------------------------------- calls
// Long on purpose: one branch per check a real host makes around a call.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
CallResult call_entry(EntryPoint entry, int nlhs, const std::vector<const mxArray*>& inputs) {
    State& s = state();
    CallResult r;
    const std::uint64_t before = fingerprint(inputs);
    s.in_call = true;
    s.created_in_call.clear();
    s.printed_call.clear();
    s.warnings_call.clear();
    // At least one slot even for nlhs = 0, because a module may set its first output unasked; such
    // an array is then returned in outputs[0].
    std::vector<mxArray*> plhs(static_cast<std::size_t>(nlhs > 1 ? nlhs : 1), nullptr);
    std::vector<const mxArray*> prhs(inputs);
    try {
        entry(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
        r.ok = true;
    } catch (const ErrorExit& e) {
        r.error = e.message;
    } catch (const Misuse& e) {
        r.error = "host: " + e.message;
    } catch (...) {
        r.exception_escaped = true;
        r.error = "host: a C++ exception escaped mexFunction";
    }
    s.in_call = false;
    r.printed = s.printed_call;
    r.warnings = s.warnings_call;
    r.created = static_cast<long>(s.created_in_call.size());

    // Dead pointers leave the slots first, so the loops below can take or destroy what remains. An
    // error the module already reported keeps its message.
    for (std::size_t k = 0; k < plhs.size(); ++k) {
        if (plhs[k] && !s.live.count(plhs[k])) {
            if (r.ok) r.error = "host: output slot holds an array that is not alive";
            r.ok = false;
            plhs[k] = nullptr;
        }
    }
    if (r.ok) {
        for (int k = 0; k < nlhs; ++k) {
            if (!plhs[std::size_t(k)]) {
                r.ok = false;
                r.error = "host: output " + std::to_string(k + 1) + " not assigned";
            }
        }
    }
    std::unordered_set<const mxArray*> returned;
    if (r.ok) {
        for (mxArray* a : plhs)
            if (a) {
                r.outputs.emplace_back(a);
                returned.insert(a);
            }
    } else {
        // Must come before the leak scan: arrays that a failed call left in its slots are then no
        // longer live and do not count as leaked.
        for (mxArray* a : plhs)
            if (a) destroy(a);
    }
    // Like a real host, reclaim what the module made and kept neither in an
    // output nor destroyed; the count tells the test it happened.
    for (mxArray* a : s.created_in_call) {
        // The live test also handles an address listed twice, as when a destroyed array's memory
        // is reused: once reclaimed, its second entry is skipped.
        if (s.live.count(a) && !returned.count(a)) {
            ++r.leaked;
            destroy(a);
        }
    }
    s.created_in_call.clear();
    r.inputs_modified = fingerprint(inputs) != before;
    return r;
}

}  // namespace host

// ------------------------------------------------------------- mex.h entries
using host::alive;

namespace {
// The text of a printf format and its arguments, of any length.
std::string formatted(const char* format, std::va_list args) {
    // Measuring uses up a va_list, so it works on a copy and args stays unread for the real
    // formatting.
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], std::size_t(n) + 1, format, args);
    return text;
}
}  // namespace

extern "C" {

mwSize mxGetM(const mxArray* a) { return alive(a, "mxGetM")->dims[0]; }

// Folds all dimensions after the first into the column count: a 2 x 3 x 4 array reports 12.
mwSize mxGetN(const mxArray* a) {
    const std::vector<mwSize>& d = alive(a, "mxGetN")->dims;
    mwSize n = 1;
    for (std::size_t k = 1; k < d.size(); ++k) n *= d[k];
    return n;
}

mwSize mxGetNumberOfElements(const mxArray* a) {
    return host::element_count(alive(a, "mxGetNumberOfElements")->dims);
}

// Gives a writable pointer even for a const array, which is how a module can change an input and
// why call_entry takes fingerprints. Null when there are no element bytes.
void* mxGetData(const mxArray* a) {
    mxArray* p = const_cast<mxArray*>(alive(a, "mxGetData"));
    return p->real.get();
}

double mxGetScalar(const mxArray* a) {
    alive(a, "mxGetScalar");
    if (a->real.empty()) return 0.0;
    return host::detail::load<double>(a->class_id, a->real.get(), 0);
}

mxClassID mxGetClassID(const mxArray* a) { return alive(a, "mxGetClassID")->class_id; }
bool mxIsComplex(const mxArray* a) { return alive(a, "mxIsComplex")->complex; }
bool mxIsUint32(const mxArray* a) { return alive(a, "mxIsUint32")->class_id == mxUINT32_CLASS; }
bool mxIsInt32(const mxArray* a) { return alive(a, "mxIsInt32")->class_id == mxINT32_CLASS; }
bool mxIsLogical(const mxArray* a) { return alive(a, "mxIsLogical")->class_id == mxLOGICAL_CLASS; }
bool mxIsCell(const mxArray* a) { return alive(a, "mxIsCell")->class_id == mxCELL_CLASS; }
bool mxIsStruct(const mxArray* a) { return alive(a, "mxIsStruct")->class_id == mxSTRUCT_CLASS; }

mxArray* mxGetField(const mxArray* a, mwIndex i, const char* name) {
    alive(a, "mxGetField");
    if (a->class_id != mxSTRUCT_CLASS) host::misuse("mxGetField of an array that is not a struct");
    if (i >= host::element_count(a->dims)) host::misuse("mxGetField index out of range");
    // The fields of one element lie together: with 2 fields, the first field of element 1 is slot
    // 1 * 2 + 0 = 2.
    for (std::size_t f = 0; f < a->fields.size(); ++f)
        if (name && a->fields[f] == name) return a->cells[i * a->fields.size() + f];
    return nullptr;
}

int mxGetNumberOfFields(const mxArray* a) {
    alive(a, "mxGetNumberOfFields");
    if (a->class_id != mxSTRUCT_CLASS) host::misuse("mxGetNumberOfFields of an array that is not a struct");
    return static_cast<int>(a->fields.size());
}

// An index outside the fields gives null, not a misuse report. The text belongs to the array and
// goes with it.
const char* mxGetFieldNameByNumber(const mxArray* a, int n) {
    alive(a, "mxGetFieldNameByNumber");
    if (a->class_id != mxSTRUCT_CLASS)
        host::misuse("mxGetFieldNameByNumber of an array that is not a struct");
    if (n < 0 || std::size_t(n) >= a->fields.size()) return nullptr;
    return a->fields[std::size_t(n)].c_str();
}

// Cuts each 16-bit char to its low byte, the inverse of chars(), and notes the address in
// host_strings, where mxFree looks for it. Null for other classes and when malloc fails.
char* mxArrayToString(const mxArray* a) {
    alive(a, "mxArrayToString");
    if (a->class_id != mxCHAR_CLASS) return nullptr;
    const std::size_t n = host::element_count(a->dims);
    char* s = static_cast<char*>(std::malloc(n + 1));
    if (!s) return nullptr;
    for (std::size_t k = 0; k < n; ++k)
        s[k] = static_cast<char>(host::detail::load<int>(mxCHAR_CLASS, a->real.get(), k));
    s[n] = '\0';
    host::state().host_strings.insert(s);
    return s;
}

// Erasing the address is both the check and the update, so one not on the list, such as a string
// already given back, is reported before std::free sees it.
void mxFree(void* p) {
    if (!p) return;
    if (!host::state().host_strings.erase(static_cast<const char*>(p)))
        host::misuse("mxFree of storage the host did not give");
    std::free(p);
}

mxArray* mxGetCell(const mxArray* a, mwIndex i) {
    alive(a, "mxGetCell");
    if (a->class_id != mxCELL_CLASS) host::misuse("mxGetCell of an array that is not a cell");
    if (i >= a->cells.size()) host::misuse("mxGetCell index out of range");
    return a->cells[i];
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID class_id, mxComplexity complexity) {
    if (!host::is_numeric(class_id)) host::misuse("mxCreateNumericMatrix of a class that is not numeric");
    host::State& s = host::state();
    // The number is taken before the failure test, so failed attempts count too and later ones
    // keep failing until the reset.
    const long number = s.creations++;
    if (s.fail_creations_from >= 0 && number >= s.fail_creations_from) throw std::bad_alloc();
    mxArray* a = host::new_array(class_id, {m, n}, complexity == mxCOMPLEX);
    if (host::state().in_call) host::state().created_in_call.push_back(a);
    return a;
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
    return mxCreateNumericMatrix(m, n, mxDOUBLE_CLASS, complexity);
}

void mxDestroyArray(mxArray* a) {
    if (!a) return;
    alive(a, "mxDestroyArray");
    host::destroy(a);
}

// Unwinds the module's frames, running their destructors, up to call_entry, or to mexCallMATLAB
// when a callee raised the error.
void mexErrMsgTxt(const char* message) { throw host::ErrorExit{message ? message : ""}; }

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    const std::string identifier = id ? id : "";
    // A warning that is turned off is neither recorded nor printed.
    if (host::state().warnings_off.count(identifier)) return;
    host::state().warnings_call.emplace_back(identifier, text);
    // Passed through %s so that a percent sign in the finished text is not read as a format again.
    mexPrintf("Warning: %s\n", text.c_str());
}

bool host_interrupt_pending() {
    host::State& s = host::state();
    const long check = s.interrupt_checks++;
    return s.interrupt_from >= 0 && check >= s.interrupt_from;
}

int mexPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    host::state().printed_call += text;
    host::state().printed_total += text;
    return static_cast<int>(text.size());
}

// Long on purpose: one branch per misuse of feval a real host refuses.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
    host::State& s = host::state();
    for (int k = 0; k < nrhs; ++k) alive(prhs[k], "mexCallMATLAB argument");
    if (nlhs > 1 || !name) return -1;
    if (std::strcmp(name, "lasterr") == 0) {
        if (nlhs < 1) return 0;
        host::Array text = host::chars(s.last_error);
        plhs[0] = text.release();
        // chars() does not record what it makes, so the array is entered here for the leak scan.
        if (s.in_call) s.created_in_call.push_back(plhs[0]);
        return 0;
    }
    const host::Callable* f = nullptr;
    std::vector<const mxArray*> args;
    int first_arg = 0;
    if (std::strcmp(name, "feval") == 0) {
        if (nrhs < 1) return -1;
        const mxArray* target = prhs[0];
        // feval takes its target from the first argument, which is then left out of what the
        // callee receives.
        if (target->class_id == mxFUNCTION_CLASS) {
            f = target->callable.get();
        } else if (target->class_id == mxCHAR_CLASS) {
            std::string fname;
            for (mwSize k = 0; k < host::element_count(target->dims); ++k)
                fname += static_cast<char>(host::detail::load<int>(mxCHAR_CLASS, target->real.get(), k));
            auto it = s.functions.find(fname);
            if (it != s.functions.end()) f = &it->second;
        }
        first_arg = 1;
    } else {
        auto it = s.functions.find(name);
        if (it != s.functions.end()) f = &it->second;
    }
    if (!f || !*f) return -1;
    for (int k = first_arg; k < nrhs; ++k) args.push_back(prhs[k]);
    host::Array result;
    try {
        const host::Callable callee = *f;  // the callee may re-register itself
        result = callee(args);
    } catch (const host::ErrorExit& e) {
        s.last_error = e.message;  // the callee failed: as a real host with its error trap on
        return -1;
    } catch (const std::exception& e) {
        s.last_error = e.what();
        return -1;
    } catch (...) {
        s.last_error.clear();
        return -1;
    }
    // An empty result is a failure without a message; clearing keeps lasterr from repeating an
    // earlier callee's text.
    if (!result) {
        s.last_error.clear();
        return -1;
    }
    if (nlhs < 1) return 0;
    // Ownership passes to the module, so within a call the leak scan has to know of the array.
    plhs[0] = result.release();
    if (s.in_call) s.created_in_call.push_back(plhs[0]);
    return 0;
}

}  // extern "C"
