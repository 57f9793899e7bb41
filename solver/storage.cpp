// Storage of the paired graph: construction, copy, Clear, growth of the node
// and arc blocks, and the free list of edge slots.
//
// Invariants kept here (C = node capacity, A = arc capacity per array):
//   nodes[1] = nodes[0] + C = node_max[0];  node_max[1] = nodes[1] + C;
//   node_shift = C;  arcs[1] = arcs[0] + A = arc_end[0];  arc_mate_shift = A;
//   A is even (whole slots); node_last[0] = nodes[0] + node_num, and
//   node_last[1] = nodes[1] + node_num whenever stage is 1.
//   A slot e is free exactly when arcs[0][2e].sister is null. arc_unused() is
//   even, 0 <= arc_unused() <= A, and unused_end = ref_of(arc_end[0]); the
//   slots from arc_unused() / 2 on are free and their records are zero in
//   both arrays (only taking a slot writes them, growth adds zero ones after
//   them), and in stage 0 the whole of arcs[1] is zero; the free list holds
//   every other free slot once, and none of those. inline_end is unused_end
//   when stage is 0 and the free list is empty, else null. The records of
//   nodes[0] from node_last[0] to node_max[0] are zero, so that CreateNodes
//   need not clear them (the block comes zero-filled; Clear and growth keep
//   it so).
// Because references are indices, copying a block needs no re-pointing;
// growth only re-bases references into the second half of a block.
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif

#include "solver/qpbo.h"

namespace qpbo {

namespace {

// Byte size of `count` records, or 0 when it cannot be represented.
std::size_t block_bytes(std::int64_t count, std::size_t record) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * record;
    if (count <= 0 || bytes / record != static_cast<std::uint64_t>(count) ||
        bytes > static_cast<std::uint64_t>(SIZE_MAX / 2))
        return 0;
    return static_cast<std::size_t>(bytes);
}

// Whether a fault in memory advised for huge pages may stall on the kernel's
// synchronous compaction: true when /sys/kernel/mm/transparent_hugepage/defrag
// selects "always", "madvise" or "defer+madvise" (the kernel marks the mode in
// use with brackets), or cannot be read.
bool advised_faults_may_stall() {
#if defined(__linux__)
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/defrag", "r");
    if (!f) return true;
    char text[128] = {0};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[got] = 0;
    return !(std::strstr(text, "[defer]") || std::strstr(text, "[never]"));
#else
    return true;
#endif
}

// Asks for transparent huge pages on the 2 MiB-aligned interior of a block.
// On large graphs the node and arc blocks are tens of megabytes that the
// max-flow visits all over: with 4 KiB pages the search trees miss the TLB at
// nearly every step. Only advice, and given only where the kernel would not
// make the first touch of each 2 MiB wait for synchronous compaction (on a
// machine whose memory is fragmented that took up to 0.6 s for a 1024 x 1024
// grid whose build is otherwise 60 ms). Called before the new part of a
// block is first touched, so that its pages are huge from the start.
void advise_huge_pages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    static const bool may_stall = advised_faults_may_stall();
    if (may_stall) return;
    const std::uintptr_t huge = std::uintptr_t(1) << 21;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// Makes the pages of the parts of blocks that are about to be filled
// resident in one call each instead of one fault per page (a fault per 4 KiB
// page was about half of a large grid's build). Only advice: kernels before
// 5.14 ignore it. The kernel's work per page (about 2 us here for 4 KiB
// pages) is most of a large build, and it runs side by side in threads of
// one process: parts of 32 MiB and more in all are cut into four pieces,
// three of them made resident by short-lived helper threads beside the
// caller (96 MB: 39 to 50 ms alone, 20 to 25 ms in four threads). Where a
// thread cannot be started, the caller does its piece itself.
struct ResidentPiece {
    std::uintptr_t begin, end;
};

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
void* make_resident(void* piece) {
    const ResidentPiece* p = static_cast<const ResidentPiece*>(piece);
    if (p->end > p->begin)
        (void)madvise(reinterpret_cast<void*>(p->begin), p->end - p->begin, MADV_POPULATE_WRITE);
    return nullptr;
}
#endif

void prefault(void* part0, std::size_t bytes0, void* part1, std::size_t bytes1) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uintptr_t page = 4096;
    const auto pages = [&](void* part, std::size_t bytes) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(part);
        ResidentPiece r = {(start + page - 1) & ~(page - 1), (start + bytes) & ~(page - 1)};
        if (r.end < r.begin) r.end = r.begin;
        return r;
    };
    const ResidentPiece parts[2] = {pages(part0, bytes0), pages(part1, bytes1)};
    const std::uintptr_t total = (parts[0].end - parts[0].begin) + (parts[1].end - parts[1].begin);
    const int ways = 4;
    if (total < (std::uintptr_t(32) << 20)) {
        for (const ResidentPiece& r : parts) make_resident(const_cast<ResidentPiece*>(&r));
        return;
    }
    // At most ways + 1 pieces: each part cut into pieces of at most total / ways.
    const std::uintptr_t step = ((total / ways) + page - 1) & ~(page - 1);
    ResidentPiece pieces[ways + 1];
    int count = 0;
    for (const ResidentPiece& r : parts)
        for (std::uintptr_t b = r.begin; b < r.end && count < ways + 1; b += step)
            pieces[count++] = {b, r.end - b > step ? b + step : r.end};
    pthread_attr_t attr;
    const bool attr_ok = pthread_attr_init(&attr) == 0;
    if (attr_ok) (void)pthread_attr_setstacksize(&attr, std::size_t(64) << 10);
    pthread_t helper[ways + 1];
    bool started[ways + 1] = {};
    for (int k = 1; k < count; ++k)
        started[k] = pthread_create(&helper[k], attr_ok ? &attr : nullptr, make_resident, &pieces[k]) == 0;
    if (attr_ok) pthread_attr_destroy(&attr);
    make_resident(&pieces[0]);
    for (int k = 1; k < count; ++k) {
        if (started[k]) pthread_join(helper[k], nullptr);
        else make_resident(&pieces[k]);
    }
