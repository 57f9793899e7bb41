// QpboSolver<REAL>: minimisation of energies of binary variables by roof
// duality, with weak persistencies, probing and an improvement move.
//
// Instances: int32_t, int64_t, float, double (explicit, in the library).
//
// ---------------------------------------------------------------------------
// The data structure
// ---------------------------------------------------------------------------
// Every variable is represented twice: by a node for itself in nodes[0] and by
// its mate, standing for the complement, at the same index of nodes[1]. Every
// pairwise term owns an edge slot of four arcs: two sisters in arcs[0] and
// their mates, also sisters, at the same positions of arcs[1].
//
//   node_block   one allocation of 1 + 2*C Node records (C = node capacity):
//                record 0 is a dummy so that reference 0 means null;
//                nodes[0] = node_block + 1, nodes[1] = nodes[0] + C.
//   arc_block    one allocation of 1 + 2*A Arc records (A = arc capacity per
//                array, even): record 0 is a dummy; arcs[0] = arc_block + 1,
//                arcs[1] = arcs[0] + A.
//   NodeRef      32-bit offset into node_block counted in NODE_UNIT bytes
//                (8 when the record size is a multiple of 8, else 4), so
//                that a reference becomes an address in one scaled-index
//                load: record k has reference k * NODE_REF_STEP; 0 is null,
//                records 1..C are nodes[0], C+1..2C nodes[1]. The mate of a
//                node is node_shift (= C) records away.
//   ArcRef       the same for arc_block in ARC_UNIT bytes: 0 null, records
//                1..A arcs[0], A+1..2A arcs[1]; PARENT_TERMINAL and
//                PARENT_ORPHAN are reserved values above every real arc. The
//                mate of an arc is arc_mate_shift (= A) records away.
//   edge slot e  arcs[0][2e] (forward) and arcs[0][2e+1] (reverse), sisters of
//                each other; arcs[1][2e], arcs[1][2e+1] their mates. The slot
//                is free exactly when arcs[0][2e].sister is null.
//   unused_ref   the reference of the first arc of the first slot never used
//                (unused_end, the reference of arc_end[0], when none is left);
//                its position in arcs[0] is arc_unused(), even. Every slot from
//                arc_unused() / 2 on is free, and its records are zero in both
//                arrays. inline_end is unused_end in stage 0 while the free
//                list is empty, else null: AddPairwise's inline path takes the
//                slot at unused_ref only below it, one test for three.
//   free list    first_free, linked through next_out: the other free slots,
//                those below arc_unused() / 2 (freed by probing, contraction or
//                the merging of parallel edges). An entry is one arc of a
//                free slot, in either array; its slot is (position in its own
//                array) / 2. After a rebuild: arcs[0][2k] of each free slot
//                below arc_unused() / 2, ascending k. A new term takes the free
//                list's first entry, else slot arc_unused() / 2: the order of
//                one list through every free slot with the never used ones at
//                its end, without a pass that links them.
//   tail(a)      = head(sister(a)).
//   Overlays     region shares stamp; dfs_parent shares distance; dfs_arc shares
//                parent; queue_next also links the finish stack of the
//                weak-persistency search.
//
// Energy encoding (see terms.cpp): the source side of the cut is label 0, the
// sink side label 1. tr_cap = t adds t * x_i; an arc P -> Q with residual
// capacity c adds c when P is on the source side and Q on the sink side.
// Stage 0: only nodes[0] / arcs[0] are live; stage 1: the paired graph.
//
// References are 32-bit indices rather than pointers: on 64-bit hosts this
// halves the records, growth and copying need no re-pointing of arrays into
// the same block, and the limits below keep every index in range.
// ---------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "solver/errors.h"
#include "solver/pools.h"

