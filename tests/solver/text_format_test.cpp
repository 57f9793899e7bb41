// The graph text format: exact text of the writer in every instance, round
// trips in both stages, the polynomial form, every message of the reader, and
// a table of malformed files none of which may crash the reader.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/energy_model.h"
#include "support/fatal_trap.h"
#include "support/real_types.h"
#include "support/solver_state.h"
#include "support/solver_internals.h"
#include "support/temp_files.h"

// Every solver here has its internals open (support/solver_internals.h).
template <typename REAL>
using QpboSolver = qpbo::SolverInternals<REAL>;
using namespace qpbo_test;

namespace {

// The print handler is a plain function without a context argument, so the text it collects has to
// live in one static string that the tests reach through this function.
std::string& printed() {
    static std::string text;
    return text;
}
void capture(const char* text) { printed() += text; }

// Captures the reader's messages for its lifetime.
struct PrintCapture {
    // Holds the handler found at construction, so that the destructor can put it back even when a
    // failed ASSERT leaves the test early. All captures share one string and a new one clears it,
    // so two should not be alive at the same time.
    qpbo::PrintHandler previous;
    PrintCapture() : previous(qpbo::set_print_handler(capture)) { printed().clear(); }
    ~PrintCapture() { qpbo::set_print_handler(previous); }
};

std::string temp_path(const std::string& name) { return qpbo_test::temp_file_path("text", name); }

bool exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f) std::fclose(f);
    return f != nullptr;
}

template <typename REAL>
class TextTyped : public ::testing::Test {};
TYPED_TEST_SUITE(TextTyped, qpbo_test::RealTypes);

// Writes q to a temporary file in the term form and reads the file into r;
// the file is removed again. Fails fatally when either side reports failure.
template <typename REAL>
void round_trip(QpboSolver<REAL>& q, QpboSolver<REAL>& r, const std::string& name) {
    // An ASSERT here returns from this helper alone, not from the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, as they would otherwise go on with an r that was not filled.
    const std::string path = temp_path(name);
    ASSERT_TRUE(q.WriteText(path.c_str(), 0));
    ASSERT_TRUE(r.ReadText(path.c_str()));
    std::remove(path.c_str());
}

// TwiceEnergy(b) - factor * TwiceEnergy(a) over all labellings; the set of
// differences (one element when the two agree up to a constant).
template <typename REAL>
std::vector<long double> energy_differences(const QpboSolver<REAL>& a, const QpboSolver<REAL>& b,
                                            long double factor) {
    // Only a repeat of the previous difference is dropped, so the length can exceed the number of
    // distinct values. What callers use is that a length of 1 means the difference is the same for
    // all labellings.
    std::vector<long double> diffs;
    // Runs over all 2^n labellings, so it suits only small graphs, and the shift needs n below 32.
    // The tests use at most 7 variables, which is 128 labellings.
    for (std::uint32_t code = 0; code < (1u << a.GetNodeNum()); ++code) {
        const std::vector<int> x = labelling_of(a.GetNodeNum(), code);
        // Both energies are converted before the scaling and the subtraction, so these steps
        // cannot overflow an integer REAL.
        const long double d = static_cast<long double>(b.TwiceEnergy(x.data())) -
                              factor * static_cast<long double>(a.TwiceEnergy(x.data()));
        if (diffs.empty() || diffs.back() != d) diffs.push_back(d);
    }
    return diffs;
}

}  // namespace

TEST(TextFormat, WritesTheExampleExactly) {
    QpboSolver<int> q(2, 1);
    q.CreateNodes(2);
    q.AddUnary(0, 3, 5);
    q.AddUnary(1, 4, 1);
    q.AddPairwise(0, 1, 0, 3, 2, 0);
    const std::string path = temp_path("example.txt");
    ASSERT_TRUE(q.WriteText(path.c_str(), 0));
    // Unary terms are written with their smaller entry moved to 0: 3, 5 becomes 0 2 and 4, 1
    // becomes 3 0. The pairwise term has zero diagonals already and comes out as it was given.
    EXPECT_EQ(slurp(path),
              "nodes=2\nedges=1\nlabels=2\ntype=int32\n\n"
              "n 0\t0 2\nn 1\t3 0\ne 0 1\t0 3 2 0\n");

    // Read back: the same energy up to twice the dropped constants 3 + 1.
    QpboSolver<int> r(0, 0);
    PrintCapture cap;
    ASSERT_TRUE(r.ReadText(path.c_str()));
    EXPECT_EQ(printed(), "");
    // The file lacks the constants 3 and 1, and energies are compared doubled, so r lies below q
    // by 2 * (3 + 1) = 8 for all four labellings.
    EXPECT_EQ(energy_differences(q, r, 1), std::vector<long double>{-8});
    std::remove(path.c_str());
}

