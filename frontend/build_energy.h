// From a front end's terms to a solver: the one road by which the MATLAB
// module, qpbo-solve and the Python package put an energy into a graph.
//
// Roof duality is defined on the energy, not on the list of terms it was
// written as: two terms on one pair give the bound of their sum only when they
// share one edge. So every pairwise term on the same unordered pair, in either
// order and including the pairs that the triple-term reduction makes, is
// summed before it reaches the solver, and the energy bound (energy_bound.h)
// is taken on those sums. Edges are made in the order in which their pairs
// first occur, so an energy without repeated pairs is built exactly as its
// terms are listed.
//
// The grouping needs no sort: terms are linked into one list per lower
// variable, and each list is walked once with a mark per variable. Between
// the bound and the build it keeps 12 bytes per term (the term's two
// variables, read from the front end once, and a 31-bit link to the next
// term on its pair whose top bit says whether the term is not the first on
// its pair, so that one load answers both), freed with the plan, before the
// solve; the per-variable marks live only while the lists are walked.
//
// A front end describes its energy with a source class read by position
// (REAL is the solver's number type; variable indices are 0-based):
//
//   std::int64_t variable_count() const;
//   bool has_unary() const;
//   void unary(std::int64_t v, REAL e[2]) const;            E_v(0), E_v(1)
//   std::size_t pairwise_count() const;
//   bool pairwise_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const;
//   void pairwise_energy(std::size_t t, REAL e[4]) const;   E00, E01, E10, E11
//   std::size_t triple_count() const;
//   bool triple_variables(std::size_t t, qpbo::NodeId v[3]) const;
//   void triple_energy(std::size_t t, REAL E[8]) const;     E000, E001, ..., E111
//   [[noreturn]] void invalid_pairwise(std::size_t t) const;
//   [[noreturn]] void invalid_triple(std::size_t t) const;
//
// The *_variables functions return false for a term whose references are
// invalid (an index out of range, a variable repeated within the term): the
// bound passes over it, and building raises the front end's own error for it,
// through invalid_*, when it reaches it, after the terms before it. The
// pairwise terms, then the triple terms, are at most INT_MAX - 1 in all
// (pairwise + 3 * triple); variable_count() fits the solver's int.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "frontend/energy_bound.h"
#include "frontend/triple_reduction.h"
#include "solver/qpbo.h"
#include "solver/scoped_block.h"

namespace qpbo_frontend {

template <typename REAL, typename Source>
class EnergyPlan {
public:
    // Groups the terms on each pair; exhausted memory goes through
    // `error_function`, which must not return. `hold` is the hard capacity
    // that check_bound() will be asked about: on the way through the terms
    // the plan also sums a bound that lies above the exact one (every term's
    // own magnitudes instead of its pair's sums), and when that passes,
    // check_bound() with the same hold need not read the terms again.
    EnergyPlan(const Source& source, qpbo::ErrorFunction error_function, REAL hold = REAL(0));
    EnergyPlan(const EnergyPlan&) = delete;
    EnergyPlan& operator=(const EnergyPlan&) = delete;

    // The energy bound with probing's hard capacity `hold` (0 without
    // probing). Its per-variable work array lives only during the call.
    BoundCheck check_bound(REAL hold) const;

    // Creates the variables and adds every term to the empty solver `q`.
    // Precondition: check_bound() has accepted the energy.
    void build(qpbo::QpboSolver<REAL>& q) const;

    // Distinct pairs among the valid terms.
    std::size_t distinct_pairs() const { return distinct_; }

    // The energy's constant that the solver does not hold: the sum of the
    // triple terms' reduction constants (triple_reduction.h), in double.
    // Precondition: check_bound() has accepted the energy.
    double reduction_constant() const;

    // The sum of |entries| of the valid terms (a triple term's four times
    // over), for solver_sums_fit; a pass over the terms.
    long double magnitude() const;
    // Whether the solver's sums over the whole energy (its lower bound, the
    // energy of a labelling) hold this energy; only an int64 energy's terms
    // are read for it.
    bool sums_fit() const { return !sums_may_wrap<REAL>() || solver_sums_fit<REAL>(magnitude()); }

private:
    typedef PairSum<REAL> Sum;
    typedef typename Sum::S S;
    typedef Budget<REAL> B;
    typedef typename B::T T;
    // A link's value without a next term, and the bit beside it that marks
    // a term which is not the first on its pair (terms number below 2^31 - 1).
    static constexpr std::uint32_t NONE = 0x7FFFFFFFu;
    static constexpr std::uint32_t LATER = 0x80000000u;

