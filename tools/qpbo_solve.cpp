// qpbo-solve: minimise a binary energy given in the graph text format, for
// people who have the energy in a file and no MATLAB.
//
//   qpbo-solve [options] FILE
//
// The solver instance is chosen by the type word of the file's header; the
// file is read whole (or refused at its first bad line) before anything is
// solved. Labels (0, 1, or -1 for unlabelled) go to standard output or to
// -o OUT, one per line; a summary goes to standard error. Exit status: 0
// success, 2 usage error, 1 a file that cannot be read or written, or whose
// energies the instance's number type cannot hold.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define QPBO_ISATTY _isatty
#define QPBO_FILENO _fileno
#else
#include <unistd.h>
#define QPBO_ISATTY isatty
#define QPBO_FILENO fileno
#endif

#include "frontend/energy_bound.h"
#include "frontend/move_seed.h"
#include "frontend/probe_settings.h"
#include "solver/qpbo.h"
#include "solver/random.h"
#include "solver/text_scan.h"
#include "solver/version.h"
#include "tools/text_energy.h"

namespace {

const char* const USAGE =
    "usage: qpbo-solve [options] FILE\n"
    "\n"
    "Minimises the binary energy in FILE (the solver's text format, below) by\n"
    "roof duality and weak persistencies, and prints one label per variable:\n"
    "0, 1, or -1 for unlabelled.\n"
    "\n"
    "options:\n"
    "  --probe N         label more variables by probing, at most N passes\n"
    "  --improve         complete the labelling, starting from all zeros\n"
    "  --seed SEEDFILE   complete the labelling, starting from the labels in\n"
    "                    SEEDFILE (one 0 or 1 per line, one line per variable)\n"
    "  -o OUT            write the labels to OUT instead of standard output\n"
    "  --write-poly OUT  also write the energy as a polynomial (int32 files)\n"
    "  --version         show the version\n"
    "  --help            show this text\n"
    "\n"
    "FILE: a header, then one term or comment per line:\n"
    "  nodes=N  edges=M  labels=2  type=T    T: int32, int64, float or double\n"
    "  n i  E0 E1                            unary term of variable i\n"
    "  e i j  E00 E01 E10 E11                pairwise term (M of these lines)\n"
    "  t i j k  E000 E001 E010 E011 E100 E101 E110 E111\n"
    "                                        triple term; Eabc is its energy\n"
    "                                        at i = a, j = b, k = c\n"
    "  # comment                             (and empty lines)\n"
    "Variables are 0 .. N-1, different within a term; values are numbers of\n"
    "type T, separated by blanks. Terms on the same variables add up: pairs\n"
    "in either order, and the pairs a triple term is reduced to, are summed\n"
    "into one edge. Example, two variables that prefer to differ:\n"
    "  nodes=2\n"
    "  edges=1\n"
    "  labels=2\n"
    "  type=int32\n"
    "  n 0  0 3\n"
    "  e 0 1  4 0 0 4\n"
    "A line that breaks these rules stops the reading with its number and\n"
    "what was expected, as in 'qpbo-solve: grid.txt:7: expected 4 numbers\n"
    "after \"e i j\"'.\n"
    "\n"
    "A summary goes to standard error. Exit status: 0 on success, 2 for a\n"
    "usage error, 1 when a file cannot be read or written, or when its\n"
    "energies are too large for its number type (or not finite).\n";

struct Options {
    std::string input;
    std::string output;
    std::string poly;
    std::string seed;
    int probe_passes = 0;
    bool improve = false;
};

int usage_error(const char* fmt, const char* arg) {
    std::fprintf(stderr, "qpbo-solve: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry 'qpbo-solve --help'.\n");
    return 2;
}

void report_memory(const char* message) { std::fprintf(stderr, "qpbo-solve: %s\n", message); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Twice a value, as text of the value itself (x.5 for odd integers).
template <typename REAL>
std::string half_text(REAL twice) {
    char buf[64];
    if (std::is_integral<REAL>::value) {
        const std::int64_t t = static_cast<std::int64_t>(twice);
        const std::int64_t whole = t / 2;
        const bool half = t % 2 != 0;
        if (half && whole == 0 && t < 0) std::snprintf(buf, sizeof buf, "-0.5");
        else std::snprintf(buf, sizeof buf, "%" PRId64 "%s", whole, half ? ".5" : "");
    } else {
        std::snprintf(buf, sizeof buf, "%.10g", static_cast<double>(twice) / 2);
    }
    return buf;
}

// The probing progress line, at most a few times a second.
bool show_progress(int unlabelled) {
    using clock = std::chrono::steady_clock;
    static clock::time_point last;
    const clock::time_point now = clock::now();
    if (now - last > std::chrono::milliseconds(200)) {
        std::fprintf(stderr, "\rprobing: %d unlabelled   ", unlabelled);
        std::fflush(stderr);
        last = now;
    }
    return false;
}

bool read_seeds(const std::string& path, int n, std::vector<int>& seeds, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        error = "cannot open seed file " + path;
        return false;
    }
    char line[256];
    int lineno = 0;
    while (std::fgets(line, sizeof line, f)) {
        ++lineno;
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\n' || *p == '\r' || *p == '\0') continue;
        const char* q = p + 1;
        while (*q == ' ' || *q == '\t' || *q == '\r') ++q;
        if ((*p != '0' && *p != '1') || (*q != '\n' && *q != '\0')) {
            error = path + ": line " + std::to_string(lineno) + ": expected 0 or 1";
            std::fclose(f);
            return false;
        }
        seeds.push_back(*p - '0');
    }
    std::fclose(f);
    if (int(seeds.size()) != n) {
        error =
            path + ": " + std::to_string(seeds.size()) + " labels for " + std::to_string(n) + " variables";
        return false;
    }
    return true;
}

// Wall-clock milliseconds of each phase, for the summary.
class Laps {
public:
    double lap() {
        const clock::time_point now = clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - mark_).count();
        mark_ = now;
        return ms;
    }

private:
    typedef std::chrono::steady_clock clock;
    clock::time_point mark_ = clock::now();
};