TYPED_TEST(TextTyped, NamesAndNumberText) {
    typedef TypeParam R;
    const char* name;
    const char* piece;
    // TypeNames gives the word for the type= line and the conversion piece for printing one value.
    // The two must fit each other, or numbers would be written in a way their type does not allow.
    QpboSolver<R>::TypeNames(name, piece);
    const std::map<std::string, std::string> pieces = {
        {"int32", "d"}, {"int64", "Ld"}, {"float", "f"}, {"double", "Lf"}};
    ASSERT_EQ(pieces.count(name), 1u);
    EXPECT_EQ(pieces.at(name), piece);

    QpboSolver<R> q(3, 2);
    q.CreateNodes(3);
    const bool wide = std::string(name) == "int64";
    // Both floating pieces end in f and both integer ones in d, so the last letter is enough to
    // tell them apart.
    const bool floating = piece[std::string(piece).size() - 1] == 'f';
    const R big = wide ? R(1099511627776LL) : R(7);  // 2^40 needs the 64-bit text
    q.AddUnary(0, 0, big);
    // A negative slope moves the non-zero entry to the first column: 0, -2.5 is written as 2.5 0.
    // The integer types cannot hold the half and use -2.
    q.AddUnary(1, 0, floating ? R(-2.5) : R(-2));
    // Zero diagonals and a zero-off-diagonal non-submodular term are stored as
    // given, so the text shows them unchanged.
    q.AddPairwise(2, 0, 0, floating ? R(0.25) : R(3), 1, 0);
    // 5 + 1 > 0 + 0, so this is the non-submodular form. Its off-diagonal entries are 0, which is
    // why no part of it moves into the unary lines.
    q.AddPairwise(1, 2, 5, 0, 0, 1);
    const std::string path = temp_path(std::string("names_") + name);
    ASSERT_TRUE(q.WriteText(path.c_str(), 0));
    std::string expected = std::string("nodes=3\nedges=2\nlabels=2\ntype=") + name + "\n\n";
    if (floating) {
        // Values print with six decimals, and 7, 2.5, 0.25 and the rest are exact in binary, so
        // the text is the same for float and double. Variable 2 has no unary term and still gets
        // its line.
        expected +=
            "n 0\t0.000000 7.000000\n"
            "n 1\t2.500000 0.000000\n"
            "n 2\t0.000000 0.000000\n"
            "e 2 0\t0.000000 0.250000 1.000000 0.000000\n"
            "e 1 2\t5.000000 0.000000 0.000000 1.000000\n";
    } else {
        expected += std::string("n 0\t0 ") + (wide ? "1099511627776" : "7") +
                    "\n"
                    "n 1\t2 0\n"
                    "n 2\t0 0\n"
                    "e 2 0\t0 3 1 0\n"
                    "e 1 2\t5 0 0 1\n";
    }
    EXPECT_EQ(slurp(path), expected);

    // Read back and written again: the same text.
    QpboSolver<R> r(0, 0);
    ASSERT_TRUE(r.ReadText(path.c_str()));
    const std::string path2 = path + "2";
    // A graph that was read is already in the written form, with the constants gone and the
    // smaller unary entries at 0, so writing it once more must reproduce the file character for
    // character.
    ASSERT_TRUE(r.WriteText(path2.c_str(), 0));
    EXPECT_EQ(slurp(path2), expected);
    std::remove(path.c_str());
    std::remove(path2.c_str());
}

TYPED_TEST(TextTyped, StageZeroRoundTripKeepsTheEnergyUpToAConstant) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        RandomEnergyOptions o;
        o.n = 7;
        o.terms = 15;
        o.isolated = 1;
        const EnergyModel m = random_energy(rng, o);
        // Room for 4 edges is asked for at first, while the graph read into r starts from nothing
        // at all, so ReadText has to make its own room.
        QpboSolver<TypeParam> q(o.n, 4);
        load(q, m);
        QpboSolver<TypeParam> r(0, 0);
        ASSERT_NO_FATAL_FAILURE(round_trip(q, r, "round0.txt"));
        ASSERT_EQ(r.GetNodeNum(), o.n);
        EXPECT_EQ(energy_differences(q, r, 1).size(), 1u);
        // Term by term: the same tables, in the same orientation and order.
        for (int e = q.NextEdge(-1), f = r.NextEdge(-1); e >= 0 || f >= 0;
             e = q.NextEdge(e), f = r.NextEdge(f)) {
            // The loop goes on while either solver has an edge left. If one runs out first, its -1
            // meets an id of the other here, so a lost or an extra edge fails as well.
            ASSERT_EQ(e, f);
            int i1, j1, i2, j2;
            TypeParam a[4], b[4];
            q.TwicePairwiseTerm(e, i1, j1, a[0], a[1], a[2], a[3]);
            r.TwicePairwiseTerm(f, i2, j2, b[0], b[1], b[2], b[3]);
            // The ends are compared as ordered pairs: a term written from j to i with its table
            // turned would have the same energy but fail here.
            EXPECT_EQ(std::make_pair(i1, j1), std::make_pair(i2, j2));
            EXPECT_EQ(std::vector<TypeParam>(a, a + 4), std::vector<TypeParam>(b, b + 4));
        }
    }
}

