// The command-line solver on the example energies: labels, summary, exit
// status and messages. The tool is found next to this test's build directory
// (../tools/qpbo-solve) or through QPBO_SOLVE_TOOL; the examples next to the
// sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "solver/qpbo.h"
#include "support/energy_model.h"
#include "support/temp_files.h"

using qpbo::QpboSolver;
using qpbo_test::slurp;
using qpbo_test::spit;

namespace {

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string tool_path() {
    if (const char* env = std::getenv("QPBO_SOLVE_TOOL")) return env;
    char self[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return "qpbo-solve";
    self[len] = '\0';
    return dir_of(dir_of(self)) + "/tools/qpbo-solve";
}

std::string example(const std::string& name) {
    return dir_of(dir_of(dir_of(__FILE__))) + "/examples/" + name;
}

std::string temp_path(const std::string& name) { return qpbo_test::temp_file_path("cli", name); }

struct ToolRun {
    int status = -1;
    std::string out, err;
    std::vector<int> labels() const {
        std::vector<int> v;
        std::istringstream in(out);
        int x;
        while (in >> x) v.push_back(x);
        return v;
    }
    // The value of a "key: value" summary line, or "" when absent.
    std::string summary(const std::string& key) const {
        std::istringstream in(err);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
        return "";
    }
};

// A shell command's exit status, standard output and standard error.
ToolRun run_shell(const std::string& command) {
    ToolRun r;
    const std::string err_file = temp_path("stderr.txt");
    const std::string cmd = command + " 2>'" + err_file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = slurp(err_file);
    std::remove(err_file.c_str());
    return r;
}

ToolRun run(const std::string& args) { return run_shell("'" + tool_path() + "' " + args); }

// Brute force over a small file's energy, read here line by line with
// istream rules (not by the reader under test): the minimum of twice the
// energy and whether a labelling with -1 entries agrees with some minimiser.
struct Brute {
    int n = 0;
    std::vector<std::pair<std::vector<int>, std::vector<long double>>> terms;  // ids, values by labels
    long double best = 0;
    std::vector<std::vector<int>> minimisers;
    explicit Brute(const std::string& path) {
        std::istringstream in(slurp(path));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind.rfind("nodes=", 0) == 0) n = std::stoi(kind.substr(6));
            const int arity = kind == "n" ? 1 : kind == "e" ? 2 : kind == "t" ? 3 : 0;
            if (arity == 0) continue;
            std::vector<int> ids(static_cast<std::size_t>(arity));
            std::vector<long double> values(std::size_t(1) << arity);
            for (int& v : ids) words >> v;
            for (long double& v : values) words >> v;
            EXPECT_TRUE(words) << line;
            terms.push_back({ids, values});
        }
        EXPECT_LE(n, 20);
        for (std::uint32_t code = 0; code < (1u << n); ++code) {
            std::vector<int> x(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) x[std::size_t(k)] = (code >> k) & 1;
            const long double e = twice(x);
            if (minimisers.empty() || e < best) {
                best = e;
                minimisers.clear();
            }
            if (e == best) minimisers.push_back(x);
        }
    }
    bool agrees(const std::vector<int>& partial) const {
        for (const auto& m : minimisers) {
            bool ok = partial.size() == m.size();
            for (std::size_t k = 0; k < m.size() && ok; ++k)
                if (partial[k] >= 0 && partial[k] != m[k]) ok = false;
            if (ok) return true;
        }
        return false;
    }
    long double twice(const std::vector<int>& x) const {
        long double e = 0;
        for (const auto& t : terms) {
            std::size_t at = 0;  // the first id is the highest bit
            for (int v : t.first) at = 2 * at + std::size_t(x[std::size_t(v)]);
            e += t.second[at];
        }
        return 2 * e;
    }
};

long double number(const std::string& s) { return std::stold(s); }

