// The substitute host on its own: arrays as the module reads them, the error
// exit that never returns, output slots, leak and write detection, printing
// and "feval". The modules here are small entry points written for the test.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "host/host.h"
#include "host/interrupt.h"

namespace {

using host::Array;

// Every class in the table goes through the same 3 by 2 array, so its storage is six times the
// element size: 48 bytes for a double, 12 for a char. The byte loop covers exactly that range, and
// it relies on the size check before it to mean the whole array.
TEST(HostArrays, ClassesAndElementSizes) {
    struct Row {
        mxClassID c;
        std::size_t bytes;
    };
    const Row rows[] = {{mxLOGICAL_CLASS, 1}, {mxCHAR_CLASS, 2},   {mxDOUBLE_CLASS, 8}, {mxSINGLE_CLASS, 4},
                        {mxINT8_CLASS, 1},    {mxUINT8_CLASS, 1},  {mxINT16_CLASS, 2},  {mxUINT16_CLASS, 2},
                        {mxINT32_CLASS, 4},   {mxUINT32_CLASS, 4}, {mxINT64_CLASS, 8},  {mxUINT64_CLASS, 8}};
    for (const Row& r : rows) {
        Array a = host::make(r.c, {3, 2});
        EXPECT_EQ(mxGetClassID(a.get()), r.c);
        EXPECT_EQ(mxGetM(a.get()), 3u);
        EXPECT_EQ(mxGetN(a.get()), 2u);
        EXPECT_EQ(mxGetNumberOfElements(a.get()), 6u);
        EXPECT_EQ(host::detail::element_size(r.c), r.bytes);
        EXPECT_FALSE(mxIsComplex(a.get()));
        // Comparing each predicate with the row's class tests both answers: true on its own row
        // and false on the other eleven.
        EXPECT_EQ(mxIsInt32(a.get()), r.c == mxINT32_CLASS);
        EXPECT_EQ(mxIsUint32(a.get()), r.c == mxUINT32_CLASS);
        EXPECT_EQ(mxIsLogical(a.get()), r.c == mxLOGICAL_CLASS);
        EXPECT_FALSE(mxIsCell(a.get()));
        const unsigned char* d = static_cast<const unsigned char*>(mxGetData(a.get()));
        ASSERT_NE(d, nullptr);
        for (std::size_t k = 0; k < 6 * r.bytes; ++k) EXPECT_EQ(d[k], 0) << "zero-filled";
    }
    EXPECT_EQ(mxGetClassID(host::cell(1, 0, {}).get()), mxCELL_CLASS);
}

TEST(HostArrays, ColumnMajorValuesAndScalars) {
    Array a = host::int32s(2, 3, {1, -2, 3, -4, 5, -6});
    const std::int32_t* d = static_cast<const std::int32_t*>(mxGetData(a.get()));
    EXPECT_EQ(d[1], -2);
    EXPECT_EQ(d[2 * 2 + 1], -6);  // row 2, column 3
    EXPECT_EQ(host::values<std::int32_t>(a.get()), (std::vector<std::int32_t>{1, -2, 3, -4, 5, -6}));
    EXPECT_EQ(mxGetScalar(a.get()), 1.0);
    EXPECT_EQ(mxGetScalar(host::scalar(mxINT8_CLASS, -7).get()), -7.0);
    EXPECT_EQ(mxGetScalar(host::scalar(mxDOUBLE_CLASS, 2.9).get()), 2.9);
    EXPECT_EQ(mxGetScalar(host::logicals(1, 1, {1}).get()), 1.0);
    // 2^62 + 1 needs more bits than the 53 a double holds. A conversion by way of double anywhere
    // between int64s and values would drop the final 1 and fail here.
    const std::int64_t big = (std::int64_t(1) << 62) + 1;
    EXPECT_EQ(host::values<std::int64_t>(host::int64s(1, 1, {big}).get())[0], big);
    // A logical holds just 0 or 1, so the 5 given here has to read back as 1.
    Array l = host::logicals(1, 3, {0, 5, 1});
    EXPECT_EQ(host::values<int>(l.get()), (std::vector<int>{0, 1, 1}));
}

// The column count folds every dimension after the first: {2, 3, 4} reads as 2 rows and 3 * 4 = 12
// columns, which keeps M * N equal to the 24 elements. A single dimension {5} gets one column, and
// an array without elements has a null data pointer.
TEST(HostArrays, DimensionsBeyondTwo) {
    Array a = host::make(mxDOUBLE_CLASS, {2, 3, 4});
    EXPECT_EQ(mxGetM(a.get()), 2u);
    EXPECT_EQ(mxGetN(a.get()), 12u);
    EXPECT_EQ(mxGetNumberOfElements(a.get()), 24u);
    Array v = host::make(mxDOUBLE_CLASS, {5});
    EXPECT_EQ(mxGetN(v.get()), 1u);
    Array e = host::make(mxINT32_CLASS, {4, 0});
    EXPECT_EQ(mxGetNumberOfElements(e.get()), 0u);
    EXPECT_EQ(mxGetData(e.get()), nullptr);
}

TEST(HostArrays, ComplexCellsFunctionsAndTheLiveCount) {
    // The live count covers the whole host, so the tests compare it with a value taken at their
    // start and not with zero.
    const long before = host::live_arrays();
    {
        Array c = host::make(mxINT32_CLASS, {1, 3}, true);
        EXPECT_TRUE(mxIsComplex(c.get()));
        Array cell = host::cell(1, 3, [] {
            std::vector<Array> v;
            v.push_back(host::int32s(1, 1, {7}));
            // An empty Array becomes a null element. It still takes up a position, so the cell has
            // three elements, but it adds nothing to the live count.
            v.push_back(Array());
            v.push_back(host::chars("f"));
            return v;
        }());
        EXPECT_EQ(host::live_arrays(), before + 4);  // c, the cell and two elements
        EXPECT_TRUE(mxIsCell(cell.get()));
        EXPECT_EQ(mxGetNumberOfElements(cell.get()), 3u);
        EXPECT_EQ(host::values<int>(mxGetCell(cell.get(), 0))[0], 7);
        EXPECT_EQ(mxGetCell(cell.get(), 1), nullptr);
        EXPECT_EQ(mxGetClassID(mxGetCell(cell.get(), 2)), mxCHAR_CLASS);
        Array f = host::function([](const std::vector<const mxArray*>&) { return Array(); });
        EXPECT_EQ(mxGetClassID(f.get()), mxFUNCTION_CLASS);
        EXPECT_EQ(mxGetNumberOfElements(f.get()), 1u);
        EXPECT_EQ(host::live_arrays(), before + 5);
    }
    // Closing the scope destroys the handles, and the cell takes its two elements with it: nobody
    // else releases them.
    EXPECT_EQ(host::live_arrays(), before);
}

// ------------------------------------------------------------------- calls
struct Probe {
    // Stays false unless control comes back from mexErrMsgTxt into the module.
    bool after_error = false;
    // Tells whether the error exit unwound the module's stack, so that its local objects were
    // destroyed.
    bool destructor_ran = false;
};
// An entry point has a fixed signature without room for test data, so what a module observed gets
// out through this global. A test that reads it resets it first.
Probe probe;

struct SetsOnDestruction {
    ~SetsOnDestruction() { probe.destructor_ran = true; }
};

// Returns its input count as the output value, so the caller can see that the inputs arrived: two
// inputs give 2.
void ok_module(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    plhs[0] = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
    *static_cast<std::int32_t*>(mxGetData(plhs[0])) = nrhs;
    mexPrintf("%d inputs, first %s\n", nrhs, nrhs ? "given" : "none");
    if (nrhs) (void)prhs[0];
}

// The order matters: the guard, the output and the stray array all exist before the error is
// raised, so one call shows what happens to a local object, to an assigned output and to an array
// nobody holds.
void failing_module(int, mxArray* plhs[], int, const mxArray*[]) {
    SetsOnDestruction guard;
    plhs[0] = mxCreateNumericMatrix(2, 1, mxINT32_CLASS, mxREAL);
    mxCreateNumericMatrix(3, 1, mxDOUBLE_CLASS, mxREAL);  // kept nowhere
    mexErrMsgTxt("module says no");
    probe.after_error = true;
}

TEST(HostCalls, OutputsAndPrintedText) {
    // Made before the count is taken, so the single extra live array after the call is the output.
    // The call passes this one array twice, which the module sees as two inputs.
    Array in = host::doubles(1, 1, {1});
    const long before = host::live_arrays();
    host::CallResult r = host::call_entry(ok_module, 1, {in.get(), in.get()});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(host::values<int>(r.outputs[0].get())[0], 2);
    EXPECT_EQ(r.printed, "2 inputs, first given\n");
    EXPECT_EQ(r.created, 1);
    EXPECT_EQ(r.leaked, 0);
    EXPECT_FALSE(r.inputs_modified);
    EXPECT_EQ(host::live_arrays(), before + 1);
    // The outputs belong to the call result and stay alive until it lets go of them.
    r.outputs.clear();
    EXPECT_EQ(host::live_arrays(), before);
}

TEST(HostCalls, ErrorExitNeverReturnsAndReclaimsTheModulesArrays) {
    probe = Probe();
    const long before = host::live_arrays();
    const host::CallResult r = host::call_entry(failing_module, 1, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "module says no");
    EXPECT_FALSE(probe.after_error);
    EXPECT_TRUE(probe.destructor_ran);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(r.created, 2);
    EXPECT_EQ(r.leaked, 1);  // the array kept nowhere; the output is the host's
    // Reached without clearing anything in the result: by the time a failed call returns, both
    // arrays the module made are gone.
    EXPECT_EQ(host::live_arrays(), before);
}

TEST(HostCalls, FaultsOfTheModuleAreReported) {
    struct Row {
        host::EntryPoint entry;
        // Outputs asked for. The second row asks for two and its module assigns one, so the
        // message has to name output 2.
        int nlhs;
        const char* error;
        bool escaped;
        bool modified;
    };
    const Row rows[] = {
        {[](int, mxArray*[], int, const mxArray*[]) {}, 1, "host: output 1 not assigned", false, false},
        {[](int, mxArray* plhs[], int, const mxArray*[]) {
             plhs[0] = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
         },
         2, "host: output 2 not assigned", false, false},
        {[](int, mxArray*[], int, const mxArray*[]) { throw std::runtime_error("x"); }, 1,
         "host: a C++ exception escaped mexFunction", true, false},
        {[](int, mxArray* plhs[], int, const mxArray* prhs[]) {
             // The input is const, but mxGetData hands out a plain pointer, so this write compiles
             // and just the host can notice it. The output is assigned as well, so that the
             // changed input is the one thing this row reports.
             static_cast<double*>(mxGetData(prhs[0]))[0] = 5;
             plhs[0] = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
         },
         1, "", false, true},
        {[](int, mxArray*[], int, const mxArray* prhs[]) { mxGetCell(prhs[0], 0); }, 1,
         "host: mxGetCell of an array that is not a cell", false, false},
        {[](int, mxArray*[], int, const mxArray*[]) {
             mxArray* a = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
             mxDestroyArray(a);
             mxGetM(a);
         },
         1, "host: mxGetM of an array that is not alive", false, false},
        {[](int, mxArray*[], int, const mxArray*[]) { mxCreateNumericMatrix(1, 1, mxCELL_CLASS, mxREAL); }, 1,
         "host: mxCreateNumericMatrix of a class that is not numeric", false, false},
        {[](int, mxArray*[], int, const mxArray* prhs[]) { mxGetField(prhs[0], 0, "x"); }, 1,
         "host: mxGetField of an array that is not a struct", false, false},
        {[](int, mxArray*[], int, const mxArray*[]) {
             // An array on the stack, which never came from mxArrayToString or another host call.
             char text[] = "x";
             mxFree(text);
         },
         1, "host: mxFree of storage the host did not give", false, false},
    };
    for (const Row& row : rows) {
        // A fresh input for each row, because one of the modules overwrites its input and the next
        // row must not start from the changed value.
        Array in = host::doubles(1, 1, {1});
        const long before = host::live_arrays();
        host::CallResult r = host::call_entry(row.entry, row.nlhs, {in.get()});
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.ok, std::strlen(row.error) == 0);
        EXPECT_EQ(r.exception_escaped, row.escaped);
        EXPECT_EQ(r.inputs_modified, row.modified);
        r.outputs.clear();
        EXPECT_EQ(host::live_arrays(), before);
    }
}