#else
    (void)part0;
    (void)bytes0;
    (void)part1;
    (void)bytes1;
#endif
}

}  // namespace

template <typename REAL>
void QpboSolver<REAL>::allocate_blocks(int node_cap, int arc_cap) {
    node_block = nullptr;
    arc_block = nullptr;
    const std::size_t nbytes =
        node_cap <= MAX_NODE_CAPACITY ? block_bytes(1 + 2 * std::int64_t(node_cap), sizeof(Node)) : 0;
    const std::size_t abytes =
        arc_cap <= MAX_ARC_CAPACITY ? block_bytes(1 + 2 * std::int64_t(arc_cap), sizeof(Arc)) : 0;
    // Both zero-filled by the allocator: the node records are zero until used
    // (see the invariants), and in stage 0 the second arc array is never
    // touched, so its pages need not become resident.
    if (nbytes) node_block = static_cast<Node*>(mem_calloc(1, nbytes));
    if (node_block && abytes) arc_block = static_cast<Arc*>(mem_calloc(1, abytes));
    if (!node_block || !arc_block) {
        // The object is not constructed yet, so its destructor will not run.
        mem_free(node_block);
        node_block = nullptr;
        out_of_memory(error_callback);
    }
    advise_huge_pages(node_block, nbytes);
    advise_huge_pages(arc_block, abytes);
    // What the first stage fills: the first node array (CreateNodes) and the
    // first arc array (AddPairwise). The second arrays stay untouched until
    // the paired stage needs them.
    prefault(node_block, sizeof(Node) * (1 + std::size_t(node_cap)), arc_block,
             sizeof(Arc) * (1 + std::size_t(arc_cap)));
    std::memset(static_cast<void*>(node_block), 0, sizeof(Node));  // the null dummy
    std::memset(static_cast<void*>(arc_block), 0, sizeof(Arc));
    nodes[0] = node_block + 1;
    nodes[1] = nodes[0] + node_cap;
    node_max[0] = nodes[1];
    node_max[1] = nodes[1] + node_cap;
    node_shift = node_cap;
    arcs[0] = arc_block + 1;
    arcs[1] = arcs[0] + arc_cap;
    arc_end[0] = arcs[1];
    arc_end[1] = arcs[1] + arc_cap;
    arc_mate_shift = arc_cap;
    unused_end = ref_of(arc_end[0]);
}

template <typename REAL>
QpboSolver<REAL>::QpboSolver(int node_num_max, int edge_num_max, ErrorFunction err_function)
    : node_num(0),
      orphan_pool(nullptr),
      error_callback(err_function),
      const_energy(0),
      maxflow_runs(0),
      record_changes(false),
      changed_nodes(nullptr),
      stage(0),
      all_submodular(true),
      labelled(false),
      probe_stopped(false),
      fix_records(nullptr),
      queue_front{nullptr, nullptr},
      queue_last{nullptr, nullptr},
      orphan_head(nullptr),
      orphan_tail(nullptr),
      ts_counter(0) {
    std::int64_t node_cap = std::int64_t(node_num_max) + 4;
    if (node_cap < 16) node_cap = 16;
    std::int64_t edge_cap = edge_num_max < 16 ? 16 : edge_num_max;
    if (node_cap > MAX_NODE_CAPACITY || 2 * edge_cap > MAX_ARC_CAPACITY) out_of_memory(error_callback);
    allocate_blocks(static_cast<int>(node_cap), static_cast<int>(2 * edge_cap));
    node_last[0] = nodes[0];
    node_last[1] = nodes[1];
    // Both arc arrays are zero from the allocator: every slot is free and
    // never used, so the free list is empty.
    first_free = nullptr;
    unused_ref = ref_of(arcs[0]);
    refresh_inline_end();
}

