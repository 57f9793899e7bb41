// The substitute host: in-memory arrays behind the functions of mex.h, and
// the test side of them.
//
// Arrays have a class (MATLAB's numbering), dimensions, column-major real
// data, an optional imaginary part, cells of arrays, and function arrays that
// hold a C++ callable. Every array is registered while it lives: the host
// counts them (so a test can see that a call leaked nothing) and rejects a
// pointer that is not a live array (so use after destruction is reported
// rather than silently read).
//
// call() runs mexFunction (call_entry() any entry point) with given inputs and output count, the way a real
// host does:
//   - mexErrMsgTxt does not return to its caller: it unwinds to call(), which
//     reports the message; arrays the module stored in output slots are then
//     destroyed, as a real host discards them;
//   - mexPrintf text is captured, and so are warnings (mexWarnMsgIdAndTxt);
//   - a failing callee's message is what "lasterr" then returns;
//   - mexCallMATLAB(1, out, n, in, "feval") calls the callable of in[0] (a
//     function array, or a char array naming a registered function) with
//     in[1..n-1]; a callable that throws or returns no array makes it return
//     a negative status, as a real host does with its error trap on;
//   - a C++ exception other than the host's own error exit that escapes
//     mexFunction is reported as such (a real host would abort);
//   - inputs are fingerprinted before and after, so writing into them shows.
// Misuse of the interface by the module (a dead array, a cell index out of
// range, an output slot left empty) ends the call with a message starting
// "host: ".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mex.h"