// ------------------------------------------- structs, strings, warnings
TEST(HostArrays, StructsAndStrings) {
    const long before = host::live_arrays();
    std::vector<std::pair<std::string, Array>> fields;
    fields.emplace_back("Seed", host::doubles(1, 1, {7}));
    fields.emplace_back("Name", host::chars("abc"));
    // The struct takes over the field arrays, which is why the one reset at the end brings the
    // count down by three.
    Array s = host::structure(std::move(fields));
    EXPECT_EQ(host::live_arrays(), before + 3);  // the struct and its two fields
    EXPECT_TRUE(mxIsStruct(s.get()));
    EXPECT_FALSE(mxIsCell(s.get()));
    EXPECT_EQ(mxGetNumberOfElements(s.get()), 1u);
    ASSERT_EQ(mxGetNumberOfFields(s.get()), 2);
    // Field numbers start at 0, so 1 is the second field and 2 is already past the end, which
    // gives null.
    EXPECT_STREQ(mxGetFieldNameByNumber(s.get(), 1), "Name");
    EXPECT_EQ(mxGetFieldNameByNumber(s.get(), 2), nullptr);
    EXPECT_EQ(mxGetScalar(mxGetField(s.get(), 0, "Seed")), 7);
    EXPECT_EQ(mxGetField(s.get(), 0, "seed"), nullptr);  // names are exact
    char* text = mxArrayToString(mxGetField(s.get(), 0, "Name"));
    EXPECT_STREQ(text, "abc");
    // The text is a separate copy that the caller owns and gives back with mxFree; destroying the
    // struct would not release it.
    mxFree(text);
    EXPECT_EQ(mxArrayToString(mxGetField(s.get(), 0, "Seed")), nullptr);  // not a char array
    s.reset();
    EXPECT_EQ(host::live_arrays(), before);
}

