// Every refusal of the module, in the order the checks are made: each row is
// a call and the one message it must end with. Rows that show a check being
// passed do so by failing a later check (an exempt class, a count read from
// U, an accepted options form), so the order of the checks is part of what is
// tested. Every call also passes the common checks of gw::call: nothing
// leaked, no exception out of the module, inputs untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/gateway_calls.h"

namespace {

using host::Array;

// Compared with the whole of what a call prints, so the trailing newline counts.
const char* const WARNING = "Warning: using non-integer energies removes optimality guarantees!\n";

// The values are listed column by column, as the host stores matrices. With no values the array is
// all zeros, which does for rows that test only a shape or a class.
Array num(mxClassID c, mwSize m, mwSize n, std::vector<double> v = {}) {
    // For an array without elements, such as 7 by 0, m * n is 0 and the vector stays empty, which
    // matches the shape.
    if (v.empty()) v.assign(m * n, 0.0);
    return host::matrix(c, m, n, v);
}
// The list runs down the columns: in a 3 by 2 PI, {1, 2, 1, 2, 1, 2} is the columns (1,2,1) and
// (2,1,2).
Array idx(mwSize m, mwSize n, const std::vector<std::uint32_t>& v) { return host::uint32s(m, n, v); }
// Makes a row vector of any length. An empty list gives a 1 by 0 int32 array, which is still an
// options argument and is counted as one.
Array opt(const std::vector<std::int32_t>& v) { return host::int32s(1, v.size(), v); }
Array cplx(mxClassID c, mwSize m, mwSize n) { return host::make(c, {m, n}, true); }

// Moves each argument into the vector, left to right, so the result owns the arrays. A braced
// vector initializer would copy its elements instead. With no arguments it gives the empty input
// list.
template <typename... A>
std::vector<Array> list(A&&... a) {
    std::vector<Array> v;
    (v.push_back(std::move(a)), ...);
    return v;
}

// A valid problem of two variables and one pairwise term in class c.
Array U(mxClassID c = mxINT32_CLASS) { return num(c, 2, 2, {1, 2, 3, 4}); }
// Two rows, so there is no explicit PE column: column i of PI goes with column i of PE, and the
// column counts must agree.
Array PI() { return idx(2, 1, {1, 2}); }
Array PE(mxClassID c = mxINT32_CLASS) { return num(c, 4, 1, {0, 1, 1, 0}); }
Array TI() { return idx(3, 1, {1, 2, 3}); }
// One column of eight energies. Row checks on TE look for exactly this height.
Array TE(mxClassID c = mxINT32_CLASS) { return num(c, 8, 1, {1, 0, 0, 0, 0, 0, 0, 0}); }
// Three variables with zero energies, because TI names variables 1, 2 and 3 and a two-column U
// would fail the variable check.
Array U3(mxClassID c = mxINT32_CLASS) { return num(c, 2, 3); }
// A one-element U gives the number of variables instead of their energies. It is exempt from the
// class comparison with PE, so the default double goes with energies of another class.
Array count(double n, mxClassID c = mxDOUBLE_CLASS) { return num(c, 1, 1, {n}); }
Array fn() {
    return host::function([](const std::vector<const mxArray*>&) { return host::logicals(1, 1, {0}); });
}

// The inputs are held as a function, so a row can be copied by gtest and its arrays are made only
// when its test runs, not while the tables are initialized.
struct Case {
    std::string name;
    int nlhs;
    std::function<std::vector<Array>()> inputs;
    std::string message;
    bool warned = false;  // the double-energy warning is printed first
};

// gtest uses this to print the parameter of a failing test; without it the report would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Holds no state. The five tables below are instantiated on this one fixture, so every row runs
// through the same test body.
class Refusal : public ::testing::TestWithParam<Case> {};

TEST_P(Refusal, EndsWithItsMessage) {
    const Case& c = GetParam();
    // Owns the arrays for the whole test. The pointers in p only borrow from it, so it must
    // outlive the call.
    const std::vector<Array> in = c.inputs();
    std::vector<const mxArray*> p;
    for (const Array& a : in) p.push_back(a.get());
    const host::CallResult r = gw::call(c.nlhs, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
    // Compares all the printed text, so a missing warning fails a double row and any stray output
    // fails the others.
    EXPECT_EQ(r.printed, c.warned ? WARNING : "");
    // A refused call must hand back no outputs, even when the row asked for one or more.
    EXPECT_TRUE(r.outputs.empty());
}

// gtest needs names that are unique within one instantiation and made of letters, digits and
// underscores, so a new row has to follow this.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

const char* const NARGIN = "Unexpected number of input arguments.";
const char* const TYPES = "Types of the input arguments don't agree.";
const char* const CELL_SIZE = "options cell array has unexpected size.";
const char* const OPT_CLASS = "options should be int32s";
const char* const UNSUPPORTED = "Inputs are of an unsupported type";
const char* const NARGOUT = "Unexpected number of outputs.";
const char* const REAL_ONLY = "Inputs must be real.";
const char* const PI_DIMS = "Unexpected dimensions for PI";
const char* const PI_COLS = "Without explicit indices, PI and PE should have the same number of columns";
const char* const PE_DIMS = "Unexpected dimensions for PE";
const char* const PI_CLASS = "PI should be uint32s";
const char* const U_DIMS = "Unexpected dimensions for U";
const char* const U_COUNT = "Invalid number of variables in U";
const char* const PE_REF = "Column of PI references invalid column of PE";
// Only the start of the message: pi_var and pi_twice append the element and the reason. PE_REF, in
// contrast, is the complete message.
const char* const PI_VAR = "Column of PI references invalid variable";
const char* const TI_DIMS = "Unexpected dimensions for TI";
const char* const TI_COLS = "Without explicit indices, TI and TE should have the same number of columns";
const char* const TE_DIMS = "Unexpected dimensions for TE";
const char* const TI_CLASS = "TI should be uint32s";
const char* const TE_REF = "Column of TI references invalid column of TE";
const char* const TI_VAR = "Column of TI references invalid variable";
const char* const OUT_COUNT = "Invalid output count in options";

// The invalid-variable messages name the element, its value and the range,
// or the two elements that name one variable.
std::string out_of_range(const char* message, const char* array, int row, int col, unsigned long value,
                         int N) {
    const std::string at = std::string(message) + ": " + array + "(" + std::to_string(row) + "," +
                           std::to_string(col) + ") is " + std::to_string(value);
    // A range from 1 to 0 would make no sense, so a problem without variables has its own ending.
    // The 2 by 0 U reaches it.
    if (N == 0) return at + "; there are no variables (N is 0)";
    return at + "; variable indices are 1-based, from 1 to " + std::to_string(N);
}
// Row and column are 1-based. pi_var(2, 1, 3, 2) ends in "PI(2,1) is 3; variable indices are
// 1-based, from 1 to 2". The value is unsigned long so that 4294967295 is written as it is, not as
// a negative number.
std::string pi_var(int row, int col, unsigned long value, int N) {
    return out_of_range(PI_VAR, "PI", row, col, value, N);
}
std::string ti_var(int row, int col, unsigned long value, int N) {
    return out_of_range(TI_VAR, "TI", row, col, value, N);
}
std::string twice(const char* message, const char* array, int r1, int r2, int col, unsigned long value,
                  const char* term) {
    const std::string c = std::to_string(col);
    return std::string(message) + ": " + array + "(" + std::to_string(r1) + "," + c + ") and " + array + "(" +
           std::to_string(r2) + "," + c + ") are both " + std::to_string(value) + "; " + term;
}
// A pair has only rows 1 and 2, so they are fixed here. pi_twice(1, 2) says that PI(1,1) and
// PI(2,1) are both 2.
std::string pi_twice(int col, unsigned long value) {
    return twice(PI_VAR, "PI", 1, 2, col, value, "a pairwise term needs two different variables");
}
// Any two of the three rows can clash, so the caller names them, the lower row first.
std::string ti_twice(int r1, int r2, int col, unsigned long value) {
    return twice(TI_VAR, "TI", r1, r2, col, value, "a triple term needs three different variables");
}
const char* const TOO_LARGE = "Problem too large";

// A PI whose first column is valid for 3 variables but not for 2, and whose
// second column references a PE column that does not exist: N = 3 gives the
// PE-column message, N = 2 the variable message.
Array PI_tells_N() { return idx(3, 2, {1, 3, 1, 1, 2, 9}); }

// These refusals come in the order argument count, class agreement, form and class of the options,
// then energy class. None expects the warning, not even the row with double energies and bad
// options, because the call ends before it is printed.
const std::vector<Case> entry_cases = {
    {"no_inputs", 1, [] { return list(); }, NARGIN},
    {"two_inputs", 1, [] { return list(U(), PI()); }, NARGIN},
    {"seven_inputs", 1, [] { return list(U(), PI(), PE(), TI(), TE(), opt({}), opt({})); }, NARGIN},
    {"u_class_differs", 1, [] { return list(U(mxDOUBLE_CLASS), PI(), PE()); }, TYPES},
    {"u_int64_with_int32", 1, [] { return list(U(mxINT64_CLASS), PI(), PE()); }, TYPES},
    {"te_class_differs", 1, [] { return list(U(), PI(), PE(), TI(), TE(mxDOUBLE_CLASS)); }, TYPES},
    {"te_class_differs_six", 1, [] { return list(U(), PI(), PE(), TI(), TE(mxINT64_CLASS), opt({})); },
     TYPES},
    // One element: exempt from the class check, then its row check applies.
    {"te_one_element_other_class", 1,
     [] {
         // The one-element double TE passes the class comparison with the int32 PE and then fails
         // for having one row instead of eight. Variable 3 does not exist in this U, but that goes
         // unnoticed because shapes are checked before index values.
         return list(U(), PI(), PE(), idx(4, 1, {1, 2, 3, 1}), count(0));
     },
     TE_DIMS},
    {"te_empty_other_class", 1,
     [] { return list(U(), PI(), PE(), idx(3, 0, {}), num(mxDOUBLE_CLASS, 7, 0)); }, TE_DIMS},
    {"u_one_element_other_class", 1,
     [] {
         // PI is double on purpose: reaching the PI class message proves that the double U got
         // past the class comparison with the int32 PE.
         return list(count(2), num(mxDOUBLE_CLASS, 2, 1, {1, 2}), PE());
     },
     PI_CLASS},
    {"u_empty_other_class", 1,
     [] {
         // The same proof for a U without elements: the class comparison lets it through and the
         // double PI stops the call.
         return list(num(mxDOUBLE_CLASS, 2, 0), num(mxDOUBLE_CLASS, 2, 1, {1, 2}), PE());
     },
     PI_CLASS},
    {"options_cell_empty", 1, [] { return list(U(), PI(), PE(), host::cell(1, 0, {})); }, CELL_SIZE},
    {"options_cell_three", 1,
     [] { return list(U(), PI(), PE(), host::cell(1, 3, list(opt({1}), fn(), opt({1})))); }, CELL_SIZE},
    {"options_cell_three_six", 1,
     [] { return list(U(), PI(), PE(), TI(), TE(), host::cell(3, 1, list(opt({1}), fn(), fn()))); },
     CELL_SIZE},
    {"options_double", 1, [] { return list(U(), PI(), PE(), count(1)); }, OPT_CLASS},
    {"options_double_double_energies", 1,
     [] { return list(U(mxDOUBLE_CLASS), PI(), PE(mxDOUBLE_CLASS), count(1)); }, OPT_CLASS},
    {"options_uint32", 1, [] { return list(U(), PI(), PE(), idx(1, 1, {1})); }, OPT_CLASS},
    {"options_cell_of_double", 1, [] { return list(U(), PI(), PE(), host::cell(1, 1, list(count(1)))); },
     OPT_CLASS},
    {"options_cell_first_unset", 1,
     [] { return list(U(), PI(), PE(), host::cell(1, 2, list(Array(), fn()))); }, OPT_CLASS},
    {"options_cell_first_empty_double", 1,
     [] { return list(U(), PI(), PE(), host::cell(1, 2, list(num(mxDOUBLE_CLASS, 0, 0), fn()))); },
     OPT_CLASS},
    {"options_cell_nested", 1,
     [] { return list(U(), PI(), PE(), host::cell(1, 1, list(host::cell(1, 1, list(opt({1})))))); },
     OPT_CLASS},
    {"class_mismatch_before_options", 1, [] { return list(U(mxDOUBLE_CLASS), PI(), PE(), count(1)); }, TYPES},
    {"options_before_unsupported", 1, [] { return list(U(mxINT8_CLASS), PI(), PE(mxINT8_CLASS), count(1)); },
     OPT_CLASS},
    {"int8_energies", 1, [] { return list(U(mxINT8_CLASS), PI(), PE(mxINT8_CLASS)); }, UNSUPPORTED},
    {"int8_energies_options", 1,
     [] {
         // Setting the fourth option does not get int8 energies accepted.
         return list(U(mxINT8_CLASS), PI(), PE(mxINT8_CLASS), opt({1, 0, 0, 1}));
     },
     UNSUPPORTED},
    {"uint32_energies", 1, [] { return list(count(2), PI(), PE(mxUINT32_CLASS)); }, UNSUPPORTED},
    {"uint64_energies", 1, [] { return list(count(2), PI(), PE(mxUINT64_CLASS)); }, UNSUPPORTED},
    {"single_energies", 1, [] { return list(count(2), PI(), PE(mxSINGLE_CLASS)); }, UNSUPPORTED},
    {"logical_energies", 1, [] { return list(count(2), PI(), PE(mxLOGICAL_CLASS)); }, UNSUPPORTED},
    {"char_energies", 1, [] { return list(count(2), PI(), host::chars("abcd")); }, UNSUPPORTED},
    {"cell_energies", 1, [] { return list(count(2), PI(), host::cell(1, 1, list(PE()))); }, UNSUPPORTED},
    {"function_energies", 1, [] { return list(count(2), PI(), fn()); }, UNSUPPORTED},
};

// The number of outputs is checked first, then that the inputs are real, then their shapes. Rows
// with double energies expect the warning as well, even when the output count is what fails.
const std::vector<Case> driver_cases = {
    {"no_outputs", 0, [] { return list(U(), PI(), PE()); }, NARGOUT},
    {"three_outputs", 3, [] { return list(U(), PI(), PE()); }, NARGOUT},
    {"no_outputs_int64", 0, [] { return list(U(mxINT64_CLASS), PI(), PE(mxINT64_CLASS)); }, NARGOUT},
    {"no_outputs_wide", 0,
     [] {
         return list(U(), PI(), PE(), opt({1, 0, 0, 1}));
     },
     NARGOUT},
    // The warning comes before every check of the driver.
    {"no_outputs_double", 0, [] { return list(U(mxDOUBLE_CLASS), PI(), PE(mxDOUBLE_CLASS)); }, NARGOUT, true},
    {"outputs_before_real", 3, [] { return list(cplx(mxINT32_CLASS, 2, 2), PI(), PE()); }, NARGOUT},
    {"complex_u", 1, [] { return list(cplx(mxINT32_CLASS, 2, 2), PI(), PE()); }, REAL_ONLY},
    {"complex_count", 1, [] { return list(cplx(mxDOUBLE_CLASS, 1, 1), PI(), PE()); }, REAL_ONLY},
    {"complex_pi", 1, [] { return list(U(), cplx(mxUINT32_CLASS, 2, 1), PE()); }, REAL_ONLY},
    {"complex_pe", 1, [] { return list(U(), PI(), cplx(mxINT32_CLASS, 4, 1)); }, REAL_ONLY},
    {"complex_pe_double", 1, [] { return list(U(mxDOUBLE_CLASS), PI(), cplx(mxDOUBLE_CLASS, 4, 1)); },
     REAL_ONLY, true},
    {"complex_ti", 1, [] { return list(U3(), PI(), PE(), cplx(mxUINT32_CLASS, 3, 1), TE()); }, REAL_ONLY},
    {"complex_te", 1, [] { return list(U3(), PI(), PE(), TI(), cplx(mxINT32_CLASS, 8, 1)); }, REAL_ONLY},
    {"complex_options", 1, [] { return list(U(), PI(), PE(), cplx(mxINT32_CLASS, 1, 3)); }, REAL_ONLY},
    {"complex_options_in_cell", 1,
     [] { return list(U(), PI(), PE(), host::cell(1, 1, list(cplx(mxINT32_CLASS, 1, 3)))); }, REAL_ONLY},
    {"real_before_shapes", 1,
     [] {
         // U is 3 by 3 and PI has four rows, so both shapes are wrong too; the complex U must
         // still be what is reported.
         return list(cplx(mxINT32_CLASS, 3, 3), idx(4, 1, {1, 2, 1, 1}), PE());
     },
     REAL_ONLY},
};

// Order shown here: rows and columns of PI, rows of PE, class of PI, shape or count in U, then the
// contents of PI. The contents are checked column by column, and within a column the PE reference
// comes before the variables.
const std::vector<Case> pairwise_cases = {
    {"pi_four_rows", 1,
     [] {
         // PI may have two rows, or three when the last one names a PE column; four is one too
         // many.
         return list(U(), idx(4, 1, {1, 2, 1, 1}), PE());
     },
     PI_DIMS},
    {"pi_one_row", 1,
     [] {
         // The pair lies along a row instead of down a column, so PI has one row.
         return list(U(), idx(1, 2, {1, 2}), PE());
     },
     PI_DIMS},
    {"pi_empty", 1, [] { return list(U(), idx(0, 0, {}), PE()); }, PI_DIMS},
    {"pi_columns_differ", 1,
     [] {
         // Three pairs against two PE columns: with two rows in PI the columns are matched by
         // position, so the counts must be equal.
         return list(U(), idx(2, 3, {1, 2, 1, 2, 1, 2}), num(mxINT32_CLASS, 4, 2));
     },
     PI_COLS},
    {"pe_three_rows", 1, [] { return list(U(), PI(), num(mxINT32_CLASS, 3, 1)); }, PE_DIMS},
    {"pe_three_rows_double", 1, [] { return list(U(mxDOUBLE_CLASS), PI(), num(mxDOUBLE_CLASS, 3, 1)); },
     PE_DIMS, true},
    {"pi_message_before_pe", 1,
     [] {
         return list(U(), idx(5, 1, {1, 2, 1, 1, 1}), num(mxINT32_CLASS, 3, 1));
     },
     PI_DIMS},
    {"columns_before_pe", 1,
     [] {
         // PE is wrong twice, in its column count and with three rows instead of four. The column
         // count is reported.
         return list(U(), idx(2, 2, {1, 2, 1, 2}), num(mxINT32_CLASS, 3, 1));
     },
     PI_COLS},
    {"pi_double", 1,
     [] {
         return list(U(), num(mxDOUBLE_CLASS, 2, 1, {1, 2}), PE());
     },
     PI_CLASS},
    {"pi_int32", 1,
     [] {
         // The values are valid, but the class must be exactly uint32; int32 is refused just as
         // double is.
         return list(U(), host::int32s(2, 1, {1, 2}), PE());
     },
     PI_CLASS},
    {"pe_rows_before_pi_class", 1,
     [] {
         return list(U(), num(mxDOUBLE_CLASS, 2, 1, {1, 2}), num(mxINT32_CLASS, 3, 1));
     },
     PE_DIMS},
    {"u_three_by_five", 1, [] { return list(num(mxINT32_CLASS, 3, 5), PI(), PE()); }, U_DIMS},
    {"u_one_by_two", 1, [] { return list(num(mxINT32_CLASS, 1, 2), PI(), PE()); }, U_DIMS},
    {"u_empty", 1, [] { return list(num(mxINT32_CLASS, 0, 0), PI(), PE()); }, U_DIMS},
    {"u_three_by_zero", 1, [] { return list(num(mxINT32_CLASS, 3, 0), PI(), PE()); }, U_DIMS},
    {"pi_class_before_u", 1,
     [] {
         // A 3 by 5 U is wrong as well, but the class of PI is checked before the shape of U.
         return list(num(mxINT32_CLASS, 3, 5), host::int32s(2, 1, {1, 2}), PE());
     },
     PI_CLASS},
    {"count_negative", 1, [] { return list(count(-1), PI(), PE()); }, U_COUNT},
    {"count_negative_fraction", 1, [] { return list(count(-0.5), PI(), PE()); }, U_COUNT},
    {"count_nan", 1, [] { return list(count(std::nan("")), PI(), PE()); }, U_COUNT},
    {"count_infinite", 1, [] { return list(count(HUGE_VAL), PI(), PE()); }, U_COUNT},
    {"count_minus_infinite", 1, [] { return list(count(-HUGE_VAL), PI(), PE()); }, U_COUNT},
    {"count_2_pow_31", 1, [] { return list(count(2147483648.0), PI(), PE()); }, U_COUNT},
    {"count_int64_huge", 1, [] { return list(host::int64s(1, 1, {std::int64_t(1) << 40}), PI(), PE()); },
     U_COUNT},
    {"count_int8_negative", 1, [] { return list(count(-3, mxINT8_CLASS), PI(), PE()); }, U_COUNT},
    // The count is truncated toward zero: 2.9 gives 2 variables, 3 gives 3.
    {"count_truncated", 1, [] { return list(count(2.9), PI_tells_N(), PE()); }, pi_var(2, 1, 3, 2)},
    {"count_three", 1, [] { return list(count(3), PI_tells_N(), PE()); }, PE_REF},
    {"count_int8", 1, [] { return list(count(3, mxINT8_CLASS), PI_tells_N(), PE()); }, PE_REF},
    {"count_logical", 1, [] { return list(count(1, mxLOGICAL_CLASS), PI(), PE()); }, pi_var(2, 1, 2, 1)},
    // The largest count passes the U check; no solver can hold it.
    {"count_largest_fraction", 1, [] { return list(count(2147483647.9), PI(), PE()); }, "Not enough memory!"},
    {"u_two_by_zero", 1, [] { return list(num(mxINT32_CLASS, 2, 0), PI(), PE()); }, pi_var(1, 1, 1, 0)},
    {"pe_column_zero", 1,
     [] {
         // References to PE columns are 1-based, so 0 is invalid.
         return list(U(), idx(3, 1, {1, 2, 0}), PE());
     },
     PE_REF},
    {"pe_column_k_plus_1", 1,
     [] {
         // The first column uses PE column 1 and passes. The second asks for column 2 of a PE that
         // has only one.
         return list(U(), idx(3, 2, {1, 2, 1, 2, 1, 2}), PE());
     },
     PE_REF},
    {"pe_column_huge", 1,
     [] {
         // The largest uint32. Narrowed to a signed 32-bit int it would become -1 and slip under a
         // plain upper bound, so the row guards the comparison.
         return list(U(), idx(3, 1, {1, 2, 4294967295u}), PE());
     },
     PE_REF},
    {"pe_column_of_empty_pe", 1,
     [] {
         // With no columns in PE, even reference 1 is out of range.
         return list(U(), idx(3, 1, {1, 2, 1}), num(mxINT32_CLASS, 4, 0));
     },
     PE_REF},
    {"variable_zero", 1,
     [] {
         return list(U(), idx(2, 1, {0, 2}), PE());
     },
     pi_var(1, 1, 0, 2)},
    {"variable_zero_second", 1,
     [] {
         return list(U(), idx(2, 1, {1, 0}), PE());
     },
     pi_var(2, 1, 0, 2)},
    {"variable_n_plus_1", 1,
     [] {
         return list(U(), idx(2, 1, {1, 3}), PE());
     },
     pi_var(2, 1, 3, 2)},
    {"variable_max", 1,
     [] {
         // The message must show the value unsigned, and the first row is the one named.
         return list(U(), idx(2, 1, {4294967295u, 1}), PE());
     },
     pi_var(1, 1, 4294967295ul, 2)},
    {"variables_equal", 1,
     [] {
         // Variable 2 is in range for N = 2, so only the test for two different variables can
         // refuse this column.
         return list(U(), idx(2, 1, {2, 2}), PE());
     },
     pi_twice(1, 2)},
    {"variable_in_second_column", 1,
     [] {
         // The columns are (1,2) and (2,3). The first is valid, so the message must carry the
         // position in the second: row 2, column 2, value 3.
         return list(U(), idx(2, 2, {1, 2, 2, 3}), num(mxINT32_CLASS, 4, 2));
     },
     pi_var(2, 2, 3, 2)},
    {"variable_after_pe_column", 1,
     [] {
         // Both variables and the PE column are invalid; the column reference wins.
         return list(U(), idx(3, 1, {0, 0, 5}), PE());
     },
     PE_REF},
    {"variable_double", 1,
     [] {
         // The warning is printed before the terms are checked, so it comes with this refusal too.
         return list(U(mxDOUBLE_CLASS), idx(2, 1, {1, 3}), PE(mxDOUBLE_CLASS));
     },
     pi_var(2, 1, 3, 2), true},
    {"variable_int64", 1,
     [] {
         return list(U(mxINT64_CLASS), idx(2, 1, {1, 3}), PE(mxINT64_CLASS));
     },
     pi_var(2, 1, 3, 2)},
    {"variable_wide", 1,
     [] {
         return list(U(), idx(2, 1, {1, 3}), PE(), opt({2, 0, 0, 1}));
     },
     pi_var(2, 1, 3, 2)},
};

// The pairwise inputs are valid unless a row tests precedence. The triple checks mirror the
// pairwise ones: rows and columns of TI, rows of TE, class of TI, then the contents column by
// column.
const std::vector<Case> triple_cases = {
    {"ti_two_rows", 1,
     [] {
         // TI needs three rows, or four when the last one names a TE column.
         return list(U3(), PI(), PE(), idx(2, 1, {1, 2}), TE());
     },
     TI_DIMS},
    {"ti_five_rows", 1,
     [] {
         return list(U3(), PI(), PE(), idx(5, 1, {1, 2, 3, 1, 1}), TE());
     },
     TI_DIMS},
    {"ti_columns_differ", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 2, {1, 2, 3, 1, 2, 3}), TE());
     },
     TI_COLS},
    {"te_seven_rows", 1, [] { return list(U3(), PI(), PE(), TI(), num(mxINT32_CLASS, 7, 1)); }, TE_DIMS},
    {"ti_message_before_te", 1,
     [] {
         return list(U3(), PI(), PE(), idx(5, 1, {1, 2, 3, 1, 1}), num(mxINT32_CLASS, 7, 1));
     },
     TI_DIMS},
    {"ti_columns_before_te", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 2, {1, 2, 3, 1, 2, 3}), num(mxINT32_CLASS, 7, 1));
     },
     TI_COLS},
    {"ti_double", 1,
     [] {
         return list(U3(), PI(), PE(), num(mxDOUBLE_CLASS, 3, 1, {1, 2, 3}), TE());
     },
     TI_CLASS},
    {"te_rows_before_ti_class", 1,
     [] {
         return list(U3(), PI(), PE(), num(mxDOUBLE_CLASS, 3, 1, {1, 2, 3}), num(mxINT32_CLASS, 7, 1));
     },
     TE_DIMS},
    {"pairwise_checks_first", 1,
     [] {
         // PI has four rows and TI two. The shape checks of the pairwise inputs come first.
         return list(U3(), idx(4, 1, {1, 2, 1, 1}), PE(), idx(2, 1, {1, 2}), TE());
     },
     PI_DIMS},
    {"u_check_before_triples", 1,
     [] {
         // A 3 by 3 U is refused before the two-row TI is looked at.
         return list(num(mxINT32_CLASS, 3, 3), PI(), PE(), idx(2, 1, {1, 2}), TE());
     },
     U_DIMS},
    // Shape checks of the triple inputs come before building the pairwise terms.
    {"triple_shapes_before_pi_columns", 1,
     [] {
         // PI names variable 9 of 3, which is found only when the pairwise terms are built, so the
         // wrong shape of TI is reported first.
         return list(U3(), idx(2, 1, {1, 9}), PE(), idx(2, 1, {1, 2}), TE());
     },
     TI_DIMS},
    {"te_column_zero", 1,
     [] {
         return list(U3(), PI(), PE(), idx(4, 1, {1, 2, 3, 0}), TE());
     },
     TE_REF},
    {"te_column_s_plus_1", 1,
     [] {
         return list(U3(), PI(), PE(), idx(4, 1, {1, 2, 3, 2}), TE());
     },
     TE_REF},
    {"te_column_of_empty_te", 1,
     [] {
         return list(U3(), PI(), PE(), idx(4, 1, {1, 2, 3, 1}), num(mxINT32_CLASS, 8, 0));
     },
     TE_REF},
    {"te_column_in_second_column", 1,
     [] {
         // The columns are (1,2,3,1) and (1,2,3,7). The first is valid, and TE has a single
         // column, so reference 7 fails.
         return list(U3(), PI(), PE(), idx(4, 2, {1, 2, 3, 1, 1, 2, 3, 7}), TE());
     },
     TE_REF},
    {"ti_variable_zero", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 1, {0, 2, 3}), TE());
     },
     ti_var(1, 1, 0, 3)},
    {"ti_variable_n_plus_1", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 1, {1, 2, 4}), TE());
     },
     ti_var(3, 1, 4, 3)},
    {"ti_i_equals_j", 1,
     [] {
         // Each of the three possible clashes has its own row. Here rows 1 and 2 of column 1 both
         // hold 2, and all values are within 1 to 3.
         return list(U3(), PI(), PE(), idx(3, 1, {2, 2, 3}), TE());
     },
     ti_twice(1, 2, 1, 2)},
    {"ti_i_equals_k", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 1, {3, 2, 3}), TE());
     },
     ti_twice(1, 3, 1, 3)},
    {"ti_j_equals_k", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 1, {1, 3, 3}), TE());
     },
     ti_twice(2, 3, 1, 3)},
    {"ti_variable_after_te_column", 1,
     [] {
         // The three variables are equal, but TE column 9 does not exist, and that reference is
         // checked first.
         return list(U3(), PI(), PE(), idx(4, 1, {1, 1, 1, 9}), TE());
     },
     TE_REF},
    {"ti_variable_with_options", 1,
     [] {
         return list(U3(), PI(), PE(), idx(3, 1, {1, 2, 4}), TE(), opt({3, 1, 1}));
     },
     ti_var(3, 1, 4, 3)},
    // An extra variable of an earlier triple term is not a variable of TI.
    {"ti_extra_variable_not_referable", 1,
     [] {
         // The second column names variable 4, which is N + 1 for N = 3, the first index past the
         // variables of U. The range in the message must stay 1 to 3.
         return list(U3(), PI(), PE(), idx(3, 2, {1, 2, 3, 1, 2, 4}),
                     num(mxINT32_CLASS, 8, 2, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
     },
     ti_var(3, 2, 4, 3)},
    {"ti_variable_double", 1,
     [] {
         return list(U3(mxDOUBLE_CLASS), PI(), PE(mxDOUBLE_CLASS), idx(3, 1, {1, 2, 2}), TE(mxDOUBLE_CLASS));
     },
     ti_twice(2, 3, 1, 2), true},
    // N + T beyond the solver's int: refused before anything is built.
    {"node_total_too_large", 1, [] { return list(count(2147483647), PI(), PE(), TI(), TE()); }, TOO_LARGE},
    {"too_large_before_options", 1, [] { return list(count(2147483647), PI(), PE(), TI(), TE(), opt({-1})); },
     TOO_LARGE},
};

// The first option is the output count and must not be negative. It is refused alike in a plain
// vector, in a cell of one, in a cell with a callback and after triple inputs.
const std::vector<Case> option_cases = {
    {"output_count_negative", 1, [] { return list(U(), PI(), PE(), opt({-1})); }, OUT_COUNT},
    {"output_count_negative_in_cell", 1,
     [] {
         return list(U(), PI(), PE(), host::cell(1, 1, list(opt({-5, 2}))));
     },
     OUT_COUNT},
    {"output_count_negative_in_pair_cell", 1,
     [] {
         return list(U(), PI(), PE(), host::cell(1, 2, list(opt({-5, 2}), fn())));
     },
     OUT_COUNT},
    {"output_count_negative_six", 1,
     [] {
         return list(U3(), PI(), PE(), TI(), TE(), opt({-1, 0, 0}));
     },
     OUT_COUNT},
    {"output_count_int_min", 1, [] { return list(U(), PI(), PE(), opt({std::numeric_limits<int>::min()})); },
     OUT_COUNT},
    // Options are read after the shapes of the inputs are checked ...
    {"shapes_before_options", 1,
     [] {
         return list(U(), idx(4, 1, {1, 2, 1, 1}), PE(), opt({-1}));
     },
     PI_DIMS},
    // ... and before the terms are built.
    {"options_before_building", 1,
     [] {
         // Variable 3 of 2 would be refused while the pairwise terms are built, so the options
         // message shows that the options are read earlier.
         return list(U(), idx(2, 1, {1, 3}), PE(), opt({-1}));
     },
     OUT_COUNT},
    // An empty options vector and extra elements are accepted.
    {"options_empty", 1,
     [] {
         // Acceptance is shown by getting as far as the invalid variable 3.
         return list(U(), idx(2, 1, {1, 3}), PE(), opt({}));
     },
     pi_var(2, 1, 3, 2)},
    {"options_long", 1,
     [] {
         return list(U(), idx(2, 1, {1, 3}), PE(), opt({1, 2, 3, 0, 7, 7, 7}));
     },
     pi_var(2, 1, 3, 2)},
    {"options_column", 1,
     [] {
         // The orientation of the options does not matter: a column vector is read like a row.
         return list(U(), idx(2, 1, {1, 3}), PE(), host::int32s(3, 1, {1, 0, 0}));
     },
     pi_var(2, 1, 3, 2)},
};

// The prefix becomes part of the test name, so the same row name may appear in two tables but not
// twice in one.
INSTANTIATE_TEST_SUITE_P(Entry, Refusal, ::testing::ValuesIn(entry_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Driver, Refusal, ::testing::ValuesIn(driver_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Pairwise, Refusal, ::testing::ValuesIn(pairwise_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Triple, Refusal, ::testing::ValuesIn(triple_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Options, Refusal, ::testing::ValuesIn(option_cases), case_name);

#if defined(__SANITIZE_ADDRESS__)
#define QPBO_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The query sits in an inner #if because a
// compiler without __has_feature could not parse it on the same line as the defined() test.
#define QPBO_TEST_UNDER_ASAN 1
#endif
#endif

// 6 T + M beyond the solver's int needs T near 3.6e8: a TI of gigabytes,
// which the host leaves untouched (zero pages) because nothing reads it.
TEST(RefusalLarge, EdgeTotalTooLarge) {
#ifdef QPBO_TEST_UNDER_ASAN
    GTEST_SKIP() << "a multi-gigabyte input is not made under the address sanitizer";
#endif
    // TI takes 4 * 357913942 elements of 4 bytes, about 5.7 GB, more than a 32-bit size can
    // express.
    if (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    // The division gives 357913941, so T is 357913942 and 6 T is 2147483652, already above
    // 2147483647 before the one pairwise term is added.
    const mwSize T = (mwSize(2147483647) - 1) / 6 + 1;  // 6 T > INT_MAX - 1
    // With N = 3, N + T stays far below the int limit, so the node total cannot be what refuses
    // this call.
    Array u = count(3), pi = PI(), pe = PE();
    // Four rows, so the column count of TI need not match that of TE, which can then stay empty.
    Array ti = host::make(mxUINT32_CLASS, {4, T});
    Array te = num(mxINT32_CLASS, 8, 0);
    const host::CallResult r = gw::call(1, gw::args({&u, &pi, &pe, &ti, &te}));
    EXPECT_EQ(r.error, TOO_LARGE);
    // Releases the first TI before the second is made, so the two are not held at the same time.
    ti.reset();
    // One term fewer fits.
    Array ti_fits = host::make(mxUINT32_CLASS, {4, T - 1});
    // Without pairwise columns M is 0 and the total is 6 (T - 1) = 2147483646, which is within the
    // limit. The negative output count then ends the call at the options check, after the size
    // check but before any column of TI is read.
    Array pi_none = idx(2, 0, {}), pe_none = num(mxINT32_CLASS, 4, 0), opt_bad = opt({-1});
    const host::CallResult fits = gw::call(1, gw::args({&u, &pi_none, &pe_none, &ti_fits, &te, &opt_bad}));
    EXPECT_EQ(fits.error, OUT_COUNT);
}

}  // namespace
