// An energy read whole from a file of the graph text format (the grammar of
// solver/text_scan.h, triple terms included), held term by term until it is
// put into a solver through the front ends' common road: qpbo-solve reads a
// file this way, and so does the fuzz target of the reader.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "frontend/build_energy.h"
#include "frontend/triple_reduction.h"
#include "solver/qpbo.h"
#include "solver/text_scan.h"

namespace qpbo_tools {

// The type of a sum of many entries: 64 bits for the integer instances
// (added without overflow for any file of int32 entries), double for the
// floating ones.
template <typename REAL>
using Wide = typename std::conditional<std::is_integral<REAL>::value, std::int64_t, double>::type;

// a + b, wrapping instead of overflowing for 64-bit integers.
template <typename T>
T wide_add(T a, T b) {
    if constexpr (std::is_integral<T>::value)
        return static_cast<T>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    else return a + b;
}

template <typename REAL>
class FileEnergy {
public:
    // ------------------------------------------------ read by the front end
    std::int64_t variable_count() const { return n_; }
    bool has_unary() const { return !unary_.empty(); }
    void unary(std::int64_t v, REAL e[2]) const {
        e[0] = unary_[std::size_t(2 * v)];
        e[1] = unary_[std::size_t(2 * v + 1)];
    }
    std::size_t pairwise_count() const { return pair_ids_.size() / 2; }
    bool pairwise_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const {
        i = pair_ids_[2 * t];
        j = pair_ids_[2 * t + 1];
        return true;  // the reader has checked every id
    }
    void pairwise_energy(std::size_t t, REAL e[4]) const {
        for (int k = 0; k < 4; ++k) e[k] = pair_e_[4 * t + std::size_t(k)];
    }
    std::size_t triple_count() const { return triple_ids_.size() / 3; }
    bool triple_variables(std::size_t t, qpbo::NodeId v[3]) const {
        for (int k = 0; k < 3; ++k) v[k] = triple_ids_[3 * t + std::size_t(k)];
        return true;
    }
    void triple_energy(std::size_t t, REAL E[8]) const {
        for (int k = 0; k < 8; ++k) E[k] = triple_e_[8 * t + std::size_t(k)];
    }
    [[noreturn]] void invalid_pairwise(std::size_t) const { std::abort(); }  // never: ids are checked
    [[noreturn]] void invalid_triple(std::size_t) const { std::abort(); }

    // ------------------------------------------------- filled by the reader
    void start(int n) { n_ = n; }
    void add_unary(int v, REAL e0, REAL e1) {
        note(e0);
        note(e1);
        if (unary_.empty()) unary_.assign(2 * std::size_t(n_), REAL(0));
        sum_into(unary_[2 * std::size_t(v)], e0);
        sum_into(unary_[2 * std::size_t(v) + 1], e1);
    }
    void add_pairwise(int i, int j, const REAL* E) {
        pair_ids_.push_back(i);
        pair_ids_.push_back(j);
        for (int k = 0; k < 4; ++k) note(E[k]), pair_e_.push_back(E[k]);
    }
    void add_triple(const int* v, const REAL* E) {
        for (int k = 0; k < 3; ++k) triple_ids_.push_back(v[k]);
        for (int k = 0; k < 8; ++k) note(E[k]), triple_e_.push_back(E[k]);
    }

    // The sum of |entries| of all terms (a triple term's four times over, as
    // its reduction may add up to that), for sums over the whole energy.
    long double total_magnitude() const {
        long double sum = 0;
        for (REAL x : unary_) sum += std::fabs(static_cast<long double>(x));
        for (REAL x : pair_e_) sum += std::fabs(static_cast<long double>(x));
        for (REAL x : triple_e_) sum += 4 * std::fabs(static_cast<long double>(x));
        return sum;
    }

    // An entry that is infinite or not a number.
    bool all_finite() const { return finite_; }
    // Unary terms of one variable whose sum REAL cannot hold.
    bool unary_overflow() const { return unary_overflow_; }

    // Twice the energy of a labelling of the file's variables (0 or 1 each).
    Wide<REAL> twice_energy(const int* x) const {
        Wide<REAL> sum = 0;
        for (std::size_t v = 0; 2 * v < unary_.size(); ++v)
            sum = wide_add(sum, Wide<REAL>(unary_[2 * v + x[v]]));
        for (std::size_t t = 0; t < pairwise_count(); ++t) {
            const int k = 2 * x[pair_ids_[2 * t]] + x[pair_ids_[2 * t + 1]];
            sum = wide_add(sum, Wide<REAL>(pair_e_[4 * t + std::size_t(k)]));
        }
        for (std::size_t t = 0; t < triple_count(); ++t) {
            const int* v = &triple_ids_[3 * t];
            const int k = 4 * x[v[0]] + 2 * x[v[1]] + x[v[2]];
            sum = wide_add(sum, Wide<REAL>(triple_e_[8 * t + std::size_t(k)]));
        }
        return wide_add(sum, sum);
    }

private:
    void note(REAL x) {
        if constexpr (std::is_floating_point<REAL>::value) finite_ = finite_ && std::isfinite(x);
    }
    void sum_into(REAL& a, REAL b) {
        if constexpr (std::is_integral<REAL>::value) {
            typedef std::numeric_limits<REAL> L;
            if ((b > 0 && a > L::max() - b) || (b < 0 && a < L::min() - b)) {
                unary_overflow_ = true;
                return;
            }
            a = static_cast<REAL>(a + b);
        } else {
            a += b;
            if (!std::isfinite(a) && std::isfinite(b)) unary_overflow_ = true;
        }
    }

