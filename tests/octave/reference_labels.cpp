// Reference labels for the Octave soak test: reads a batch of energies that
// the soak wrote, solves each one with the solver directly, taking the steps
// the module takes for a call without the improvement move, and writes the
// labels and the three counts the module should have returned.
//
// The module adds the terms on one pair as their sum, in the order in which
// the pairs first occur, the triple terms' pairs included: so does this.
//
// It deliberately does not use the gateway: the triple-term reduction and the
// label mapping after probing are written out again here, so that a fault in
// either shows up as a mismatch.
//
//   qpbo_reference_labels IN OUT
//
// IN, a sequence of records in native byte order, each:
//   int32  kind: 0 double, 1 int32, 2 int32 solved in int64, 3 int64
//   int32  N, unary (1: U is 2 x N energies), M, pi_rows, K, T, ti_rows, S,
//          output_count, probe_passes
//   U  (2 N energies when unary), PI (pi_rows M uint32), PE (4 K energies),
//   TI (ti_rows T uint32), TE (8 S energies); energies as doubles, int32
//   (kinds 1 and 2) or int64.
// OUT, one record per input record:
//   int32  status (0 solved; 1 the solver raised an error: no labels),
//   int32  output_count, labels[output_count], counts[3],
//   int32  length of the error message (0 when solved), its characters
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frontend/probe_settings.h"
#include "solver/errors.h"
#include "solver/qpbo.h"