// Two different identifiers, so that one warning can be turned off while the other still has to
// appear.
void warning_module(int, mxArray* plhs[], int, const mxArray*[]) {
    mexWarnMsgIdAndTxt("test:one", "first %d", 1);
    mexWarnMsgIdAndTxt("test:two", "second");
    plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
}

TEST(HostCalls, WarningsAreShownAndCanBeTurnedOff) {
    host::CallResult r = host::call_entry(warning_module, 1, {});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.warnings.size(), 2u);
    // The record keeps the identifier and the formatted text alone; the "Warning: " prefix and the
    // newline belong to the printed form.
    EXPECT_EQ(r.warnings[0], std::make_pair(std::string("test:one"), std::string("first 1")));
    EXPECT_EQ(r.printed, "Warning: first 1\nWarning: second\n");
    EXPECT_EQ(mxGetClassID(r.outputs[0].get()), mxDOUBLE_CLASS);
    host::warning_enabled("test:one", false);
    r = host::call_entry(warning_module, 1, {});
    // The setting outlives a call, so it is put back before the checks: a failing ASSERT leaves
    // the test at once and would leave the warning off for later tests.
    host::warning_enabled("test:one", true);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.printed, "Warning: second\n");
}

TEST(HostCalls, InterruptRequestsAfterAGivenNumberOfChecks) {
    host::interrupt_reset();
    EXPECT_FALSE(host_interrupt_pending());
    // Two more checks answer no, and from the third on the answer stays yes. Setting this also
    // restarts the count of checks: five have been made by the time it is read, but the one before
    // this line is not among the four.
    host::interrupt_after(2);
    EXPECT_FALSE(host_interrupt_pending());
    EXPECT_FALSE(host_interrupt_pending());
    EXPECT_TRUE(host_interrupt_pending());
    EXPECT_TRUE(host_interrupt_pending());
    EXPECT_EQ(host::interrupt_checks(), 4);
    host::interrupt_reset();
    EXPECT_FALSE(host_interrupt_pending());
}

