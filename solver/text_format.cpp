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
// Reading follows formatted-input rules: literal characters must match
// exactly, a blank in a line format matches any amount of white space, each
// number may be preceded by white space, and whatever follows the last number
// of a line is ignored.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "solver/qpbo.h"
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
        const REAL d = stage == 0 ? 2 : 1;
        std::fprintf(f, "nodes=%d\nedges=%d\nlabels=2\ntype=%s\n\n", n, edge_num, RealText<REAL>::name);
        for (i = 0; i < n; ++i) {
            TwiceUnaryTerm(i, E0, E1);
            const REAL m = E0 < E1 ? E0 : E1;
            std::fprintf(f, "n %d\t", i);
            RealText<REAL>::write(f, (E0 - m) / d);
            std::fputc(' ', f);
            RealText<REAL>::write(f, (E1 - m) / d);
            std::fputc('\n', f);
        }
        for (EdgeId e = NextEdge(-1); e >= 0; e = NextEdge(e)) {
            TwicePairwiseTerm(e, i, j, E00, E01, E10, E11);
            std::fprintf(f, "e %d %d\t", i, j);
            const REAL v[4] = {E00, E01, E10, E11};
            for (int k = 0; k < 4; ++k) {
                if (k) std::fputc(' ', f);
                RealText<REAL>::write(f, v[k] / d);
            }
            std::fputc('\n', f);
        }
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

}  // namespace

template <typename REAL>
bool QpboSolver<REAL>::ReadText(const char* path) {
    // Closed on every way out, a failure that unwinds through the reading
    // (exhausted memory while the graph grows) included.
    const InputFile file(std::fopen(path, "rb"));
    std::FILE* f = file.f;
    if (!f) {
        print("Cannot open %s\n", path);
        return false;
    }
    text::Header h;
    if (!text::read_header(f, h)) {
        print("%s: wrong format\n", path);
        return false;
    }
    const int n = h.nodes;
    if (h.labels != 2) {
        print("%s: wrong number of labels\n", path);
        return false;
    }
    if (std::strcmp(h.type, RealText<REAL>::name) != 0) {
        print("%s: type REAL mismatch\n", path);
        return false;
    }

    Clear();
    if (std::int64_t(n) + 4 > node_shift) {  // as CreateNodes(n + 4) would grow
        const std::int64_t c = node_shift;
        std::int64_t grown = c + c / 2;
        if (grown < std::int64_t(n) + 5) grown = std::int64_t(n) + 5;
        if (grown > MAX_NODE_CAPACITY) out_of_memory(error_callback);
        grow_nodes(static_cast<int>(grown));
    }
    CreateNodes(n);

    const bool all_read = text::scan_terms<REAL>(
        f, n, [this](int v, REAL E0, REAL E1) { AddUnary(v, E0, E1); },
        [this](int i, int j, const REAL* E) { AddPairwise(i, j, E[0], E[1], E[2], E[3]); });
    if (!all_read) {
        print("%s: wrong format\n", path);
        return false;
    }
    return true;
}

#define QPBO_INSTANTIATE(R)                                                   \
    template bool QpboSolver<R>::WriteText(const char*, int);                 \
    template bool QpboSolver<R>::ReadText(const char*);                       \
    template void QpboSolver<R>::TypeNames(const char*&, const char*&);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
