#include "instances.h"

#include <algorithm>
#include <cmath>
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
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return uniform() < p; }
    // Standard normal (Box-Muller).
    double normal() {
        const double u = 1.0 - uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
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

// A text-like binary picture: rows of glyphs 16 pixels high whatever the
// size (a larger picture holds more text), each glyph a random set of the
// strokes of two stacked cells (three bars, four half-uprights, two
// diagonals), two pixels wide, and now and then a space.
std::vector<unsigned char> text_picture(int W, Rng& r) {
    std::vector<unsigned char> img(std::size_t(W) * std::size_t(W), 0);
    const int h = 16, w = 10, gap = 4, stroke = 2;
    auto dot = [&](int x, int y) {
        for (int dy = 0; dy < stroke; ++dy)
            for (int dx = 0; dx < stroke; ++dx) {
                const int X = x + dx, Y = y + dy;
                if (X >= 0 && X < W && Y >= 0 && Y < W)
                    img[std::size_t(Y) * std::size_t(W) + std::size_t(X)] = 1;
            }
    };
    auto line = [&](int x0, int y0, int x1, int y1) {
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int s = 0; s <= steps; ++s)
            dot(x0 + (x1 - x0) * s / std::max(1, steps), y0 + (y1 - y0) * s / std::max(1, steps));
    };
    for (int top = gap; top + h + stroke < W; top += h + 2 * gap)
        for (int left = gap; left + w + stroke < W; left += w + gap) {
            if (r.chance(0.15)) continue;  // a space between words
            const int xs[2] = {left, left + w}, ys[3] = {top, top + h / 2, top + h};
            int drawn = 0;
            for (int k = 0; k < 9; ++k) {
                if (!r.chance(0.4)) continue;
                ++drawn;
                switch (k) {
                    case 0:
                        line(xs[0], ys[0], xs[1], ys[0]);
                        break;
                    case 1:
                        line(xs[0], ys[1], xs[1], ys[1]);
                        break;
                    case 2:
                        line(xs[0], ys[2], xs[1], ys[2]);
                        break;
                    case 3:
                        line(xs[0], ys[0], xs[0], ys[1]);
                        break;
                    case 4:
                        line(xs[0], ys[1], xs[0], ys[2]);
                        break;
                    case 5:
                        line(xs[1], ys[0], xs[1], ys[1]);
                        break;
                    case 6:
                        line(xs[1], ys[1], xs[1], ys[2]);
                        break;
                    case 7:
                        line(xs[0], ys[0], xs[1], ys[2]);
                        break;
                    default:
                        line(xs[0], ys[2], xs[1], ys[0]);
                        break;
                }
            }
            if (drawn < 2) line(xs[0], ys[0], xs[0], ys[2]);  // at least a bar
        }
    return img;
}

// Binary deblurring: the picture x blurred by a k x k box and noised gives
// the observation z (in units of 1 / (Q K), K = k^2, clipped to the image
// at its border). E(x) = sum_p (z_p - Q S_p(x))^2 / Q with S_p the sum of x
// over the window of p. As x_q^2 = x_q, every variable q gets
// t_q = sum_{p covers q} (Q - 2 z_p), and every pair (q, r) seen by c
// common windows the term 2 Q c x_q x_r: E11 > 0 = E00 = E01 = E10, a
// non-submodular term for each pair within (2k-1) x (2k-1).
void make_deblur(Energy& e, int W, int k, std::uint64_t seed, bool unary_only) {
    const int Q = 4, K = k * k, h = k / 2;
    const double sigma = 0.2;  // noise, in units of one pixel's intensity
    Rng rp(stream_seed(seed, e.family, W, 1)), rn(stream_seed(seed, e.family, W, 2));
    const std::vector<unsigned char> img = text_picture(W, rp);
    const auto at = [W](int x, int y) { return std::size_t(y) * std::size_t(W) + std::size_t(x); };
    std::vector<std::int32_t> z(std::size_t(W) * std::size_t(W));
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < W; ++x) {
            int s = 0;
            for (int dy = -h; dy <= h; ++dy)
                for (int dx = -h; dx <= h; ++dx) {
                    const int X = x + dx, Y = y + dy;
                    if (X >= 0 && X < W && Y >= 0 && Y < W) s += img[at(X, Y)];
                }
            z[at(x, y)] = std::int32_t(std::lround(Q * (double(s) + K * sigma * rn.normal())));
        }
    e.unary.assign(std::size_t(e.n), 0);
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < W; ++x)
            for (int dy = -h; dy <= h; ++dy)
                for (int dx = -h; dx <= h; ++dx) {
                    const int X = x + dx, Y = y + dy;
                    if (X >= 0 && X < W && Y >= 0 && Y < W) e.unary[at(X, Y)] += Q - 2 * z[at(x, y)];
                }
    if (unary_only) return;
    // Windows (centres) that hold both pixels, along one axis.
    const auto common = [W, h](int a, int b) {
        const int lo = std::max(std::max(a, b) - h, 0), hi = std::min(std::min(a, b) + h, W - 1);
        return std::max(0, hi - lo + 1);
    };
    e.terms.reserve(std::size_t(e.n) * std::size_t((2 * k - 1) * (2 * k - 1) / 2));
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < W; ++x)
            for (int dy = 0; dy < k; ++dy)
                for (int dx = 1 - k; dx < k; ++dx) {
                    if (dy == 0 && dx <= 0) continue;  // each pair once
                    const int X = x + dx, Y = y + dy;
                    if (X < 0 || X >= W || Y >= W) continue;
                    const int c = common(x, X) * common(y, Y);
                    if (c == 0) continue;
                    e.terms.push_back(Term{std::int32_t(at(x, y)), std::int32_t(at(X, Y)), 0, 2 * Q * c, 1});
                }
    e.any_nonsub = !e.terms.empty();
}