namespace qpbo {

typedef int NodeId;  // 0-based variable index
typedef int EdgeId;  // edge slot index

typedef std::uint32_t NodeRef;
typedef std::uint32_t ArcRef;

// Largest node capacity and arc capacity per array that keep every reference
// (and PARENT_TERMINAL / PARENT_ORPHAN) representable and every byte count of
// a block inside size_t on 32-bit hosts.
constexpr std::uint32_t REF_NULL = 0;
constexpr ArcRef PARENT_TERMINAL = 0xFFFFFFFFu;
constexpr ArcRef PARENT_ORPHAN = 0xFFFFFFFEu;
constexpr std::int32_t DIST_UNREACHABLE = 2147483647;

// The type in which the solver sums an energy over all its terms (the
// constant, a labelling's energy, the lower bound): 64 bits for the integer
// instances, so that the sums of int32 energies are exact whatever their
// size (every term fits in REAL, their sum over a large image need not),
// REAL itself for the floating ones.
template <typename REAL>
using EnergySum = typename std::conditional<std::is_integral<REAL>::value, std::int64_t, REAL>::type;

// Adds to an energy sum with wrap-around instead of undefined overflow; exact
// while the true sum fits in 64 bits.
template <typename SUM, typename REAL>
inline void add_constant(SUM& c, REAL x) {
    if constexpr (std::is_integral<SUM>::value) {
        typedef typename std::make_unsigned<SUM>::type U;
        c = static_cast<SUM>(static_cast<U>(static_cast<U>(c) + static_cast<U>(static_cast<SUM>(x))));
    } else {
        c += x;
    }
}

// Composes two probing mappings (see contract.cpp).
void compose_mapping(int n, int* mapping, const int* mapping1);

template <typename REAL>
class QpboSolver;

// The tests' one view of the internals (tests/support/solver_internals.h).
template <typename REAL>
struct SolverInternals;

// The headroom measure of the integer instances (headroom.h).
struct LoadMeasure;

// The capacities a run changes, saved for probing's holds (flow_journal.h).
template <typename REAL>
class FlowJournal;

// The max-flow's working state and its driver (maxflow.cpp, which alone
// defines them), declared here so that the class can name them as friends.
// The state stays in each source's unnamed namespace, where the compiler
// inlines its members most freely; the driver, a function, cannot be
// befriended there by every compiler, so it has a namespace of its own.
namespace {
template <typename REAL>
struct SearchTrees;
}  // namespace
namespace maxflow_detail {
enum class Start;
template <typename REAL>
void run_from(QpboSolver<REAL>& q, Start start, bool record);
template <typename REAL>
void run_near_from_scratch(QpboSolver<REAL>& q, bool push_short);  // maxflow_near.cpp
template <typename REAL>
bool run_plain_by_node(QpboSolver<REAL>& q);  // maxflow_near.cpp
template <typename REAL>
void run_near_reuse(QpboSolver<REAL>& q);  // maxflow_near.cpp
}  // namespace maxflow_detail
template <typename REAL, typename Operation>
void on_trees(QpboSolver<REAL>& q, bool takes_orphans, Operation operation);

template <typename REAL>
class QpboSolver {
    friend struct SolverInternals<REAL>;
    friend struct LoadMeasure;
    friend struct SearchTrees<REAL>;
    friend void maxflow_detail::run_from<REAL>(QpboSolver<REAL>& q, maxflow_detail::Start start, bool record);
    friend void maxflow_detail::run_near_from_scratch<REAL>(QpboSolver<REAL>& q, bool push_short);
    friend bool maxflow_detail::run_plain_by_node<REAL>(QpboSolver<REAL>& q);
    friend void maxflow_detail::run_near_reuse<REAL>(QpboSolver<REAL>& q);
    template <typename R, typename Operation>
    friend void on_trees(QpboSolver<R>& q, bool takes_orphans, Operation operation);

private:
    // ---------------------------------------------------------------- records
    // (private, like every part of the storage)
    struct Node {
        ArcRef first;        // first outgoing arc; null when none
        NodeRef queue_next;  // active-queue link / finish-stack link
        // flag word, from bit 0 upwards
        unsigned is_sink : 1;
        unsigned marked : 1;
        unsigned in_changed_list : 1;
        unsigned is_removed : 1;
        int label : 2;         // 0, 1, or -1 for unlabelled
        int probe_label0 : 2;  // -1 when none
        int probe_label1 : 2;
        unsigned list_flag : 2;
        unsigned seed_label : 1;
        unsigned unused_flags : 19;
        union {
            std::int32_t stamp;   // max-flow time stamp
            std::int32_t region;  // weak persistencies
        };
        union {
            std::int32_t distance;  // max-flow distance to the terminal
            NodeRef dfs_parent;     // weak persistencies
        };
        union {
            ArcRef parent;   // max-flow tree arc, or PARENT_TERMINAL/ORPHAN
            ArcRef dfs_arc;  // weak persistencies
        };
        REAL tr_cap;  // > 0: from the source; < 0: minus the capacity to the sink
    };

    struct Arc {
        NodeRef head;
        ArcRef next_out;  // next arc of the tail's list; free-list link
        ArcRef sister;    // null marks a free slot
        REAL r_cap;       // residual capacity, >= 0 between operations
    };

    struct OrphanItem {
        Node* node;
        OrphanItem* next;
    };

    struct FixRecord {
        Node* node;
        REAL amount;
    };

public:
    // Contracts of the public operations. n is the number of variables, m the
    // number of edge slots (GetEdgeCapacity), a "variable" argument must lie
    // in 0 .. n-1 and an edge argument must name a slot in use. A violated
    // precondition ends the call through the fatal exit (errors.h) with a
    // message that names the operation and the fault; exhausted memory goes
    // to the ErrorFunction, then to the fatal exit. Energies are what the
    // caller's terms sum to; "twice" values are doubled so that both stages
    // give them exactly in the integer instances.

    // ----------------------------------------------------------- probing opts
    struct ProbeOptions {
        ProbeOptions()
            : implication_mode(2),
              weak_after_pass(0),
              hard_capacity(100000),
              visit_order(nullptr),
              shuffle_seed(0),
              spread_steps(3),
              max_passes(100),
              progress_callback(nullptr) {}
        int implication_mode;                       // 0 none; else add implication edges; 2: also grow edges
        int weak_after_pass;                        // flag
        REAL hard_capacity;                         // makes an implication hard
        int* visit_order;                           // first pass's order of visiting, or null
        unsigned shuffle_seed;                      // not 0 and no visit_order: random order
        int spread_steps;                           // how far re-probing spreads (negative: full sweeps)
        int max_passes;                             // at least one pass always runs
        bool (*progress_callback)(int unlabelled);  // true stops probing
    };

    // ----------------------------------------------- construction and storage
    // An empty solver with room for node_num_max variables and edge_num_max
    // pairwise terms (both grow on demand).
    // err_function, if given, hears "Not enough memory!" before the fatal
    // exit. Allocates the two blocks; O(node_num_max + edge_num_max). Where
    // the parts the first stage fills reach 32 MiB (Linux), three helper
    // threads make them resident beside the caller and end before it returns.
    QpboSolver(int node_num_max, int edge_num_max, ErrorFunction err_function = nullptr);
    // An independent copy in every respect (terms, flow, labels, seeds);
    // O(capacity).
    QpboSolver(const QpboSolver& q);
    QpboSolver& operator=(const QpboSolver&) = delete;
    ~QpboSolver();

    // Removes every variable and term and forgets every solve; the capacity
    // stays. O(m).
    void Clear();