// What a run found, for the labels' file and the summary.
template <typename REAL>
struct Outcome {
    int n = 0;                 // the file's variables
    int edges = 0;             // the solver's edges (one per pair)
    std::vector<int> labels;   // the file's variables: 0, 1, or -1 for open
    std::vector<int> mapping;  // ProbeAll's, for the solver's variables (2 v without probing)
    std::vector<int> open;     // the file's unlabelled variables
    int unlabelled_after_solve = 0, unlabelled_after_probe = 0;
    qpbo_tools::Wide<REAL> twice_bound = 0;  // of the file's energy
    bool bound_known = true;                 // false: the solver's sums could not hold it
    double read_ms = 0, solve_ms = 0, probe_ms = 0, improve_ms = 0, write_ms = 0;
    bool probed = false, improved = false;

    // The label of the file's variable v through the mapping of probing.
    int mapped_label(const qpbo::QpboSolver<REAL>& q, int v) const {
        const int m = mapping[std::size_t(v)];
        return (q.ReadLabel(m / 2) + m) % 2;
    }
};

// The solve and weak persistencies: the first labels.
template <typename REAL>
void solve(qpbo::QpboSolver<REAL>& q, Outcome<REAL>& out) {
    q.Solve();
    q.FindWeakPersistencies();
    out.labels.assign(std::size_t(out.n), -1);
    out.open.clear();
    for (int v = 0; v < out.n; ++v) {
        out.labels[std::size_t(v)] = q.ReadLabel(v);
        if (out.labels[std::size_t(v)] < 0) out.open.push_back(v);
    }
    out.unlabelled_after_solve = out.unlabelled_after_probe = int(out.open.size());
    out.mapping.resize(std::size_t(q.GetNodeNum()));
    for (int v = 0; v < q.GetNodeNum(); ++v) out.mapping[std::size_t(v)] = 2 * v;
}

// Probing, as the MATLAB module runs it; it replaces the graph by a smaller one.
template <typename REAL>
void probe(qpbo::QpboSolver<REAL>& q, int passes, REAL big, Outcome<REAL>& out) {
    typename qpbo::QpboSolver<REAL>::ProbeOptions po = qpbo_frontend::module_probe_options(big, passes);
    const bool tty = QPBO_ISATTY(QPBO_FILENO(stderr)) != 0;
    if (tty) po.progress_callback = show_progress;
    q.ProbeAll(out.mapping.data(), po);
    if (tty) std::fprintf(stderr, "\r%40s\r", "");
    out.open.clear();
    for (int v = 0; v < out.n; ++v) {
        if (out.mapping[std::size_t(v)] >= 2) {
            out.labels[std::size_t(v)] = -1;
            out.open.push_back(v);
        } else {
            out.labels[std::size_t(v)] = out.mapped_label(q, v);
        }
    }
    out.unlabelled_after_probe = int(out.open.size());
    out.probed = true;
}

