// The graph text format: the solver's own format (written and read) and a
// polynomial form (written, 32-bit integer instance only).
//
// The header lines name the instance's type; each REAL has a conversion piece
// ("d", "Ld", "f", "Lf") that describes how its numbers look in the file:
// decimal integers of 32 or 64 bits, or fixed-point decimals with six digits
// after the point. The pieces describe the text only. Numbers are written and
// read here with conversions that are correct for the argument types (PRId32,
// PRId64, %f of a double), which give exactly that text everywhere, and are
// read with range checks, so that no file can reach undefined behaviour.
//
// Reading takes the grammar of text_scan.h: a file is read whole or refused
// at its first line that breaks it.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "solver/headroom.h"
#include "solver/qpbo.h"
#include "solver/scoped_block.h"
#include "solver/text_scan.h"

namespace qpbo {

namespace {

template <typename REAL>
struct RealText;

template <>
struct RealText<std::int32_t> {
    static constexpr const char* name = "int32";
    static constexpr const char* piece = "d";
    static void write(std::FILE* f, std::int32_t v) { std::fprintf(f, "%" PRId32, v); }
};
template <>
struct RealText<std::int64_t> {
    static constexpr const char* name = "int64";
    static constexpr const char* piece = "Ld";
    static void write(std::FILE* f, std::int64_t v) { std::fprintf(f, "%" PRId64, v); }
};
template <>
struct RealText<float> {
    static constexpr const char* name = "float";
    static constexpr const char* piece = "f";
    static void write(std::FILE* f, float v) { std::fprintf(f, "%f", static_cast<double>(v)); }
};
template <>
struct RealText<double> {
    static constexpr const char* name = "double";
    static constexpr const char* piece = "Lf";
    static void write(std::FILE* f, double v) { std::fprintf(f, "%f", v); }
};

}  // namespace

template <typename REAL>
void QpboSolver<REAL>::TypeNames(const char*& type_name, const char*& conversion) {
    type_name = RealText<REAL>::name;
    conversion = RealText<REAL>::piece;
}

namespace {

// The own format of q's energy: its stored terms divided by d (2 in stage 0,
// where a capacity holds twice the term; 1 in stage 1).
template <typename REAL>
void write_own_format(const QpboSolver<REAL>& q, std::FILE* f, int edge_num, REAL d) {
    const int n = q.GetNodeNum();
    std::fprintf(f, "nodes=%d\nedges=%d\nlabels=2\ntype=%s\n\n", n, edge_num, RealText<REAL>::name);
    REAL E0, E1;
    for (NodeId i = 0; i < n; ++i) {
        q.TwiceUnaryTerm(i, E0, E1);
        const REAL m = E0 < E1 ? E0 : E1;
        std::fprintf(f, "n %d\t", i);
        RealText<REAL>::write(f, (E0 - m) / d);
        std::fputc(' ', f);
        RealText<REAL>::write(f, (E1 - m) / d);
        std::fputc('\n', f);
    }
    for (EdgeId e = q.NextEdge(-1); e >= 0; e = q.NextEdge(e)) {
        NodeId i, j;
        REAL v[4];
        q.TwicePairwiseTerm(e, i, j, v[0], v[1], v[2], v[3]);
        std::fprintf(f, "e %d %d\t", i, j);
        for (int k = 0; k < 4; ++k) {
            if (k) std::fputc(' ', f);
            RealText<REAL>::write(f, v[k] / d);
        }
        std::fputc('\n', f);
    }
}

}  // namespace

template <typename REAL>
bool QpboSolver<REAL>::WriteText(const char* path, int format) {
    int edge_num = 0;
    for (EdgeId e = NextEdge(-1); e >= 0; e = NextEdge(e)) ++edge_num;
    const int n = GetNodeNum();
    REAL E0, E1, E00, E01, E10, E11;
    NodeId i, j;

    if (format == 0) {
        // Binary mode: the same bytes, "\n" line ends, on every platform.
        std::FILE* f = std::fopen(path, "wb");
        if (!f) return false;
        write_own_format(*this, f, edge_num, REAL(stage == 0 ? 2 : 1));
        return std::fclose(f) == 0;
    }
    if (format != 1) return false;

    if (stage == 0) Solve();
    if (RealText<REAL>::piece[0] != 'd') return false;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    std::fprintf(f, "p %d %d\n", n, n + edge_num);
    // In stage 0 the mate arcs carry nothing; the single copy is doubled so
    // that every coefficient is twice the energy's, like the pairwise ones.
    const REAL arc_factor = stage == 0 ? 2 : 1;
    for (NodeId v = 0; v < n; ++v) {
        TwiceUnaryTerm(v, E0, E1);
        REAL c = E1 - E0;
        for (Arc* a = first_of(&nodes[0][v]); a; a = next_of(a)) {
            Arc* mate = GetArcMate(a);  // lists of stage 1 hold arcs of both arrays
            if (IsNode0(head_of(a))) c += arc_factor * (sister_of(a)->r_cap + sister_of(mate)->r_cap);
            else c -= arc_factor * (a->r_cap + mate->r_cap);
        }
        std::fprintf(f, "1 %d ", v + 1);
        RealText<REAL>::write(f, c);
        std::fputc('\n', f);
    }
    for (EdgeId e = NextEdge(-1); e >= 0; e = NextEdge(e)) {
        TwicePairwiseTerm(e, i, j, E00, E01, E10, E11);
        std::fprintf(f, "2 %d %d ", i + 1, j + 1);
        RealText<REAL>::write(f, E00 + E11 - E01 - E10);
        std::fputc('\n', f);
    }
    return std::fclose(f) == 0;
}

namespace {

// Owns a file opened for reading and closes it when it goes.
struct InputFile {
    explicit InputFile(std::FILE* file) : f(file) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (f) std::fclose(f);
    }
    std::FILE* f;
};

// Adds the terms as the reader passes them on. For the integer instances,
// which compute without overflow checks, a term is refused when the sum of
// |entries| of the terms at one of its variables would pass REAL's limit / 8
// (the headroom the solve needs, as in the front ends' energy bound; here on
// the terms as written, since each line becomes an edge of its own), so that
// no file can make the solver overflow.
template <typename REAL>
struct SolverSink {
    typedef WideOf<REAL> W;
    static constexpr bool checked = Headroom<REAL>::checked;
    static constexpr const char* too_large = "Energies too large for the solver's number type";

