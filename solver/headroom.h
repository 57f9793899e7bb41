// Overflow guards of probing and the improvement move for the integer
// instances. The max-flow itself checks nothing (its loop must stay lean);
// instead every place outside it where capacities are created or grown
// measures, in arithmetic wider than REAL, what the result can reach, and
// refuses or stops when it would leave the range it needs.
//
// The measure of a node u is its load
//     load(u) = |tr_cap(u)| + sum over the arcs a leaving u of r(a) + r(sister a).
// Why it bounds everything that matters:
//  - A max-flow run never raises a load: it lowers |tr_cap| at the ends of an
//    augmenting path and moves capacity between the two arcs of a pair, whose
//    sum stays. Every value it forms is a capacity, a minimum of such, or a
//    pair's capacity plus flow taken from its sister: at most a load.
//  - Holding u with C = max(flow_bound(u), flow_bound(u')) + 1 <= W + 1
//    (W = the larger load of u and u', since flow_bound <= load) puts
//    tr_cap(u) within 2W + 2 in magnitude: safe when 2W + 2 <= REAL max.
//    The holds cancel, so they change I(u) = tr_cap(u) + (sum over arcs a
//    leaving u of r(a) - r(sister a)) / 2 by nothing, and neither does a
//    max-flow run; |tr_cap(u)| <= |I(u)| + pairs(u) / 2 then gives
//    load(u) <= 2 * (load of u right after the last edit at u).
//  - The edits (merging, implications, merging parallel edges) are refused
//    when the loads of the nodes they touch could pass EDIT_LIMIT = max / 16
//    (a refused merge or implication only means fewer conclusions: the
//    energy is unchanged). So within a pass a load that was at most
//    EDIT_LIMIT stays below max / 8.
//  - The contraction builds the smaller graph at twice the scale: a new
//    node's load is at most load(v) + load(v') of the old one, below max / 4
//    when the pass started with loads <= EDIT_LIMIT. Later passes run only
//    on such graphs (ProbeAll stops before a pass otherwise), and the
//    improvement move (which adds flow_bound + 1 once per variable and needs
//    2W + 1 <= max) then has room. What the first pass receives is bounded by
//    the caller, who refuses energies beyond it; a contraction whose loads would exceed
//    (max - 3) / 2 ends through the probing exit, as nothing sound is left.
// Floating-point instances need none of this: they are never checked.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>