// The improvement move on the open variables, from the seeds (all zeros when
// there are none), visited in a shuffled order, as the MATLAB module does.
template <typename REAL>
void improve(qpbo::QpboSolver<REAL>& q, const std::vector<int>& seeds, Outcome<REAL>& out) {
    const int count = int(out.open.size());
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        const int v = out.open[std::size_t(t)];
        const int m = out.mapping[std::size_t(v)];
        order[std::size_t(t)] = m / 2;
        q.SeedLabel(m / 2, seeds.empty() ? 0 : (seeds[std::size_t(v)] ^ (m & 1)));
    }
    qpbo_frontend::seed_proven_labels(q, out.mapping.data(), out.labels.data(), out.n);
    qpbo::shuffle15(order.data(), count);
    q.ImproveLabels(count, order.data(), nullptr);
    for (int v : out.open) out.labels[std::size_t(v)] = out.mapped_label(q, v);
    out.improved = true;
}

// The labels, one per line, to OUT or standard output. False when OUT
// cannot be opened (the message printed); `written` tells whether all of
// them reached the file.
bool write_labels(const std::string& path, const std::vector<int>& labels, bool& written) {
    std::FILE* out = stdout;
    if (!path.empty()) {
        out = std::fopen(path.c_str(), "w");
        if (!out) {
            std::fprintf(stderr, "qpbo-solve: cannot write %s\n", path.c_str());
            return false;
        }
    }
    for (int x : labels) std::fprintf(out, "%d\n", x);
    written = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    return true;
}

template <typename REAL>
void print_summary(const Options& o, const Outcome<REAL>& out, const qpbo_tools::FileEnergy<REAL>& energy) {
    const char* type_name;
    const char* piece;
    qpbo::QpboSolver<REAL>::TypeNames(type_name, piece);
    std::fprintf(stderr, "type: %s\n", type_name);
    std::fprintf(stderr, "variables: %d\n", out.n);
    std::fprintf(stderr, "edges: %d\n", out.edges);
    std::fprintf(stderr, "unlabelled after solve: %d\n", out.unlabelled_after_solve);
    if (o.probe_passes > 0)
        std::fprintf(stderr, "unlabelled after probing: %d\n", out.unlabelled_after_probe);
    if (out.bound_known) std::fprintf(stderr, "lower bound: %s\n", half_text(out.twice_bound).c_str());
    else std::fprintf(stderr, "lower bound: not computed (the terms add up beyond %s)\n", type_name);
    bool complete = true;
    for (int x : out.labels) complete = complete && x >= 0;
    // The energy is summed doubled in 64 bits, which int64 terms can pass.
    typedef qpbo_tools::Wide<REAL> W;
    const bool energy_fits = !std::is_integral<REAL>::value || sizeof(REAL) < sizeof(W) ||
                             2 * energy.total_magnitude() <= static_cast<long double>(std::numeric_limits<W>::max());
    if (complete && energy_fits)
        std::fprintf(stderr, "energy: %s\n", half_text(energy.twice_energy(out.labels.data())).c_str());
    else if (complete) std::fprintf(stderr, "energy: not computed (the terms add up beyond %s)\n", type_name);
    std::fprintf(stderr, "time: read %.0f ms, solve %.0f ms", out.read_ms, out.solve_ms);
    if (out.probed) std::fprintf(stderr, ", probe %.0f ms", out.probe_ms);
    if (out.improved) std::fprintf(stderr, ", improve %.0f ms", out.improve_ms);
    std::fprintf(stderr, ", write %.0f ms\n", out.write_ms);
}

// Reads the energy after the header; false with the message printed.
template <typename REAL>
bool read_energy(const std::string& path, qpbo::text::Input& in, const qpbo::text::Header& h,
                 qpbo_tools::FileEnergy<REAL>& energy) {
    qpbo::text::Error e;
    if (qpbo_tools::read_file_energy(in, h, energy, e)) return true;
    std::fprintf(stderr, "qpbo-solve: %s\n", qpbo_tools::read_error_text(path, e).c_str());
    return false;
}