    // The number of variables n; O(1).
    int GetNodeNum() const { return static_cast<int>(node_last[0] - nodes[0]); }
    // The number of edge slots m, used or free; edge ids lie in 0 .. m-1. O(1).
    int GetEdgeCapacity() const { return static_cast<int>((arc_end[0] - arcs[0]) / 2); }
    // The most variables and edge slots any solver of this instance can
    // address (growth beyond them is exhausted memory); front ends refuse
    // larger problems before they build one.
    static constexpr std::int64_t MaxNodeNum() { return MAX_NODE_CAPACITY; }
    static constexpr std::int64_t MaxEdgeNum() { return MAX_ARC_CAPACITY / 2; }

    // ----------------------------------------------------------- energy terms
    // Adds num >= 0 variables without terms and returns the first one's id.
    // Amortised O(num).
    NodeId CreateNodes(int num);
    // Adds E0 [x_i = 0] + E1 [x_i = 1]; O(1).
    void AddUnary(NodeId i, REAL E0, REAL E1) {
        // The first stage inline; the paired graph and a failing check out
        // of line.
        if (stage != 0 || static_cast<unsigned>(i) >= static_cast<unsigned>(node_num))
            return add_unary_paired(i, E0, E1);
        nodes[0][i].tr_cap += E1 - E0;
        add_constant(const_energy, E0);
    }
    // Adds the term E(x_i, x_j) over two different variables and returns the
    // id of its edge slot (the free slot reused first, else a new one).
    // Amortised O(1); before Solve, or after it for a later solve.
    EdgeId AddPairwise(NodeId i, NodeId j, REAL E00, REAL E01, REAL E10, REAL E11) {
        // The first stage's common case inline (the graph is built one term
        // at a time, millions of times): two valid variables, an empty free
        // list and a slot never used, a term whose two differences are both
        // non-negative in its form. Everything else, the checks that fail
        // included, takes the general road, which checks and reports.
        // inline_end tests the stage, the free list and the room left in one.
        // (Split in two conditions, the compiler compares i and j with n
        // apart rather than their maximum: one instruction less.)
        const std::size_t a = unused_ref;
        const unsigned n = static_cast<unsigned>(node_num);
        if (a >= inline_end || static_cast<unsigned>(i) >= n) return add_new_edge(i, j, E00, E01, E10, E11);
        if (static_cast<unsigned>(j) >= n || i == j) return add_new_edge(i, j, E00, E01, E10, E11);
        // Either form's first arc from i: submodular to j, else to j's
        // complement, unlinked until the second copy is built. Two
        // non-negative differences of the submodular form make the term
        // submodular (for floating REAL too: their sum is not negative), so
        // that test comes first and alone decides the common case.
        const REAL d01 = E01 - E00, d10 = E10 - E11;
        if (d01 >= 0 && d10 >= 0) return add_fresh_edge<true>(i, j, a, E11 - E00, d01, d10, E00);
        if (is_submodular(E00, E01, E10, E11)) return add_new_edge(i, j, E00, E01, E10, E11);
        const REAL cij = E00 - E01, cji = E11 - E10;
        if (cij < 0 || cji < 0) return add_new_edge(i, j, E00, E01, E10, E11);
        return add_fresh_edge<false>(i, j, a, E10 - E01, cij, cji, E00);
    }
    // Adds a term to edge e, which must join exactly i and j (in either
    // order). O(1).
    void AddPairwiseToEdge(EdgeId e, NodeId i, NodeId j, REAL E00, REAL E01, REAL E10, REAL E11);
    // Merges every group of edges between the same two variables into one;
    // the energy stays. Enters the paired graph (as a solve with a
    // non-submodular term does). O(n + m).
    void JoinParallelEdges();

    // ------------------------------------------------------------------ solve
    // Minimises the roof-duality relaxation: a max-flow on the first copy of
    // the graph and, when a term is non-submodular, a second one on the
    // paired graph (twice the size) continued from the first. Labels every
    // variable whose two copies the minimum cut separates. Augmenting paths
    // over two search trees: no useful bound in n and m, in practice close to
    // linear on image-like grids. Allocates its pools on the first call.
    void Solve();
    // The label of variable i: 0, 1, or -1 for unlabelled; O(1).
    // Precondition: Solve or ProbeAll has run since the construction or the
    // last Clear (FindWeakPersistencies and ImproveLabels then refine them).
    int ReadLabel(NodeId i) const;
    // After Solve: labels more variables from the strongly connected regions
    // of the residual paired graph (weak persistencies); labels already
    // given stay. O(n + m), no allocation; the next max-flow starts afresh.
    void FindWeakPersistencies();
    // The region of variable i found by FindWeakPersistencies; only after a
    // solve that entered the paired graph. O(1).
    int GetRegion(NodeId i) const;
    // After Solve: the regions' variables are labelled in agreement with
    // their seed labels (SeedLabel) where the residual graph allows, then
    // FindWeakPersistencies runs. Changes the stored network. O(n + m).
    void FindWeakPersistenciesBySeed();