namespace {

struct Failed {
    std::string message;
};

void raise(const char* message) { throw Failed{message ? message : "?"}; }

FILE* in_file = nullptr;

void read_bytes(void* p, std::size_t n) {
    if (n && std::fread(p, 1, n, in_file) != n) {
        std::fprintf(stderr, "reference_labels: truncated input\n");
        std::exit(2);
    }
}

std::int32_t read_int() {
    std::int32_t v;
    read_bytes(&v, sizeof v);
    return v;
}

template <typename IN>
std::vector<IN> read_array(std::size_t n) {
    std::vector<IN> v(n);
    read_bytes(v.data(), n * sizeof(IN));
    return v;
}

struct Header {
    int kind, N, unary, M, pi_rows, K, T, ti_rows, S, output_count, probe_passes;
};

struct Result {
    int status = 0;
    std::string message;
    std::vector<std::int32_t> labels;
    std::int32_t counts[3] = {0, 0, 0};
};

// The terms of a call in the order the module adds them, with every term on
// a pair summed into the first term on that pair (in either order), written
// out with a map instead of the module's linked lists.
template <typename REAL>
class SummedTerms {
public:
    explicit SummedTerms(int nodes) : nodes_(nodes) {}
    // Kept as the pair's first term is written; sums exact for the integer
    // instances, in double (as the module forms them) for double.
    void AddPairwise(int i, int j, REAL e00, REAL e01, REAL e10, REAL e11) {
        const std::pair<int, int> key(i < j ? i : j, i < j ? j : i);
        const auto found = first_.find(key);
        if (found == first_.end()) {
            first_[key] = ops_.size();
            ops_.push_back({Op::pair, i, j, {Acc(e00), Acc(e01), Acc(e10), Acc(e11)}});
            return;
        }
        Op& o = ops_[found->second];
        const bool swap = o.i != i;
        o.e[0] += Acc(e00);
        o.e[1] += Acc(swap ? e10 : e01);
        o.e[2] += Acc(swap ? e01 : e10);
        o.e[3] += Acc(e11);
    }
    int CreateNodes(int) {
        ops_.push_back({Op::node, 0, 0, {0, 0, 0, 0}});
        return nodes_++;
    }
    void AddUnary(int i, REAL e0, REAL e1) { ops_.push_back({Op::unary, i, 0, {Acc(e0), Acc(e1), 0, 0}}); }
    void replay(qpbo::QpboSolver<REAL>& q) const {
        for (const Op& o : ops_) {
            if (o.kind == Op::node) q.CreateNodes(1);
            else if (o.kind == Op::unary) q.AddUnary(o.i, REAL(o.e[0]), REAL(o.e[1]));
            else q.AddPairwise(o.i, o.j, REAL(o.e[0]), REAL(o.e[1]), REAL(o.e[2]), REAL(o.e[3]));
        }
    }

private:
    typedef typename std::conditional<std::is_floating_point<REAL>::value, double, long double>::type Acc;
    struct Op {
        enum Kind { pair, node, unary } kind;
        int i, j;
        Acc e[4];
    };
    int nodes_;
    std::vector<Op> ops_;
    std::map<std::pair<int, int>, std::size_t> first_;
};

// Adds a term over three variables as pairwise terms and at most one extra
// variable: with D the negated coefficient of abc in the term's multilinear
// form, D > 0 and D < 0 each get a variable w whose minimum over its label
// restores the cubic part; D = 0 needs none.
template <typename REAL>
void add_triple(SummedTerms<REAL>& q, int i, int j, int k, const REAL* E) {
    const REAL e000 = E[0], e001 = E[1], e010 = E[2], e011 = E[3];
    const REAL e100 = E[4], e101 = E[5], e110 = E[6], e111 = E[7];
    const REAL p = e000 + e011 + e101 + e110;
    const REAL m = e001 + e010 + e100 + e111;
    const REAL d = p - m;
    if (d >= 0) {
        q.AddPairwise(i, j, 0, e010 - e000, 0, e110 - e100);
        q.AddPairwise(i, k, 0, 0, e100 - e000, e101 - e001);
        q.AddPairwise(j, k, 0, e001 - e000, 0, e011 - e010);
    } else {
        q.AddPairwise(i, j, e001 - e011, 0, e101 - e111, 0);
        q.AddPairwise(i, k, e010 - e110, e011 - e111, 0, 0);
        q.AddPairwise(j, k, e100 - e101, 0, e110 - e111, 0);
    }
    if (d > 0) {
        const int w = q.CreateNodes(1);
        q.AddUnary(w, e000, e000 - d);
        q.AddPairwise(i, w, 0, d, 0, 0);
        q.AddPairwise(j, w, 0, d, 0, 0);
        q.AddPairwise(k, w, 0, d, 0, 0);
    } else if (d < 0 || d != d) {
        const int w = q.CreateNodes(1);
        q.AddUnary(w, e111 + d, e111);
        q.AddPairwise(i, w, 0, 0, -d, 0);
        q.AddPairwise(j, w, 0, 0, -d, 0);
        q.AddPairwise(k, w, 0, 0, -d, 0);
    }
}

template <typename IN, typename REAL>
Result solve_record(const Header& h, REAL big) {
    const std::vector<IN> U = read_array<IN>(h.unary ? 2 * std::size_t(h.N) : 0);
    const std::vector<std::uint32_t> PI = read_array<std::uint32_t>(std::size_t(h.pi_rows) * h.M);
    const std::vector<IN> PE = read_array<IN>(4 * std::size_t(h.K));
    const std::vector<std::uint32_t> TI = read_array<std::uint32_t>(std::size_t(h.ti_rows) * h.T);
    const std::vector<IN> TE = read_array<IN>(8 * std::size_t(h.S));

    Result r;
    try {
        qpbo::QpboSolver<REAL> q(h.N + h.T, 6 * h.T + h.M, raise);
        q.CreateNodes(h.N);
        if (h.unary)
            for (int v = 0; v < h.N; ++v) q.AddUnary(v, REAL(U[2 * v]), REAL(U[2 * v + 1]));
        SummedTerms<REAL> terms(h.N);
        for (int c = 0; c < h.M; ++c) {
            const std::uint32_t* col = &PI[std::size_t(h.pi_rows) * c];
            const std::size_t e = h.pi_rows == 3 ? col[2] - 1 : std::size_t(c);
            terms.AddPairwise(int(col[0]) - 1, int(col[1]) - 1, REAL(PE[4 * e]), REAL(PE[4 * e + 1]),
                              REAL(PE[4 * e + 2]), REAL(PE[4 * e + 3]));
        }
        for (int c = 0; c < h.T; ++c) {
            const std::uint32_t* col = &TI[std::size_t(h.ti_rows) * c];
            const std::size_t e = h.ti_rows == 4 ? col[3] - 1 : std::size_t(c);
            REAL E[8];
            for (int k = 0; k < 8; ++k) E[k] = REAL(TE[8 * e + k]);
            add_triple(terms, int(col[0]) - 1, int(col[1]) - 1, int(col[2]) - 1, E);
        }
        terms.replay(q);
        q.Solve();
        q.FindWeakPersistencies();

        r.labels.resize(std::size_t(h.output_count));
        int open = 0;
        for (int v = 0; v < h.output_count; ++v) {
            r.labels[v] = q.ReadLabel(v);
            if (r.labels[v] < 0) ++open;
        }
        r.counts[0] = r.counts[2] = open;
        if (open > 0 && h.probe_passes > 0) {
            std::vector<int> mapping(std::size_t(q.GetNodeNum()));
            for (int v = 0; v < q.GetNodeNum(); ++v) mapping[v] = 2 * v;
            q.ProbeAll(mapping.data(), qpbo_frontend::module_probe_options(big, h.probe_passes));
            open = 0;
            for (int v = 0; v < h.output_count; ++v) {
                const int m = mapping[v];
                if (m >= 2) {
                    r.labels[v] = -1;
                    ++open;
                } else {
                    // m is the fixed label itself (the constant variable's
                    // label is 0).
                    r.labels[v] = m;
                }
            }
            r.counts[2] = open;
        }
    } catch (const Failed& f) {
        r.status = 1;
        r.message = f.message;
        r.labels.clear();
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    in_file = std::fopen(argv[1], "rb");
    if (!in_file) {
        std::perror(argv[1]);
        return 2;
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 2;
    }
    qpbo::set_fatal_handler(raise);
    std::int32_t kind;
    int records = 0;
    while (std::fread(&kind, sizeof kind, 1, in_file) == 1) {
        Header h;
        h.kind = kind;
        int* fields[] = {&h.N, &h.unary,   &h.M, &h.pi_rows,      &h.K,
                         &h.T, &h.ti_rows, &h.S, &h.output_count, &h.probe_passes};
        for (int* f : fields) *f = read_int();
        Result r;
        switch (h.kind) {
            case 0:
                r = solve_record<double, double>(h, qpbo_frontend::hard_capacity<double>());
                break;
            case 1:
                r = solve_record<std::int32_t, std::int32_t>(h, qpbo_frontend::hard_capacity<std::int32_t>());
                break;
            case 2:
                r = solve_record<std::int32_t, std::int64_t>(h, qpbo_frontend::hard_capacity<std::int64_t>());
                break;
            case 3:
                r = solve_record<std::int64_t, std::int64_t>(h, qpbo_frontend::hard_capacity<std::int64_t>());
                break;
            default:
                std::fprintf(stderr, "reference_labels: bad kind %d\n", h.kind);
                return 2;
        }
        const std::int32_t head[2] = {r.status, std::int32_t(r.labels.size())};
        std::fwrite(head, sizeof head, 1, out);
        std::fwrite(r.labels.data(), sizeof(std::int32_t), r.labels.size(), out);
        std::fwrite(r.counts, sizeof r.counts, 1, out);
        const std::int32_t length = std::int32_t(r.message.size());
        std::fwrite(&length, sizeof length, 1, out);
        std::fwrite(r.message.data(), 1, r.message.size(), out);
        ++records;
    }
    std::fclose(in_file);
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 2;
    }
    std::fprintf(stderr, "reference_labels: %d energies\n", records);
    return 0;
}
