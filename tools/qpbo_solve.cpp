// qpbo-solve: minimise a binary energy given in the graph text format, for
// people who have the energy in a file and no MATLAB.
//
//   qpbo-solve [options] FILE
//
// The solver instance is chosen by the type word of the file's header. Labels
// (0, 1, or -1 for unlabelled) go to standard output or to -o OUT, one per
// line; a summary goes to standard error. Exit status: 0 success, 2 usage
// error, 1 a file that cannot be read (with the reader's message) or written,
// or whose energies the instance's number type cannot hold.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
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

#include "frontend/build_energy.h"
#include "frontend/move_seed.h"
#include "frontend/probe_settings.h"
#include "solver/qpbo.h"
#include "solver/random.h"
#include "solver/text_scan.h"

namespace {

const char* const USAGE =
    "usage: qpbo-solve [options] FILE\n"
    "\n"
    "Minimises the binary energy in FILE (the solver's text format; the type=\n"
    "of its header chooses int32, int64, float or double) by roof duality and\n"
    "weak persistencies, and prints one label per variable: 0, 1, or -1 for\n"
    "unlabelled.\n"
    "\n"
    "options:\n"
    "  --probe N         label more variables by probing, at most N passes\n"
    "  --improve         complete the labelling, starting from all zeros\n"
    "  --seed SEEDFILE   complete the labelling, starting from the labels in\n"
    "                    SEEDFILE (one 0 or 1 per line, one line per variable)\n"
    "  -o OUT            write the labels to OUT instead of standard output\n"
    "  --write-poly OUT  also write the energy as a polynomial (int32 files)\n"
    "  --help            show this text\n"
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

// The reader's messages and the summary share standard error; the labels may
// be on standard output.
void print_to_stderr(const char* text) { std::fputs(text, stderr); }

void report_memory(const char* message) { std::fprintf(stderr, "qpbo-solve: %s\n", message); }

// The type word of the file's header as the reader takes it, or "" when the
// reader would find no header.
std::string header_type(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    qpbo::text::Header h;
    const bool ok = qpbo::text::read_header(f, h);
    std::fclose(f);
    return ok ? std::string(h.type) : std::string();
}

template <typename REAL>
bool finite(REAL x) {
    if constexpr (std::is_floating_point<REAL>::value) return std::isfinite(x);
    else return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The terms of a file as the front ends' common source (frontend/
// build_energy.h): every term the reader would add, in the file's order.
template <typename REAL>
struct FileTerms {
    std::int64_t nodes = 0;
    // 2 per variable: the sum of the variable's unary lines, exact.
    std::vector<typename qpbo_frontend::PairSum<REAL>::S> unary_energy;
    std::vector<qpbo::NodeId> ends;  // 2 per pairwise term
    std::vector<REAL> pair_energy;   // 4 per pairwise term

    std::int64_t variable_count() const { return nodes; }
    bool has_unary() const { return true; }
    void unary(std::int64_t v, REAL e[2]) const {
        e[0] = static_cast<REAL>(unary_energy[2 * std::size_t(v)]);
        e[1] = static_cast<REAL>(unary_energy[2 * std::size_t(v) + 1]);
    }
    std::size_t pairwise_count() const { return ends.size() / 2; }
    bool pairwise_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const {
        i = ends[2 * t];
        j = ends[2 * t + 1];
        return i != j;
    }
    void pairwise_energy(std::size_t t, REAL e[4]) const {
        for (std::size_t k = 0; k < 4; ++k) e[k] = pair_energy[4 * t + k];
    }
    std::size_t triple_count() const { return 0; }
    bool triple_variables(std::size_t, qpbo::NodeId*) const { return false; }
    void triple_energy(std::size_t, REAL*) const {}
    [[noreturn]] void invalid_pairwise(std::size_t) const { throw std::bad_alloc(); }
    [[noreturn]] void invalid_triple(std::size_t) const { throw std::bad_alloc(); }
};

[[noreturn]] void throw_out_of_memory(const char*) { throw std::bad_alloc(); }

// Reads FILE into the empty solver q through the front ends' common road
// (terms on one pair summed, the MATLAB module's energy bound), and returns
// whether it could. The bound comes before any term reaches the solver: the
// integer instances compute without overflow checks, so a term near the
// type's limits would overflow already while it is added. A file the reader
// refuses is still checked up to the piece it refuses, and then left to the
// reader's message.
template <typename REAL>
bool load_energy(const std::string& path, REAL big, bool probing, qpbo::QpboSolver<REAL>& q) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    qpbo::text::Header h;
    const char* name;
    const char* piece;
    qpbo::QpboSolver<REAL>::TypeNames(name, piece);
    if (!file || !qpbo::text::read_header(file.get(), h) || h.labels != 2 || std::strcmp(h.type, name) != 0)
        return q.ReadText(path.c_str());  // for its message
    FileTerms<REAL> terms;
    terms.nodes = h.nodes;
    typedef qpbo_frontend::PairSum<REAL> Sum;
    bool all_finite = true, unary_fits = true;
    terms.unary_energy.assign(2 * std::size_t(h.nodes), 0);
    const bool all_read = qpbo::text::scan_terms<REAL>(
        file.get(), h.nodes,
        [&](int v, REAL e0, REAL e1) {
            all_finite = all_finite && finite(e0) && finite(e1);
            unary_fits = Sum::add(terms.unary_energy[2 * std::size_t(v)], e0) &&
                         Sum::add(terms.unary_energy[2 * std::size_t(v) + 1], e1) && unary_fits;
        },
        [&](int i, int j, const REAL* e) {
            for (int k = 0; k < 4; ++k) all_finite = all_finite && finite(e[k]);
            terms.ends.push_back(i);
            terms.ends.push_back(j);
            terms.pair_energy.insert(terms.pair_energy.end(), e, e + 4);
        });
    const char* refusal = nullptr;
    // A variable's unary lines add up in the solver: their sum must be a REAL.
    for (const auto& x : terms.unary_energy)
        unary_fits = unary_fits && !(x > std::numeric_limits<REAL>::max() || x < std::numeric_limits<REAL>::lowest());
    const qpbo_frontend::EnergyPlan<REAL, FileTerms<REAL>> plan(terms, throw_out_of_memory);
    if (!all_finite) refusal = "Energies must be finite";
    else if (!unary_fits || !plan.check_bound(probing ? big : REAL(0)).ok)
        refusal = "Energies too large for the solver's number type";
    if (refusal) {
        std::fprintf(stderr, "qpbo-solve: %s: %s\n", path.c_str(), refusal);
        return false;
    }
    if (!all_read) return q.ReadText(path.c_str());  // for its message
    plan.build(q);
    return true;
}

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
        error = path + ": " + std::to_string(seeds.size()) + " labels for " + std::to_string(n) + " variables";
        return false;
    }
    return true;
}