// Written from the paired graph after flow has moved: the file holds twice the
// terms as rewritten, so the energy read back is twice the original one, up to
// a constant.
TYPED_TEST(TextTyped, StageOneRoundTripHoldsTwiceTheTerms) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        RandomEnergyOptions o;
        o.n = 6;
        o.terms = 12;
        const EnergyModel m = random_energy(rng, o);
        QpboSolver<TypeParam> q(o.n, 4);
        load(q, m);
        // The second copy exists from here on. Without this call the loop below would have no
        // mirror arcs to push along.
        q.enter_second_stage(false);
        // Move some flow along arcs of the second copy only, so the two copies differ.
        for (auto* p = q.nodes[1]; p < q.node_last[1]; ++p)
            for (auto* a = q.first_of(p); a; a = q.next_of(a)) {
                auto* h = q.head_of(a);
                // A unit may move when the tail has something left to send, the head can still
                // take it and the arc has capacity. This is tested again for each arc because the
                // pushes before it have lowered tr_cap of p.
                if (p->tr_cap > 0 && h->tr_cap < 0 && a->r_cap > 0) {
                    const TypeParam f = TypeParam(1);
                    // Floating instances can hold positive amounts below 1. Taking a whole unit
                    // from those would make a capacity negative or turn the sign of a terminal.
                    if (p->tr_cap < f || -h->tr_cap < f || a->r_cap < f) continue;
                    p->tr_cap -= f;
                    h->tr_cap += f;
                    a->r_cap -= f;
                    // The sister gains what the arc loses, so their sum stays as it was and the
                    // push can be undone. Together with the two terminal changes this keeps the
                    // energy while the two copies drift apart.
                    q.sister_of(a)->r_cap += f;
                }
            }
        QpboSolver<TypeParam> r(0, 0);
        ASSERT_NO_FATAL_FAILURE(round_trip(q, r, "round1.txt"));
        // The factor 2 undoes the scale of the file: twice the energy of r must equal two times
        // twice the energy of q, plus one constant.
        EXPECT_EQ(energy_differences(q, r, 2).size(), 1u);
    }
}