    std::int64_t n_ = 0;
    std::vector<REAL> unary_;  // E_v(0), E_v(1) by variable; empty without unary terms
    std::vector<int> pair_ids_, triple_ids_;
    std::vector<REAL> pair_e_, triple_e_;
    bool finite_ = true, unary_overflow_ = false;
};

// Passes the reader's terms on to a FileEnergy.
template <typename REAL>
struct FileEnergySink {
    FileEnergy<REAL>& energy;
    const char* unary(int v, REAL e0, REAL e1) { return energy.add_unary(v, e0, e1), nullptr; }
    const char* pairwise(int i, int j, const REAL* E) { return energy.add_pairwise(i, j, E), nullptr; }
    const char* triple(const int* v, const REAL* E) { return energy.add_triple(v, E), nullptr; }
};

// Reads the terms after the header into `energy`; false with `e` set at the
// first line that breaks the grammar.
template <typename REAL>
bool read_file_energy(qpbo::text::Input& in, const qpbo::text::Header& h, FileEnergy<REAL>& energy,
                      qpbo::text::Error& e) {
    const char* name;
    const char* piece;
    qpbo::QpboSolver<REAL>::TypeNames(name, piece);
    energy.start(h.nodes);
    FileEnergySink<REAL> sink{energy};
    return qpbo::text::read_terms<REAL>(in, h, name, true, "", sink, e);
}

// The message of a reader's fault, as "PATH:LINE: what was expected" (no line
// for a file that cannot be read).
inline std::string read_error_text(const std::string& path, const qpbo::text::Error& e) {
    if (e.line <= 0) return path + ": " + e.detail;
    return path + ":" + std::to_string(e.line) + ": " + e.detail;
}

// The error function of the plan: exhausted memory as std::bad_alloc.
[[noreturn]] inline void throw_out_of_memory(const char*) { throw std::bad_alloc(); }

// Puts the energy into the empty solver q through the front ends' common road
// (terms on one pair summed into one edge, triple terms reduced as the MATLAB
// module reduces them), after the module's energy bound on those sums: the
// integer instances compute without overflow checks, so nothing reaches the
// solver before the bound is met. Returns the message of a refusal, or
// nullptr with the energy in q.
template <typename REAL>
const char* load_energy(qpbo::QpboSolver<REAL>& q, const FileEnergy<REAL>& energy, REAL big, bool probing) {
    if (!energy.all_finite()) return "Energies must be finite";
    const char* const too_large = "Energies too large for the solver's number type";
    if (energy.unary_overflow()) return too_large;
    const REAL hold = probing ? big : REAL(0);
    const qpbo_frontend::EnergyPlan<REAL, FileEnergy<REAL>> plan(energy, throw_out_of_memory, hold);
    if (!plan.check_bound(hold).ok) return too_large;
    plan.build(q);
    return nullptr;
}

// Twice the constant by which the solver's energy falls short of the file's:
// the triple reduction leaves out a triple term's constant when the term has
// no cubic part. Each term's share is its value at i = j = k = 0 less the
// reduction's there (its extra variable at its best).
template <typename REAL>
Wide<REAL> twice_dropped_constant(const FileEnergy<REAL>& energy) {
    typedef Wide<REAL> W;
    W sum = 0;
    for (std::size_t t = 0; t < energy.triple_count(); ++t) {
        REAL E[8];
        energy.triple_energy(t, E);
        const qpbo_frontend::TripleReduction<REAL> r = qpbo_frontend::reduce_triple(E);
        W at_zero = W(r.pair[0][0]) + W(r.pair[1][0]) + W(r.pair[2][0]);
        if (r.has_extra) {
            const W w0 = W(r.extra_unary[0]) + 3 * W(r.extra_pair[0]);
            const W w1 = W(r.extra_unary[1]) + 3 * W(r.extra_pair[1]);
            at_zero += w0 < w1 ? w0 : w1;
        }
        sum = wide_add(sum, W(E[0]) - at_zero);
    }
    return wide_add(sum, sum);
}

}  // namespace qpbo_tools