template <typename REAL>
QpboSolver<REAL>::QpboSolver(const QpboSolver& q)
    : node_num(q.node_num),
      orphan_pool(nullptr),
      error_callback(q.error_callback),
      const_energy(q.const_energy),
      maxflow_runs(0),
      record_changes(false),
      changed_nodes(nullptr),
      stage(q.stage),
      all_submodular(q.all_submodular),
      labelled(q.labelled),
      probe_stopped(false),
      fix_records(nullptr),
      queue_front{nullptr, nullptr},
      queue_last{nullptr, nullptr},
      orphan_head(nullptr),
      orphan_tail(nullptr),
      ts_counter(0),
      adoption_rule(q.adoption_rule),
      weak_searches(q.weak_searches),
      probe_reach_slots(q.probe_reach_slots),
      probe_holds(q.probe_holds) {
    allocate_blocks(q.node_shift, q.arc_mate_shift);
    node_last[0] = nodes[0] + node_num;
    node_last[1] = nodes[1] + (stage == 1 ? node_num : 0);  // array 1 is empty in stage 0
    std::memcpy(static_cast<void*>(node_block), q.node_block,
                sizeof(Node) * (1 + 2 * std::size_t(node_shift)));
    std::memcpy(static_cast<void*>(arc_block), q.arc_block,
                sizeof(Arc) * (1 + 2 * std::size_t(arc_mate_shift)));
    unused_ref = q.unused_ref;
    rebuild_free_list();
}

template <typename REAL>
QpboSolver<REAL>::~QpboSolver() {
    destroy_pool(orphan_pool);
    destroy_pool(changed_nodes);
    destroy_pool(fix_records);
    mem_free(node_block);
    mem_free(arc_block);
}

template <typename REAL>
void QpboSolver<REAL>::Clear() {
    std::memset(static_cast<void*>(nodes[0]), 0, sizeof(Node) * std::size_t(node_num));
    node_last[0] = nodes[0];
    node_last[1] = nodes[1];
    node_num = 0;
    destroy_pool(orphan_pool);
    destroy_pool(changed_nodes);
    destroy_pool(fix_records);
    maxflow_runs = 0;
    const_energy = 0;
    // Only the slots below arc_unused() / 2 were ever written, the second
    // array's only in the paired stage.
    const std::size_t used = std::size_t(arc_unused());
    std::memset(static_cast<void*>(arcs[0]), 0, sizeof(Arc) * used);
    if (stage == 1) std::memset(static_cast<void*>(arcs[1]), 0, sizeof(Arc) * used);
    first_free = nullptr;
    unused_ref = ref_of(arcs[0]);
    stage = 0;
    refresh_inline_end();
    all_submodular = true;
    labelled = false;
}

template <typename REAL>
void QpboSolver<REAL>::rebuild_free_list() {
    first_free = nullptr;
    Arc* last = nullptr;
    Arc* const end = used_arc_end();
    for (Arc* a = arcs[0]; a < end; a += 2) {
        if (a->sister) continue;
        if (last) last->next_out = ref_of(a);
        else first_free = a;
        last = a;
    }
    if (last) last->next_out = REF_NULL;
    refresh_inline_end();
}