// --------------------------------------------------------------------- feval
struct FevalOutcome {
    int status;
    std::vector<int> result;  // the logical result's values
    std::string why;          // "lasterr" after a failure
};

// Borrowed from the test, which must keep the owning array alive during the call.
mxArray* feval_target;  // the function argument handed to the test module
FevalOutcome feval_outcome;
// When true, the module skips destroying the callee's result, which is how the leak is provoked.
bool keep_result;

// The module's own output doubles as the callee's argument. Its first element keeps the zero from
// creation and the second is set to -1, so the callee receives {0, -1}.
void feval_module(int, mxArray* plhs[], int, const mxArray*[]) {
    plhs[0] = mxCreateNumericMatrix(1, 2, mxINT32_CLASS, mxREAL);
    static_cast<std::int32_t*>(mxGetData(plhs[0]))[1] = -1;
    mxArray* args[2] = {feval_target, plhs[0]};
    mxArray* result = nullptr;
    // A failing callee comes back as a status and does not end the module, which can then ask for
    // the message.
    feval_outcome.status = mexCallMATLAB(1, &result, 2, args, "feval");
    feval_outcome.result.clear();
    if (feval_outcome.status == 0) {
        feval_outcome.result = host::values<int>(result);
        if (!keep_result) mxDestroyArray(result);
    } else {
        mxArray* text = nullptr;
        EXPECT_EQ(mexCallMATLAB(1, &text, 0, nullptr, "lasterr"), 0);
        char* why = mxArrayToString(text);
        // Copied into a string first, since the characters are released on the next line.
        feval_outcome.why = why;
        mxFree(why);
        mxDestroyArray(text);
    }
}

