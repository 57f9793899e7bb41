// Fuzz target: the bytes of one input are one file of the graph text format,
// read as the library's ReadText and as qpbo-solve read it.
//
// Whatever the bytes, both readers must end, with the file read whole or
// refused with one fault at a line of the file; they must agree with each
// other (ReadText refuses triple terms, which the tool takes); every term the
// tool's reader accepts must name variables in range, distinct within the
// term, with as many pairwise terms as the header's edges=; and an accepted
// energy that the energy bound lets through must build into a solver without
// reaching an internal assertion, whose energy for the integer instances is
// the file's energy exactly (the extra variables of triple terms at their
// best). A violation aborts with a description; the sanitizers and
// libFuzzer's limits cover the rest.
//
// Sizes: the header may announce up to 2^31 - 1 variables. Files announcing
// more than 2^16 are read by the term reader alone, without the per-variable
// arrays of the tool or a solver.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "solver/errors.h"
#include "solver/qpbo.h"
#include "solver/text_scan.h"
#include "tools/text_energy.h"

namespace qpbo_text_fuzz {

[[noreturn]] void violation(const char* what, const std::string& detail) {
    std::fprintf(stderr, "text fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The bytes as a stream the readers take.
struct Bytes {
    std::FILE* f;
    Bytes(const std::uint8_t* data, std::size_t size) {
        f = size ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
        if (!f) violation("cannot open the input", std::strerror(errno));
    }
    ~Bytes() { std::fclose(f); }
};

// Checks every term as the reader passes it on.
struct CheckingSink {
    int n;
    long long pairwise_terms = 0;
    void id(long long v) const {
        if (v < 0 || v >= n) violation("a term with a variable out of range", std::to_string(v));
    }
    void pair(int i, int j) {
        id(i);
        id(j);
        if (i == j) violation("a pairwise term on one variable", std::to_string(i));
        ++pairwise_terms;
    }
    void triple_ids(const int* v) const {
        for (int k = 0; k < 3; ++k) id(v[k]);
        if (v[0] == v[1] || v[0] == v[2] || v[1] == v[2]) violation("a triple term repeats a variable", "");
    }
    template <typename REAL>
    const char* unary(int v, REAL, REAL) const {
        return id(v), nullptr;
    }
    template <typename REAL>
    const char* pairwise(int i, int j, const REAL*) {
        return pair(i, j), nullptr;
    }
    template <typename REAL>
    const char* triple(const int* v, const REAL*) const {
        return triple_ids(v), nullptr;
    }
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

long long line_count(const std::uint8_t* data, std::size_t size) {
    long long lines = 1;
    for (std::size_t k = 0; k < size; ++k) lines += data[k] == '\n';
    return lines;
}

void check_fault(const qpbo::text::Error& e, long long lines) {
    if (e.fault == qpbo::text::Fault::none || e.detail.empty())
        violation("a refusal without a fault", e.detail);
    if (e.line < 1 || e.line > lines) violation("a fault outside the file", std::to_string(e.line));
}

std::string& printed() {
    static std::string text;
    return text;
}
void capture(const char* text) { printed() += text; }

// ReadText of the same bytes, through a file: what it printed after the
// path ("" when it read the file).
template <typename REAL>
std::string read_text(const std::uint8_t* data, std::size_t size) {
    // In memory where the system has it: a file per input on a disk stalls
    // the target for seconds when other work writes much.
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/qpbo_text_fuzz_" + std::to_string(getpid()) + ".txt";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) violation("cannot write", path);
    qpbo::QpboSolver<REAL> q(0, 0);
    const qpbo::PrintHandler previous = qpbo::set_print_handler(capture);
    printed().clear();
    const bool ok = q.ReadText(path.c_str());
    qpbo::set_print_handler(previous);
    std::remove(path.c_str());
    if (ok != printed().empty()) violation("ReadText's result and its message disagree", printed());
    if (!ok && printed().compare(0, path.size(), path) != 0)
        violation("ReadText's message names no path", printed());
    return ok ? std::string() : printed().substr(path.size());
}

// The message ReadText gives for the tool reader's fault, with the file's
// path left out.
std::string library_message(const qpbo::text::Error& e) {
    using qpbo::text::Fault;
    if (e.fault == Fault::labels) return ": wrong number of labels at line " + std::to_string(e.line) + "\n";
    if (e.fault == Fault::type) return ": type REAL mismatch at line " + std::to_string(e.line) + "\n";
    return ": wrong format at line " + std::to_string(e.line) + ": " + e.detail + "\n";
}

// The solver's twice energy of the file's labelling x, each extra variable
// at its better label: they come after the file's variables, and each one's
// terms reach only the file's variables.
template <typename REAL>
long double best_twice_energy(const qpbo::QpboSolver<REAL>& q, std::vector<int> x) {
    const std::size_t n = x.size();
    x.resize(std::size_t(q.GetNodeNum()), 0);
    for (std::size_t w = n; w < x.size(); ++w) {
        x[w] = 0;
        const long double e0 = static_cast<long double>(q.TwiceEnergy(x.data()));
        x[w] = 1;
        const long double e1 = static_cast<long double>(q.TwiceEnergy(x.data()));
        x[w] = e1 < e0 ? 1 : 0;
    }
    return static_cast<long double>(q.TwiceEnergy(x.data()));
}

// The file's energy built into a solver: for the integer instances the
// energies agree exactly on a few labellings.
template <typename REAL>
void check_build(const qpbo_tools::FileEnergy<REAL>& energy, const std::uint8_t* data, std::size_t size) {
    qpbo::QpboSolver<REAL> q(0, 0);
    if (qpbo_tools::load_energy(q, energy, REAL(0), false)) return;  // refused by the bound
    const int n = int(energy.variable_count());
    if (q.GetNodeNum() < n) violation("variables missing from the solver", std::to_string(q.GetNodeNum()));
    // The solver's TwiceEnergy sums in 64 bits: compared only where no sum
    // can leave them (int64 entries can; the bound holds each variable, not
    // the whole energy), and on graphs small enough for the 100 or so
    // evaluations to stay fast.
    if (!std::is_integral<REAL>::value || q.GetNodeNum() - n > 12 || n > 2048 ||
        8 * energy.total_magnitude() > static_cast<long double>(std::numeric_limits<qpbo::EnergySum<REAL>>::max()))
        return;
    for (int round = 0; round < 4; ++round) {
        std::vector<int> x(static_cast<std::size_t>(n));
        // Labels drawn from the input's bytes.
        for (int v = 0; v < n; ++v) {
            const std::uint8_t b = size ? data[(std::size_t(v) * 7 + std::size_t(round) * 13) % size] : 0;
            x[std::size_t(v)] = (b >> (round + v % 3)) & 1;
        }
        const long double file = static_cast<long double>(energy.twice_energy(x.data())) -
                                 static_cast<long double>(qpbo_tools::twice_dropped_constant(energy));
        const long double solver = best_twice_energy(q, x);
        if (file != solver)
            violation(
                "the solver's energy is not the file's",
                std::to_string(double(file)) + " in the file, " + std::to_string(double(solver)) + " built");
    }
}

template <typename REAL>
void check_instance(const std::uint8_t* data, std::size_t size) {
    const long long lines = line_count(data, size);
    const char* name;
    const char* piece;
    qpbo::QpboSolver<REAL>::TypeNames(name, piece);

    Bytes bytes(data, size);
    qpbo::text::Input in(bytes.f);
    qpbo::text::Header h;
    qpbo::text::Error e;
    const bool header_ok = qpbo::text::read_header(in, h, e);
    bool ok = header_ok;
    bool has_triples = false;
    if (ok && h.type != name) ok = e.set(qpbo::text::Fault::type, h.type_line, "type");
    const bool small = ok && h.nodes <= (1 << 16);
    qpbo_tools::FileEnergy<REAL> energy;
    if (small) {
        ok = qpbo_tools::read_file_energy(in, h, energy, e);
        has_triples = energy.triple_count() > 0;
    } else if (ok) {
        CheckingSink sink{h.nodes};
        ok = qpbo::text::read_terms<REAL>(in, h, name, true, "", sink, e);
    }
    if (!ok) check_fault(e, lines);
    if (ok && small) {
        CheckingSink sink{h.nodes};
        for (std::size_t t = 0; t < energy.pairwise_count(); ++t) {
            qpbo::NodeId i, j;
            energy.pairwise_variables(t, i, j);
            sink.pair(i, j);
        }
        for (std::size_t t = 0; t < energy.triple_count(); ++t) {
            qpbo::NodeId v[3];
            energy.triple_variables(t, v);
            sink.triple_ids(v);
        }
        if (sink.pairwise_terms != h.edges)
            violation("pairwise terms other than edges=", std::to_string(sink.pairwise_terms));
        check_build(energy, data, size);
    }

    // ReadText agrees, on files whose variables it can hold.
    if (header_ok && h.nodes > (1 << 16)) return;
    const std::string got = read_text<REAL>(data, size);
    // ReadText stops earlier than the tool at a triple line, which it
    // refuses, and (integer instances) at a line whose entries would pass
    // its headroom, since it adds the lines as they are, unsummed: at a line
    // the tool read, or one before the tool's fault (a count of "e" lines is
    // only checked at the end).
    const bool at_triple = ends_with(got, ": triple terms (\"t\") are read by qpbo-solve, not by ReadText\n");
    const bool too_large = std::is_integral<REAL>::value &&
                           ends_with(got, ": Energies too large for the solver's number type\n");
    if (at_triple || too_large) {
        const long long at = std::atoll(got.c_str() + std::strlen(": wrong format at line "));
        // A triple line is refused by its letter, before its ids and values.
        const bool read_by_tool =
            ok || at < e.line || (at_triple && at == e.line) || e.detail.rfind("edges=", 0) == 0;
        if (!read_by_tool || (at_triple && ok && !has_triples))
            violation("ReadText stopped at a line the tool did not read", got);
        return;
    }
    const std::string expected = ok ? "" : library_message(e);
    if (got != expected) violation("ReadText and the tool disagree", got + " / " + expected);
}

}  // namespace qpbo_text_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qpbo_text_fuzz;
    // The header's type word chooses the instance, as in qpbo-solve; the
    // other instances read the same bytes too (and refuse them at the type).
    check_instance<std::int32_t>(data, size);
    check_instance<std::int64_t>(data, size);
    check_instance<float>(data, size);
    check_instance<double>(data, size);
    return 0;
}