template <typename REAL>
void QpboSolver<REAL>::grow_nodes(int node_num_max_new) {
    // node_shift is the node capacity: mates are found by index arithmetic.
    QPBO_REQUIRE(node_num_max_new > node_shift);
    const int old_cap = node_shift;
    const int new_cap = node_num_max_new;
    const std::size_t bytes =
        new_cap <= MAX_NODE_CAPACITY ? block_bytes(1 + 2 * std::int64_t(new_cap), sizeof(Node)) : 0;
    Node* block = bytes ? static_cast<Node*>(mem_realloc(node_block, bytes)) : nullptr;
    if (!block) out_of_memory(error_callback);
    advise_huge_pages(block, bytes);
    node_block = block;
    nodes[0] = node_block + 1;
    if (stage == 1) {
        std::memmove(static_cast<void*>(nodes[0] + new_cap), nodes[0] + old_cap,
                     sizeof(Node) * std::size_t(node_num));
    }
    nodes[1] = nodes[0] + new_cap;
    node_max[0] = nodes[1];
    node_max[1] = nodes[1] + new_cap;
    node_last[0] = nodes[0] + node_num;
    node_last[1] = nodes[1] + (stage == 1 ? node_num : 0);
    node_shift = new_cap;
    // The rest of nodes[0]: new memory, or where nodes[1] lay before.
    std::memset(static_cast<void*>(node_last[0]), 0, sizeof(Node) * std::size_t(new_cap - node_num));

    // Heads in the second node array move with it.
    const NodeRef boundary = static_cast<NodeRef>(old_cap) * NODE_REF_STEP;  // last ref of old nodes[0]
    const NodeRef delta = static_cast<NodeRef>(new_cap - old_cap) * NODE_REF_STEP;
    for (int k = 0; k < (stage == 1 ? 2 : 1); ++k) {
        for (Arc* a = arcs[k]; a < arc_end[k]; ++a) {
            if (a->sister && a->head > boundary) a->head += delta;
        }
    }
}

template <typename REAL>
void QpboSolver<REAL>::grow_arcs(int arc_num_max) {
    // Beyond what the references can address: reported as exhausted memory.
    if (arc_num_max > MAX_ARC_CAPACITY) out_of_memory(error_callback);
    arc_num_max += arc_num_max & 1;  // whole slots
    const int arc_num_max_old = arc_mate_shift;
    QPBO_REQUIRE(arc_num_max > arc_num_max_old);
    const int old_cap = arc_num_max_old;
    const int new_cap = arc_num_max;
    const std::size_t bytes = block_bytes(1 + 2 * std::int64_t(new_cap), sizeof(Arc));
    Arc* block = bytes ? static_cast<Arc*>(mem_realloc(arc_block, bytes)) : nullptr;
    if (!block) out_of_memory(error_callback);
    advise_huge_pages(block, bytes);
    arc_block = block;
    arcs[0] = arc_block + 1;
    arcs[1] = arcs[0] + new_cap;
    arc_end[0] = arcs[1];
    arc_end[1] = arcs[1] + new_cap;
    arc_mate_shift = new_cap;
    unused_end = ref_of(arc_end[0]);  // unused_ref stays: arcs[0] has not moved
    const std::size_t tail = std::size_t(new_cap - old_cap);
    if (stage == 1) {
        std::memmove(static_cast<void*>(arcs[1]), arcs[0] + old_cap, sizeof(Arc) * std::size_t(old_cap));
        std::memset(static_cast<void*>(arcs[0] + old_cap), 0, sizeof(Arc) * tail);
        std::memset(static_cast<void*>(arcs[1] + old_cap), 0, sizeof(Arc) * tail);
    } else {
        std::memset(static_cast<void*>(arcs[0] + old_cap), 0, sizeof(Arc) * (tail + std::size_t(new_cap)));
    }

    // References into the second arc array move with it.
    const ArcRef boundary = static_cast<ArcRef>(old_cap) * ARC_REF_STEP;
    const ArcRef delta = static_cast<ArcRef>(new_cap - old_cap) * ARC_REF_STEP;
    auto rebase = [&](ArcRef& r) {
        if (r > boundary) r += delta;
    };
    const int arrays = stage == 1 ? 2 : 1;
    for (int k = 0; k < arrays; ++k) {
        for (Node* i = nodes[k]; i < nodes[k] + node_num; ++i) rebase(i->first);
        for (Arc* a = arcs[k]; a < arc_end[k]; ++a) {
            if (!a->sister) continue;
            rebase(a->next_out);
            rebase(a->sister);
        }
    }
    rebuild_free_list();
}

template <typename REAL>
void QpboSolver<REAL>::reserve_edges(int n) {
    if (GetEdgeCapacity() < n) {
        if (2 * std::int64_t(n) > MAX_ARC_CAPACITY) out_of_memory(error_callback);
        grow_arcs(2 * n);
    }
}

#define QPBO_INSTANTIATE(R)                                      \
    template QpboSolver<R>::QpboSolver(int, int, ErrorFunction); \
    template QpboSolver<R>::QpboSolver(const QpboSolver<R>&);    \
    template QpboSolver<R>::~QpboSolver();                       \
    template void QpboSolver<R>::Clear();                        \
    template void QpboSolver<R>::allocate_blocks(int, int);      \
    template void QpboSolver<R>::rebuild_free_list();            \
    template void QpboSolver<R>::grow_nodes(int);                \
    template void QpboSolver<R>::grow_arcs(int);                 \
    template void QpboSolver<R>::reserve_edges(int);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