template <typename REAL>
int run(const Options& o, REAL big) {
    // Wall-clock milliseconds of each phase, for the summary.
    using clock = std::chrono::steady_clock;
    auto mark = clock::now();
    auto lap = [&mark]() {
        const auto now = clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
        mark = now;
        return ms;
    };
    double read_ms = 0, solve_ms = 0, probe_ms = 0, improve_ms = 0, write_ms = 0;

    qpbo::QpboSolver<REAL> q(0, 0, report_memory);
    try {
        if (!load_energy(o.input, big, o.probe_passes > 0, q)) return 1;
    } catch (const std::bad_alloc&) {
        report_memory("Not enough memory!");
        return 1;
    }
    const int n = q.GetNodeNum();
    int edges = 0;
    for (int e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) ++edges;

    std::vector<int> seeds;
    if (!o.seed.empty()) {
        std::string error;
        if (!read_seeds(o.seed, n, seeds, error)) {
            std::fprintf(stderr, "qpbo-solve: %s\n", error.c_str());
            return 2;
        }
    }

    read_ms = lap();
    q.Solve();
    q.FindWeakPersistencies();
    solve_ms = lap();
    std::vector<int> labels(static_cast<std::size_t>(n));
    std::vector<int> open;  // unlabelled variables
    for (int v = 0; v < n; ++v) {
        labels[std::size_t(v)] = q.ReadLabel(v);
        if (labels[std::size_t(v)] < 0) open.push_back(v);
    }
    const int unlabelled_after_solve = int(open.size());
    const REAL twice_bound = q.TwiceLowerBound();

    if (!o.poly.empty() && !q.WriteText(o.poly.c_str(), 1)) {
        std::fprintf(stderr, "qpbo-solve: cannot write %s\n", o.poly.c_str());
        return 1;
    }

    const bool probing = o.probe_passes > 0 && !open.empty();
    const bool improving = (o.improve || !o.seed.empty()) && !open.empty();
    // Probing replaces the graph by a smaller one; keep the original to
    // evaluate the final labelling.
    std::unique_ptr<qpbo::QpboSolver<REAL>> original;
    if (probing) original = std::make_unique<qpbo::QpboSolver<REAL>>(q);

    std::vector<int> mapping(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) mapping[std::size_t(v)] = 2 * v;
    auto mapped_label = [&](int v) {
        const int m = mapping[std::size_t(v)];
        return (q.ReadLabel(m / 2) + m) % 2;
    };
    int unlabelled_after_probe = unlabelled_after_solve;
    lap();
    if (probing) {
        typename qpbo::QpboSolver<REAL>::ProbeOptions po = qpbo_frontend::module_probe_options(big, o.probe_passes);
        const bool tty = QPBO_ISATTY(QPBO_FILENO(stderr)) != 0;
        if (tty) po.progress_callback = show_progress;
        q.ProbeAll(mapping.data(), po);
        if (tty) std::fprintf(stderr, "\r%40s\r", "");
        open.clear();
        for (int v = 0; v < n; ++v) {
            if (mapping[std::size_t(v)] >= 2) {
                labels[std::size_t(v)] = -1;
                open.push_back(v);
            } else {
                labels[std::size_t(v)] = mapped_label(v);
            }
        }
        unlabelled_after_probe = int(open.size());
        probe_ms = lap();
    }

    if (improving) {
        // Seed the representatives of the open variables and visit them in a
        // shuffled order, as the MATLAB module does.
        const int count = int(open.size());
        std::vector<int> order(static_cast<std::size_t>(count));
        for (int t = 0; t < count; ++t) {
            const int v = open[std::size_t(t)];
            const int m = mapping[std::size_t(v)];
            order[std::size_t(t)] = m / 2;
            const int seed = seeds.empty() ? 0 : seeds[std::size_t(v)];
            q.SeedLabel(m / 2, seeds.empty() ? 0 : (seed ^ (m & 1)));
        }
        qpbo_frontend::seed_proven_labels(q, mapping.data(), labels.data(), n);
        qpbo::shuffle15(order.data(), count);
        q.ImproveLabels(count, order.data(), nullptr);
        for (int v : open) labels[std::size_t(v)] = mapped_label(v);
        improve_ms = lap();
    }

    int unlabelled_final = 0;
    for (int x : labels) unlabelled_final += x < 0;

    std::FILE* out = stdout;
    if (!o.output.empty()) {
        out = std::fopen(o.output.c_str(), "w");
        if (!out) {
            std::fprintf(stderr, "qpbo-solve: cannot write %s\n", o.output.c_str());
            return 1;
        }
    }
    for (int x : labels) std::fprintf(out, "%d\n", x);
    const bool written = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    write_ms = lap();

    const char* type_name;
    const char* piece;
    qpbo::QpboSolver<REAL>::TypeNames(type_name, piece);
    std::fprintf(stderr, "type: %s\n", type_name);
    std::fprintf(stderr, "variables: %d\n", n);
    std::fprintf(stderr, "edges: %d\n", edges);
    std::fprintf(stderr, "unlabelled after solve: %d\n", unlabelled_after_solve);
    if (o.probe_passes > 0) std::fprintf(stderr, "unlabelled after probing: %d\n", unlabelled_after_probe);
    std::fprintf(stderr, "lower bound: %s\n", half_text(twice_bound).c_str());
    if (unlabelled_final == 0) {
        const qpbo::QpboSolver<REAL>& full = original ? *original : q;
        std::fprintf(stderr, "energy: %s\n", half_text(full.TwiceEnergy(labels.data())).c_str());
    }
    std::fprintf(stderr, "time: read %.0f ms, solve %.0f ms", read_ms, solve_ms);
    if (probing) std::fprintf(stderr, ", probe %.0f ms", probe_ms);
    if (improving) std::fprintf(stderr, ", improve %.0f ms", improve_ms);
    std::fprintf(stderr, ", write %.0f ms\n", write_ms);
    if (!written) {
        std::fprintf(stderr, "qpbo-solve: cannot write the labels\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&](const char* name) -> const char* {
            if (k + 1 >= argc) return nullptr;
            (void)name;
            return argv[++k];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--probe") {
            const char* v = value("--probe");
            if (!v) return usage_error("%s needs a number of passes", "--probe");
            char* end = nullptr;
            const long passes = std::strtol(v, &end, 10);
            if (!*v || *end || passes < 0 || passes > 1000000000L)
                return usage_error("--probe: not a number of passes: %s", v);
            o.probe_passes = int(passes);
        } else if (a == "--improve") {
            o.improve = true;
        } else if (a == "--seed" || a == "-o" || a == "--write-poly") {
            const char* v = value(a.c_str());
            if (!v) return usage_error("%s needs a file name", a.c_str());
            (a == "--seed" ? o.seed : a == "-o" ? o.output : o.poly) = v;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option %s", a.c_str());
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            return usage_error("more than one input file: %s", a.c_str());
        }
    }
    if (o.input.empty()) return usage_error("%s", "no input file");

    qpbo::set_print_handler(print_to_stderr);
    const std::string type = header_type(o.input);
    if (!o.poly.empty() && type != "int32")
        return usage_error("--write-poly needs an int32 file, not %s", type.empty() ? "this one" : type.c_str());
    // An unknown or missing type goes to the 32-bit reader, whose message
    // names the problem.
    if (type == "int64") return run<std::int64_t>(o, qpbo_frontend::hard_capacity<std::int64_t>());
    if (type == "float") return run<float>(o, qpbo_frontend::hard_capacity<float>());
    if (type == "double") return run<double>(o, qpbo_frontend::hard_capacity<double>());
    return run<std::int32_t>(o, qpbo_frontend::hard_capacity<std::int32_t>());
}