    // ------------------------------------------------ improvement and probing
    // Sets the seed label of variable i to x & 1 (the labelling that
    // ImproveLabels improves). O(1).
    void SeedLabel(NodeId i, int x);
    // The improvement move: after Solve, each variable of order[0 .. count)
    // (each a variable) that the cut leaves open is held at its seed label,
    // one max-flow each, and the labels are read from the final cut. The
    // labelling it ends with (ReadLabel, and the new seed labels) has an
    // energy no higher than the seeds'. fixed_out, if not null, gets 1 for
    // each variable held, 0 for the others (n entries). Returns whether a
    // seed label changed. The integer instances refuse energies whose holds
    // would leave REAL. One max-flow run, reusing the trees, per open
    // variable in the order.
    bool ImproveLabels(int count, const int* order, int* fixed_out);
    // Probing: up to options.max_passes passes, each holding every open
    // variable at 0 and at 1 in turn, fixing what both holds decide, merging
    // variables that follow the probed one, and writing implications as hard
    // terms; after each pass the graph is contracted to the variables left
    // (variable 0 of the smaller graph is a constant, label 0). mapping must
    // have n entries; it receives, for every original variable k, 2 v + s:
    // x_k = x'_v xor s in the final smaller graph (v = 0: x_k = s). The
    // solver then holds the smaller graph. Allocates O(n + m) work arrays;
    // two max-flow runs with reused trees and a settling one per probed
    // variable and sweep.
    void ProbeAll(int* mapping, const ProbeOptions& options);

    // ------------------------------------------------------ energy read-back
    // The next edge slot in use after e (e < 0: the first), or -1; O(m) at
    // worst.
    EdgeId NextEdge(EdgeId e) const;
    // Twice the unary term of variable i as the network stores it now (a
    // max-flow rewrites the terms but not the energy): E0 = 0. O(1).
    void TwiceUnaryTerm(NodeId i, REAL& E0, REAL& E1) const;
    // Twice the pairwise term of edge e as stored now, and its variables.
    // O(1).
    void TwicePairwiseTerm(EdgeId e, NodeId& i, NodeId& j, REAL& E00, REAL& E01, REAL& E10, REAL& E11) const;
    // The three sums below are taken in EnergySum<REAL> (64 bits for the
    // integer instances): exact for every int32 energy whose terms the
    // instance holds, and for an int64 energy while eight times the sum of
    // the absolute values of its entries fits in int64 (beyond that they
    // wrap; the front ends then report them as not computed).
    // Twice the energy of labels[0 .. n) (entries 1 count as 1, others as 0).
    // O(n + m).
    EnergySum<REAL> TwiceEnergy(const int* labels) const;
    // Twice the energy of the current labels (unlabelled as 0), or of the
    // seed labels. O(n + m).
    EnergySum<REAL> TwiceLabelEnergy(bool use_seed) const;
    // Twice a lower bound of the energy; after Solve, the bound of the roof
    // duality. O(n + m).
    EnergySum<REAL> TwiceLowerBound() const;

    // ------------------------------------------------------------ text format
    // Writes the stored energy to path: format 0 the solver's own text
    // format, 1 a polynomial form (int32 instance only). False when the file
    // cannot be written. O(n + m).
    bool WriteText(const char* path, int format);
    // Replaces the solver's contents by the energy in path (the solver's own
    // format, this instance's type). False, with a message through the print
    // handler, when the file cannot be read or does not fit. O(size of file).
    bool ReadText(const char* path);
    // The instance's type name and number conversion as the text format
    // writes them. O(1).
    static void TypeNames(const char*& type_name, const char*& conversion);

    // ------------------------------------------------------ debugging checks
    // In the paired graph, checks that the second copy mirrors the first;
    // a mismatch ends through the fatal exit. O(n + m).
    void CheckPairedSymmetry();

private:
    // =========================================================================
    // Internal operations. They trust their callers; the tests reach them,
    // phase by phase, through SolverInternals.
    // =========================================================================
    void check_consistency(Node* current_node);

    // -- references and mates
    // References count NODE_UNIT / ARC_UNIT bytes rather than records: the
    // scale of an indexed load (at most 8 on the machines we build for) then
    // turns a reference into an address with no multiplication, which the
    // max-flow does at nearly every step (bench/README.md has what it saved).
    static constexpr std::size_t NODE_UNIT = sizeof(Node) % 8 == 0 ? 8 : 4;
    static constexpr std::size_t ARC_UNIT = sizeof(Arc) % 8 == 0 ? 8 : 4;
    static_assert(sizeof(Node) % NODE_UNIT == 0 && sizeof(Arc) % ARC_UNIT == 0, "record sizes");
    static constexpr std::uint32_t NODE_REF_STEP = sizeof(Node) / NODE_UNIT;  // per record
    static constexpr std::uint32_t ARC_REF_STEP = sizeof(Arc) / ARC_UNIT;
    // The largest node capacity and arc capacity per array whose references
    // (up to 2 C or 2 A records) stay below the reserved parent values.
    // Growth beyond them is reported as exhausted memory.
    static constexpr std::int64_t MAX_NODE_CAPACITY = (0xFFFFFFF0u / NODE_REF_STEP - 1) / 2;
    static constexpr std::int64_t MAX_ARC_CAPACITY =
        ((0xFFFFFFF0u / ARC_REF_STEP - 1) / 2) & ~std::int64_t(1);
    static_assert((2 * MAX_NODE_CAPACITY + 1) * NODE_REF_STEP < PARENT_ORPHAN, "node references");
    static_assert((2 * MAX_ARC_CAPACITY + 1) * ARC_REF_STEP < PARENT_ORPHAN, "arc references");
    static Node* node_in(Node* block, NodeRef r) {
        return reinterpret_cast<Node*>(reinterpret_cast<char*>(block) + std::size_t(r) * NODE_UNIT);
    }
    static Arc* arc_in(Arc* block, ArcRef r) {
        return reinterpret_cast<Arc*>(reinterpret_cast<char*>(block) + std::size_t(r) * ARC_UNIT);
    }
    static NodeRef node_ref_in(const Node* block, const Node* p) {
        return static_cast<NodeRef>(
            std::size_t(reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(block)) / NODE_UNIT);
    }
    // The reference of nodes[0][i], (i + 1) * NODE_REF_STEP, in the width of
    // an address. A step of 7 (a record of 28 bytes) is written 8 i + 7 - i,
    // which compilers form in two instructions (a scaled add with the 7 as
    // its offset, a subtraction) where from (i + 1) * 7 they make three (an
    // increment first). Exact in modular arithmetic: the reference itself
    // fits in 32 bits, and the low three bits of 8 i are zero, also wrapped.
    static std::size_t node_ref_of_index(unsigned i) {
        const std::size_t x = i;
        if constexpr (NODE_REF_STEP == 7) return ((x << 3) | 7) - x;
        else return (x + 1) * NODE_REF_STEP;
    }
    Node* node_at(NodeRef r) const { return node_in(node_block, r); }
    Arc* arc_at(ArcRef r) const { return arc_in(arc_block, r); }
    NodeRef ref_of(const Node* p) const { return node_ref_in(node_block, p); }
    ArcRef ref_of(const Arc* a) const {
        return static_cast<ArcRef>(
            std::size_t(reinterpret_cast<const char*>(a) - reinterpret_cast<const char*>(arc_block)) /
            ARC_UNIT);
    }
    Node* head_of(const Arc* a) const { return node_at(a->head); }
    Arc* sister_of(const Arc* a) const { return arc_at(a->sister); }
    Arc* next_of(const Arc* a) const { return a->next_out ? arc_at(a->next_out) : nullptr; }
    Arc* first_of(const Node* i) const { return i->first ? arc_at(i->first) : nullptr; }

