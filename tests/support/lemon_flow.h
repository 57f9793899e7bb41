// A flow network held independently of the solver, its cut capacities, and
// its maximum flow value computed by LEMON's Preflow (an independent peer).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace qpbo_test {

struct FlowNetwork {
    struct Arc {
        int from, to;
        std::int64_t cap;
    };
    int n = 0;
    std::vector<std::int64_t> source_cap;  // source -> node
    std::vector<std::int64_t> sink_cap;    // node -> sink
    std::vector<Arc> arcs;

    explicit FlowNetwork(int nodes = 0)
        : n(nodes), source_cap(std::size_t(nodes), 0), sink_cap(std::size_t(nodes), 0) {}

    // Capacity of the cut whose sink side holds the nodes with side[k] != 0.
    std::int64_t cut_capacity(const std::vector<int>& side) const;
};

// Maximum flow value from source to sink.
std::int64_t lemon_max_flow(const FlowNetwork& net);

}  // namespace qpbo_test
