// The C++ side of the Python speed benchmark: reads an energy that
// grid_speed.py wrote (raw arrays: int32 unary N x 2, int64 edges M x 2,
// int32 pairwise M x 4), then times what a C++ caller does from arrays in
// memory to labels: the solver built term by term, Solve, weak
// persistencies, the labels read. With "plan" the solver is built through
// the front ends' EnergyPlan instead (terms on one pair summed, the bound
// checked), as the Python package builds it. Prints the best of `repeats`
// runs in ms and the number of open variables.
//
//   cpp_build_solve FILE_PREFIX N M REPEATS [plan]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frontend/build_energy.h"
#include "solver/qpbo.h"

namespace {

struct Arrays {
    int n;
    std::size_t m;
    const std::int32_t* unary_;
    const std::int64_t* edges;
    const std::int32_t* pairwise;

    std::int64_t variable_count() const { return n; }
    bool has_unary() const { return true; }
    void unary(std::int64_t v, std::int32_t e[2]) const { e[0] = unary_[2 * v], e[1] = unary_[2 * v + 1]; }
    std::size_t pairwise_count() const { return m; }
    bool pairwise_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const {
        i = static_cast<qpbo::NodeId>(edges[2 * t]);
        j = static_cast<qpbo::NodeId>(edges[2 * t + 1]);
        return i >= 0 && i < n && j >= 0 && j < n && i != j;
    }
    void pairwise_energy(std::size_t t, std::int32_t e[4]) const {
        for (int k = 0; k < 4; ++k) e[k] = pairwise[4 * t + std::size_t(k)];
    }
    std::size_t triple_count() const { return 0; }
    bool triple_variables(std::size_t, qpbo::NodeId*) const { return false; }
    void triple_energy(std::size_t, std::int32_t*) const {}
    [[noreturn]] void invalid_pairwise(std::size_t) const { std::exit(1); }
    [[noreturn]] void invalid_triple(std::size_t) const { std::exit(1); }
};

[[noreturn]] void out_of_memory(const char*) { std::exit(1); }

template <typename T>
std::vector<T> read_array(const char* prefix, const char* name, std::size_t count) {
    std::vector<T> a(count);
    char path[4096];
    std::snprintf(path, sizeof path, "%s.%s", prefix, name);
    std::FILE* f = std::fopen(path, "rb");
    if (!f || std::fread(a.data(), sizeof(T), count, f) != count) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    std::fclose(f);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: cpp_build_solve FILE_PREFIX N M REPEATS [plan]\n");
        return 2;
    }
    const bool plan = argc == 6;
    const int n = std::atoi(argv[2]), m = std::atoi(argv[3]), repeats = std::atoi(argv[4]);
    const std::vector<std::int32_t> unary = read_array<std::int32_t>(argv[1], "unary", 2 * std::size_t(n));
    const std::vector<std::int64_t> edges = read_array<std::int64_t>(argv[1], "edges", 2 * std::size_t(m));
    const std::vector<std::int32_t> pairwise =
        read_array<std::int32_t>(argv[1], "pairwise", 4 * std::size_t(m));
    std::vector<std::int8_t> labels(static_cast<std::size_t>(n));
    double best = 1e300;
    long open = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        qpbo::QpboSolver<std::int32_t> q(n, m);
        if (plan) {
            const Arrays source{n, std::size_t(m), unary.data(), edges.data(), pairwise.data()};
            const qpbo_frontend::EnergyPlan<std::int32_t, Arrays> p(source, out_of_memory);
            if (!p.check_bound(0).ok) return 1;
            p.build(q);
        } else {
            q.CreateNodes(n);
            for (int v = 0; v < n; ++v)
                q.AddUnary(v, unary[2 * std::size_t(v)], unary[2 * std::size_t(v) + 1]);
            for (std::size_t t = 0; t < std::size_t(m); ++t)
                q.AddPairwise(static_cast<int>(edges[2 * t]), static_cast<int>(edges[2 * t + 1]),
                              pairwise[4 * t], pairwise[4 * t + 1], pairwise[4 * t + 2], pairwise[4 * t + 3]);
        }
        q.Solve();
        q.FindWeakPersistencies();
        open = 0;
        for (int v = 0; v < n; ++v) {
            labels[std::size_t(v)] = static_cast<std::int8_t>(q.ReadLabel(v));
            open += labels[std::size_t(v)] < 0;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms < best) best = ms;
    }
    std::printf("%.2f %ld\n", best, open);
    return 0;
}