// Every file is read whole or refused at its first line that breaks the
// grammar, with that line's number and what was expected there; the terms
// before it stay in the solver.
TEST(TextFormat, ReaderMessagesAndMalformedFiles) {
    // Three variables, `edges` "e" lines announced; the terms start on line 6.
    const auto file = [](int edges, const std::string& terms) {
        // The header takes four lines and a blank fifth one. Changing that would shift the line
        // numbers in the expected messages of the table.
        return "nodes=3\nedges=" + std::to_string(edges) + "\nlabels=2\ntype=int32\n\n" + terms;
    };
    const std::string long_comment = "# " + std::string(300, 'x');
    std::string junk;
    // The seed is fixed, so the junk holds the same bytes in each run, among them NUL bytes and
    // line ends, and a failure can be repeated.
    std::mt19937 rng(17);
    for (int k = 0; k < 4000; ++k) junk += char(rng() % 256);
    std::string junk_lines;  // junk shaped like term lines
    for (int k = 0; k < 300; ++k) {
        // Lines begin with e and n in turn, so the reader gets past the first letter and into the
        // parsing of ids and numbers, which plain random bytes would seldom reach.
        junk_lines += (k % 2 ? "n" : "e");
        for (int t = 0; t < 12; ++t)
            junk_lines += char(rng() % 2 ? ' ' : "0123456789-+.\x01\xff"[rng() % 15]);
        // The string of characters above has 15 entries, ten digits, three signs and two odd
        // bytes, so the remainder by 15 leaves out its closing NUL.
        junk_lines += '\n';
    }
    const char* const nothing = "";

    // An empty message means that the file must be read. Refused files can still leave terms
    // behind, so the counts are checked for them too unless they are -1.
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // after the path; "" when the file is read
        int unary_terms;      // nodes whose unary part is not zero afterwards, -1: not checked
        int edges;
    };
    const Case cases[] = {
        // The header.
        {"empty file", "", ": wrong format at line 1: expected \"nodes=\"", -1, -1},
        {"nodes only", "nodes=3\n", ": wrong format at line 2: expected \"edges=\"", -1, -1},
        {"no labels", "nodes=3\nedges=0\n", ": wrong format at line 3: expected \"labels=\"", -1, -1},
        {"no type", "nodes=3\nedges=0\nlabels=2\n", ": wrong format at line 4: expected \"type=\"", -1, -1},
        {"empty type", "nodes=3\nedges=0\nlabels=2\ntype=",
         ": wrong format at line 4: expected a type word after \"type=\"", -1, -1},
        {"misspelt key", "nodes=3\nedge=0\nlabels=2\ntype=int32\n",
         ": wrong format at line 2: expected \"edges=\"", -1, -1},
        {"letters for a count", "nodes=three\n",
         ": wrong format at line 1: expected a count after \"nodes=\"", -1, -1},
        {"negative count", "nodes=-1\nedges=0\nlabels=2\ntype=int32\n",
         ": wrong format at line 1: expected a count after \"nodes=\"", -1, -1},
        {"negative edges", "nodes=1\nedges=-1\nlabels=2\ntype=int32\n",
         ": wrong format at line 2: expected a count after \"edges=\"", -1, -1},
        {"huge count", "nodes=99999999999\nedges=0\nlabels=2\ntype=int32\n",
         ": wrong format at line 1: a count after \"nodes=\" is out of range", -1, -1},
        {"huge edges", "nodes=2\nedges=123456789012345678901234567890\nlabels=2\ntype=int32\n",
         ": wrong format at line 2: a count after \"edges=\" is out of range", -1, -1},
        {"labels 3", "nodes=3\nedges=0\nlabels=3\ntype=int32\n", ": wrong number of labels at line 3", -1,
         -1},
        {"huge labels", "nodes=3\nedges=0\nlabels=4294967298\ntype=int32\n",
         ": wrong format at line 3: a count after \"labels=\" is out of range", -1, -1},
        {"other type", "nodes=3\nedges=0\nlabels=2\ntype=int64\n", ": type REAL mismatch at line 4", -1, -1},
        {"long type word", "nodes=3\nedges=0\nlabels=2\ntype=" + std::string(5000, 'i') + "\n",
         ": type REAL mismatch at line 4", -1, -1},
        {"type with a tail", "nodes=3\nedges=0\nlabels=2\ntype=int32x\n", ": type REAL mismatch at line 4",
         -1, -1},
        {"labels checked before type", "nodes=3\nedges=0\nlabels=1\ntype=double\n",
         ": wrong number of labels at line 3", -1, -1},
        {"loose header", "\n  nodes=3\n\n\n  edges=0\r\n\tlabels=2 type=int32", nothing, 0, 0},
        {"junk instead of a header", junk, ": wrong format at line 1: expected \"nodes=\"", -1, -1},
        // Ids.
        {"edge id = n", file(1, "e 0 3\t1 2 3 4\n"),
         ": wrong format at line 6: variable 3 out of range for nodes=3", -1, 0},
        {"edge i = j", file(1, "e 1 1\t1 2 3 4\n"),
         ": wrong format at line 6: a pairwise term needs two different variables", -1, 0},
        {"edge negative id", file(1, "e -1 2\t1 2 3 4\n"),
         ": wrong format at line 6: variable -1 out of range for nodes=3", -1, 0},
        {"edge huge id", file(1, "e 0 99999999999999999999999\t1 2 3 4\n"),
         ": wrong format at line 6: variable 99999999999999999999999 out of range for nodes=3", -1, 0},
        {"unary id = n", file(0, "n 3\t1 2\n"),
         ": wrong format at line 6: variable 3 out of range for nodes=3", -1, 0},
        {"no ids", file(1, "e\n"), ": wrong format at line 6: expected 2 variable ids after \"e\"", -1, 0},
        {"one id", file(1, "e 1\n"), ": wrong format at line 6: expected 2 variable ids after \"e\"", -1, 0},
        {"an id that is no integer", file(0, "n 1.0 2 3\n"),
         ": wrong format at line 6: expected a variable id after \"n\"", -1, 0},
        // Values.
        {"edge with three values", file(1, "e 0 1\t1 2 3\n"),
         ": wrong format at line 6: expected 4 numbers after \"e i j\"", -1, 0},
        {"edge with five values", file(1, "e 0 1\t1 2 3 4 5\n"),
         ": wrong format at line 6: expected 4 numbers after \"e i j\"", -1, 0},
        {"unary with one value", file(0, "n 0 5\n"),
         ": wrong format at line 6: expected 2 numbers after \"n i\"", -1, 0},
        {"trailing text after the numbers", file(0, "n 1 0 4 and more\n"),
         ": wrong format at line 6: expected 2 numbers after \"n i\"", -1, 0},
        {"a decimal in an int32 file", file(0, "n 1 0 1.5\n"),
         ": wrong format at line 6: expected 2 numbers after \"n i\"", -1, 0},
        {"numbers without blanks between", file(0, "n 1 0-4\n"),
         ": wrong format at line 6: expected 2 numbers after \"n i\"", -1, 0},
        {"a NUL byte in a number", file(0, std::string("n 1 0 4\0x\n", 10)),
         ": wrong format at line 6: expected 2 numbers after \"n i\"", -1, 0},
        {"unary huge value", file(0, "n 0\t0 99999999999\n"),
         ": wrong format at line 6: value 99999999999 out of range for int32", 0, 0},
        // Lines of other kinds.
        {"a line of another letter", file(1, "E 0 1\t1 2 3 4\n"),
         ": wrong format at line 6: expected \"n\", \"e\", \"t\" or \"#\" at the start of a line, not \"E\"",
         -1, 0},
        {"a letter glued to its id", file(0, "n0 1 2\n"),
         ": wrong format at line 6: expected \"n\", \"e\", \"t\" or \"#\" at the start of a line, not \"n0\"",
         -1, 0},
        {"a second header", file(0, "nodes=3\n"),
         ": wrong format at line 6: expected \"n\", \"e\", \"t\" or \"#\" at the start of a line, not "
         "\"nodes=3\"",
         -1, 0},
        {"a triple term", file(0, "t 0 1 2\t0 0 0 0 0 0 0 1\n"),
         ": wrong format at line 6: triple terms (\"t\") are read by qpbo-solve, not by ReadText", -1, 0},
        // What stays.
        {"terms before a bad line stay", file(2, "n 0\t0 2\ne 0 1\t0 1 1 0\ne 0 9\t1 1 1 1\n"),
         ": wrong format at line 8: variable 9 out of range for nodes=3", 1, 1},
        {"fewer e lines than edges=", file(3, "n 0\t0 2\ne 0 1\t0 1 1 0\n"),
         ": wrong format at line 2: edges=3, but the file has 1 \"e\" line", 1, 1},
        {"more e lines than edges=", file(0, "e 0 1\t0 1 1 0\ne 0 2\t0 1 1 0\n"),
         ": wrong format at line 2: edges=0, but the file has 2 \"e\" lines", 0, 2},
        // Files that are read.
        {"comments and blank lines", file(0, "# comment\n\n   \n\t# indented\n" + long_comment + "\n"),
         nothing, 0, 0},
        {"a comment after the numbers", file(1, "n 1 0 4 # four\ne 0 2 1 0 0 1\t#\n"), nothing, 1, 1},
        {"crlf endings", file(1, "n 1\t0 4\r\ne 0 2\t1 0 0 1\r\n"), nothing, 1, 1},
        {"indented terms", file(0, std::string(255, ' ') + "n 2\t0 4\n\t n 1 0 4\n"), nothing, 2, 0},
        {"no newline at the end", file(0, "n 2\t0 4"), nothing, 1, 0},
        {"the first term on the header's line",
         "nodes=3 edges=1 labels=2 type=int32 e 0 1 0 1 1 0\nn 2 0 4\n", nothing, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("malformed.txt");
        spit(path, c.text);
        // A fresh solver for each case, so that the counts below cannot come from terms of the
        // case before.
        QpboSolver<int> q(0, 0);
        PrintCapture cap;
        const bool ok = q.ReadText(path.c_str());
        EXPECT_EQ(ok, c.message.empty());
        // The whole output is compared, so a second message or a missing line end fails as well. A
        // file that is read must print nothing.
        EXPECT_EQ(printed(), c.message.empty() ? "" : path + c.message + "\n");
        if (c.unary_terms >= 0) {
            int nonzero = 0;
            for (int i = 0; i < q.GetNodeNum(); ++i) {
                int E0, E1;
                q.TwiceUnaryTerm(i, E0, E1);
                // The term comes back as a slope from a zero E0, so E1 tells whether the variable
                // has one. The counted rows use pairs like 0 4, and their pairwise terms 0 1 1 0
                // or 1 0 0 1 add no slope.
                nonzero += E1 != 0;
            }
            EXPECT_EQ(nonzero, c.unary_terms);
        }
        if (c.edges >= 0) {
            int edges = 0;
            // NextEdge(-1) gives the first edge in use and -1 marks the end, so an empty graph
            // counts 0.
            for (int e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) ++edges;
            EXPECT_EQ(edges, c.edges);
        }
        std::remove(path.c_str());
    }
    // Junk after a good header: refused at some line with one of the
    // messages of the terms, or (rarely) read; never anything else.
    for (const std::string& text : {file(0, junk), file(0, junk_lines)}) {
        const std::string path = temp_path("junk.txt");
        spit(path, text);
        QpboSolver<int> q(0, 0);
        PrintCapture cap;
        const bool ok = q.ReadText(path.c_str());
        // rfind with position 0 can match at the start of the string only, so this asks whether
        // the output begins with the path and the common part of the messages.
        EXPECT_TRUE(ok ? printed().empty() : printed().rfind(path + ": wrong format at line ", 0) == 0)
            << printed();
        std::remove(path.c_str());
    }
}