namespace host {

struct ArrayDeleter {
    void operator()(mxArray* a) const { mxDestroyArray(a); }
};
// An array owned by the test.
typedef std::unique_ptr<mxArray, ArrayDeleter> Array;

// A function as the host's "feval" sees it: the arguments after the function
// itself; the result array, or an empty Array (or an exception) for failure.
typedef std::function<Array(const std::vector<const mxArray*>& args)> Callable;

// ------------------------------------------------------------ building arrays
// Zero-filled numeric, logical or char array of any dimensions.
Array make(mxClassID class_id, const std::vector<mwSize>& dims, bool complex = false);

// An m x n array of a numeric or logical class, filled column-major from
// `values` (converted by static_cast to the class's element type); `values`
// must have m * n entries.
template <typename T>
Array matrix(mxClassID class_id, mwSize m, mwSize n, const std::vector<T>& values, bool complex = false);

inline Array doubles(mwSize m, mwSize n, const std::vector<double>& v) {
    return matrix(mxDOUBLE_CLASS, m, n, v);
}
inline Array int32s(mwSize m, mwSize n, const std::vector<std::int32_t>& v) {
    return matrix(mxINT32_CLASS, m, n, v);
}
inline Array int64s(mwSize m, mwSize n, const std::vector<std::int64_t>& v) {
    return matrix(mxINT64_CLASS, m, n, v);
}
inline Array uint32s(mwSize m, mwSize n, const std::vector<std::uint32_t>& v) {
    return matrix(mxUINT32_CLASS, m, n, v);
}
inline Array logicals(mwSize m, mwSize n, const std::vector<int>& v) {
    return matrix(mxLOGICAL_CLASS, m, n, v);
}
Array scalar(mxClassID class_id, double value);
Array chars(const std::string& text);  // 1 x length char array
// An m x n cell; elements column-major, an empty Array leaves the element
// unset (mxGetCell returns null for it).
Array cell(mwSize m, mwSize n, std::vector<Array> elements);
Array function(Callable f);  // a 1 x 1 function array
// A 1 x 1 struct with these fields, in this order.
Array structure(std::vector<std::pair<std::string, Array>> fields);

// Names that a char array given to "feval" may name.
void register_function(const std::string& name, Callable f);
void unregister_function(const std::string& name);

// ------------------------------------------------------------ reading arrays
std::vector<mwSize> dims(const mxArray* a);
template <typename T>
std::vector<T> values(const mxArray* a);  // real elements, converted to T

// ------------------------------------------------------------------ details
namespace detail {
std::size_t element_size(mxClassID class_id);  // 0 for cells and functions
template <typename T>
void store(mxClassID c, void* data, std::size_t k, T v) {
    switch (c) {
        case mxLOGICAL_CLASS:
            static_cast<mxLogical*>(data)[k] = v != T(0) ? 1 : 0;
            break;
        case mxCHAR_CLASS:
            static_cast<mxChar*>(data)[k] = static_cast<mxChar>(v);
            break;
        case mxDOUBLE_CLASS:
            static_cast<double*>(data)[k] = static_cast<double>(v);
            break;
        case mxSINGLE_CLASS:
            static_cast<float*>(data)[k] = static_cast<float>(v);
            break;
        case mxINT8_CLASS:
            static_cast<std::int8_t*>(data)[k] = static_cast<std::int8_t>(v);
            break;
        case mxUINT8_CLASS:
            static_cast<std::uint8_t*>(data)[k] = static_cast<std::uint8_t>(v);
            break;
        case mxINT16_CLASS:
            static_cast<std::int16_t*>(data)[k] = static_cast<std::int16_t>(v);
            break;
        case mxUINT16_CLASS:
            static_cast<std::uint16_t*>(data)[k] = static_cast<std::uint16_t>(v);
            break;
        case mxINT32_CLASS:
            static_cast<std::int32_t*>(data)[k] = static_cast<std::int32_t>(v);
            break;
        case mxUINT32_CLASS:
            static_cast<std::uint32_t*>(data)[k] = static_cast<std::uint32_t>(v);
            break;
        case mxINT64_CLASS:
            static_cast<std::int64_t*>(data)[k] = static_cast<std::int64_t>(v);
            break;
        case mxUINT64_CLASS:
            static_cast<std::uint64_t*>(data)[k] = static_cast<std::uint64_t>(v);
            break;
        default:
            break;
    }
}
template <typename T>
T load(mxClassID c, const void* data, std::size_t k) {
    switch (c) {
        case mxLOGICAL_CLASS:
            return static_cast<T>(static_cast<const mxLogical*>(data)[k]);
        case mxCHAR_CLASS:
            return static_cast<T>(static_cast<const mxChar*>(data)[k]);
        case mxDOUBLE_CLASS:
            return static_cast<T>(static_cast<const double*>(data)[k]);
        case mxSINGLE_CLASS:
            return static_cast<T>(static_cast<const float*>(data)[k]);
        case mxINT8_CLASS:
            return static_cast<T>(static_cast<const std::int8_t*>(data)[k]);
        case mxUINT8_CLASS:
            return static_cast<T>(static_cast<const std::uint8_t*>(data)[k]);
        case mxINT16_CLASS:
            return static_cast<T>(static_cast<const std::int16_t*>(data)[k]);
        case mxUINT16_CLASS:
            return static_cast<T>(static_cast<const std::uint16_t*>(data)[k]);
        case mxINT32_CLASS:
            return static_cast<T>(static_cast<const std::int32_t*>(data)[k]);
        case mxUINT32_CLASS:
            return static_cast<T>(static_cast<const std::uint32_t*>(data)[k]);
        case mxINT64_CLASS:
            return static_cast<T>(static_cast<const std::int64_t*>(data)[k]);
        case mxUINT64_CLASS:
            return static_cast<T>(static_cast<const std::uint64_t*>(data)[k]);
        default:
            return T(0);
    }
}
}  // namespace detail

template <typename T>
Array matrix(mxClassID class_id, mwSize m, mwSize n, const std::vector<T>& values, bool complex) {
    Array a = make(class_id, {m, n}, complex);
    if (values.size() != m * n || detail::element_size(class_id) == 0)
        throw std::invalid_argument("host::matrix: wrong value count or class");
    void* data = mxGetData(a.get());
    for (std::size_t k = 0; k < values.size(); ++k) detail::store(class_id, data, k, values[k]);
    return a;
}

template <typename T>
std::vector<T> values(const mxArray* a) {
    std::vector<T> out(mxGetNumberOfElements(a));
    const void* data = mxGetData(a);
    if (detail::element_size(mxGetClassID(a)) == 0) return {};
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = detail::load<T>(mxGetClassID(a), data, k);
    return out;
}

// --------------------------------------------------------------------- calls
struct CallResult {
    bool ok = false;
    std::string error;           // the message given to mexErrMsgTxt, when !ok
    std::vector<Array> outputs;  // one per requested output, when ok
    std::string printed;         // mexPrintf text of this call, warnings included
    // The warnings of this call: identifier and text. Each is also printed,
    // as "Warning: <text>\n", unless its identifier has been turned off.
    std::vector<std::pair<std::string, std::string>> warnings;
    bool exception_escaped = false;  // a C++ exception left mexFunction
    bool inputs_modified = false;    // the data of an input changed
    long created = 0;                // arrays the module created during the call
    long leaked = 0;                 // of those, alive after the call and not in an output slot
};

// Runs `entry` as the host runs a module's entry point.
typedef void (*EntryPoint)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
CallResult call_entry(EntryPoint entry, int nlhs, const std::vector<const mxArray*>& inputs);

// Runs the module's mexFunction. Inline, so that the reference to the module
// comes from the caller's object and the host library itself does not depend
// on the module it runs.
inline CallResult call(int nlhs, const std::vector<const mxArray*>& inputs) {
    return call_entry(mexFunction, nlhs, inputs);
}

// Test hook: mxCreateNumericMatrix call number `n` (0 = the next one) and
// every later one throw std::bad_alloc, as a real host's allocator does when
// memory runs out, until creation_failure_reset().
void creation_failure_after(long n);
void creation_failure_reset();

// Turns the warnings with this identifier off (or on again), as
// warning('off', id) does.
void warning_enabled(const std::string& id, bool on);

// Test hook for interrupt requests: host_interrupt_pending() (host/interrupt.h)
// answers false for the next `n` checks, then true, until
// interrupt_reset(); the number of checks made so far.
void interrupt_after(long n);
void interrupt_reset();
long interrupt_checks();

// Live arrays right now (inputs, outputs, cell elements, everything).
long live_arrays();
// Text of every mexPrintf since the start of the process.
const std::string& printed_total();

}  // namespace host