    // Term t < M is pairwise term t; t >= M is pair (t - M) % 3 of triple
    // term (t - M) / 3, in the order of TRIPLE_PAIRS.
    bool source_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const;
    // The constructor's two passes: every term's variables read and linked
    // into the list of its lower variable (with BOUND, its cost added to
    // both variables' in `cost`), then each list walked into the chains of
    // its pairs.
    template <bool BOUND>
    void link_terms(std::uint32_t* head, T* cost, T hold_at_end);
    void chain_pairs(const std::uint32_t* head);
    // Inline: it runs at least twice for every term.
    void term_energy(std::size_t t, REAL e[4]) const {
        if (t < pairwise_) source_.pairwise_energy(t, e);
        else triple_pair_energy(t, e);
    }
    void triple_pair_energy(std::size_t t, REAL e[4]) const;
    // The variables of term t as read; equal for an invalid term.
    qpbo::NodeId end0(std::size_t t) const { return ends_[2 * t]; }
    qpbo::NodeId end1(std::size_t t) const { return ends_[2 * t + 1]; }
    bool is_valid(std::size_t t) const { return end0(t) != end1(t); }
    bool is_later(std::size_t t) const { return (next_[t] & LATER) != 0; }
    std::uint32_t link(std::size_t t) const { return next_[t] & NONE; }
    // The sum of the terms on t's pair, oriented as t is, when t is the
    // first of them; false when the sum leaves the integer sum type. Inline
    // for the common pair of one term.
    bool pair_sum(std::size_t t, S e[4]) const {
        if (link(t) != NONE) return chain_sum(t, e);
        REAL x[4];
        term_energy(t, x);
        for (int k = 0; k < 4; ++k) e[k] = S(x[k]);
        return true;
    }
    bool chain_sum(std::size_t t, S e[4]) const;
    // The parts of check_bound: what each kind of term adds to the
    // variables' budgets, or where the bound failed.
    BoundCheck add_triple_costs(T* cost, T hold, T limit) const;
    BoundCheck add_pair_costs(T* cost, T hold) const;
    static BoundCheck failed_at(std::int64_t variable, std::int64_t triple);
    // The budget's terms: the hold as it counts at each end of a pair, the
    // largest cost a variable may reach, and a variable's unary cost.
    static T hold_cost(REAL hold_capacity) { return B::magnitude(S(hold_capacity)) * T(6); }
    static T cost_limit() { return B::limit() - T(2); }
    // What a term (a term as given, or a pair's sum) adds to the budget at
    // each of its variables: eight times its entries' magnitudes, and the
    // hold. Entries of at most 32 bits cannot carry a 64-bit sum, so theirs
    // is plain.
    template <typename V>
    static T term_cost(const V x[4], T hold_at_end) {
        if constexpr (std::is_integral<V>::value && sizeof(V) <= 4) {
            std::uint64_t a = 0;
            for (int k = 0; k < 4; ++k) {
                const std::int64_t y = x[k];
                a += static_cast<std::uint64_t>(y < 0 ? -y : y);
            }
            return T::raw(8 * a) + hold_at_end;
        } else {
            return T(8) * (B::magnitude(S(x[0])) + B::magnitude(S(x[1])) + B::magnitude(S(x[2])) +
                           B::magnitude(S(x[3]))) +
                   hold_at_end;
        }
    }
    T unary_cost(std::int64_t v) const {
        REAL e[2];
        source_.unary(v, e);
        return T(8) * (B::magnitude(S(e[0])) + B::magnitude(S(e[1])));
    }

