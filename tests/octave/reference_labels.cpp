// Reference labels for the Octave soak test: reads a batch of energies that
// the soak wrote, solves each one with the solver directly, taking the steps
// the module takes for a call without the improvement move, and writes the
// labels and the three counts the module should have returned.
//
// It deliberately does not use the gateway or the front ends' energy
// pipeline: the sums of the terms on one pair, the triple-term reduction and
// the label mapping after probing are written out again here, so that a
// fault in any of them shows up as a mismatch.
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

// A term over three variables as three pairwise terms and at most one extra
// variable: with D the negated coefficient of abc in the term's multilinear
// form, D > 0 and D < 0 each get a variable w whose minimum over its label
// restores the cubic part; D = 0 needs none.
template <typename REAL>
struct Reduced {
    REAL pair[3][4];  // (i, j), (i, k), (j, k)
    int extra = 0;    // 0: no w; 1: D > 0; -1: D < 0 (or not a number)
    REAL d = 0;
};

template <typename REAL>
Reduced<REAL> reduce(const REAL* E) {
    const REAL e000 = E[0], e001 = E[1], e010 = E[2], e011 = E[3];
    const REAL e100 = E[4], e101 = E[5], e110 = E[6], e111 = E[7];
    const REAL p = e000 + e011 + e101 + e110;
    const REAL m = e001 + e010 + e100 + e111;
    Reduced<REAL> r;
    r.d = p - m;
    const REAL z = 0;
    if (r.d >= 0) {
        const REAL t[3][4] = {{z, e010 - e000, z, e110 - e100}, {z, z, e100 - e000, e101 - e001},
                              {z, e001 - e000, z, e011 - e010}};
        std::memcpy(r.pair, t, sizeof t);
    } else {
        const REAL t[3][4] = {{e001 - e011, z, e101 - e111, z}, {e010 - e110, e011 - e111, z, z},
                              {e100 - e101, z, e110 - e111, z}};
        std::memcpy(r.pair, t, sizeof t);
    }
    r.extra = r.d > 0 ? 1 : (r.d < 0 || r.d != r.d) ? -1 : 0;
    return r;
}

// The pairwise terms as the module puts them into the solver: every term on
// one unordered pair (either order, the reduction's pairs included) summed
// into the first one, oriented as it is.
template <typename REAL>
class PairSums {
public:
    // Adds a term; true when it is the first on its pair.
    bool add(int i, int j, const REAL* e) {
        const auto key = std::make_pair(i < j ? i : j, i < j ? j : i);
        const auto found = first_.find(key);
        if (found == first_.end()) {
            first_[key] = sums_.size();
            sums_.push_back({i, j, {e[0], e[1], e[2], e[3]}});
            return true;
        }
        Sum& s = sums_[found->second];
        const bool swapped = s.i != i;
        s.e[0] += e[0];
        s.e[1] += swapped ? e[2] : e[1];
        s.e[2] += swapped ? e[1] : e[2];
        s.e[3] += e[3];
        return false;
    }
    // Adds the sum of the pair of (i, j) to the solver.
    void put(qpbo::QpboSolver<REAL>& q, int i, int j) const {
        const Sum& s = sums_[first_.at(std::make_pair(i < j ? i : j, i < j ? j : i))];
        q.AddPairwise(s.i, s.j, s.e[0], s.e[1], s.e[2], s.e[3]);
    }

private:
    struct Sum {
        int i, j;
        REAL e[4];
    };
    std::map<std::pair<int, int>, std::size_t> first_;
    std::vector<Sum> sums_;
};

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
        // All terms summed first, then added at each pair's first term.
        PairSums<REAL> sums;
        std::vector<char> first;
        for (int c = 0; c < h.M; ++c) {
            const std::uint32_t* col = &PI[std::size_t(h.pi_rows) * c];
            const std::size_t e = h.pi_rows == 3 ? col[2] - 1 : std::size_t(c);
            const REAL x[4] = {REAL(PE[4 * e]), REAL(PE[4 * e + 1]), REAL(PE[4 * e + 2]), REAL(PE[4 * e + 3])};
            first.push_back(sums.add(int(col[0]) - 1, int(col[1]) - 1, x));
        }
        std::vector<Reduced<REAL>> reduced;
        const int pairs_of[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        for (int c = 0; c < h.T; ++c) {
            const std::uint32_t* col = &TI[std::size_t(h.ti_rows) * c];
            const std::size_t e = h.ti_rows == 4 ? col[3] - 1 : std::size_t(c);
            REAL E[8];
            for (int k = 0; k < 8; ++k) E[k] = REAL(TE[8 * e + k]);
            reduced.push_back(reduce(E));
            for (int p = 0; p < 3; ++p)
                first.push_back(sums.add(int(col[pairs_of[p][0]]) - 1, int(col[pairs_of[p][1]]) - 1,
                                         reduced.back().pair[p]));
        }
        std::size_t t = 0;
        for (int c = 0; c < h.M; ++c, ++t) {
            const std::uint32_t* col = &PI[std::size_t(h.pi_rows) * c];
            if (first[t]) sums.put(q, int(col[0]) - 1, int(col[1]) - 1);
        }
        for (int c = 0; c < h.T; ++c) {
            const std::uint32_t* col = &TI[std::size_t(h.ti_rows) * c];
            const int v[3] = {int(col[0]) - 1, int(col[1]) - 1, int(col[2]) - 1};
            for (int p = 0; p < 3; ++p, ++t)
                if (first[t]) sums.put(q, v[pairs_of[p][0]], v[pairs_of[p][1]]);
            const Reduced<REAL>& r = reduced[std::size_t(c)];
            if (r.extra == 0) continue;
            const int w = q.CreateNodes(1);
            const std::size_t e = h.ti_rows == 4 ? col[3] - 1 : std::size_t(c);
            const REAL e000 = REAL(TE[8 * e]), e111 = REAL(TE[8 * e + 7]), d = r.d;
            if (r.extra > 0) {
                q.AddUnary(w, e000, e000 - d);
                for (int k = 0; k < 3; ++k) q.AddPairwise(v[k], w, 0, d, 0, 0);
            } else {
                q.AddUnary(w, e111 + d, e111);
                for (int k = 0; k < 3; ++k) q.AddPairwise(v[k], w, 0, 0, -d, 0);
            }
        }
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
        int* fields[] = {&h.N, &h.unary, &h.M, &h.pi_rows, &h.K, &h.T, &h.ti_rows, &h.S, &h.output_count,
                         &h.probe_passes};
        for (int* f : fields) *f = read_int();
        Result r;
        switch (h.kind) {
            case 0: r = solve_record<double, double>(h, qpbo_frontend::hard_capacity<double>()); break;
            case 1: r = solve_record<std::int32_t, std::int32_t>(h, qpbo_frontend::hard_capacity<std::int32_t>()); break;
            case 2: r = solve_record<std::int32_t, std::int64_t>(h, qpbo_frontend::hard_capacity<std::int64_t>()); break;
            case 3: r = solve_record<std::int64_t, std::int64_t>(h, qpbo_frontend::hard_capacity<std::int64_t>()); break;
            default: std::fprintf(stderr, "reference_labels: bad kind %d\n", h.kind); return 2;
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