TEST(TextFormat, MissingFileAndValueRanges) {
    // The capture lives for the whole test and clears its text just once, at the start, so the
    // blocks below clear it by hand before they compare it again.
    PrintCapture cap;
    QpboSolver<double> q(0, 0);
    const std::string missing = temp_path("does/not/exist.txt");
    EXPECT_FALSE(q.ReadText(missing.c_str()));
    EXPECT_EQ(printed(), "Cannot open " + missing + "\n");
    // A directory opens on some systems and cannot be read.
    printed().clear();
    const std::string dir = ::testing::TempDir();
    EXPECT_FALSE(q.ReadText(dir.c_str()));
    EXPECT_EQ(printed(), "Cannot open " + dir + "\n");

    // A value that fits int64 but not int32.
    const std::string path = temp_path("ranges.txt");
    spit(path, "nodes=1\nedges=0\nlabels=2\ntype=int64\n\nn 0\t0 99999999999\n");
    QpboSolver<std::int64_t> wide(0, 0);
    printed().clear();
    EXPECT_TRUE(wide.ReadText(path.c_str()));
    std::int64_t E0, E1;
    wide.TwiceUnaryTerm(0, E0, E1);
    // 99999999999 is far above 2147483647, the largest int32, and TwiceUnaryTerm doubles it. The
    // literal is of type long long, so the product is computed in 64 bits.
    EXPECT_EQ(E1, 2 * 99999999999LL);
    // Floating values: beyond double is rejected, infinities and tiny values are read.
    spit(path, "nodes=2\nedges=0\nlabels=2\ntype=double\n\nn 0 0 1e-400\nn 1 0 -2.5e3\n");
    QpboSolver<double> d(0, 0);
    EXPECT_TRUE(d.ReadText(path.c_str()));
    double F0, F1;
    d.TwiceUnaryTerm(1, F0, F1);
    // The file also holds 1e-400, which is too small for a double. It must not stop the reading,
    // and the value on the line after it arrives as -2500, doubled here to -5000.
    EXPECT_EQ(F1, -5000.0);
    // 1e400 lies above the largest double, about 1.8e308, and 1e39 in the float file above the
    // largest float, about 3.4e38. The second shows that the range is that of the type in the
    // header, since a double could hold it.
    spit(path, "nodes=2\nedges=0\nlabels=2\ntype=double\n\nn 0 0 1e400\n");
    EXPECT_FALSE(d.ReadText(path.c_str()));
    spit(path, "nodes=2\nedges=0\nlabels=2\ntype=float\n\nn 0 0 1e39\n");
    QpboSolver<float> fl(0, 0);
    EXPECT_FALSE(fl.ReadText(path.c_str()));
    // The text has not been cleared since the int64 file, and the files read successfully added
    // nothing, so exactly these two messages are expected, in the order of the calls.
    EXPECT_EQ(printed(), path + ": wrong format at line 6: value 1e400 out of range for double\n" + path +
                             ": wrong format at line 6: value 1e39 out of range for float\n");
    std::remove(path.c_str());
}