// One run on a file whose header names REAL's instance, after the header.
template <typename REAL>
int run(const Options& o, qpbo::text::Input& in, const qpbo::text::Header& h, REAL big) {
    Laps laps;
    Outcome<REAL> out;
    qpbo_tools::FileEnergy<REAL> energy;
    // Room for the header's variables first: a count the solver cannot hold
    // ends the run here, before the unary terms' array of that size is made.
    qpbo::QpboSolver<REAL> q(h.nodes, 0, report_memory);
    try {
        if (!read_energy(o.input, in, h, energy)) return 1;
        if (const char* refusal = qpbo_tools::load_energy(q, energy, big, o.probe_passes > 0)) {
            std::fprintf(stderr, "qpbo-solve: %s: %s\n", o.input.c_str(), refusal);
            return 1;
        }
    } catch (const std::bad_alloc&) {
        report_memory("Not enough memory!");
        return 1;
    }
    out.n = h.nodes;
    for (int e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) ++out.edges;

    std::vector<int> seeds;
    if (!o.seed.empty()) {
        std::string error;
        if (!read_seeds(o.seed, out.n, seeds, error)) {
            std::fprintf(stderr, "qpbo-solve: %s\n", error.c_str());
            return 2;
        }
    }
    out.read_ms = laps.lap();
    solve(q, out);
    // The solver sums the bound in 64 bits: exact for int32 entries, while
    // int64 entries can sum beyond it (the energy bound holds each variable,
    // not the whole energy).
    out.bound_known = qpbo_frontend::solver_sums_fit<REAL>(energy.total_magnitude());
    if (out.bound_known)
        out.twice_bound = qpbo_tools::wide_add(qpbo_tools::Wide<REAL>(q.TwiceLowerBound()),
                                               qpbo_tools::twice_dropped_constant(energy));
    out.solve_ms = laps.lap();

    if (!o.poly.empty() && !q.WriteText(o.poly.c_str(), 1)) {
        std::fprintf(stderr, "qpbo-solve: cannot write %s\n", o.poly.c_str());
        return 1;
    }
    laps.lap();
    if (o.probe_passes > 0 && !out.open.empty()) {
        probe(q, o.probe_passes, big, out);
        out.probe_ms = laps.lap();
    }
    if ((o.improve || !o.seed.empty()) && !out.open.empty()) {
        improve(q, seeds, out);
        out.improve_ms = laps.lap();
    }
    bool written = false;
    if (!write_labels(o.output, out.labels, written)) return 1;
    out.write_ms = laps.lap();
    print_summary(o, out, energy);
    if (!written) {
        std::fprintf(stderr, "qpbo-solve: cannot write the labels\n");
        return 1;
    }
    return 0;
}

// An option that takes a value, with `v` its value (nullptr when it is the
// last argument): 0 when taken, else a usage error's exit status.
int option_value(const std::string& a, const char* v, Options& o) {
    if (a == "--probe") {
        if (!v) return usage_error("%s needs a number of passes", "--probe");
        char* end = nullptr;
        const long passes = std::strtol(v, &end, 10);
        if (!*v || *end || passes < 0 || passes > 1000000000L)
            return usage_error("--probe: not a number of passes: %s", v);
        o.probe_passes = int(passes);
        return 0;
    }
    if (!v) return usage_error("%s needs a file name", a.c_str());
    (a == "--seed" ? o.seed : a == "-o" ? o.output : o.poly) = v;
    return 0;
}

// The options; returns a usage error's exit status, 0 for --help, or -1 to run.
int parse_options(int argc, char** argv, Options& o) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("qpbo-solve %s\n", QPBO_VERSION_STRING);
            return 0;
        } else if (a == "--probe" || a == "--seed" || a == "-o" || a == "--write-poly") {
            const char* v = k + 1 < argc ? argv[++k] : nullptr;
            if (const int status = option_value(a, v, o)) return status;
        } else if (a == "--improve") {
            o.improve = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option %s", a.c_str());
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            return usage_error("more than one input file: %s", a.c_str());
        }
    }
    if (o.input.empty()) return usage_error("%s", "no input file");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int status = parse_options(argc, argv, o);
    if (status >= 0) return status;

    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(o.input.c_str(), "rb"));
    if (!file) {
        std::fprintf(stderr, "qpbo-solve: %s: %s\n", o.input.c_str(), std::strerror(errno));
        return 1;
    }
    qpbo::text::Input in(file.get());
    qpbo::text::Header h;
    qpbo::text::Error e;
    if (!qpbo::text::read_header(in, h, e)) {
        std::fprintf(stderr, "qpbo-solve: %s\n", qpbo_tools::read_error_text(o.input, e).c_str());
        return 1;
    }
    const std::string& type = h.type;
    const bool known = type == "int32" || type == "int64" || type == "float" || type == "double";
    if (!known) {
        std::fprintf(stderr,
                     "qpbo-solve: %s:%lld: unknown type \"%s\" (expected int32, int64, float or double)\n",
                     o.input.c_str(), h.type_line, qpbo::text::shown(type.data(), type.size()).c_str());
        return 1;
    }
    if (!o.poly.empty() && type != "int32")
        return usage_error("--write-poly needs an int32 file, not %s", type.c_str());
    if (type == "int64") return run<std::int64_t>(o, in, h, qpbo_frontend::hard_capacity<std::int64_t>());
    if (type == "float") return run<float>(o, in, h, qpbo_frontend::hard_capacity<float>());
    if (type == "double") return run<double>(o, in, h, qpbo_frontend::hard_capacity<double>());
    return run<std::int32_t>(o, in, h, qpbo_frontend::hard_capacity<std::int32_t>());
}
