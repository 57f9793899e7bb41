/*
 * Evaluates a given cut of a FlowNetwork by direct summation, and separately rebuilds the network
 * as a LEMON digraph to get its maximum flow value. With non-negative capacities, that value
 * equals the smallest cut_capacity over all sides.
 */
#include "support/lemon_flow.h"

#include <lemon/list_graph.h>
#include <lemon/preflow.h>

namespace qpbo_test {

std::int64_t FlowNetwork::cut_capacity(const std::vector<int>& side) const {
    std::int64_t c = 0;
    for (int k = 0; k < n; ++k)
        c += side[std::size_t(k)] ? source_cap[std::size_t(k)] : sink_cap[std::size_t(k)];
    for (const Arc& a : arcs) {
        // Direction matters: an arc of capacity 5 from side 0 to side 1 adds 5, the reverse adds
        // nothing.
        if (!side[std::size_t(a.from)] && side[std::size_t(a.to)]) c += a.cap;
    }
    return c;
}

std::int64_t lemon_max_flow(const FlowNetwork& net) {
    lemon::ListDigraph g;
    typedef lemon::ListDigraph::Node LNode;
    typedef lemon::ListDigraph::Arc LArc;
    // The map is attached to g, so it grows as arcs are added later.
    lemon::ListDigraph::ArcMap<std::int64_t> cap(g);
    std::vector<LNode> v;
    v.reserve(std::size_t(net.n));
    for (int k = 0; k < net.n; ++k) v.push_back(g.addNode());
    const LNode s = g.addNode();
    const LNode t = g.addNode();
    auto add = [&](LNode a, LNode b, std::int64_t c) {
        // A zero-capacity arc carries no flow, so leaving it out keeps the value; negative
        // capacities are dropped too.
        if (c <= 0) return;
        const LArc e = g.addArc(a, b);
        cap[e] = c;
    };
    for (int k = 0; k < net.n; ++k) {
        add(s, v[std::size_t(k)], net.source_cap[std::size_t(k)]);
        add(v[std::size_t(k)], t, net.sink_cap[std::size_t(k)]);
    }
    for (const FlowNetwork::Arc& a : net.arcs) add(v[std::size_t(a.from)], v[std::size_t(a.to)], a.cap);
    lemon::Preflow<lemon::ListDigraph, lemon::ListDigraph::ArcMap<std::int64_t>> flow(g, cap, s, t);
    flow.run();
    return flow.flowValue();
}

}  // namespace qpbo_test