    bool IsNode0(const Node* i) const { return i < nodes[1]; }
    Node* GetMate0(Node* i) const {
        QPBO_DEBUG_ASSERT(i < nodes[1]);
        return i + node_shift;
    }
    Node* GetMate1(Node* i) const {
        QPBO_DEBUG_ASSERT(i >= nodes[1]);
        return i - node_shift;
    }
    Node* GetMate(Node* i) const { return IsNode0(i) ? GetMate0(i) : GetMate1(i); }
    bool IsArc0(const Arc* a) const { return a < arcs[1]; }
    Arc* GetArcMate0(Arc* a) const {
        QPBO_DEBUG_ASSERT(a < arcs[1]);
        return a + arc_mate_shift;
    }
    Arc* GetArcMate1(Arc* a) const {
        QPBO_DEBUG_ASSERT(a >= arcs[1]);
        return a - arc_mate_shift;
    }
    Arc* GetArcMate(Arc* a) const { return IsArc0(a) ? GetArcMate0(a) : GetArcMate1(a); }
    NodeId node_index(const Node* i) const {  // index of a node of either array
        return static_cast<NodeId>(IsNode0(i) ? i - nodes[0] : i - nodes[1]);
    }
    Node* first_copy(Node* i) const { return IsNode0(i) ? i : GetMate1(i); }  // i's variable in nodes[0]

    // -- storage (storage.cpp)
    void grow_nodes(int node_num_max_new);
    void grow_arcs(int arc_num_max);
    void reserve_edges(int n);
    void rebuild_free_list();
    void allocate_blocks(int node_cap, int arc_cap);  // construction and copy

    // -- terms (terms.cpp)
    // AddUnary's road for the paired graph, and its check.
    void add_unary_paired(NodeId i, REAL E0, REAL E1);
    // AddPairwise's general road: checks, growth, both stages, every form.
    EdgeId add_new_edge(NodeId i, NodeId j, REAL E00, REAL E01, REAL E10, REAL E11);
    // AddPairwise's common case, its checks passed: the slot never used
    // whose first arc has the reference a, and the term's form (SUBMODULAR) leaves
    // i the terminal capacity ci, the arcs cij and cji (both >= 0) and j
    // none, as decompose_pairwise would.
    template <bool SUBMODULAR>
    EdgeId add_fresh_edge(NodeId i, NodeId j, std::size_t a, REAL ci, REAL cij, REAL cji, REAL E00) {
        unused_ref = a + 2 * ARC_REF_STEP;
        // References in the width of an address (all below 2^32 as the
        // capacities' limits keep them): a reference turns into an address
        // and into the value stored with no widening in between.
        const std::size_t ri_wide = node_ref_of_index(static_cast<unsigned>(i));
        const std::size_t rj_wide = node_ref_of_index(static_cast<unsigned>(j));
        const ArcRef fwd_ref = static_cast<ArcRef>(a), rev_ref = fwd_ref + ARC_REF_STEP;
        const NodeRef ri = static_cast<NodeRef>(ri_wide), rj = static_cast<NodeRef>(rj_wide);
        Arc* fwd = reinterpret_cast<Arc*>(reinterpret_cast<char*>(arc_block) + a * ARC_UNIT);
        Arc* rev = fwd + 1;
        Node* pi = reinterpret_cast<Node*>(reinterpret_cast<char*>(node_block) + ri_wide * NODE_UNIT);
        fwd->sister = rev_ref;
        rev->sister = fwd_ref;
        fwd->r_cap = cij;
        rev->r_cap = cji;
        rev->head = ri;
        if (SUBMODULAR) {
            Node* pj = reinterpret_cast<Node*>(reinterpret_cast<char*>(node_block) + rj_wide * NODE_UNIT);
            fwd->next_out = pi->first;
            pi->first = fwd_ref;
            rev->next_out = pj->first;
            pj->first = rev_ref;
            fwd->head = rj;
        } else {
            all_submodular = false;
            fwd->head = rj + static_cast<NodeRef>(node_shift) * NODE_REF_STEP;
            fwd->next_out = REF_NULL;
            rev->next_out = REF_NULL;
        }
        pi->tr_cap += ci;
        add_constant(const_energy, E00);
        return static_cast<EdgeId>(a / (2 * ARC_REF_STEP));
    }
    // Whether a term takes the submodular form. For floating REAL the form
    // is decided on the differences that the decomposition adds up, rounded
    // as it rounds them, so that its arc capacities are never negative.
    // Compared as sums, E00 + E11 <= E01 + E10, floating energies could round
    // to the other order: (2^24, 2^24, 2^-132, 1) in float tied as sums and
    // left an arc of capacity -1, which the max-flow then took for residual
    // capacity. For the integer instances the two tests agree, and the sums
    // take two instructions fewer.
    static bool is_submodular(REAL E00, REAL E01, REAL E10, REAL E11) {
        if constexpr (std::is_floating_point<REAL>::value)
            return (E01 - E00) + (E10 - E11) >= 0;  // false for NaN
        else return E00 + E11 <= E01 + E10;
    }
    static void decompose_pairwise(REAL e00, REAL e01, REAL e10, REAL e11, REAL& ci, REAL& cj, REAL& cij,
                                   REAL& cji);
    // The two stages of AddPairwiseToEdge: one copy, or both mirrored.
    void add_to_edge_first_copy(EdgeId e, NodeId i, REAL E00, REAL E01, REAL E10, REAL E11);
    void add_to_edge_paired(EdgeId e, NodeId i, REAL E00, REAL E01, REAL E10, REAL E11);
    void AddUnary(Node* i, REAL E0, REAL E1);
    void unlink_arc(Node* from, Arc* a);  // removes a from from's list, searching from its start
    void link_arc(Node* from, Arc* a) {   // puts a at the front of from's list
        a->next_out = from->first;
        from->first = ref_of(a);
    }