    QpboSolver<REAL>& q;
    ScopedBlock<W> load;  // per variable, for the integer instances

    SolverSink(QpboSolver<REAL>& solver, int n, ErrorFunction error_callback) : q(solver) {
        if (!checked) return;
        W* w = load.allocate(std::size_t(n) + 1, error_callback);
        for (int v = 0; v < n; ++v) w[v] = W(0);
    }
    // Adds |E[0..count)| to the loads of the variables v[0..ends); false
    // when one of them would pass the limit (nothing changed then).
    bool take(const int* v, int ends, const REAL* E, int count) {
        if (!checked) return true;
        W sum = W(0);
        for (int k = 0; k < count; ++k) sum = sum + magnitude(E[k]);
        const W limit = (real_max<REAL>() - W(2)) / W(8);
        for (int k = 0; k < ends; ++k)
            if (sum > limit || load[std::size_t(v[k])] > limit - sum) return false;
        for (int k = 0; k < ends; ++k) load[std::size_t(v[k])] = load[std::size_t(v[k])] + sum;
        return true;
    }
    const char* unary(int v, REAL E0, REAL E1) {
        const REAL E[2] = {E0, E1};
        if (!take(&v, 1, E, 2)) return too_large;
        q.AddUnary(v, E0, E1);
        return nullptr;
    }
    const char* pairwise(int i, int j, const REAL* E) {
        const int v[2] = {i, j};
        if (!take(v, 2, E, 4)) return too_large;
        q.AddPairwise(i, j, E[0], E[1], E[2], E[3]);
        return nullptr;
    }
    const char* triple(const int*, const REAL*) { return nullptr; }  // refused by the reader
};

}  // namespace

// Every failure prints one of "Cannot open PATH", "PATH: wrong format",
// "PATH: wrong number of labels" and "PATH: type REAL mismatch", the last
// three followed by " at line N", and "wrong format" then by ": " and what was
// expected on that line. Triple terms are refused: they need a reduction that
// belongs to the front ends.
template <typename REAL>
bool QpboSolver<REAL>::ReadText(const char* path) {
    // Closed on every way out, a failure that unwinds through the reading
    // (exhausted memory while the graph grows) included.
    const InputFile file(std::fopen(path, "rb"));
    if (!file.f) {
        print("Cannot open %s\n", path);
        return false;
    }
    text::Input in(file.f);
    text::Header h;
    text::Error e;
    const auto report = [path, &e]() {
        if (e.fault == text::Fault::unreadable) print("Cannot open %s\n", path);
        else if (e.fault == text::Fault::labels)
            print("%s: wrong number of labels at line %lld\n", path, e.line);
        else if (e.fault == text::Fault::type) print("%s: type REAL mismatch at line %lld\n", path, e.line);
        else print("%s: wrong format at line %lld: %s\n", path, e.line, e.detail.c_str());
        return false;
    };
    if (!text::read_header(in, h, e)) return report();
    if (h.type != RealText<REAL>::name) {
        e.set(text::Fault::type, h.type_line, "");
        return report();
    }

    Clear();
    const int n = h.nodes;
    if (std::int64_t(n) + 4 > node_shift) {  // as CreateNodes(n + 4) would grow
        const std::int64_t c = node_shift;
        std::int64_t grown = c + c / 2;
        if (grown < std::int64_t(n) + 5) grown = std::int64_t(n) + 5;
        if (grown > MAX_NODE_CAPACITY) out_of_memory(error_callback);
        grow_nodes(static_cast<int>(grown));
    }
    CreateNodes(n);

    SolverSink<REAL> sink(*this, n, error_callback);
    // A line too long for memory is exhausted memory like a graph too large.
    bool all_read = false;
    try {
        all_read =
            text::read_terms<REAL>(in, h, RealText<REAL>::name, false,
                                   "triple terms (\"t\") are read by qpbo-solve, not by ReadText", sink, e);
    } catch (const std::bad_alloc&) {
        out_of_memory(error_callback);
    }
    return all_read || report();
}

#define QPBO_INSTANTIATE(R)                                   \
    template bool QpboSolver<R>::WriteText(const char*, int); \
    template bool QpboSolver<R>::ReadText(const char*);       \
    template void QpboSolver<R>::TypeNames(const char*&, const char*&);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
