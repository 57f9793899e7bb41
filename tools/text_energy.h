// An energy read whole from a file of the graph text format (the grammar of
// solver/text_scan.h, triple terms included), held term by term until it is
// put into a solver: qpbo-solve reads a file into one of these, and the fuzz
// target of the reader does the same.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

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
    else
        return a + b;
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

    // An entry that is infinite or not a number.
    bool all_finite() const { return finite_; }
    // Unary terms of one variable whose sum REAL cannot hold.
    bool unary_overflow() const { return unary_overflow_; }

    // Twice the energy of a labelling of the file's variables (0 or 1 each).
    Wide<REAL> twice_energy(const int* x) const {
        Wide<REAL> sum = 0;
        for (std::size_t v = 0; 2 * v < unary_.size(); ++v) sum = wide_add(sum, Wide<REAL>(unary_[2 * v + x[v]]));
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
    void unary(int v, REAL e0, REAL e1) { energy.add_unary(v, e0, e1); }
    void pairwise(int i, int j, const REAL* E) { energy.add_pairwise(i, j, E); }
    void triple(const int* v, const REAL* E) { energy.add_triple(v, E); }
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

}  // namespace qpbo_tools