// An energy in the text format, its entries written as integers.
std::string energy_text(const qpbo_test::EnergyModel& m, const char* type) {
    std::ostringstream s;
    s << "nodes=" << m.n << "\nedges=" << m.pairwise.size() << "\nlabels=2\ntype=" << type << "\n\n";
    for (const qpbo_test::Unary& u : m.unary)
        s << "n " << u.i << "\t" << long(u.e0) << " " << long(u.e1) << "\n";
    for (const qpbo_test::Pairwise& p : m.pairwise)
        s << "e " << p.i << " " << p.j << "\t" << long(p.e00) << " " << long(p.e01) << " " << long(p.e10)
          << " " << long(p.e11) << "\n";
    return s.str();
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(tool_path().c_str(), X_OK) != 0) GTEST_SKIP() << "tool not built: " << tool_path();
    }
};

}  // namespace

TEST_F(Cli, SubmodularExampleIsSolvedCompletely) {
    const ToolRun r = run("'" + example("submodular.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    Brute b(example("submodular.txt"));
    const std::vector<int> x = r.labels();
    ASSERT_EQ(x.size(), 16u);
    EXPECT_TRUE(b.agrees(x));
    for (int v : x) EXPECT_TRUE(v == 0 || v == 1);
    EXPECT_EQ(r.summary("type"), "int32");
    EXPECT_EQ(r.summary("variables"), "16");
    EXPECT_EQ(r.summary("edges"), "24");
    EXPECT_EQ(r.summary("unlabelled after solve"), "0");
    EXPECT_EQ(r.summary("unlabelled after probing"), "");  // not asked for
    EXPECT_EQ(number(r.summary("energy")) * 2, b.best);
    EXPECT_EQ(number(r.summary("lower bound")) * 2, b.best);
    // The phases timed are the ones that ran.
    EXPECT_EQ(r.summary("time").rfind("read ", 0), 0u) << r.err;
    EXPECT_EQ(r.summary("time").find("probe"), std::string::npos);
}

TEST_F(Cli, NonSubmodularExampleWithProbingAndImprovement) {
    const std::string file = "'" + example("nonsubmodular.txt") + "'";
    Brute b(example("nonsubmodular.txt"));

    const ToolRun plain = run(file);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<int> x = plain.labels();
    ASSERT_EQ(x.size(), 10u);
    int open = 0;
    for (int v : x) open += v < 0;
    EXPECT_GT(open, 0);  // the example is made so that roof duality leaves some open
    EXPECT_EQ(plain.summary("unlabelled after solve"), std::to_string(open));
    EXPECT_TRUE(b.agrees(x));
    EXPECT_EQ(plain.summary("energy"), "");  // incomplete labelling
    EXPECT_LE(number(plain.summary("lower bound")) * 2, b.best);

    const ToolRun probed = run("--probe 4 " + file);
    ASSERT_EQ(probed.status, 0) << probed.err;
    const std::vector<int> y = probed.labels();
    int open_after = 0;
    for (int v : y) open_after += v < 0;
    EXPECT_EQ(probed.summary("unlabelled after probing"), std::to_string(open_after));
    EXPECT_LE(open_after, open);
    EXPECT_TRUE(b.agrees(y));

    const ToolRun improved = run("--probe 4 --improve " + file);
    ASSERT_EQ(improved.status, 0) << improved.err;
    const std::vector<int> z = improved.labels();
    for (std::size_t k = 0; k < z.size(); ++k) {
        EXPECT_TRUE(z[k] == 0 || z[k] == 1);
        if (y[k] >= 0) {
            EXPECT_EQ(z[k], y[k]) << "improvement changed a proven label";
        }
    }
    EXPECT_EQ(number(improved.summary("energy")) * 2, b.twice(z));
    EXPECT_GE(b.twice(z), b.best);

    // Seeded from a file, and written to a file.
    const std::string seeds = temp_path("seeds.txt"), out = temp_path("labels.txt");
    spit(seeds, "1\n0\n1\n0\n1\n0\n1\n0\n1\n0\n");
    const ToolRun seeded = run("--seed '" + seeds + "' -o '" + out + "' " + file);
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    EXPECT_EQ(seeded.out, "");
    ToolRun from_file;
    from_file.out = slurp(out);
    const std::vector<int> s = from_file.labels();
    ASSERT_EQ(s.size(), 10u);
    for (std::size_t k = 0; k < s.size(); ++k) {
        EXPECT_TRUE(s[k] == 0 || s[k] == 1);
        if (x[k] >= 0) {
            EXPECT_EQ(s[k], x[k]);
        }
    }
    EXPECT_EQ(number(seeded.summary("energy")) * 2, b.twice(s));
    // Never above the seed it completes: the proven labels, the file's
    // labels for the open variables.
    std::vector<int> start(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) start[k] = x[k] >= 0 ? x[k] : int((k + 1) % 2);
    EXPECT_LE(b.twice(s), b.twice(start));
    std::remove(seeds.c_str());
    std::remove(out.c_str());
}

// The triple example: terms on one pair in either order, and the pairs its
// triple terms are reduced to, become one edge each; one triple term has no
// cubic part, so the reduction leaves its constant out, and the lower bound
// must still be the file's (all variables are labelled, so it is the minimum).
TEST_F(Cli, TripleExampleUsesTheDoubleInstance) {
    const std::string path = example("triple.txt");
    Brute b(path);
    const ToolRun r = run("--probe 3 '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.summary("type"), "double");
    EXPECT_EQ(r.summary("variables"), "6");
    // 6 pairs among the variables, 2 of them also in triple terms; 8 more
    // from the triple terms; 3 to each of the 3 extra variables.
    EXPECT_EQ(r.summary("edges"), "17");
    const std::vector<int> x = r.labels();
    ASSERT_EQ(int(x.size()), b.n);
    EXPECT_TRUE(b.agrees(x));
    EXPECT_EQ(r.summary("unlabelled after solve"), "0");
    EXPECT_EQ(number(r.summary("energy")) * 2, b.best);
    EXPECT_EQ(number(r.summary("lower bound")) * 2, b.best);
    const ToolRun full = run("--improve '" + path + "'");
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_NEAR(double(number(full.summary("energy")) * 2), double(b.twice(full.labels())), 1e-9);
}

// Terms on one pair are summed before they reach the graph: two terms whose
// sum is the zero energy give the bound and labels of the zero energy (kept
// apart they gave -0.5 and no labels), in whichever order each names the
// pair, also with probing; and a triple term's pairs join the pairwise terms
// on the same pairs.
TEST_F(Cli, TermsOnOnePairAreSummed) {
    const std::string path = temp_path("pairs.txt");
    const std::string pairs = "nodes=2\nedges=2\nlabels=2\ntype=int32\n";
    const std::string triple = "nodes=3\nedges=1\nlabels=2\ntype=int32\n";
    struct Case {
        const char* what;
        std::string text;
        const char* options;
        const char* labels;  // standard output
        const char* bound;
        const char* edges;
    };
    const Case cases[] = {
        {"the finding", pairs + "e 0 1\t0 0 0 -1\ne 0 1\t0 0 0 1\n", "", "0\n0\n", "0", "1"},
        {"the finding, probed", pairs + "e 0 1\t0 0 0 -1\ne 0 1\t0 0 0 1\n", "--probe 3", "0\n0\n", "0", "1"},
        {"the other order", pairs + "e 0 1\t0 0 0 -1\ne 1 0\t0 0 0 1\n", "", "0\n0\n", "0", "1"},
        {"E01 and E10 swap", pairs + "e 0 1\t0 -2 0 0\ne 1 0\t0 0 2 0\n", "", "0\n0\n", "0", "1"},
        {"a triple term's pairs", triple + "e 1 0\t0 0 -1 0\nt 0 1 2\t0 0 1 1 0 0 1 1\n", "", "0\n0\n0\n",
         "0", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, c.text);
        const ToolRun r = run(std::string(c.options) + " '" + path + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.labels);
        EXPECT_EQ(r.summary("lower bound"), c.bound);
        EXPECT_EQ(r.summary("edges"), c.edges);
    }
    std::remove(path.c_str());
}

// Sums over a whole energy beyond the file's type: 20 int32 variables each
// within the bound add up beyond int32 (the energy and the lower bound were
// once summed in int32 and printed wrapped); the sums are taken in 64 bits,
// which only int64 terms can pass, and then they are not printed.
TEST_F(Cli, SumsBeyondTheTypeArePrintedExactlyOrNotAtAll) {
    struct Case {
        const char* type;
        int n;
        const char* entry;
        const char* energy;
        const char* bound;
    };
    const Case cases[] = {
        {"int32", 20, "134217727", "2684354540", "2684354540"},
        {"int64", 40, "144115188075855872", "not computed (the terms add up beyond int64)",
         "not computed (the terms add up beyond int64)"},
    };
    const std::string path = temp_path("total.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string text = "nodes=" + std::to_string(c.n) + "\nedges=0\nlabels=2\ntype=" + c.type + "\n";
        for (int v = 0; v < c.n; ++v) text += "n " + std::to_string(v) + "\t" + c.entry + " " + c.entry + "\n";
        spit(path, text);
        const ToolRun r = run("'" + path + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.summary("energy"), c.energy);
        EXPECT_EQ(r.summary("lower bound"), c.bound);
    }
    std::remove(path.c_str());
}

TEST_F(Cli, PolynomialOutput) {
    const std::string poly = temp_path("poly.txt");
    const ToolRun r = run("--write-poly '" + poly + "' '" + example("nonsubmodular.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(poly);
    EXPECT_EQ(text.substr(0, text.find('\n')), "p 10 24");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 25);
    std::remove(poly.c_str());
    const ToolRun wrong = run("--write-poly '" + poly + "' '" + example("triple.txt") + "'");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("int32"), std::string::npos);
}

TEST_F(Cli, UsageErrorsAndRejectedFiles) {
    const ToolRun help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: qpbo-solve", 0), 0u);
    // The grammar, and an example that is a file the tool solves: the lines
    // after "Example", indented by two blanks.
    for (const char* line : {"nodes=N  edges=M  labels=2  type=T", "n i  E0 E1", "e i j  E00 E01 E10 E11",
                             "t i j k  E000 E001 E010 E011 E100 E101 E110 E111", "# comment"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    std::string example_file;
    {
        std::istringstream in(help.out.substr(help.out.find("Example")));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line) && line.rfind("  ", 0) == 0) example_file += line.substr(2) + "\n";
    }
    const std::string example_path = temp_path("help_example.txt");
    spit(example_path, example_file);
    const ToolRun solved = run("'" + example_path + "'");
    EXPECT_EQ(solved.status, 0) << example_file << solved.err;
    EXPECT_EQ(solved.out, "0\n1\n");
    std::remove(example_path.c_str());

    const std::string ok = "'" + example("submodular.txt") + "'";
    const std::string bad_seeds = temp_path("bad_seeds.txt"), short_seeds = temp_path("short_seeds.txt");
    spit(bad_seeds, std::string(16 * 2, '\n') + "2\n");
    spit(short_seeds, "0\n1\n");
    struct Case {
        std::string args;
        int status;
        std::string message;  // part of standard error
    };
    const std::string missing = temp_path("missing.txt");
    const std::string mismatch = temp_path("mismatch.txt");
    spit(mismatch, "nodes=1\nedges=0\nlabels=3\ntype=int32\n");
    const std::string unknown_type = temp_path("unknown.txt");
    spit(unknown_type, "nodes=1\nedges=0\nlabels=2\ntype=int16\n");
    const Case cases[] = {
        {"", 2, "no input file"},
        {"--frobnicate " + ok, 2, "unknown option --frobnicate"},
        {"--probe", 2, "--probe needs"},
        {"--probe x " + ok, 2, "not a number of passes: x"},
        {"--probe -3 " + ok, 2, "not a number of passes"},
        {"-o", 2, "-o needs a file name"},
        {ok + " " + ok, 2, "more than one input file"},
        {"--seed '" + bad_seeds + "' " + ok, 2, "expected 0 or 1"},
        {"--seed '" + short_seeds + "' " + ok, 2, "2 labels for 16 variables"},
        {"--seed '" + missing + "' " + ok, 2, "cannot open seed file"},
        {"'" + missing + "'", 1, "qpbo-solve: " + missing + ": No such file or directory\n"},
        {"'" + mismatch + "'", 1,
         "qpbo-solve: " + mismatch + ":3: expected \"labels=2\", not \"labels=3\"\n"},
        {"'" + unknown_type + "'", 1,
         "qpbo-solve: " + unknown_type +
             ":4: unknown type \"int16\" (expected int32, int64, float or double)\n"},
        {"-o /nonexistent/dir/labels.txt " + ok, 1, "cannot write /nonexistent/dir/labels.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    for (const std::string& f : {bad_seeds, short_seeds, mismatch, unknown_type}) std::remove(f.c_str());
}

// Probing on double files: every label it fixes agrees with one minimum, all
// of them at once. Integer-valued energies keep the solver's sums exact, so a
// label against every minimum is the tool's fault, not rounding of the input.
TEST_F(Cli, ProbingDoubleFilesKeepsAMinimum) {
    std::mt19937 rng(20261222);
    const std::string path = temp_path("probe_double.txt");
    int fixed_by_probing = 0;
    for (int trial = 0; trial < 300; ++trial) {
        qpbo_test::RandomEnergyOptions o;
        o.n = 6 + trial % 4;
        o.terms = 4 * o.n;
        o.range = 1 + int(rng() % 10u);
        o.nonsub_fraction = 0.5;
        spit(path, energy_text(qpbo_test::random_energy(rng, o), "double"));
        SCOPED_TRACE(slurp(path));
        const ToolRun r = run("--probe 2 '" + path + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        Brute b(path);
        const std::vector<int> x = r.labels();
        ASSERT_EQ(int(x.size()), o.n);
        EXPECT_TRUE(b.agrees(x)) << r.out;
        fixed_by_probing +=
            std::stoi(r.summary("unlabelled after solve")) - std::stoi(r.summary("unlabelled after probing"));
    }
    // The energies leave work for probing: the check above is not vacuous.
    EXPECT_GT(fixed_by_probing, 0);
    std::remove(path.c_str());
}

// Energies the instance's number type cannot hold are refused before the
// solver reads them, with the MATLAB module's bound per variable v,
// 8*W(v) + 6*H*D(v) + 2 <= R (W the sum of |entries| of the terms at v, D the
// number of pairwise terms at v, H = 2^20 when probing, R = 2^31 - 1 for
// int32), so that the integer instances never overflow. The edge cases sit on
// either side of the bound; the reader's grammar decides which lines are
// terms.
TEST_F(Cli, EnergiesBeyondTheNumberTypeAreRefused) {
    const char* const too_large = ": Energies too large for the solver's number type";
    const char* const not_finite = ": Energies must be finite";
    struct Case {
        const char* what;
        const char* type;
        std::string terms;  // from line 5
        const char* options;
        const char* refusal;  // after the path; nullptr: solved
    };
    const Case cases[] = {
        // 8 * 268435455 = 2^31 - 8; 8 * 2^28 = 2^31.
        {"unary at the edge", "int32", "n 0\t0 268435455\n", "", nullptr},
        {"unary just beyond", "int32", "n 0\t0 268435456\n", "", too_large},
        {"negative entries by magnitude, edge", "int32", "n 0\t-134217728 134217727\n", "", nullptr},
        {"negative entries by magnitude, beyond", "int32", "n 0\t-134217728 134217728\n", "", too_large},
        {"unary terms of one variable add up", "int32", "n 0\t0 134217728\nn 0\t0 134217728\n", "",
         too_large},
        {"unary sums that int32 cannot hold", "int32", "n 0\t0 2147483647\nn 0\t0 1\n", "", too_large},
        {"unary terms that cancel", "int32", "n 0\t0 2147483647\nn 0\t0 -2147483647\n", "", nullptr},
        {"the bound is per variable", "int32", "n 0\t0 134217728\nn 1\t0 134217728\n", "", nullptr},
        {"pairwise at the edge", "int32", "e 0 1\t0 134217727 134217728 0\n", "", nullptr},
        {"pairwise just beyond", "int32", "e 0 1\t0 134217728 134217728 0\n", "", too_large},
        {"pairwise counts at its second end", "int32", "e 0 1\t0 134217728 0 0\nn 1\t0 134217728\n", "",
         too_large},
        // With probing each pairwise term adds 6 * 2^20 at both ends:
        // 8 * 267649023 + 6291456 = 2^31 - 8.
        {"pairwise at the edge with probing", "int32", "e 0 1\t0 133824511 133824512 0\n", "--probe 1",
         nullptr},
        {"pairwise beyond with probing", "int32", "e 0 1\t0 133824512 133824512 0\n", "--probe 1", too_large},
        {"the same without probing", "int32", "e 0 1\t0 133824512 133824512 0\n", "", nullptr},
        {"entries near the int32 limits", "int32", "e 0 1\t2147483647 -2147483648 -2147483648 2147483647\n",
         "", too_large},
        {"unary near the int32 limits", "int32", "n 1\t-2147483648 2147483647\n", "--improve", too_large},
        {"a term on the header's line", "int32 n 0\t0 2147483647", "", "", too_large},
        {"an indented term", "int32", std::string(255, ' ') + "n 0\t0 2147483647\n", "", too_large},
        {"comments are no terms", "int32", "# n 0\t0 2147483647\n", "", nullptr},
        // The file is read whole before its energies are weighed: a line the
        // reader refuses is reported, whatever comes before or after it.
        {"terms before a refused line", "int32", "n 0\t0 2147483647\ne 0 9\t1 1 1 1\n", "",
         ":6: variable 9 out of range for nodes=2"},
        {"terms after a refused line", "int32", "e 0 9\t1 1 1 1\nn 0\t0 2147483647\n", "",
         ":5: variable 9 out of range for nodes=2"},
        // 8 * (2^60 - 1) = 2^63 - 8; the sum of the extremes saturates.
        {"int64 at the edge", "int64", "n 0\t0 1152921504606846975\n", "", nullptr},
        {"int64 just beyond", "int64", "n 0\t0 1152921504606846976\n", "", too_large},
        {"int64 extremes", "int64", "n 0\t-9223372036854775808 9223372036854775807\n", "", too_large},
        // R = 2^1023 for double, 2^127 for float.
        {"double at the edge", "double", "n 0\t0 0x1p1020\n", "", nullptr},
        {"double just beyond", "double", "n 0\t0 0x1.0000000000001p1020\n", "", too_large},
        {"huge double", "double", "e 0 1\t0 1e308 0 0\n", "--probe 2", too_large},
        {"double unary sum beyond double", "double", "n 0\t0 1e308\nn 0\t0 1e308\n", "", too_large},
        {"infinite double", "double", "n 0\t0 inf\n", "", not_finite},
        {"double not a number", "double", "e 0 1\t0 0 nan 0\n", "", not_finite},
        {"float at the edge", "float", "n 0\t0 0x1p124\n", "", nullptr},
        {"float just beyond", "float", "n 0\t0 0x1.000002p124\n", "", too_large},
        {"infinite float", "float", "n 1\t-inf 0\n", "", not_finite},
    };
    const std::string path = temp_path("bound.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int edges = 0;  // the count of "e" lines the header must give
        for (std::size_t k = 0; k < c.terms.size(); ++k)
            edges += c.terms[k] == 'e' && (k == 0 || c.terms[k - 1] == '\n');
        spit(path, "nodes=2\nedges=" + std::to_string(edges) + "\nlabels=2\ntype=" + c.type + "\n" + c.terms);
        const ToolRun r = run(std::string(c.options) + " '" + path + "'");
        if (!c.refusal) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.labels().size(), 2u);
            EXPECT_NE(r.summary("lower bound"), "") << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "qpbo-solve: " + path + c.refusal + "\n");
            EXPECT_EQ(r.out, "");
        }
    }
    std::remove(path.c_str());
}

// A file is read whole or refused: at its first line that breaks the grammar
// the tool stops with the file, the line and what was expected there, exit
// status 1 and no labels. The first case is the file a new user once had
// solved with one edge and exit 0.
TEST_F(Cli, MalformedFilesAreRefusedAtTheirLine) {
    const std::string header = "nodes=3\nedges=1\nlabels=2\ntype=int32\n";  // terms from line 5
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // after "qpbo-solve: PATH"
    };
    const Case cases[] = {
        {"a short e line and an E line",
         "nodes=3\nedges=3\nlabels=2\ntype=int32\n\ne 0 1\t1 2 3\nE 1 2\t1 2 3 4\n",
         ":6: expected 4 numbers after \"e i j\""},
        {"an E line", header + "e 0 1\t0 1 1 0\nE 1 2\t1 2 3 4\n",
         ":6: expected \"n\", \"e\", \"t\" or \"#\" at the start of a line, not \"E\""},
        {"fewer e lines than edges=", "nodes=3\nedges=3\nlabels=2\ntype=int32\ne 0 1\t0 1 1 0\n",
         ":2: edges=3, but the file has 1 \"e\" line"},
        {"a bad variable id", header + "e 0 3\t0 1 1 0\n", ":5: variable 3 out of range for nodes=3"},
        {"a unary line of one number", header + "n 0 1\ne 0 1\t0 1 1 0\n",
         ":5: expected 2 numbers after \"n i\""},
        {"text after the numbers", header + "e 0 1\t0 1 1 0 x\n", ":5: expected 4 numbers after \"e i j\""},
        {"a value beyond int32", header + "e 0 1\t0 1 1 2147483648\n",
         ":5: value 2147483648 out of range for int32"},
        {"a value beyond float", "nodes=3\nedges=0\nlabels=2\ntype=float\nn 0 0 1e39\n",
         ":5: value 1e39 out of range for float"},
        {"a triple line with seven numbers", header + "e 0 1\t0 1 1 0\nt 0 1 2\t0 0 0 0 0 0 0\n",
         ":6: expected 8 numbers after \"t i j k\""},
        {"a triple line with a repeated variable", header + "e 0 1\t0 1 1 0\nt 0 1 0\t0 0 0 0 0 0 0 1\n",
         ":6: a triple term needs three different variables"},
        {"a triple line with two ids", header + "e 0 1\t0 1 1 0\nt 0 1\n",
         ":6: expected 3 variable ids after \"t\""},
        {"a missing key", "nodes=3\nlabels=2\ntype=int32\n", ":2: expected \"edges=\""},
        {"an empty file", "", ":1: expected \"nodes=\""},
    };
    const std::string path = temp_path("malformed.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, c.text);
        const ToolRun r = run("'" + path + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qpbo-solve: " + path + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    std::remove(path.c_str());
    const std::string dir = temp_path("a_directory");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const ToolRun r = run("'" + dir + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qpbo-solve: " + dir + ": Is a directory\n");
    rmdir(dir.c_str());
}

// The instance is the one the reader takes the header's type word for, in
// every form of header the reader accepts.
TEST_F(Cli, HeaderFormsTheReaderAcceptsChooseTheInstance) {
    // Variable 0's unary term decides both labels: a term the tool did not
    // take as the reader does would show in the labels.
    const std::string terms = "n 0\t0 -4\ne 0 1\t0 3 3 0\n";
    const std::string path = temp_path("header.txt"), plain = temp_path("header_plain.txt");
    spit(plain, "nodes=2\nedges=1\nlabels=2\ntype=int32\n" + terms);
    const Brute b(plain);
    struct Form {
        const char* what;
        std::string before, after;  // around the type word
    };
    const Form forms[] = {
        {"plain", "nodes=2\nedges=1\nlabels=2\ntype=", "\n"},
        {"loose", "nodes=2\n\n\n  edges=1\r\n\tlabels=2 type=", "\n"},
        {"one line", "nodes=2 edges=1 labels=2 type=", "\n"},
        {"no space between the keys", "nodes=2edges=1labels=2type=", "\n"},
        {"white space before the numbers and the word", "nodes= +2\nedges=\t1\nlabels=\n2\ntype=  ", "\n"},
        {"the word on a line of its own", "nodes=2\nedges=1\nlabels=2\ntype=\n", "\n"},
        {"many blank lines", "nodes=2" + std::string(20, '\n') + "edges=1\nlabels=2\n\n\n\ntype=", "\n"},
        {"a later type in a comment", "nodes=2 edges=1 labels=2 type=", "\n# type=int16\n"},
        {"the first term on the header's line", "nodes=2\nedges=1\nlabels=2\ntype=", " "},
    };
    for (const Form& f : forms) {
        for (const char* type : {"int32", "int64", "float", "double"}) {
            SCOPED_TRACE(std::string(f.what) + ", " + type);
            spit(path, f.before + type + f.after + terms);
            const ToolRun r = run("'" + path + "'");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.summary("type"), type);
            EXPECT_EQ(r.summary("edges"), "1");
            const std::vector<int> x = r.labels();
            EXPECT_TRUE(x.size() == 2 && x[0] >= 0 && x[1] >= 0 && b.agrees(x)) << r.out;
            if (std::string(type) == "int32") {
                // --write-poly asks for the int32 instance by the same word.
                const std::string poly = temp_path("header_poly.txt");
                const ToolRun p = run("--write-poly '" + poly + "' '" + path + "'");
                EXPECT_EQ(p.status, 0) << p.err;
                std::remove(poly.c_str());
            }
        }
    }
    std::remove(plain.c_str());
    std::remove(path.c_str());
}

// On a terminal, probing shows "probing: N unlabelled" on standard error
// (rewritten in place) and erases it before the summary; elsewhere it shows
// nothing. script(1) gives the tool a pseudo-terminal for standard error,
// while the labels go to a file; what script prints is what the terminal saw.
TEST_F(Cli, ProbingProgressOnATerminal) {
    if (std::system("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) with a working pseudo-terminal";
    std::mt19937 rng(7);
    qpbo_test::RandomEnergyOptions o;
    o.n = 500;
    o.terms = 4 * o.n;
    o.nonsub_fraction = 0.5;
    const std::string path = temp_path("progress.txt"), labels = temp_path("progress_labels.txt"),
                      plain_labels = temp_path("progress_plain_labels.txt");
    spit(path, energy_text(qpbo_test::random_energy(rng, o), "int32"));

    const ToolRun plain = run("--probe 1 -o '" + plain_labels + "' '" + path + "'");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // No progress off a terminal, neither rewritten in place nor as a line.
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_EQ(plain.summary("probing"), "") << plain.err;
    ASSERT_NE(plain.summary("unlabelled after solve"), "0") << "nothing left to probe";

    const ToolRun tty = run_shell("script -qec \"'" + tool_path() + "' --probe 1 -o '" + labels + "' '" +
                                  path + "'\" /dev/null </dev/null");
    ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
    const std::string& screen = tty.out;
    // The progress lines, each begun with a carriage return.
    std::vector<int> counts;
    const std::string mark = "\rprobing: ";
    std::size_t last = std::string::npos;
    for (std::size_t at = screen.find(mark); at != std::string::npos; at = screen.find(mark, at + 1)) {
        std::size_t end = at + mark.size();
        while (end < screen.size() && screen[end] >= '0' && screen[end] <= '9') ++end;
        ASSERT_GT(end, at + mark.size()) << screen;
        EXPECT_EQ(screen.compare(end, 11, " unlabelled"), 0) << screen;
        counts.push_back(std::stoi(screen.substr(at + mark.size(), end - at - mark.size())));
        last = end + 11;
    }
    ASSERT_FALSE(counts.empty()) << screen;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        EXPECT_LE(counts[k], std::stoi(plain.summary("unlabelled after solve")));
        if (k > 0) {
            EXPECT_LE(counts[k], counts[k - 1]) << "probing labels variables, it never frees them";
        }
    }
    // After the last progress line: a line of blanks that erases it, then the
    // summary, line by line as the terminal shows it.
    const std::size_t summary_at = screen.find("type: ", last);
    ASSERT_NE(summary_at, std::string::npos) << screen;
    const std::string erase = screen.substr(last, summary_at - last);
    EXPECT_EQ(erase.find_first_not_of(" \r"), std::string::npos) << erase;
    EXPECT_EQ(erase.back(), '\r');
    ToolRun shown;
    for (char c : screen.substr(summary_at))
        if (c != '\r') shown.err += c;
    EXPECT_EQ(shown.summary("type"), "int32");
    for (const char* key :
         {"variables", "edges", "unlabelled after solve", "unlabelled after probing", "lower bound"})
        EXPECT_EQ(shown.summary(key), plain.summary(key)) << key;
    EXPECT_EQ(slurp(labels), slurp(plain_labels));
    for (const std::string& f : {path, labels, plain_labels}) std::remove(f.c_str());
}