// The integer instances compute without overflow checks: the reader refuses
// the line at which the |entries| of the terms at one variable would add up
// beyond REAL's limit / 8 (2^28 - 1 for int32: 8 * (2^28 - 1) + 2 <= 2^31 - 1),
// so that no file makes the solver overflow (before, an int64 file with the
// extremes of its type overflowed in AddUnary).
TEST(TextFormat, EnergiesTheIntegerInstancesCannotHoldAreRefused) {
    const std::string path = temp_path("too_large.txt");
    const std::string too_large = ": Energies too large for the solver's number type\n";
    struct Case {
        const char* what;
        const char* type;
        std::string terms;    // from line 5; no "e" lines unless edges=1
        std::string message;  // after the path; "" when read
    };
    const Case cases[] = {
        {"unary at the limit", "int32", "n 0\t0 268435455\n", ""},
        {"unary beyond", "int32", "n 0\t0 268435456\n", ": wrong format at line 5" + too_large},
        {"negative entries by magnitude", "int32", "n 0\t-134217728 134217728\n",
         ": wrong format at line 5" + too_large},
        {"lines of one variable add up", "int32", "n 0\t0 134217728\nn 1\t0 134217728\nn 0\t0 134217728\n",
         ": wrong format at line 7" + too_large},
        {"a pairwise term counts at both ends", "int32", "n 1\t0 134217728\ne 0 1\t0 134217728 0 0\n",
         ": wrong format at line 6" + too_large},
        {"int64 at the limit", "int64", "n 0\t0 1152921504606846975\n", ""},
        {"int64 extremes", "int64", "n 0\t-9223372036854775808 9223372036854775807\n",
         ": wrong format at line 5" + too_large},
        {"floating values are not limited", "double", "n 0\t0 1e300\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Finds an e line that follows another line. A row whose e line came first would be
        // announced as edges=0 and fail on the count, so an n line has to stand before it.
        const bool pairwise = c.terms.find("\ne ") != std::string::npos;
        spit(path, std::string("nodes=2\nedges=") + (pairwise ? "1" : "0") + "\nlabels=2\ntype=" + c.type +
                       "\n" + c.terms);
        PrintCapture cap;
        bool ok;
        // The number type is a template argument, while the table names it by a word at run time,
        // so the word picks one of three instances. Its solver is a temporary, as only the result
        // and the printed text matter.
        if (std::string(c.type) == "int32") ok = QpboSolver<std::int32_t>(0, 0).ReadText(path.c_str());
        else if (std::string(c.type) == "int64") ok = QpboSolver<std::int64_t>(0, 0).ReadText(path.c_str());
        else ok = QpboSolver<double>(0, 0).ReadText(path.c_str());
        EXPECT_EQ(ok, c.message.empty());
        // The messages of this table already end in a newline, so none is added here.
        EXPECT_EQ(printed(), c.message.empty() ? "" : path + c.message);
    }
    std::remove(path.c_str());
}

TEST(TextFormat, ReadingReplacesTheGraphAndGrowsTheNodes) {
    const std::string path = temp_path("replace.txt");
    std::string text = "nodes=40\nedges=1\nlabels=2\ntype=int32\n\ne 39 0\t0 1 1 0\n";
    spit(path, text);
    // The solver starts with variables, a constant and an edge of its own. All of this must be
    // gone after the read, and the node arrays have to grow from 3 variables to 40.
    QpboSolver<int> q(3, 3);
    q.CreateNodes(3);
    q.AddUnary(0, 4, 0);
    q.AddPairwise(0, 1, 0, 5, 5, 0);
    ASSERT_TRUE(q.ReadText(path.c_str()));
    EXPECT_EQ(q.GetNodeNum(), 40);
    EXPECT_GE(q.node_shift, 44);
    EXPECT_EQ(q.const_energy, 0);
    // The one edge of the file takes slot 0, where the old edge was, and the -1 after it shows
    // that the old one is not left behind in another slot.
    EXPECT_EQ(q.NextEdge(-1), 0);
    EXPECT_EQ(q.NextEdge(0), -1);
    int i, j, a, b, c, d;
    q.TwicePairwiseTerm(0, i, j, a, b, c, d);
    // The file names the larger variable first and the edge must keep that order, since its table
    // is given in it.
    EXPECT_EQ(std::make_pair(i, j), std::make_pair(39, 0));
    // A count beyond what the references can address is exhausted memory.
    spit(path, "nodes=2147483647\nedges=0\nlabels=2\ntype=int32\n");
    // 2147483647 is the largest int32, so it passes as a count and the grammar has nothing to
    // refuse. The failure comes when room for the nodes is asked for and goes through the fatal
    // handler, not through a false result.
    EXPECT_EQ(fatal_message([&] { q.ReadText(path.c_str()); }), "Unspecified Error");
    std::remove(path.c_str());
}

TEST(TextFormat, WriterFailures) {
    QpboSolver<int> q(2, 1);
    q.CreateNodes(2);
    const std::string path = temp_path("nothing.txt");
    // Clears away a file that an earlier run may have left, or the check that nothing was created
    // could fail for no reason.
    std::remove(path.c_str());
    // Only 0 and 1 name a form. Other values must be refused before the file is opened, so that a
    // wrong call neither creates nor empties a file.
    EXPECT_FALSE(q.WriteText(path.c_str(), 2));
    EXPECT_FALSE(q.WriteText(path.c_str(), -1));
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(q.WriteText(temp_path("no/such/dir/x.txt").c_str(), 0));
}

namespace {

// Twice the energy as a polynomial, from a file of the polynomial form:
// linear coefficients by variable and quadratic ones by pair.
struct Polynomial {
    int n = 0, terms = 0;
    // Indexed from 0, while the file counts variables from 1. parse_polynomial does the shift, so
    // labellings can be used as they are.
    std::vector<long long> linear;
    std::vector<std::pair<std::pair<int, int>, long long>> quadratic;
    // There is no constant term, so the all-zero labelling evaluates to 0. With x = (1, 1), linear
    // 2 and -1 and one pair of 4, the value is 2 - 1 + 4 = 5.
    long long evaluate(const std::vector<int>& x) const {
        long long v = 0;
        for (int k = 0; k < n; ++k) v += linear[std::size_t(k)] * x[std::size_t(k)];
        for (const auto& t : quadratic)
            v += t.second * x[std::size_t(t.first.first)] * x[std::size_t(t.first.second)];
        return v;
    }
};

// Reads a head "p n terms", then lines "1 v c" for linear and "2 i j c" for quadratic
// coefficients. It gives false for another tag, an id outside 1..n or a line count that differs
// from the head; p can be partly filled by then.
bool parse_polynomial(const std::string& text, Polynomial& p) {
    std::istringstream in(text);
    std::string tag;
    if (!(in >> tag >> p.n >> p.terms) || tag != "p") return false;
    p.linear.assign(std::size_t(p.n), 0);
    int lines = 0;
    while (in >> tag) {
        ++lines;
        if (tag == "1") {
            int v;
            long long c;
            in >> v >> c;
            if (v < 1 || v > p.n) return false;
            // Adds, so that several lines for one variable sum up instead of the last one
            // replacing the others.
            p.linear[std::size_t(v - 1)] += c;
        } else if (tag == "2") {
            int i, j;
            long long c;
            in >> i >> j >> c;
            if (i < 1 || i > p.n || j < 1 || j > p.n) return false;
            p.quadratic.push_back({{i - 1, j - 1}, c});
        } else {
            return false;
        }
    }
    return lines == p.terms;
}

}  // namespace

// The polynomial form, after the solve it runs itself, is twice the energy up
// to its constant: both when the solve stays in stage 0 and when it builds the
// paired graph.
TEST(TextFormat, PolynomialFormIsTwiceTheEnergy) {
    for (double nonsub : {0.0, 0.4}) {
        for (unsigned seed = 1; seed <= 15; ++seed) {
            SCOPED_TRACE(testing::Message() << "nonsub " << nonsub << " seed " << seed);
            std::mt19937 rng(seed);
            RandomEnergyOptions o;
            o.n = 7;
            o.terms = 14;
            o.nonsub_fraction = nonsub;
            const EnergyModel m = random_energy(rng, o);
            QpboSolver<int> q(o.n, 4);
            load(q, m);
            const std::string path = temp_path("poly.txt");
            ASSERT_TRUE(q.WriteText(path.c_str(), 1));
            // Even at a fraction of 0.4 a seed may draw no non-submodular term, so the expected
            // stage depends on the flag of the loaded graph as well as on the fraction.
            EXPECT_EQ(q.stage, nonsub > 0 && !q.all_submodular ? 1 : 0);
            Polynomial p;
            ASSERT_TRUE(parse_polynomial(slurp(path), p)) << slurp(path);
            int edges = 0;
            for (int e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) ++edges;
            EXPECT_EQ(p.n, o.n);
            // One linear line per variable, also where the coefficient is 0, and one quadratic
            // line per edge in use.
            EXPECT_EQ(p.terms, o.n + edges);
            const std::vector<int> zero(std::size_t(o.n), 0);
            for (std::uint32_t code = 0; code < (1u << o.n); ++code) {
                const std::vector<int> x = labelling_of(o.n, code);
                // The polynomial is 0 at the all-zero labelling, so the model's energy there is
                // subtracted first and only differences are compared. This also shows that the
                // flow moved by the solve has not changed the function.
                ASSERT_EQ(p.evaluate(x), 2 * (m.evaluate(x) - m.evaluate(zero))) << "code " << code;
            }
            std::remove(path.c_str());
        }
    }
}

TEST(TextFormat, PolynomialFormOnlyForTheThirtyTwoBitInstance) {
    QpboSolver<double> q(2, 1);
    q.CreateNodes(2);
    // The slope asks for label 1 at variable 0, and the edge charges 1 for different labels. The
    // minimum is -1 at (1, 1) alone, so the labels checked below are certain once a solve has run.
    q.AddUnary(0, 0, -1);
    q.AddPairwise(0, 1, 0, 1, 1, 0);
    const std::string path = temp_path("poly_double.txt");
    std::remove(path.c_str());
    EXPECT_FALSE(q.WriteText(path.c_str(), 1));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(q.ReadLabel(0), 1);  // it has solved first
    EXPECT_EQ(q.ReadLabel(1), 1);
}

// Written after the solve (stage 1) and read back: the same minimisers.
TYPED_TEST(TextTyped, WrittenAfterSolveKeepsTheMinimisers) {
    // Solving rewrites the terms, and the written ones are doubled and lack the constant. A
    // positive factor and a constant do not change which labellings are best, so the sets of
    // minimisers must agree although the energies differ.
    for (unsigned seed = 1; seed <= 15; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        RandomEnergyOptions o;
        o.n = 7;
        o.terms = 14;
        o.nonsub_fraction = 0.5;
        const EnergyModel m = random_energy(rng, o);
        QpboSolver<TypeParam> q(o.n, 4);
        load(q, m);
        q.Solve();
        QpboSolver<TypeParam> r(0, 0);
        ASSERT_NO_FATAL_FAILURE(round_trip(q, r, "solved.txt"));
        std::vector<std::vector<int>> expected;
        m.minimum(&expected);
        std::vector<std::vector<int>> got;
        long double best = 0;
        for (std::uint32_t code = 0; code < (1u << o.n); ++code) {
            const std::vector<int> x = labelling_of(o.n, code);
            const long double e = static_cast<long double>(r.TwiceEnergy(x.data()));
            // best has no meaning until a first labelling is stored, so an empty list counts as
            // worse than any energy. Comparing with its starting 0 would go wrong when all
            // energies are positive.
            if (got.empty() || e < best) {
                best = e;
                got.clear();
            }
            // Also takes the labelling that has just lowered best, and then the ties after it.
            if (e == best) got.push_back(x);
        }
        // The lists are compared as vectors, so the order counts too: got is in rising order of
        // code, and expected has to come in that order.
        EXPECT_EQ(got, expected);
    }
}