    // -- edits of the paired graph (parallel_edges.cpp, probe_edits.cpp)
    bool merge_parallel(Arc* a1, Arc* a2);
    // Moves the extra flow of a's mate over a into the mate's end nodes'
    // terminal capacities, so that a's capacities can describe both copies.
    void absorb_mate_excess(Arc* a);
    // Moves a negative residual capacity of either arc of a's pair onto its
    // sister, with the terminal capacities of both copies' end nodes, so that
    // the pair keeps its energy.
    void clear_negative_capacities(Arc* a);
    void push_free(Arc* entry) {  // puts an entry of a free slot at the front of the free list
        entry->next_out = first_free ? ref_of(first_free) : REF_NULL;
        first_free = entry;
        inline_end = REF_NULL;
    }
    // Sets inline_end from the stage, the free list and unused_end; after
    // every change of one of them but push_free's.
    void refresh_inline_end() { inline_end = stage == 0 && !first_free ? unused_end : REF_NULL; }
    bool has_free_slot() const { return first_free || unused_ref < unused_end; }
    // The position in arcs[0] of the first slot never used (see unused_ref).
    int arc_unused() const { return static_cast<int>(unused_ref / ARC_REF_STEP) - 1; }
    // The end of the slots ever used in arcs[0]: walks over the edges stop
    // here, not at the capacity, which a caller's hint may set far above.
    Arc* used_arc_end() const { return arcs[0] + arc_unused(); }
    // Takes a free slot for a new edge (there must be one): the free list's
    // first entry, else the first slot never used.
    EdgeId take_slot() {
        if (Arc* entry = first_free) {
            first_free = next_of(entry);
            refresh_inline_end();
            return static_cast<EdgeId>((IsArc0(entry) ? entry - arcs[0] : entry - arcs[1]) / 2);
        }
        QPBO_DEBUG_ASSERT(unused_ref < unused_end);
        const std::size_t a = unused_ref;
        unused_ref = a + 2 * ARC_REF_STEP;
        return static_cast<EdgeId>(a / (2 * ARC_REF_STEP));
    }

    // -- max-flow (maxflow.cpp)
    void run_maxflow(bool reuse_trees, bool record_changes);
    // The run after enter_second_stage(true): the trees stand as they are,
    // the arcs across the copies are taken up one by one and the run goes on
    // from the nodes they reach; the marks are cleared. Without an earlier
    // run it is a run from scratch.
    void continue_maxflow();
    // The first stage's run from scratch, after push_short_paths: on a graph
    // that looks random, with the arcs ordered by node for the pushes too.
    void run_first_maxflow();
    // Pushes flow along every source -> i -> j -> sink path of one arc in the
    // first copy; a warm start for a first-stage run without reuse. BY_NODE:
    // while the arcs are ordered by node (order_arcs_by_node).
    template <bool BY_NODE = false>
    void push_short_paths();
    // Pushes flow along every pair of mirrored paths source -> i -> mate(j) ->
    // sink and source -> j -> mate(i) -> sink over one non-submodular term
    // (i, j) in stage 0, as a change of the first copy's capacities that the
    // second copy then mirrors; a warm start for both stages.
    void push_cross_paths();
    // Gives every tree node its exact distance under a fresh time stamp; run
    // when ts_counter reaches RESTAMP_AT, long before it could wrap.
private:
    void restamp_trees();
    static constexpr int RESTAMP_AT = 1 << 30;
    // Whether the graph's first copy looks like a random graph of at least
    // about six neighbours per node rather than a grid; a run from scratch
    // then adopts orphans only near their old depth (maxflow.cpp).
    bool looks_random() const;