    const Source& source_;
    qpbo::ErrorFunction error_function_;
    std::size_t pairwise_;  // M
    std::size_t terms_;     // M + 3 * triples
    std::size_t distinct_ = 0;
    // The bound from above passed for this hold (see the constructor).
    bool bound_passed_ = false;
    REAL bound_hold_;
    qpbo::ScopedBlock<qpbo::NodeId> ends_;   // 2 per term
    qpbo::ScopedBlock<std::uint32_t> next_;  // next term on the same pair, or NONE; and LATER
};

// ------------------------------------------------------------ definitions

template <typename REAL, typename Source>
EnergyPlan<REAL, Source>::EnergyPlan(const Source& source, qpbo::ErrorFunction error_function, REAL hold)
    : source_(source),
      error_function_(error_function),
      pairwise_(source.pairwise_count()),
      terms_(source.pairwise_count() + 3 * source.triple_count()),
      bound_hold_(hold) {
    const std::size_t n = static_cast<std::size_t>(source.variable_count());
    ends_.allocate(2 * terms_ + 2, error_function);
    next_.allocate(terms_ + 1, error_function);

    // Lists by lower variable, newest first, linked through next[].
    qpbo::ScopedBlock<std::uint32_t> head;
    head.allocate(n + 1, error_function);
    for (std::size_t v = 0; v < n; ++v) head[v] = NONE;
    if (source.triple_count() == 0) {
        // The bound from above, summed in the order in which check_bound()
        // sums the exact one: each variable's unary cost, then every valid
        // term's cost at both of its variables. (The triple terms'
        // reductions are left to check_bound().)
        qpbo::ScopedBlock<T> cost;
        cost.allocate(n + 1, error_function);
        for (std::size_t v = 0; v < n; ++v)
            cost[v] = source.has_unary() ? unary_cost(static_cast<std::int64_t>(v)) : T(0);
        link_terms<true>(head.get(), cost.get(), hold_cost(hold));
        // A pair's sums are no larger than its terms' magnitudes, and it
        // holds once at each end where its terms held each, so this cost lies
        // above the exact one; within the limit no sum leaves its type.
        // Floating sums in another order may round the other way: they pass
        // with half the limit, far above what rounding moves.
        const T limit = std::is_integral<REAL>::value ? cost_limit() : cost_limit() / T(2);
        bound_passed_ = true;
        for (std::size_t v = 0; v < n && bound_passed_; ++v) bound_passed_ = cost[v] <= limit;
    } else {
        link_terms<false>(head.get(), nullptr, T(0));
    }
    chain_pairs(head.get());
}

template <typename REAL, typename Source>
template <bool BOUND>
void EnergyPlan<REAL, Source>::link_terms(std::uint32_t* head, T* cost, T hold_at_end) {
    qpbo::NodeId* const ends = ends_.get();
    std::uint32_t* const next = next_.get();
    for (std::size_t t = 0; t < terms_; ++t) {
        qpbo::NodeId i = 0, j = 0;
        next[t] = NONE;
        // Without triple terms (BOUND) every term is a pairwise one.
        if (!(BOUND ? source_.pairwise_variables(t, i, j) : source_variables(t, i, j))) i = j = 0;
        ends[2 * t] = i;
        ends[2 * t + 1] = j;
        if (i == j) continue;
        const std::size_t lo = static_cast<std::size_t>(i < j ? i : j);
        next[t] = head[lo];
        head[lo] = static_cast<std::uint32_t>(t);
        if constexpr (BOUND) {
            REAL x[4];
            source_.pairwise_energy(t, x);
            const T per_end = term_cost(x, hold_at_end);
            cost[std::size_t(i)] = cost[std::size_t(i)] + per_end;
            cost[std::size_t(j)] = cost[std::size_t(j)] + per_end;
        }
    }
}

template <typename REAL, typename Source>
void EnergyPlan<REAL, Source>::chain_pairs(const std::uint32_t* head) {
    const std::size_t n = static_cast<std::size_t>(source_.variable_count());
    std::uint32_t* const next = next_.get();
    qpbo::ScopedBlock<std::uint32_t> mark, last;
    mark.allocate(n + 1, error_function_);
    last.allocate(n + 1, error_function_);
    const std::uint32_t unmarked = 0xFFFFFFFFu;  // above every variable
    for (std::size_t v = 0; v < n; ++v) mark[v] = unmarked;
    // Each list from its newest term back: the first term seen on a pair
    // heads its chain until an older one takes its place, so every chain
    // ends up in ascending order, led by the pair's first term.
    for (std::size_t lo = 0; lo < n; ++lo) {
        std::uint32_t t = head[lo];
        while (t != NONE) {
            const std::uint32_t older = next[t];
            const std::size_t hi = static_cast<std::size_t>(end0(t) ^ end1(t) ^ qpbo::NodeId(lo));
            if (mark[hi] != lo) {
                mark[hi] = static_cast<std::uint32_t>(lo);
                next[t] = NONE;
                ++distinct_;
            } else {
                next[t] = last[hi];
                next[last[hi]] |= LATER;
            }
            last[hi] = t;
            t = older;
        }
    }
}

template <typename REAL, typename Source>
bool EnergyPlan<REAL, Source>::source_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const {
    if (t < pairwise_) return source_.pairwise_variables(t, i, j);
    qpbo::NodeId v[3];
    if (!source_.triple_variables((t - pairwise_) / 3, v)) return false;
    const int p = static_cast<int>((t - pairwise_) % 3);
    i = v[TRIPLE_PAIRS[p][0]];
    j = v[TRIPLE_PAIRS[p][1]];
    return true;
}

template <typename REAL, typename Source>
void EnergyPlan<REAL, Source>::triple_pair_energy(std::size_t t, REAL e[4]) const {
    REAL E[8] = {};
    source_.triple_energy((t - pairwise_) / 3, E);
    const TripleReduction<REAL> r = reduce_triple(E);
    const REAL* P = r.pair[(t - pairwise_) % 3];
    for (int k = 0; k < 4; ++k) e[k] = P[k];
}

template <typename REAL, typename Source>
bool EnergyPlan<REAL, Source>::chain_sum(std::size_t t, S e[4]) const {
    REAL x[4];
    term_energy(t, x);
    for (int k = 0; k < 4; ++k) e[k] = S(x[k]);
    const qpbo::NodeId i = end0(t);
    for (std::uint32_t u = link(t); u != NONE; u = link(u)) {
        term_energy(u, x);
        // A term written as (j, i) has E01 and E10 the other way round.
        const int swap = end0(u) == i ? 0 : 1;
        const int at[4] = {0, 1 + swap, 2 - swap, 3};
        for (int k = 0; k < 4; ++k)
            if (!Sum::add(e[at[k]], x[k])) return false;
    }
    return true;
}

template <typename REAL, typename Source>
BoundCheck EnergyPlan<REAL, Source>::check_bound(REAL hold_capacity) const {
    if (bound_passed_ && hold_capacity == bound_hold_) return BoundCheck();
    const std::size_t n = static_cast<std::size_t>(source_.variable_count());
    const T limit = cost_limit();
    const T hold = hold_cost(hold_capacity);
    qpbo::ScopedBlock<T> cost;
    cost.allocate(n + 1, error_function_);
    for (std::size_t v = 0; v < n; ++v)
        cost[v] = source_.has_unary() ? unary_cost(static_cast<std::int64_t>(v)) : T(0);
    BoundCheck result = add_triple_costs(cost.get(), hold, limit);
    if (result.ok) result = add_pair_costs(cost.get(), hold);
    for (std::size_t v = 0; v < n && result.ok; ++v)
        if (!(cost[v] <= limit)) result = failed_at(static_cast<std::int64_t>(v), -1);
    return result;
}

template <typename REAL, typename Source>
BoundCheck EnergyPlan<REAL, Source>::failed_at(std::int64_t variable, std::int64_t triple) {
    BoundCheck r;
    r.ok = false;
    r.variable = variable;
    r.triple = triple;
    return r;
}

// Triple terms first: their entries must be small enough for the reduction to
// be formed in REAL before its pairs are summed. Their extra variables' terms
// (v, w) count at v; w itself is bounded by the triple's own check.
template <typename REAL, typename Source>
BoundCheck EnergyPlan<REAL, Source>::add_triple_costs(T* cost, T hold, T limit) const {
    const std::size_t triples = source_.triple_count();
    for (std::size_t c = 0; c < triples; ++c) {
        qpbo::NodeId v[3];
        if (!source_.triple_variables(c, v)) continue;
        REAL E[8] = {};
        source_.triple_energy(c, E);
        T s8 = T(0);
        for (int k = 0; k < 8; ++k) s8 = s8 + B::magnitude(S(E[k]));
        if (!(T(32) * s8 + T(3) * hold <= limit)) return failed_at(-1, static_cast<std::int64_t>(c));
        const TripleReduction<REAL> r = reduce_triple(E);
        if (!r.has_extra) continue;
        T a = T(0);
        for (int k = 0; k < 4; ++k) a = a + B::magnitude(S(r.extra_pair[k]));
        for (int k = 0; k < 3; ++k) cost[v[k]] = cost[v[k]] + T(8) * a + hold;
    }
    return BoundCheck();
}

// One pairwise term per distinct pair, its entries the sums of the terms on it.
template <typename REAL, typename Source>
BoundCheck EnergyPlan<REAL, Source>::add_pair_costs(T* cost, T hold) const {
    for (std::size_t t = 0; t < terms_; ++t) {
        if (is_later(t) || !is_valid(t)) continue;
        S e[4];
        if (!pair_sum(t, e)) return failed_at(end0(t), -1);
        const T per_end = term_cost(e, hold);
        cost[end0(t)] = cost[end0(t)] + per_end;
        cost[end1(t)] = cost[end1(t)] + per_end;
    }
    return BoundCheck();
}

template <typename REAL, typename Source>
double EnergyPlan<REAL, Source>::reduction_constant() const {
    double c = 0;
    const std::size_t triples = source_.triple_count();
    for (std::size_t t = 0; t < triples; ++t) {
        if (!is_valid(pairwise_ + 3 * t)) continue;
        REAL E[8] = {};
        source_.triple_energy(t, E);
        c += static_cast<double>(reduce_triple(E).constant);
    }
    return c;
}

template <typename REAL, typename Source>
long double EnergyPlan<REAL, Source>::magnitude() const {
    long double m = 0;
    const auto add = [&m](REAL x, int times = 1) { m += times * std::fabs(static_cast<long double>(x)); };
    if (source_.has_unary()) {
        for (std::int64_t v = 0; v < source_.variable_count(); ++v) {
            REAL e[2];
            source_.unary(v, e);
            add(e[0]);
            add(e[1]);
        }
    }
    for (std::size_t t = 0; t < pairwise_; ++t) {
        if (!is_valid(t)) continue;
        REAL e[4];
        source_.pairwise_energy(t, e);
        for (REAL x : e) add(x);
    }
    // A triple term's reduction may add up to four times its entries.
    for (std::size_t t = 0; t < source_.triple_count(); ++t) {
        if (!is_valid(pairwise_ + 3 * t)) continue;
        REAL E[8] = {};
        source_.triple_energy(t, E);
        for (REAL x : E) add(x, 4);
    }
    return m;
}

template <typename REAL, typename Source>
void EnergyPlan<REAL, Source>::build(qpbo::QpboSolver<REAL>& q) const {
    const std::int64_t n = source_.variable_count();
    q.CreateNodes(static_cast<int>(n));
    if (source_.has_unary()) {
        for (std::int64_t v = 0; v < n; ++v) {
            REAL e[2];
            source_.unary(v, e);
            q.AddUnary(static_cast<qpbo::NodeId>(v), e[0], e[1]);
        }
    }
    const auto add_pair = [&](std::size_t t) {
        if (next_[t] == NONE && t < pairwise_) {  // the only term on its pair, as it was given
            REAL x[4];
            source_.pairwise_energy(t, x);
            q.AddPairwise(end0(t), end1(t), x[0], x[1], x[2], x[3]);
            return;
        }
        if (is_later(t)) return;
        S e[4];
        pair_sum(t, e);  // within the bound: exact, and within REAL
        q.AddPairwise(end0(t), end1(t), static_cast<REAL>(e[0]), static_cast<REAL>(e[1]),
                      static_cast<REAL>(e[2]), static_cast<REAL>(e[3]));
    };
    for (std::size_t t = 0; t < pairwise_; ++t) {
        if (!is_valid(t)) source_.invalid_pairwise(t);
        add_pair(t);
    }
    const std::size_t triples = source_.triple_count();
    for (std::size_t c = 0; c < triples; ++c) {
        const std::size_t t = pairwise_ + 3 * c;
        if (!is_valid(t)) source_.invalid_triple(c);
        for (std::size_t p = 0; p < 3; ++p) add_pair(t + p);
        REAL E[8] = {};
        source_.triple_energy(c, E);
        const TripleReduction<REAL> r = reduce_triple(E);
        if (!r.has_extra) continue;
        const qpbo::NodeId w = q.CreateNodes(1);
        q.AddUnary(w, r.extra_unary[0], r.extra_unary[1]);
        const qpbo::NodeId v[3] = {end0(t), end1(t), end1(t + 1)};  // from the pairs (i, j) and (i, k)
        const REAL* P = r.extra_pair;
        for (int k = 0; k < 3; ++k) q.AddPairwise(v[k], w, P[0], P[1], P[2], P[3]);
    }
}

}  // namespace qpbo_frontend
