// The Boost Graph peer, and the clock and memory probes of every contender.
//
// Boost Graph: push_relabel_max_flow on a compressed_sparse_row_graph with
// 32-bit ids, every arc of a pair the reverse of the other (a pair's two
// capacities are both residual capacities), terminal arcs with a reverse of
// capacity 0.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/push_relabel_max_flow.hpp>

#include "contender.h"

namespace bench {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
std::int64_t status_kb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t k = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, k, key) == 0) return std::atoll(line.c_str() + k + 1);
    return 0;
}
}  // namespace

std::int64_t resident_bytes() { return status_kb("VmRSS:") * 1024; }
std::int64_t peak_bytes() { return status_kb("VmHWM:") * 1024; }
std::int64_t reset_peak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return resident_bytes();
}

namespace {
// A CSR edge descriptor is (tail, position); the reverse of arc u -> v at
// position a is the arc v -> u, named (v, its position).
typedef boost::detail::csr_edge_descriptor<std::uint32_t, std::uint32_t> Edge;
struct BoostArc {
    int cap;
    int res;
    Edge rev;
};
}  // namespace

RunResult run_boost(const Network& net) {
    using G = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, BoostArc,
                                                 boost::no_property, std::uint32_t, std::uint32_t>;
    RunResult r;
    const std::int64_t rss0 = reset_peak();
    double t0 = now_s();
    {
        const std::uint32_t N = std::uint32_t(net.N) + 2, s = std::uint32_t(net.N), t = s + 1;
        // Arcs sorted by tail (counting sort), so that each arc's position,
        // and with it its reverse, is known before the graph is built.
        std::vector<std::uint32_t> start(N + 1, 0);
        auto count = [&](std::uint32_t u, std::uint32_t v) {
            ++start[u + 1];
            ++start[v + 1];
        };
        for (int v = 0; v < net.N; ++v) {
            const std::int32_t c = net.terminal[std::size_t(v)];
            if (c > 0) count(s, std::uint32_t(v));
            if (c < 0) count(std::uint32_t(v), t);
        }
        for (const ArcPair& p : net.pairs)
            if (p.cuv > 0 || p.cvu > 0) count(p.u, p.v);
        for (std::uint32_t v = 0; v < N; ++v) start[v + 1] += start[v];
        const std::uint32_t M = start[N];
        std::vector<std::pair<std::uint32_t, std::uint32_t>> edges(M);
        std::vector<BoostArc> props(M);
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        auto put = [&](std::uint32_t u, std::uint32_t v, int cuv, int cvu) {
            const std::uint32_t a = fill[u]++, b = fill[v]++;
            edges[a] = {u, v};
            edges[b] = {v, u};
            props[a] = BoostArc{cuv, 0, Edge(v, b)};
            props[b] = BoostArc{cvu, 0, Edge(u, a)};
        };
        for (int v = 0; v < net.N; ++v) {
            const std::int32_t c = net.terminal[std::size_t(v)];
            if (c > 0) put(s, std::uint32_t(v), c, 0);
            if (c < 0) put(std::uint32_t(v), t, -c, 0);
        }
        for (const ArcPair& p : net.pairs)
            if (p.cuv > 0 || p.cvu > 0) put(p.u, p.v, p.cuv, p.cvu);
        std::vector<std::uint32_t>().swap(fill);
        std::vector<std::uint32_t>().swap(start);
        G g(boost::edges_are_sorted, edges.begin(), edges.end(), props.begin(), N);
        std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(edges);
        std::vector<BoostArc>().swap(props);
        double t1 = now_s();
        r.build_s = t1 - t0;
        r.value = boost::push_relabel_max_flow(g, s, t, boost::get(&BoostArc::cap, g),
                                               boost::get(&BoostArc::res, g), boost::get(&BoostArc::rev, g),
                                               boost::get(boost::vertex_index, g));
        r.solve_s = now_s() - t1;
        r.hwm_delta = peak_bytes() - rss0;
    }
    return r;
}

}  // namespace bench
