/*
 * Measures how long it takes merely to read a network once from memory. A counting sort packs the
 * arcs into one array grouped by tail node, then timed passes walk it in order and fold what they
 * read into one result. The median pass time is returned.
 */
#include "floor.h"

#include <algorithm>
#include <vector>

#include "contender.h"

namespace bench {

namespace {
struct FloorNode {
    std::uint32_t offset;
    std::int32_t terminal;
};
struct FloorArc {
    std::uint32_t head;
    std::int32_t cap;
};
// The volatile store at the end of a pass keeps the compiler from dropping the loop as unused.
volatile std::int64_t floor_sink;
}  // namespace

double floor_pass_s(const Network& net, int passes) {
    const std::size_t N = std::size_t(net.N);
    std::vector<FloorNode> nodes(N + 1);
    std::vector<FloorArc> arcs(2 * net.pairs.size());
    for (const ArcPair& p : net.pairs) {
        ++nodes[p.u].offset;
        ++nodes[p.v].offset;
    }
    std::uint32_t sum = 0;
    // Turns arc counts into start offsets: counts 2, 1, 1 become 0, 2, 3, and the extra last node
    // gets 4, which ends the last range.
    for (std::size_t v = 0; v <= N; ++v) {
        const std::uint32_t c = nodes[v].offset;
        nodes[v].offset = sum;
        nodes[v].terminal = v < N ? net.terminal[v] : 0;
        sum += c;
    }
    {
        std::vector<std::uint32_t> fill(N);
        for (std::size_t v = 0; v < N; ++v) fill[v] = nodes[v].offset;
        for (const ArcPair& p : net.pairs) {
            arcs[fill[p.u]++] = FloorArc{p.v, p.cuv};
            arcs[fill[p.v]++] = FloorArc{p.u, p.cvu};
        }
    }
    std::vector<double> t;
    for (int k = 0; k < passes; ++k) {
        const double t0 = now_s();
        std::int64_t s = 0;
        std::uint32_t h = 0;
        const FloorNode* nd = nodes.data();
        const FloorArc* ar = arcs.data();
        for (std::size_t v = 0; v < N; ++v) {
            s += nd[v].terminal;
            for (std::uint32_t a = nd[v].offset, end = nd[v + 1].offset; a < end; ++a) {
                s += ar[a].cap;
                h ^= ar[a].head;
            }
        }
        floor_sink = s + h;
        t.push_back(now_s() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace bench