    // -- the arcs in the order of their tails (arc_layout.cpp), for the run
    // from scratch on a random-looking first copy (maxflow_near.cpp): the
    // slots of a node's arcs lie all over the arc block there, one cache
    // line and often one page per arc scanned. While the arcs are ordered,
    // each node's out-arcs are contiguous from its first, and next_out holds
    // the arc's slot position (ARC_HOME_MASK) with ARC_LAST on its node's last
    // arc instead of a link; the arcs in no list (a first stage's
    // non-submodular ones) lie above those in lists, in pairs.
    // order_arcs_by_node returns the number of arcs in lists, or 0, having
    // moved nothing (the nodes' stamps may be overwritten), unless the graph
    // is a first copy with no free slot below arc_unused() and some arc in a
    // list; restore_arc_order, given that number, puts every arc back in
    // its slot, the tree arcs and first arcs with them, and links each list
    // in the order of its slots, the last one first (the order in which
    // AddPairwise builds them). With `short_moves` (a grid built in scan
    // order, where an arc moves at most a row of slots) the ordering
    // measures how far the arcs move and takes the ring when that is short
    // enough, and the way back takes it too; random graphs would only pay
    // for the measure.
    static constexpr std::uint32_t ARC_MOVED = 0x80000000u, ARC_LAST = 0x40000000u,
                                   ARC_HOME_MASK = ARC_LAST - 1;
    static_assert(MAX_ARC_CAPACITY <= ARC_HOME_MASK, "slot positions fit beside the two flags");
    std::size_t order_arcs_by_node(bool short_moves = false);
    void restore_arc_order(std::size_t linked_end);
    bool slot_in_lists(std::size_t k) const;
    Node* tail_at(std::size_t k) const { return head_of(&arcs[0][k ^ 1]); }  // tail of arcs[0][k]
    template <bool SHORT>
    std::size_t arc_destinations();
    void lend_arc_fields(std::uint32_t linked_end);
    // How far order_arcs_by_node's ring moved the arcs, plus one, until they
    // are back; 0 when they went by buckets.
    std::size_t arc_ring_reach = 0;

private:
    int what_segment(const Node* i, int default_segment) const {
        return i->parent ? static_cast<int>(i->is_sink) : default_segment;
    }
    // Queues i (once) for the next run with tree reuse and flags it as
    // changed. Inline: the second stage's entry marks most nodes of both
    // copies.
    void mark_node(Node* i) {
        if (!i->queue_next) {
            const NodeRef r = ref_of(i);
            if (queue_last[1]) queue_last[1]->queue_next = r;
            else queue_front[1] = i;
            queue_last[1] = i;
            i->queue_next = r;
        }
        i->marked = 1;
    }
    void init_maxflow();
    void init_maxflow_reuse();
    void make_active(Node* i);
    Node* pop_active();
    void augment_path(Arc* middle_arc);
    void adopt_source_orphan(Node* i);
    void adopt_sink_orphan(Node* i);
    void orphan_to_front(Node* i);
    void orphan_to_back(Node* i);
    void note_changed(Node* i);
    void process_orphans();

    // -- two-stage solve (solve.cpp)
    void enter_second_stage(bool reuse_trees);

    // -- weak persistencies (persistencies.cpp): an iterative depth-first
    // search from s, its state in the nodes
    // (RANGES: over the ranges of lay_out_ranges instead of the lists)
    template <bool RANGES, typename Follow, typename Enter, typename Finish>
    void depth_first(Node* s, Follow follow, Enter enter, Finish finish);
    // Each node's arcs that the searches may follow, in its list's order, as
    // a range of entries written over the arc records; false, with the
    // records as they were (only the search fields spent), where the lists
    // are not in the order a build and a solve leave (then the searches walk
    // the lists). restore_lists_after_ranges gives every record back.
    bool lay_out_ranges();
    // A range entry, written over an arc record while the searches run: its
    // sister field holds the head, its next_out these flags.
    static constexpr std::uint32_t ENTRY_FORWARD = 1;   // r_cap > 0: the first search may follow it
    static constexpr std::uint32_t ENTRY_BACKWARD = 2;  // the sister's r_cap > 0: the second may
    static constexpr std::uint32_t ENTRY_LAST = 4;      // the last entry of its node's range
    template <bool REBUILD>
    bool links_in_built_order();
    std::uint32_t entry_flags(std::size_t k, int c) const;
    void start_ranges();
    void write_ranges();
    void restore_lists_after_ranges();
    // Whether an arc from tail to head leads from nodes[0] into nodes[1],
    // the arcs a list of nodes[0] holds first.
    bool links_across(const Node* tail, const Node* head) const { return IsNode0(tail) && !IsNode0(head); }
    std::int64_t start_searches();
    template <bool RANGES>
    void number_regions();

    // -- improvement (improve.cpp)
    REAL flow_bound(Node* i) const;

    // -- probing (probe.cpp, probe_edits.cpp, contract.cpp)
    class ProbePass;
    // shortcuts = false: every hold undone by max-flow runs, no probe
    // skipped (the plain pass that the tests hold the shortcuts against).
    bool probe_pass(int* mapping, bool shortcuts = true);
    // Fixes i at x by joining its copies to the terminals. With
    // labelled_follow, every live variable with a label is fixed right
    // after (as at the pass's start): their out-lists are not searched for
    // the arcs to i, which their own detach then passes over (their sister
    // gone). Otherwise every list is kept exact.
    void detach_fixed(Node* i, int x, bool labelled_follow = false);
    void merge_into(Node* i, Node* j, int swap);
    bool imply_on_edge(Arc* a, int xi, int xj);
    // Turns a's edge (i -> J, i in nodes[0]) over to join i to J' instead,
    // with the same energy: both arcs of the pair end with negated capacities
    // for clear_negative_capacities to settle. Marks J and J'.
    void turn_edge(Arc* a);
    bool top_up_implication(Arc* a, int xi, int xj);
    void add_implication_edge(Node* i, Node* j, int x, int y);
    class Contraction;
    void contract_graph(int* mapping);

