// The LEMON peer: Preflow on a SmartDigraph, only arcs of positive capacity,
// first phase only (runMinCut), which yields the flow value and the minimum
// cut.
//
// GCC 12 sees a maybe-uninitialised temporary inside LEMON's graph extender
// once it is inlined here; the warning is about the library's code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <lemon/preflow.h>
#include <lemon/smart_graph.h>

#include "contender.h"

namespace bench {

RunResult run_lemon(const Network& net) {
    using G = lemon::SmartDigraph;
    RunResult r;
    const std::int64_t rss0 = reset_peak();
    double t0 = now_s();
    {
        G g;
        g.reserveNode(net.N + 2);
        std::size_t arcs = 0;
        for (std::int32_t t : net.terminal) arcs += t != 0;
        for (const ArcPair& p : net.pairs) arcs += (p.cuv > 0) + (p.cvu > 0);
        g.reserveArc(int(arcs));
        for (int v = 0; v < net.N + 2; ++v) g.addNode();
        const G::Node s = G::nodeFromId(net.N), t = G::nodeFromId(net.N + 1);
        G::ArcMap<int> cap(g);
        for (int v = 0; v < net.N; ++v) {
            const std::int32_t c = net.terminal[std::size_t(v)];
            if (c > 0) cap.set(g.addArc(s, G::nodeFromId(v)), c);
            if (c < 0) cap.set(g.addArc(G::nodeFromId(v), t), -c);
        }
        for (const ArcPair& p : net.pairs) {
            if (p.cuv > 0) cap.set(g.addArc(G::nodeFromId(int(p.u)), G::nodeFromId(int(p.v))), p.cuv);
            if (p.cvu > 0) cap.set(g.addArc(G::nodeFromId(int(p.v)), G::nodeFromId(int(p.u))), p.cvu);
        }
        double t1 = now_s();
        r.build_s = t1 - t0;
        lemon::Preflow<G, G::ArcMap<int>> pf(g, cap, s, t);
        pf.runMinCut();
        r.solve_s = now_s() - t1;
        r.value = pf.flowValue();
        r.hwm_delta = peak_bytes() - rss0;
        // The cut that the peer reports, priced on the original capacities.
        std::vector<unsigned char> seg(std::size_t(net.N));
        for (int v = 0; v < net.N; ++v) seg[std::size_t(v)] = pf.minCut(G::nodeFromId(v)) ? 0 : 1;
        r.extra[0] = cut_value(net, seg);
    }
    return r;
}

}  // namespace bench