namespace qpbo {

// A non-negative quantity of 64 bits whose arithmetic saturates at 2^64 - 1:
// wide enough to compare sums of int64 capacities with limits below 2^63,
// and portable to compilers and 32-bit targets without a 128-bit integer.
// Every quantity measured here (loads, capacities, limits) is non-negative.
class SaturatingU64 {
public:
    constexpr SaturatingU64() : v(0) {}
    template <typename T, typename = typename std::enable_if<std::is_integral<T>::value>::type>
    constexpr SaturatingU64(T x) : v(x < 0 ? 0 : static_cast<std::uint64_t>(x)) {}
    static constexpr SaturatingU64 raw(std::uint64_t x) {
        SaturatingU64 r;
        r.v = x;
        return r;
    }
    friend constexpr SaturatingU64 operator+(SaturatingU64 a, SaturatingU64 b) {
        return raw(a.v + b.v < a.v ? ~std::uint64_t(0) : a.v + b.v);
    }
    friend constexpr SaturatingU64 operator-(SaturatingU64 a, SaturatingU64 b) {
        return raw(a.v > b.v ? a.v - b.v : 0);
    }
    friend constexpr SaturatingU64 operator*(SaturatingU64 a, SaturatingU64 b) {
        // Two factors below 2^32 cannot overflow: no division on that path.
        if (((a.v | b.v) >> 32) == 0) return raw(a.v * b.v);
        return raw(b.v != 0 && a.v > ~std::uint64_t(0) / b.v ? ~std::uint64_t(0) : a.v * b.v);
    }
    friend constexpr SaturatingU64 operator/(SaturatingU64 a, SaturatingU64 b) { return raw(a.v / b.v); }
    friend constexpr bool operator<(SaturatingU64 a, SaturatingU64 b) { return a.v < b.v; }
    friend constexpr bool operator>(SaturatingU64 a, SaturatingU64 b) { return a.v > b.v; }
    friend constexpr bool operator<=(SaturatingU64 a, SaturatingU64 b) { return a.v <= b.v; }
    friend constexpr bool operator>=(SaturatingU64 a, SaturatingU64 b) { return a.v >= b.v; }
    friend constexpr bool operator==(SaturatingU64 a, SaturatingU64 b) { return a.v == b.v; }
    constexpr std::uint64_t value() const { return v; }

private:
    std::uint64_t v;
};

template <typename REAL, bool = std::is_integral<REAL>::value>
struct Headroom {
    static constexpr bool checked = false;
    typedef long double Wide;
};

template <>
struct Headroom<std::int32_t, true> {
    static constexpr bool checked = true;
    typedef std::int64_t Wide;
};

template <>
struct Headroom<std::int64_t, true> {
    static constexpr bool checked = true;
    typedef SaturatingU64 Wide;
};

template <typename REAL>
using WideOf = typename Headroom<REAL>::Wide;

template <typename REAL>
constexpr WideOf<REAL> real_max() {
    return static_cast<WideOf<REAL>>(std::numeric_limits<REAL>::max());
}
template <typename REAL>
constexpr WideOf<REAL> edit_limit() {
    return real_max<REAL>() / 16;
}

// |x| in the wide type of x's instance.
template <typename REAL>
inline WideOf<REAL> magnitude(REAL x) {
    if constexpr (std::is_same<WideOf<REAL>, SaturatingU64>::value) {
        const std::uint64_t u = static_cast<std::uint64_t>(x);
        return SaturatingU64::raw(x < 0 ? 0 - u : u);
    } else {
        const WideOf<REAL> w = static_cast<WideOf<REAL>>(x);
        return w < 0 ? -w : w;
    }
}

// load(u), exactly; the solver's friend, as it walks u's arcs.
struct LoadMeasure {
    template <typename Q, typename Node>
    static auto of(const Q& q, const Node* u) -> WideOf<decltype(u->tr_cap)> {
        typedef WideOf<decltype(u->tr_cap)> W;
        W s = magnitude(u->tr_cap);
        for (auto* a = q.first_of(u); a; a = q.next_of(a)) s = s + W(a->r_cap) + W(q.sister_of(a)->r_cap);
        return s;
    }
};

template <typename Q, typename Node>
auto node_load(const Q& q, const Node* u) -> WideOf<decltype(u->tr_cap)> {
    return LoadMeasure::of(q, u);
}

// Whether an edit that raises the loads of the four nodes by at most `extra`
// each keeps them within EDIT_LIMIT. Always true for floating-point REAL.
template <typename Q, typename Node, typename W>
bool edit_fits(const Q& q, Node* a, Node* b, Node* c, Node* d, W extra) {
    typedef decltype(a->tr_cap) REAL;
    if constexpr (!Headroom<REAL>::checked) {
        (void)q;
        (void)a;
        (void)b;
        (void)c;
        (void)d;
        (void)extra;
        return true;
    } else {
        const WideOf<REAL> limit = edit_limit<REAL>();
        if (extra > limit) return false;
        for (Node* u : {a, b, c, d})
            if (node_load(q, u) > limit - extra) return false;
        return true;
    }
}

// The capacity that holds a variable, by probing or the improvement move,
// when the larger flow bound of its copies is b.
// Integer REAL: b + 1, exact, and within the headroom that hold_fits checks.
// Floating REAL: b + 1 is b itself once b passes 2^53 (2^24 for float), and
// b may lie below the true bound by the rounding of its sums; a tie or a
// shortfall lets the cut leave the variable where the hold should have put
// it. 2b + 1 (the doubling exact) stays strictly above the true bound as long
// as the relative rounding of b is below one half.
template <typename REAL>
REAL hold_capacity(REAL b) {
    if constexpr (std::is_floating_point<REAL>::value) return 2 * b + 1;
    else return b + 1;
}

}  // namespace qpbo