    // =========================================================================
    // Fields, in the order of the storage description.
    // =========================================================================
    Node* node_block;  // record 0 is the null dummy
    Arc* arc_block;    // record 0 is the null dummy
    Node* nodes[2];
    Node* node_last[2];
    Node* node_max[2];
    Arc* arcs[2];
    Arc* arc_end[2];
    Arc* first_free;  // head of the free list of edge slots, or null
    // The first arc of the first slot never used: an ArcRef, in the width
    // of an address so that it turns into one with no widening.
    std::size_t unused_ref;
    ArcRef unused_end;  // ref_of(arc_end[0]): no slot is left unused at it
    ArcRef inline_end;  // where AddPairwise's inline path stops: unused_end or null
    int node_num;
    int node_shift;      // node capacity, in records: mate distance
    int arc_mate_shift;  // arc capacity per array, in records: mate distance
private:
    ChunkFreeList<OrphanItem>* orphan_pool;
    ErrorFunction error_callback;
    EnergySum<REAL> const_energy;
    int maxflow_runs;
    bool record_changes;
    ChunkStack<Node*>* changed_nodes;
    // While a probing hold runs: where augmentation saves the capacities it
    // writes (owned by the pass); null otherwise.
    FlowJournal<REAL>* flow_journal = nullptr;

private:
    int stage;
    bool all_submodular;
    bool labelled;  // the nodes hold labels: set by Solve and ProbeAll, cleared by Clear
    // What the labels and the flow are since the graph last changed:
    // LABELS_OF_SOLVE, the cut of a maximum flow of the paired graph (Solve);
    // LABELS_OF_WEAK, those and one FindWeakPersistencies after them; else
    // LABELS_OTHER. Every change of the energy, its graph or its labels
    // sets LABELS_OTHER. It counts only in the paired graph: Clear leaves
    // the first stage, and every way back (CreateNodes, Solve,
    // JoinParallelEdges, ImproveLabels) sets it. A probing pass starts from
    // LABELS_OF_WEAK and solves only when it is not there.
    enum LabelState { LABELS_OTHER = 0, LABELS_OF_SOLVE = 1, LABELS_OF_WEAK = 2 };
    LabelState label_state = LABELS_OTHER;
    ProbeOptions probe_options;
    bool probe_stopped;
    ChunkStack<FixRecord>* fix_records;
    Node* queue_front[2];
    Node* queue_last[2];
    OrphanItem* orphan_head;
    OrphanItem* orphan_tail;

private:
    int ts_counter;
    // How runs from scratch adopt orphans: 0 by the graph's shape
    // (looks_random), 1 near their old depth, 2 at any depth; 3 at any
    // depth with the arcs ordered by node in Solve's first run, as the shape
    // chooses for graphs of more than six arcs per node that do not look
    // random. Probing's holds adopt near their old depth unless it is 2.
    // Tests set it.
    int adoption_rule = 0;
    // How weak persistencies search (persistencies.cpp): 0 the ranges of
    // lay_out_ranges once a quarter of the variables is open and a node has
    // more than six arcs on average, 1 the lists always, 2 the ranges
    // wherever the lists allow; the lists wherever they are not in the
    // order of a build and a solve. Tests set it, and count the searches
    // made on ranges.
    int weak_searches = 0;
    std::int64_t weak_range_runs = 0;
    // The memory probing keeps for its records of what a probe reached (so
    // that a probe that would repeat is skipped), in 16-bit slots per
    // variable; an entry takes one slot, or three for a variable far off in
    // the numbering (probe.cpp). Tests make it small.
    int probe_reach_slots = 64;
    // The blocks of variables (2^probe_block_shift each, by index) that a
    // record is first tested against: a record whose blocks nothing
    // modified since is skipped without reading its entries (probe.cpp).
    // Tests make them small, so that records span several.
    int probe_block_shift = 8;
    // How probing's holds from clean trees run (probe.cpp): 0 by the local
    // search of shortest paths, 1 by the two-tree max-flow with the journal,
    // 2 by the local search's first phase and then the two trees from its
    // flow (the path a phase that finds no longer paths takes). Tests set it.
    int probe_holds = 0;
    // Whether a probe's record of its cuts outlives raises of capacity (its
    // own implications, its neighbours'); false: every raise counts as a
    // modification and a probe that changed the graph keeps no record
    // (probe.cpp). Tests set it.
    bool probe_records_outlive_raises = true;
    // Whether a probe about to be skipped runs its holds anyway (undone
    // again) to compare their sides with its record's, and every hold checks
    // that its record covers its flow. Tests set it.
    bool probe_verify_skips = false;
    // Probes skipped by the passes since construction, for the tests: all
    // of them, those whose record outlived a probe of their own that changed
    // the graph, records refused by the sums of their cuts, skips whose
    // holds, run anyway, decided otherwise than the record; holds whose
    // flow went through a node their record leaves out; and records that
    // the blocks of variables took as untouched while an entry was modified
    // or raised since.
    std::int64_t probe_skip_counts[6] = {0, 0, 0, 0, 0, 0};
    // Local holds that found no longer paths in a phase than in the one
    // before and handed their flow to the trees (exact arithmetic never
    // does), for the tests.
    std::int64_t probe_hold_handovers = 0;
};

}  // namespace qpbo

// Explicit instances, one line per REAL type, for use in every part's source:
//   #define QPBO_INSTANTIATE(R) template void QpboSolver<R>::Solve(); ...
//   QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)
#define QPBO_FOR_EACH_REAL(M) M(std::int32_t) M(std::int64_t) M(float) M(double)