TEST(HostFeval, FunctionsByHandleAndByName) {
    std::vector<int> seen;
    const host::Callable negate = [&seen](const std::vector<const mxArray*>& a) {
        // The callee's arguments start after the function itself, so index 0 is the int32 pair and
        // not the target.
        seen = host::values<int>(a.at(0));
        std::vector<int> out;
        // Marks the zeros: {0, -1} becomes {1, 0}, which differs from the input and so shows that
        // the result came from here.
        for (int v : seen) out.push_back(v == 0);
        return host::logicals(1, out.size(), out);
    };
    host::register_function("negate", negate);
    struct Row {
        Array target;
        int status;       // 0, or any negative value
        const char* why;  // what "lasterr" then says
    };
    std::vector<Row> rows;
    rows.push_back({host::function(negate), 0, ""});
    rows.push_back({host::chars("negate"), 0, ""});
    // No function is registered under this name, so the lookup has to fail with a status.
    rows.push_back({host::chars("nothing"), -1, ""});
    rows.push_back({host::doubles(1, 1, {3}), -1, ""});
    // The return type is spelled out because a body that just throws would be deduced as void.
    rows.push_back({host::function([](const std::vector<const mxArray*>&) -> Array {
                        throw std::runtime_error("callee fails");
                    }),
                    -1, "callee fails"});
    rows.push_back({host::function([](const std::vector<const mxArray*>&) -> Array {
                        // Raised inside the callee, this ends the callee alone; the calling module
                        // carries on and its own call still succeeds.
                        mexErrMsgTxt("callee raises");
                        return Array();
                    }),
                    -1, "callee raises"});
    // The callee returns normally but without an array, although one output was asked for: that
    // counts as a failure too.
    rows.push_back({host::function([](const std::vector<const mxArray*>&) { return Array(); }), -1, ""});
    for (Row& row : rows) {
        // Emptied so that values seen in an earlier row cannot pass for this one's.
        seen.clear();
        feval_target = row.target.get();
        keep_result = false;
        host::CallResult r = host::call_entry(feval_module, 1, {});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.leaked, 0);
        if (row.status == 0) {
            EXPECT_EQ(feval_outcome.status, 0);
            EXPECT_EQ(seen, (std::vector<int>{0, -1}));
            EXPECT_EQ(feval_outcome.result, (std::vector<int>{1, 0}));
            EXPECT_EQ(r.created, 2);  // the output and the callee's result
        } else {
            EXPECT_LT(feval_outcome.status, 0);
            EXPECT_EQ(feval_outcome.why, row.why);
            EXPECT_EQ(r.created, 2);  // the output and lasterr's text
        }
    }
    // The callee's result belongs to the module: not destroying it leaks.
    feval_target = rows[0].target.get();
    keep_result = true;
    const long before = host::live_arrays();
    host::CallResult r = host::call_entry(feval_module, 1, {});
    EXPECT_EQ(r.leaked, 1);
    r.outputs.clear();
    // The host reclaims the leaked result after reporting it, so clearing the outputs is enough to
    // get back to the starting count.
    EXPECT_EQ(host::live_arrays(), before);
    // The registered function refers to the local vector seen, so it must not stay callable after
    // this test ends.
    host::unregister_function("negate");
}

}  // namespace
