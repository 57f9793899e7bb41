#include "instances.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

// splitmix64: small, fast, and the same sequence on every platform.
struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    std::int32_t range(std::int32_t lo, std::int32_t hi) {
        const std::uint64_t span = std::uint64_t(std::int64_t(hi) - lo + 1);
        return std::int32_t(lo + std::int64_t(next() % span));
    }
    bool chance(double p) { return double(next() >> 11) * (1.0 / 9007199254740992.0) < p; }
};

std::uint64_t stream_seed(std::uint64_t seed, const std::string& family, int size, int stream) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the family name
    for (char c : family) h = (h ^ std::uint64_t(static_cast<unsigned char>(c))) * 1099511628211ull;
    return seed * 0x2545F4914F6CDD1Dull ^ h ^ (std::uint64_t(size) << 20) ^ (std::uint64_t(stream) << 56);
}

struct Ranges {
    std::int32_t t_lo, t_hi, c_lo, c_hi;
};

void add_term(Energy& e, Rng& r, const Ranges& g, int i, int j, double nonsub_share) {
    Term t;
    t.i = i;
    t.j = j;
    t.cij = r.range(g.c_lo, g.c_hi);
    t.cji = r.range(g.c_lo, g.c_hi);
    t.nonsub = nonsub_share > 0 && r.chance(nonsub_share) ? 1 : 0;
    if (t.nonsub) e.any_nonsub = true;
    e.terms.push_back(t);
}

}  // namespace

Energy make_energy(const std::string& family, int size, std::uint64_t seed, bool unary_only) {
    Energy e;
    e.family = family;
    Ranges g{-100, 100, 0, 50};
    if (family == "stereo") g = Ranges{-10, 10, 20, 80};
    const bool grid = family != "sparse";
    if (grid) {
        e.W = size;
        e.n = size * size;
    } else {
        e.n = size;
    }
    if (family != "grid4" && family != "grid8" && family != "stereo" && family != "sparse" &&
        family != "nonsub" && family != "triple") {
        std::fprintf(stderr, "unknown family %s\n", family.c_str());
        std::exit(2);
    }

    Rng ru(stream_seed(seed, family, size, 1));
    e.unary.resize(std::size_t(e.n));
    for (int v = 0; v < e.n; ++v) e.unary[std::size_t(v)] = ru.range(g.t_lo, g.t_hi);
    if (unary_only) return e;

    Rng rt(stream_seed(seed, family, size, 2));
    const double nonsub_share = family == "nonsub" ? 0.3 : 0.0;
    if (grid) {
        const int W = size;
        const bool eight = family == "grid8";
        e.terms.reserve(std::size_t(W) * std::size_t(W) * (eight ? 4 : 2));
        for (int y = 0; y < W; ++y)
            for (int x = 0; x < W; ++x) {
                const int v = y * W + x;
                if (x + 1 < W) add_term(e, rt, g, v, v + 1, nonsub_share);
                if (y + 1 < W) add_term(e, rt, g, v, v + W, nonsub_share);
                if (eight && y + 1 < W) {
                    if (x + 1 < W) add_term(e, rt, g, v, v + W + 1, nonsub_share);
                    if (x > 0) add_term(e, rt, g, v, v + W - 1, nonsub_share);
                }
            }
    } else {
        const std::int64_t m = std::int64_t(size) * 5;
        e.terms.reserve(std::size_t(m));
        for (std::int64_t k = 0; k < m; ++k) {
            const int i = int(rt.next() % std::uint64_t(size));
            int j = int(rt.next() % std::uint64_t(size - 1));
            if (j >= i) ++j;
            add_term(e, rt, g, i, j, 0.0);
        }
    }

    if (family == "triple") {
        // One term on three pixels of every 2 x 2 block: (x, y), (x+1, y), (x, y+1).
        Rng r3(stream_seed(seed, family, size, 3));
        const int W = size;
        e.triples.reserve(std::size_t(W - 1) * std::size_t(W - 1));
        for (int y = 0; y + 1 < W; ++y)
            for (int x = 0; x + 1 < W; ++x) {
                Triple t;
                const int v = y * W + x;
                t.v[0] = v;
                t.v[1] = v + 1;
                t.v[2] = v + W;
                for (int k = 0; k < 8; ++k) t.E[k] = r3.range(0, 50);
                e.triples.push_back(t);
            }
    }
    return e;
}

Network make_network(const Energy& e) {
    Network net;
    const std::uint32_t n = std::uint32_t(e.n);
    if (!e.any_nonsub) {
        net.N = e.n;
        net.terminal = e.unary;
        net.pairs.reserve(e.terms.size());
        for (const Term& t : e.terms)
            net.pairs.push_back(ArcPair{std::uint32_t(t.i), std::uint32_t(t.j), t.cij, t.cji});
        return net;
    }
    net.N = 2 * e.n;
    net.terminal.resize(std::size_t(net.N));
    for (std::uint32_t v = 0; v < n; ++v) {
        net.terminal[v] = e.unary[v];
        net.terminal[n + v] = -e.unary[v];
    }
    net.pairs.reserve(2 * e.terms.size());
    for (const Term& t : e.terms) {
        const std::uint32_t i = std::uint32_t(t.i), j = std::uint32_t(t.j);
        if (!t.nonsub) {
            net.pairs.push_back(ArcPair{i, j, t.cij, t.cji});
            net.pairs.push_back(ArcPair{n + j, n + i, t.cij, t.cji});
        } else {
            net.pairs.push_back(ArcPair{i, n + j, t.cij, t.cji});
            net.pairs.push_back(ArcPair{j, n + i, t.cij, t.cji});
        }
    }
    return net;
}

std::int64_t cut_value(const Network& net, const std::vector<unsigned char>& seg) {
    std::int64_t c = 0;
    for (int v = 0; v < net.N; ++v) {
        const std::int32_t t = net.terminal[std::size_t(v)];
        if (t > 0 && seg[std::size_t(v)]) c += t;
        if (t < 0 && !seg[std::size_t(v)]) c -= t;
    }
    for (const ArcPair& p : net.pairs) {
        if (!seg[p.u] && seg[p.v]) c += p.cuv;
        if (!seg[p.v] && seg[p.u]) c += p.cvu;
    }
    return c;
}

std::int64_t energy_of(const Energy& e, const std::vector<int>& x) {
    std::int64_t s = 0;
    for (int v = 0; v < e.n; ++v)
        if (x[std::size_t(v)]) s += e.unary[std::size_t(v)];
    for (const Term& t : e.terms) {
        const int a = x[std::size_t(t.i)], b = x[std::size_t(t.j)];
        if (!t.nonsub) {
            if (!a && b) s += t.cij;
            if (a && !b) s += t.cji;
        } else {
            if (!a && !b) s += t.cij;
            if (a && b) s += t.cji;
        }
    }
    return s;
}

}  // namespace bench