// An energy in the solver's text format (int32 numbers, as
// stereo_energies.py writes it), brought into the two forms above. With
// s = A + D - B - C, a term (A, B, C, D) is
//   A + (C - A) x_i + (B - A) x_j + s x_i x_j                (s > 0: (0, 0, 0, s))
//   A + (C - A) x_i + (D - C) x_j - s (1 - x_i) x_j          (s <= 0: (0, -s, 0, 0))
// the linear parts going to the unary terms; constants are dropped, which
// leaves every minimiser as it was.
void load_energy(Energy& e, const std::string& path, bool unary_only) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s (bench/run.sh writes it)\n", path.c_str());
        std::exit(2);
    }
    int n = -1, m = -1;
    char type[16] = {0};
    if (std::fscanf(f, " nodes=%d edges=%d labels=2 type=%15s", &n, &m, type) != 3 || n < 0 || m < 0 ||
        std::string(type) != "int32") {
        std::fprintf(stderr, "%s: not an int32 energy of the text format\n", path.c_str());
        std::exit(2);
    }
    e.n = n;
    e.unary.assign(std::size_t(n), 0);
    if (!unary_only) e.terms.reserve(std::size_t(m));
    char tag[2];
    while (std::fscanf(f, " %1[ne]", tag) == 1) {
        if (tag[0] == 'n') {
            int v;
            long long E0, E1;
            if (std::fscanf(f, "%d %lld %lld", &v, &E0, &E1) != 3 || v < 0 || v >= n) break;
            e.unary[std::size_t(v)] += std::int32_t(E1 - E0);
            continue;
        }
        int i, j;
        long long A, B, C, D;
        if (std::fscanf(f, "%d %d %lld %lld %lld %lld", &i, &j, &A, &B, &C, &D) != 6 || i < 0 || i >= n ||
            j < 0 || j >= n || i == j)
            break;
        if (unary_only) continue;
        const long long s = A + D - B - C;
        e.unary[std::size_t(i)] += std::int32_t(C - A);
        e.unary[std::size_t(j)] += std::int32_t(s > 0 ? B - A : D - C);
        if (s > 0) {
            e.terms.push_back(Term{i, j, 0, std::int32_t(s), 1});
            e.any_nonsub = true;
        } else {
            e.terms.push_back(Term{i, j, std::int32_t(-s), 0, 0});
        }
    }
    const bool complete = std::feof(f) && (unary_only || e.terms.size() == std::size_t(m));
    std::fclose(f);
    if (!complete) {
        std::fprintf(stderr, "%s: wrong format\n", path.c_str());
        std::exit(2);
    }
}

}  // namespace

std::string data_path(const std::string& family, int step) {
    const char* dir = std::getenv("QPBO_BENCH_DATA");
    char name[64];
    std::snprintf(name, sizeof name, "-step%02d.txt", step);
    return std::string(dir ? dir : ".") + "/" + family + name;
}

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
    if (family.compare(0, 11, "motorcycle-") == 0) {
        e.W = 0;
        load_energy(e, data_path(family, size), unary_only);
        return e;
    }
    if (family == "deblur3" || family == "deblur5") {
        make_deblur(e, size, family[6] - '0', seed, unary_only);
        return e;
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
