// Probing: every open variable is held at 0 and at 1 in turn by a unary term
// too large to be overruled, and the two cuts are compared. Variables decided
// the same way both times are fixed, variables that follow the probed one are
// merged into it, and variables decided by one probe only yield implications,
// written into the graph as hard capacities. The max-flow reuses its trees
// throughout, and all bookkeeping after a run is limited to changed_nodes.
// A pass ends with the contraction into a smaller graph; ProbeAll chains
// passes and composes their mappings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "solver/flow_journal.h"
#include "solver/headroom.h"
#include "solver/probe_lists.h"
#include "solver/qpbo.h"
#include "solver/random.h"
#include "solver/scoped_block.h"

namespace qpbo {

namespace {

// The four work lists of a pass, in ProbeWorkLists' numbering.
enum WorkList : int {
    LIST_SWEEP = 1,   // to be probed in this sweep
    LIST_IDLE = 2,    // probed without effect: visited again only by a confirming sweep
    LIST_QUEUED = 3,  // queued for the next sweep
    LIST_PROBED = 4,  // probed in this sweep, nothing queued; between sweeps, the
                      // front of the spreading
};

// The two bits of a variable's list_flag. Their roles swap at the end of a
// sweep: the variables queued during one sweep are the current ones of the
// next, and no pass over the flags is needed.
enum SweepBit : unsigned { SWEEP_BIT_LOW = 1u, SWEEP_BIT_HIGH = 2u };

struct SweepBits {
    SweepBit current = SWEEP_BIT_LOW;  // in this sweep's list, not probed yet
    SweepBit queued = SWEEP_BIT_HIGH;  // queued for the next sweep
    void next_sweep() { std::swap(current, queued); }
};

// The caller's visiting order of n variables, carried to the smaller graph of
// `count` variables through `mapping`: each variable comes at the first place
// of a caller's variable it represents, the others follow in ascending order.
// `seen` is scratch room for `count` entries.
void carry_visit_order(int n, const int* visit_order, const int* mapping, int count, int* seen,
                       int* carried) {
    for (int v = 0; v < count; ++v) seen[v] = 0;
    int t = 0;
    for (int k = 0; k < n; ++k) {
        const int v = mapping[visit_order[k]] / 2;
        if (!seen[v]) {
            seen[v] = 1;
            carried[t++] = v;
        }
    }
    for (int v = 0; v < count; ++v)
        if (!seen[v]) carried[t++] = v;
}

}  // namespace

// One probing pass: its work lists, its counts and its steps, in the order in
// which a probed variable meets them.
template <typename REAL>
class QpboSolver<REAL>::ProbePass {
public:
    ProbePass(QpboSolver& solver, int* mapping_out, bool shortcuts)
        : q(solver),
          mapping(mapping_out),
          use_shortcuts(shortcuts),
          outlive_raises(solver.probe_records_outlive_raises),
          n(solver.GetNodeNum()),
          spread(solver.probe_options.spread_steps),
          block_shift(solver.probe_block_shift < 0    ? 0
                      : solver.probe_block_shift > 24 ? 24
                                                      : solver.probe_block_shift),
          list(n, visiting_order(), solver.error_callback),
          journal(solver.error_callback) {
        drawn.reset();
        const std::size_t count = std::size_t(n > 0 ? n : 1);
        probed_at.allocate(count, solver.error_callback);
        modified_at.allocate(count, solver.error_callback);
        reach_start.allocate(count, solver.error_callback);
        reach_size.allocate(count, solver.error_callback);
        for (int k = 0; k < n; ++k) {
            probed_at[std::size_t(k)] = -1;
            modified_at[std::size_t(k)] = 0;
        }
        // A pass makes at most PROBES_PER_VARIABLE (n + 16) probes (run).
        if (PROBES_PER_VARIABLE * (static_cast<long long>(n) + 16) <=
            std::numeric_limits<std::int32_t>::max()) {
            raised_at.allocate(count, solver.error_callback);
            for (int k = 0; k < n; ++k) raised_at[std::size_t(k)] = 0;
            const std::size_t blocks = (count >> block_shift) + 1;
            block_modified_at.allocate(blocks, solver.error_callback);
            block_raised_at.allocate(blocks, solver.error_callback);
            for (std::size_t b = 0; b < blocks; ++b) {
                block_modified_at[b] = 0;
                block_raised_at[b] = 0;
            }
            first_block.allocate(count, solver.error_callback);
            block_span.allocate(count, solver.error_callback);
        }
    }

    // Returns false when an implication edge found no free slot (a later
    // pass may then make room).
    //
    // A pass sweeps until a sweep changes nothing, and every change is a
    // conclusion or an edit; but an edit can be undone by the flows that
    // follow (an implication drained again by the next run, an edge turned
    // back), most readily when floating sums round, and then the pass would
    // sweep for as long as the capacities last. So a pass probes at most
    // PROBES_PER_VARIABLE times per variable (far beyond the two to three of
    // a pass that settles) and then ends as a pass without change does: what
    // it concluded stands, it only concludes no more.
    bool run() {
        prepare();
        const long long probe_limit = PROBES_PER_VARIABLE * (static_cast<long long>(n) + 16);
        long long probes = 0;
        for (bool more = true; more;) {
            const WorkList from = list.next(-LIST_SWEEP) >= 0 ? LIST_SWEEP : LIST_IDLE;
            bool no_change = true;
            for (int k = list.next(-from); k >= 0; k = next_index) {
                next_index = list.next(k);
                if (probe_variable(k)) no_change = false;
                if (stop_asked()) return ok;
                if (++probes >= probe_limit) break;
            }
            more = probes < probe_limit && end_of_sweep(from, no_change);
        }
        q.contract_graph(mapping);
        return ok;
    }
    static constexpr long long PROBES_PER_VARIABLE = 64;

    // Whether a later pass may run on the contracted graph: only while its
    // loads leave the headroom that its edits, its holds and its own
    // contraction need (headroom.h).
    static bool later_pass_fits(const QpboSolver& q) {
        if constexpr (Headroom<REAL>::checked) {
            const int arrays = q.stage == 1 ? 2 : 1;
            for (int k = 0; k < arrays; ++k)
                for (const Node* u = q.nodes[k]; u < q.nodes[k] + q.node_num; ++u)
                    if (node_load(q, u) > edit_limit<REAL>()) return false;
        } else {
            (void)q;
        }
        return true;
    }

private:
    typedef WideOf<REAL> W;

    // The visiting order: the caller's, a drawn one, or null for ascending.
    const int* visiting_order() {
        const ProbeOptions& o = q.probe_options;
        if (o.visit_order || o.shuffle_seed == 0) return o.visit_order;
        drawn.allocate(std::size_t(n > 0 ? n : 1), q.error_callback);
        srand15(o.shuffle_seed);
        random_permutation(n, drawn.get());
        return drawn.get();
    }

    // The start: room for the constant variable of the smaller graph, the
    // solve of the paired graph, what it and the weak persistencies prove
    // taken out, and a fresh max-flow that rebuilds the trees. Without the
    // weak persistencies a variable labelled before probing (one without
    // terms, for instance) would go back to open. Where the caller has just
    // solved and found the weak persistencies (label_state), the solve
    // would find the flow maximum and the same labels, and the weak
    // persistencies the same again: both are left out (on deblur3 W = 256
    // about 0.23 s of a pass of 3.5 to 4 s, nearly all in the weak
    // persistencies).
    void prepare() {
        if (q.node_last[0] == q.node_max[0]) q.grow_nodes(n + 1);
        q.all_submodular = false;
        if (q.stage != 1 || q.label_state != LABELS_OF_WEAK) {
            q.Solve();
            q.FindWeakPersistencies();
        }
        q.label_state = LABELS_OTHER;
        if (q.changed_nodes) q.changed_nodes->Rewind();
        unlabelled = n;
        for (int k = 0; k < n; ++k) {
            Node* i = &q.nodes[0][k];
            if (i->label >= 0) {
                fix(i, k, i->label, true);
            } else {
                i->is_removed = 0;
                i->list_flag = bits.current;
                mapping[k] = -1;
            }
            i->probe_label0 = -1;
            i->probe_label1 = -1;
        }
        q.run_maxflow(false, false);
        clean = use_shortcuts && trees_empty();
    }

    // Whether no live node lies in a search tree and none waits in the
    // queue: what a maximum flow of the paired graph leaves when every open
    // variable's copies are cut alike (in exact arithmetic always, as the
    // residual graph mirrors itself). O(n).
    bool trees_empty() const {
        if (q.queue_front[0] || q.queue_front[1]) return false;
        for (int k = 0; k < n; ++k) {
            const Node* i = &q.nodes[0][k];
            if (!i->is_removed && (i->parent || q.GetMate0(const_cast<Node*>(i))->parent)) return false;
        }
        return true;
    }

    // Probes one variable; returns whether the graph changed.
    bool probe_variable(int i_index) {
        Node* i = &q.nodes[0][i_index];
        Node* m = q.GetMate0(i);
        QPBO_REQUIRE(!i->is_removed && i->label < 0);
        ++probe_seq;
        if (unchanged_since_probed(i_index)) {
            count_skip(i, m, i_index);
            if (spread >= 0) retire(i, i_index);
            return false;
        }
        // A hold that could leave REAL's range is not tried: the variable
        // counts as probed without effect (and still reaches the caller's
        // progress callback). Tested after the record, as the loads take a
        // walk over both copies' arcs and most probes of the later sweeps
        // are skipped.
        REAL c;
        if (!holding_capacity(i, m, c)) {
            if (spread >= 0) retire(i, i_index);
            return false;
        }
        const bool restored = clean && !q.queue_front[1];
        if (restored) hold_and_restore(i, m, c);
        else hold_both_ways(i, m, c);
        hold_entries = restored ? note_reach(i_index) : -1;
        if (restored) relist_hold_entries();
        edited = false;
        slot_shortage = false;
        edit_refused = false;
        bool changed = false;
        if (fix_or_merge(i, m, i_index, changed)) join_parallel_edges_at(i, m);
        if (imply_on_edges(i)) changed = true;
        flow_marks = restored;
        note_queued(i);
        run_marking_flow();
        q.mark_node(i);
        q.mark_node(m);
        if (top_up_edges(i)) changed = true;
        if (q.probe_options.implication_mode != 0 && add_implication_edges(i, m)) changed = true;
        if (spread >= 0) requeue(i, i_index, changed);
        settle(i);
        if (edited) modified(i_index);
        // The record stays while a probe again would find the same two cuts
        // and change nothing (unchanged_since_probed): after a probe that
        // left the graph as it was, and after one whose edits only raised
        // capacities (the implications of its own cuts, which it would find
        // written). Any other edit, or one refused for want of headroom or
        // of a slot, which a later probe might make, drops it.
        if (edited || edit_refused || slot_shortage || hold_entries < 0 || !clean ||
            (changed && !outlive_raises))
            drop_record(i_index);
        else if (changed && probed_at[std::size_t(i_index)] >= 0) note_outlived_change(i_index);
        return changed;
    }

    // ------------------------------------------------ probes known to repeat
    // A hold from clean trees is a max-flow between the held copy s and its
    // mate t alone in the residual graph, and what the probe reads is its
    // sink side T: the nodes that reach t at its end, the least sink side of
    // a minimum cut, the same for every maximum flow. The hold's own flow g
    // (the paths it pushed, all through nodes in changed_nodes) certifies T:
    // g saturates every residual arc into T from outside, and every node of
    // T reaches t inside T. That certificate still holds in a later residual
    // graph, from clean trees again, if on the arcs of the nodes g used and
    // of T's nodes (all recorded in the probe's reach) capacities have only
    // risen, and none on an arc into T from outside: g is still a flow there
    // that leaves no residual arc into T, so T is again exactly what reaches
    // t, and the hold would find the same sides for every variable,
    // whichever flow it starts from and however the rest of the graph has
    // changed.
    //
    // So a record keeps the probe's reach, with the two sides of every
    // variable a hold decided, and the sum of the residual capacities into
    // each T from outside. A probe is skipped while (1) no variable of its
    // reach was modified since in any way but by a raise of capacity
    // (modified_at: every other edit marks or takes out the nodes it
    // touches, and every run marks the variables whose capacities its
    // augmentations wrote, run_marking_flow), and (2) each sum is
    // as it was: with only raises, an arc into T that rose makes its sum
    // rise. The raises are the implications (on an edge already joined the
    // right way, the top-ups, the implication edges): capacities added,
    // no terminal capacity, so no run moves flow for them. An edge turned
    // over to the other copy, fixes, merges, joined parallel edges and
    // every run's flow count as modifications.
    //
    // Then probing the variable again would find the same two cuts, and
    // with them the same edits as last time: none, or, after a probe whose
    // edits were all raises (and none refused for want of headroom, which
    // could come out otherwise), the implications it wrote, which it would
    // find in place (imply_on_edge: the edge already holds them; the
    // top-ups: the arcs still have capacity, as flow has not drained them;
    // the implication edges: their variables are neighbours now, handled as
    // such). The probe is skipped, as probed without effect. Sweeps after
    // the first, above all the confirming ones, consist mostly of such
    // probes, and the probes whose own last probe wrote implications
    // (their records survive it) are most of those.
    //
    // A record found to hold is dated anew: nothing modified it up to now,
    // and its sums are those of now, so later tests need only ask what
    // changed since. Most records are asked again and again by the
    // confirming sweeps, and the blocks of variables that nothing touched
    // since then answer without a walk (quiet_since).
    bool unchanged_since_probed(int i_index) {
        const std::int64_t at = probed_at[std::size_t(i_index)];
        if (at < 0 || !clean || q.queue_front[1]) return false;
        const bool stamps = raised_at.size() > 0;
        const bool quiet = stamps && quiet_since(i_index, at);
        if (quiet && q.probe_verify_skips && !record_quiet_since(i_index, at)) ++q.probe_skip_counts[5];
        if (!quiet) {
            // One walk over the record for both tests: no variable modified,
            // and whether a raise since touched a decided one (without the
            // stamps, every record counts as raised).
            bool raised = !stamps;
            const bool unmodified = all_entries(i_index, [&](int j, int code) {
                if (stamps && code != 0 && raised_at[std::size_t(j)] >= at) raised = true;
                return modified_at[std::size_t(j)] < at;
            });
            if (!unmodified || (raised && !cuts_unchanged(i_index))) return false;
        }
        probed_at[std::size_t(i_index)] = probe_seq;
        return true;
    }

    // For the tests (probe_verify_skips): what quiet_since answers for the
    // blocks, asked of the record's entries themselves; the blocks may say
    // "not quiet" where this says quiet, never the other way.
    bool record_quiet_since(int owner, std::int64_t at) const {
        return all_entries(owner, [&](int j, int) {
            return modified_at[std::size_t(j)] < at && raised_at[std::size_t(j)] < at;
        });
    }

    // Whether no variable in the blocks that owner's record spans was
    // modified or raised since `at` (then neither was any of the record's).
    // Records that span many blocks (far variables) are walked instead.
    static constexpr unsigned QUIET_BLOCKS = 16;
    bool quiet_since(int owner, std::int64_t at) const {
        const std::uint32_t first = first_block[std::size_t(owner)];
        const unsigned span = block_span[std::size_t(owner)];
        if (span > QUIET_BLOCKS) return false;
        for (std::uint32_t b = first; b <= first + span; ++b)
            if (block_modified_at[b] >= at || block_raised_at[b] >= at) return false;
        return true;
    }

    // The blocks that owner's entries, from lowest to highest, lie in.
    void note_blocks(int owner, int lowest, int highest) {
        if (first_block.size() == 0) return;
        const std::uint32_t first = static_cast<std::uint32_t>(lowest) >> block_shift;
        const std::uint32_t span = (static_cast<std::uint32_t>(highest) >> block_shift) - first;
        first_block[std::size_t(owner)] = first;
        block_span[std::size_t(owner)] =
            static_cast<std::uint8_t>(span > QUIET_BLOCKS ? QUIET_BLOCKS + 1 : span);
    }

    // Every raise joins the probed variable and a neighbour, and changes the
    // residual capacity into a copy of one of the two.
    void note_raise(Node* i, Node* j) {
        if (raised_at.size() == 0) return;
        const int ii = q.node_index(i), ji = q.node_index(j);
        raised_at[std::size_t(ii)] = static_cast<std::int32_t>(probe_seq);
        raised_at[std::size_t(ji)] = static_cast<std::int32_t>(probe_seq);
        block_raised_at[std::size_t(ii) >> block_shift] = static_cast<std::int32_t>(probe_seq);
        block_raised_at[std::size_t(ji) >> block_shift] = static_cast<std::int32_t>(probe_seq);
    }

    void modified(int j_index) {
        modified_at[std::size_t(j_index)] = probe_seq;
        if (block_modified_at.size() > 0) block_modified_at[std::size_t(j_index) >> block_shift] = probe_seq;
        edited = true;
    }

    // ------------------------------------------------ the reach records
    // Each record lies in `reach` as its owner and its length in slots (two
    // slots each), then the two sums of its cuts (SUMS slots, cut_sum), then
    // its entries. An entry is a variable's distance from the owner plus
    // DELTA_ZERO in one slot, or, for a variable farther off in the
    // numbering, ESCAPE and the variable in two slots; a variable that a
    // hold decided has its two sides in the first slot instead (SIDES_LAST
    // codes at most: 3 (side at 0 + 1) + (side at 1 + 1), never 0) and the
    // variable in two more. Probing's holds reach mostly variables close to
    // the probed one (on an image, a few rows away), so most entries take
    // one slot. On deblur a probe's holds reach about 60 variables, of
    // which they decide about 4 (the probed one included): with 32-bit
    // entries in the same memory, the records of fewer than half of a
    // confirming sweep's probes found room, and the others could not be
    // skipped.
    typedef std::uint16_t Slot;
    static constexpr Slot ESCAPE = 0;
    static constexpr Slot SIDES_LAST = 8;
    static constexpr int DELTA_ZERO = 32768;
    static constexpr std::size_t HEADER = 4;
    static constexpr std::size_t SUMS = 8;
    // A sum that cannot be compared (an integer sum beyond 64 bits).
    static constexpr std::uint64_t NO_SUM = ~std::uint64_t(0);

    static void put32(Slot* p, std::uint32_t v) {
        p[0] = static_cast<Slot>(v & 0xffffu);
        p[1] = static_cast<Slot>(v >> 16);
    }
    static std::uint32_t get32(const Slot* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 16); }
    static void put64(Slot* p, std::uint64_t v) {
        put32(p, static_cast<std::uint32_t>(v));
        put32(p + 2, static_cast<std::uint32_t>(v >> 32));
    }
    static std::uint64_t get64(const Slot* p) {
        return std::uint64_t(get32(p)) | (std::uint64_t(get32(p + 2)) << 32);
    }
    static bool near_owner(int owner, int j) {
        const int d = j - owner;  // both in [0, n): no overflow
        return d > SIDES_LAST - DELTA_ZERO && d < DELTA_ZERO;
    }
    static int sides_code(const Node* j) { return 3 * (j->probe_label0 + 1) + (j->probe_label1 + 1); }

    // Walks owner's entries: visit(variable, sides code, 0 for one undecided).
    template <typename Visit>
    bool all_entries(int owner, Visit visit) const {
        const Slot* r = reach.get() + reach_start[std::size_t(owner)] + SUMS;
        const Slot* const end =
            reach.get() + reach_start[std::size_t(owner)] + reach_size[std::size_t(owner)];
        while (r < end) {
            if (*r > SIDES_LAST) {
                if (!visit(owner + int(*r) - DELTA_ZERO, 0)) return false;
                ++r;
            } else {
                if (!visit(static_cast<int>(get32(r + 1)), int(*r))) return false;
                r += 3;
            }
        }
        return true;
    }

    // Whether none of owner's recorded variables was modified since `at`.
    bool reach_unmodified(int owner, std::int64_t at) const {
        return all_entries(owner, [&](int j, int) { return modified_at[std::size_t(j)] < at; });
    }

    // Whether node u lies on the sink side of the hold at x, by the probe
    // labels.
    bool in_sink_side(Node* u, int x) const {
        const Node* j = q.first_copy(u);
        const int side = x == 0 ? j->probe_label0 : j->probe_label1;
        return side >= 0 && (side == 1) == (j == u);
    }

    // Adds a positive r to an integer cut sum; false where the sum would
    // reach NO_SUM (32-bit capacities cannot: fewer than 2^32 arcs of less
    // than 2^31 each).
    static bool add_to_sum(std::uint64_t& sum, REAL r) {
        const std::uint64_t add = r > 0 ? static_cast<std::uint64_t>(r) : 0;
        if constexpr (sizeof(REAL) > 4)
            if (sum > NO_SUM - 1 - add) return false;
        sum += add;
        return true;
    }

    // The sum of the residual capacities into the sink side of the hold at
    // x from outside it, over the variables of `count` in `decided` (the
    // probe labels give the sides), as 64 bits: exact for integer REAL
    // (NO_SUM beyond), the bits of a double sum otherwise.
    std::uint64_t cut_sum(Node* const* decided, int count, int x) const {
        std::uint64_t sum = 0;
        double floating = 0;
        for (int k = 0; k < count; ++k) {
            Node* j = decided[k];
            const int side = x == 0 ? j->probe_label0 : j->probe_label1;
            if (side < 0) continue;
            Node* w = side == 1 ? j : q.GetMate0(j);
            for (Arc* a = q.first_of(w); a; a = q.next_of(a)) {
                if (in_sink_side(q.head_of(a), x)) continue;
                const REAL r = q.sister_of(a)->r_cap;
                if constexpr (std::is_floating_point<REAL>::value) {
                    floating += double(r);
                } else if (!add_to_sum(sum, r)) {
                    return NO_SUM;
                }
            }
        }
        if constexpr (std::is_floating_point<REAL>::value) std::memcpy(&sum, &floating, sizeof sum);
        return sum;
    }

    // Whether the residual capacities into each of owner's two recorded sink
    // sides are what they were (the second test of unchanged_since_probed;
    // run after the first, so that every recorded variable is live and
    // unmodified but for raises). Only a raise at a decided variable can
    // change a sum (arcs at the others stay as they were), so without one
    // since the record the sums are not taken (unchanged_since_probed asks
    // the stamps). The sides go into the probe labels, which are -1 between
    // probes, while the sums are taken.
    bool cuts_unchanged(int owner) {
        Node** decided = side_nodes.get();
        int count = 0;
        all_entries(owner, [&](int j, int code) {
            if (code == 0) return true;
            Node* u = &q.nodes[0][j];
            u->probe_label0 = code / 3 - 1;
            u->probe_label1 = code % 3 - 1;
            if (std::size_t(count) == side_nodes.size()) {
                grow_list(side_nodes, std::size_t(count), q.error_callback);
                decided = side_nodes.get();
            }
            decided[count++] = u;
            return true;
        });
        const Slot* sums = reach.get() + reach_start[std::size_t(owner)];
        const std::uint64_t s0 = get64(sums), s1 = get64(sums + 4);
        const bool same = s0 != NO_SUM && s1 != NO_SUM && cut_sum(decided, count, 0) == s0 &&
                          cut_sum(decided, count, 1) == s1;
        if (!same) ++q.probe_skip_counts[2];
        for (int k = 0; k < count; ++k) {
            decided[k]->probe_label0 = -1;
            decided[k]->probe_label1 = -1;
        }
        return same;
    }

    // Records the variables the holds took into the trees as i's reach, the
    // sides of those they decided and the sums of the two cuts, and returns
    // how many entries the holds left in changed_nodes. Beyond
    // probe_reach_slots slots per variable in all, no more are kept (those
    // probes are then simply not skipped).
    int note_reach(int i_index) {
        int count = 0, decided = 0, lowest = i_index, highest = i_index;
        std::size_t slots = SUMS;
        q.changed_nodes->ForEach([&](Node* j) {
            ++count;
            const int j_index = static_cast<int>(j - q.nodes[0]);
            if (j_index < lowest) lowest = j_index;
            if (j_index > highest) highest = j_index;
            if (sides_code(j) != 0) {
                slots += 3;
                if (std::size_t(decided) == side_nodes.size())
                    grow_list(side_nodes, std::size_t(decided), q.error_callback);
                side_nodes[std::size_t(decided++)] = j;
            } else {
                slots += near_owner(i_index, j_index) ? 1 : 3;
            }
        });
        drop_record(i_index);
        if (!make_room(slots + HEADER)) return count;
        Slot* r = reach.get() + reach_used;
        put32(r, static_cast<std::uint32_t>(i_index));
        put32(r + 2, static_cast<std::uint32_t>(slots));
        note_blocks(i_index, lowest, highest);
        put64(r + HEADER, cut_sum(side_nodes.get(), decided, 0));
        put64(r + HEADER + 4, cut_sum(side_nodes.get(), decided, 1));
        r += HEADER + SUMS;
        q.changed_nodes->ForEach([&](Node* u) {
            const int j = static_cast<int>(u - q.nodes[0]);
            const int code = sides_code(u);
            if (code == 0 && near_owner(i_index, j)) {
                *r++ = static_cast<Slot>(j - i_index + DELTA_ZERO);
            } else {
                *r = static_cast<Slot>(code);
                put32(r + 1, static_cast<std::uint32_t>(j));
                r += 3;
            }
        });
        reach_start[std::size_t(i_index)] = static_cast<int>(reach_used + HEADER);
        reach_size[std::size_t(i_index)] = static_cast<int>(slots);
        reach_used += slots + HEADER;
        probed_at[std::size_t(i_index)] = probe_seq;
        return count;
    }

    // The holds' entries stay in changed_nodes for the edits that read their
    // sides; a run that then takes one into a tree (after an edit that gave
    // terminal capacity) moves flow on its arcs, so it is to be listed again
    // as such, and modified.
    void relist_hold_entries() {
        q.changed_nodes->ForEach([](Node* u) { u->in_changed_list = 0; });
    }

    // The first slot of a record's length holds, in its top bit, whether the
    // record outlived a probe of its owner that changed the graph (for the
    // tests' counts; lengths stay below 2^31).
    static constexpr std::uint32_t OUTLIVED = 0x80000000u;
    Slot* header_of(int owner) { return reach.get() + reach_start[std::size_t(owner)] - HEADER; }
    void note_outlived_change(int owner) {
        put32(header_of(owner) + 2, get32(header_of(owner) + 2) | OUTLIVED);
    }
    bool record_outlived_change(int owner) { return (get32(header_of(owner) + 2) & OUTLIVED) != 0; }

    void drop_record(int k) { probed_at[std::size_t(k)] = -1; }

    // Room for `need` more slots at the end of `reach`. When the block is
    // full, the records that are still live and still valid (none of their
    // variables modified since: the test of unchanged_since_probed, so a
    // record dropped here would never again let its probe be skipped) are
    // moved together; into a block twice as large, while the limit allows,
    // when they fill more than half of it. A move that freed less than a
    // quarter of the block is not tried again before a quarter of the
    // block's size has been asked for in vain, so that moves cost at most
    // a constant per slot asked for.
    bool make_room(std::size_t need) {
        if (reach_used + need <= reach.size()) return true;
        const std::size_t most = std::size_t(std::numeric_limits<int>::max());  // int offsets
        std::size_t limit = std::size_t(q.probe_reach_slots) * (std::size_t(n) + 64);
        if (limit > most) limit = most;
        if (reach.size() > 0 && (moves_paid || refused >= reach.size() / 4)) {
            const std::size_t before = reach_used;
            move_records(reach.get());
            moves_paid = 4 * (before - reach_used) >= reach.size();
            refused = 0;
        }
        std::size_t size = reach.size();
        if (2 * (reach_used + need) > size && size < limit) {
            size = size == 0 ? 4096 : 2 * size;
            if (size > limit) size = limit;
            ScopedBlock<Slot> grown;
            grown.allocate(size, q.error_callback);
            move_records(grown.get());
            reach.swap(grown);
        }
        if (reach_used + need <= reach.size()) return true;
        refused += need;
        return false;
    }

    // Moves the live and valid records to the front of `to` (the block itself
    // or a larger one) and drops the others.
    void move_records(Slot* to) {
        std::size_t used = 0;
        for (std::size_t at = 0; at < reach_used;) {
            const int owner = static_cast<int>(get32(reach.get() + at));
            const std::size_t length = std::size_t(get32(reach.get() + at + 2) & ~OUTLIVED) + HEADER;
            const std::int64_t probed = probed_at[std::size_t(owner)];
            if (probed >= 0 && std::size_t(reach_start[std::size_t(owner)]) == at + HEADER) {
                if (reach_unmodified(owner, probed)) {
                    for (std::size_t e = 0; e < length; ++e) to[used + e] = reach[at + e];
                    reach_start[std::size_t(owner)] = static_cast<int>(used + HEADER);
                    used += length;
                } else {
                    drop_record(owner);
                }
            }
            at += length;
        }
        reach_used = used;
    }

    // The nodes an edit marked for the next run are modified (all but i,
    // which the probe marks for the settling run in any case, and those
    // that only raises queued: the runs of the queue `raised` from its
    // first to its last node, in queue order). After holds from clean trees
    // (flow_marks) none is: a record rests on the arcs between its own
    // variables and on those into its sink sides, and each edit that is not
    // a raise changes arcs only at a variable it modifies (the fixed or
    // merged one, the ends of a turned edge) or at the probed one, so a
    // record without those variables keeps its arcs, but for arcs into a
    // sink side from a variable outside the record, whose residual capacity
    // is 0 (such a variable would reach t) and which a rise shows in the
    // sums. The terminal capacity an edit gives a neighbour either leaves as
    // flow, which the run marks, or keeps the node in a tree, and then no
    // record is read again (`clean`).
    void note_queued(Node* i) {
        if (flow_marks) {
            raised_used = 0;
            return;
        }
        std::size_t k = 0;
        bool in_raised = false;
        for (Node* u = q.queue_front[1]; u;) {
            if (k < raised_used && u == raised[k].first) in_raised = outlive_raises;
            Node* u0 = q.first_copy(u);
            if (u0 != i && !in_raised) modified(static_cast<int>(u0 - q.nodes[0]));
            if (in_raised && u == raised[k].last) {
                in_raised = false;
                ++k;
            }
            Node* next = q.node_at(u->queue_next);
            u = next == u ? nullptr : next;
        }
        raised_used = 0;
    }

    // Runs `edit`, a raise of capacities; the nodes it queued (at the
    // queue's end) are noted as queued by raises alone.
    template <typename Edit>
    bool raise(Edit edit) {
        Node* const before = q.queue_last[1];
        const bool done = edit();
        Node* const after = q.queue_last[1];
        if (after && after != before) {
            if (raised_used == raised.size()) {
                ScopedBlock<QueueRun> grown;
                grown.allocate(raised.size() ? 2 * raised.size() : 16, q.error_callback);
                for (std::size_t k = 0; k < raised_used; ++k) grown[k] = raised[k];
                raised.swap(grown);
            }
            raised[raised_used++] = {before ? q.node_at(before->queue_next) : q.queue_front[1], after};
        }
        return done;
    }

    // The capacity c that holds i (strictly above every flow that can reach
    // i or m), into c; false when the holds could leave REAL's range, and
    // then they are not tried: holding i at 0 and 1 takes tr_cap to at most
    // 2w + 2 (w the larger load of i and m, headroom.h). For the integer
    // types one walk over each copy's arcs gives both its load and its flow
    // bound (the same value as flow_bound, exact once the loads fit).
    bool holding_capacity(Node* i, Node* m, REAL& c) const {
        if constexpr (Headroom<REAL>::checked) {
            W li, lm;
            const REAL bi = bound_and_load(i, li), bm = bound_and_load(m, lm);
            if (!(2 * (li > lm ? li : lm) + 2 <= real_max<REAL>())) return false;
            c = hold_capacity(bi > bm ? bi : bm);
        } else {
            const REAL bi = q.flow_bound(i), bm = q.flow_bound(m);
            c = hold_capacity(bi > bm ? bi : bm);
        }
        return true;
    }

    // u's load into `load` and, when it fits in REAL, u's flow bound (else
    // a value of no meaning): the sums out of and into u in W.
    REAL bound_and_load(Node* u, W& load) const {
        W out = W(0), in = W(0);
        for (Arc* a = q.first_of(u); a; a = q.next_of(a)) {
            out = out + W(a->r_cap);
            in = in + W(q.sister_of(a)->r_cap);
        }
        load = magnitude(u->tr_cap) + out + in;
        if (!(load <= real_max<REAL>())) return 0;
        const REAL o = real_of(out) - u->tr_cap, n = real_of(in) + u->tr_cap;
        return o > n ? o : n;
    }
    static REAL real_of(W w) {
        if constexpr (std::is_same<W, SaturatingU64>::value) return static_cast<REAL>(w.value());
        else return static_cast<REAL>(w);
    }

    // Side of a variable in the current cut: 0 or 1 when its copies lie on
    // opposite sides, -1 otherwise.
    int decided_side(Node* j) const {
        const int x = q.what_segment(j, 0);
        return x == q.what_segment(q.GetMate0(j), 0) ? -1 : x;
    }

    // Records the side on which the hold at x left j; j takes that side as
    // its seed label when i's seed label is x.
    void record_side(const Node* i, Node* j, int x) {
        QPBO_DEBUG_ASSERT(!j->is_removed && j->label < 0);
        const int side = decided_side(j);
        if (x == 0) j->probe_label0 = side;
        else j->probe_label1 = side;
        if (side >= 0 && !verifying && static_cast<int>(i->seed_label) == x)
            j->seed_label = static_cast<unsigned>(side & 1);
    }

    // Holds i at x by a unary term of capacity c (from +c to -c in two steps
    // for x = 1: 2c itself is never formed, as it may lie beyond a floating
    // REAL's range where c and the loads do not) and runs the max-flow.
    void hold(Node* i, Node* m, REAL c, int x) {
        q.mark_node(i);
        q.mark_node(m);
        if (x == 0) {
            q.AddUnary(i, 0, c);
        } else {
            q.AddUnary(i, 0, -c);
            q.AddUnary(i, 0, -c);
        }
        q.run_maxflow(true, true);
        if (q.what_segment(i, 0) != x || q.what_segment(m, 0) != 1 - x)
            fatal("Probe can't fix nodes - overflow likely.");
    }

    // The two holds: at 0, then at 1, with c strictly above every flow that
    // can reach i or m. The sides of the first are recorded here, those of
    // the second by fix_or_merge. The holding terms then cancel; no max-flow
    // runs until the edits that follow are in place.
    void hold_both_ways(Node* i, Node* m, REAL c) {
        hold(i, m, c, 0);
        q.changed_nodes->ForEach([&](Node* u) { record_side(i, u, 0); });
        hold(i, m, c, 1);
        q.changed_nodes->ForEach([&](Node* u) { record_side(i, u, 1); });
        q.mark_node(i);
        q.mark_node(m);
        q.AddUnary(i, 0, c);
    }

    // The two holds from trees that hold no live node (`clean`): each hold
    // runs from the flow before the probe, and afterwards the capacities
    // that its augmentations wrote are restored from the journal and the
    // nodes it took into the trees (all of them in changed_nodes) set free
    // again, which is that flow's state exactly. Restoring costs what the
    // hold pushed; running the flow back, as hold_both_ways does, costs a
    // max-flow with its orphans. The cut of each hold is that of a maximum
    // flow with i held, whichever flow it starts from, so the sides are
    // those hold_both_ways finds.
    void hold_and_restore(Node* i, Node* m, REAL c) {
        holds_undone(i, m, c);
        // The edits that follow may give i and m terminal capacity
        // (turn_edge): the next run starts from them as well.
        q.mark_node(i);
        q.mark_node(m);
    }

    void holds_undone(Node* i, Node* m, REAL c) {
        for (int x = 0; x < 2; ++x) {
            journal.save(&i->tr_cap);
            journal.save(&m->tr_cap);
            q.AddUnary(i, 0, x == 0 ? c : -c);
            Node* const s = x == 0 ? i : m;
            Node* const t = x == 0 ? m : i;
            push_hold_paths(s, t);
            if (q.probe_holds == 1 || !local_hold(s, t)) {
                q.mark_node(i);
                q.mark_node(m);
                const JournalOn on(q, journal);
                q.run_maxflow(true, true);
            }
            if (q.what_segment(i, 0) != x || q.what_segment(m, 0) != 1 - x)
                fatal("Probe can't fix nodes - overflow likely.");
            q.changed_nodes->ForEach([&](Node* u) {
                record_side(i, u, x);
                u->parent = REF_NULL;
                q.GetMate0(u)->parent = REF_NULL;
            });
            if (q.probe_verify_skips) check_reach_covers_flow();
            journal.restore();
        }
    }

    // The tests' counts of a skipped probe (probe_skip_counts), and with
    // probe_verify_skips its holds run anyway.
    void count_skip(Node* i, Node* m, int i_index) {
        ++q.probe_skip_counts[0];
        if (record_outlived_change(i_index)) ++q.probe_skip_counts[1];
        REAL c;
        if (q.probe_verify_skips && holding_capacity(i, m, c) && !holds_agree_with_record(i, m, c, i_index))
            ++q.probe_skip_counts[3];
    }

    // For the tests (probe_verify_skips), after a hold: every arc its flow
    // wrote (the journal's places in the arc block) must join two nodes whose
    // variables are in changed_nodes, which its record will hold; a hold for
    // which that fails counts in probe_skip_counts[4].
    void check_reach_covers_flow() {
        bool covered = true;
        each_journal_place(
            [&](const Arc* a) {
                for (Node* u : {q.head_of(a), q.head_of(q.sister_of(a))})
                    if (!q.first_copy(u)->in_changed_list) covered = false;
            },
            [](const Node*) {});
        if (!covered) ++q.probe_skip_counts[4];
    }

    // The places saved in the journal: each the residual capacity of an arc
    // (on_arc) or else the terminal capacity of a node (on_node).
    template <typename OnArc, typename OnNode>
    void each_journal_place(OnArc on_arc, OnNode on_node) const {
        const char* const lo = reinterpret_cast<const char*>(q.arcs[0]);
        const char* const hi = reinterpret_cast<const char*>(q.arcs[0] + 2 * q.arc_mate_shift);
        journal.for_each([&](const REAL* where) {
            const char* const p = reinterpret_cast<const char*>(where);
            if (p >= lo && p < hi) on_arc(reinterpret_cast<const Arc*>(p - offsetof(Arc, r_cap)));
            else on_node(reinterpret_cast<const Node*>(p - offsetof(Node, tr_cap)));
        });
    }

    // For the tests (probe_verify_skips), a probe about to be skipped: its
    // two holds run anyway, from the clean trees and undone, and the sides
    // they decide must be those of its record; the graph, the trees, the
    // seed labels and the probe labels are left as they were.
    bool holds_agree_with_record(Node* i, Node* m, REAL c, int i_index) {
        verifying = true;
        holds_undone(i, m, c);
        verifying = false;
        int decided = 0;
        for (Node** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem())
            if (sides_code(*p) != 0) ++decided;
        bool same = true;
        all_entries(i_index, [&](int j, int code) {
            if (code == 0) return true;
            --decided;
            if (sides_code(&q.nodes[0][j]) != code) same = false;
            return true;
        });
        for (Node** p = q.changed_nodes->FirstItem(); p; p = q.changed_nodes->NextItem()) {
            (*p)->probe_label0 = -1;
            (*p)->probe_label1 = -1;
            (*p)->in_changed_list = 0;
        }
        q.changed_nodes->Rewind();
        return same && decided == 0;
    }

    // ------------------------------------------------ the local hold
    // A hold from clean trees is a max-flow between two nodes only: every
    // live node is free and has no terminal capacity, so the source copy s
    // (holding i) is the one node with source capacity and the sink copy t
    // the one with sink capacity. What the probe reads from it is which
    // nodes reach t's sink at its end, the same for every maximum flow; the
    // two trees find it with some 16 augmentations and 100 orphans per hold
    // in the dense neighbourhoods of deblurring, almost all of the time in
    // adoption. Here instead, in phases: the shortest residual paths from s
    // to t, by breadth-first layers grown from both ends (the smaller
    // frontier first) until they meet, then a depth-first search along the
    // layers with a current arc per node that saturates every path of that
    // length (as in Dinic's method); once no path is left, one backward
    // search from t over the residual arcs marks the sink side as a run's
    // sink tree would (parent set, is_sink 1). Each capacity written is
    // saved in the journal first. The nodes of the paths it augments and of
    // the sink side go into changed_nodes (with i's variable): its flow and
    // its sink side are what the reach record's certificate rests on
    // (unchanged_since_probed), so the nodes the searches only scanned stay
    // out, and out of the records. While the hold runs, a node's stamp
    // holds the forward search's tag (negative, never a run's time stamp;
    // in the depth-first search the code of its layer, code_layers), its
    // distance its layer from s, its queue link (null for every node while
    // the trees are clean) 1 + its layer from t, and its parent the current
    // arc (for a node of the backward layers, its current entry in
    // layer_arcs); links and parents are null again before the sink side is
    // marked.
    //
    // Returns false, with a flow (not yet maximum) in place and the sink side
    // unmarked, if a phase found paths no longer than the last one's, which
    // a blocking flow rules out in exact arithmetic: the caller then ends the
    // hold with the run of the trees from that flow.
    bool local_hold(Node* s, Node* t) {
        note_pushed(s);
        int last_length = 0;
        for (;;) {
            const int length = layer(s, t, last_length + 1);
            // (probe_holds 2, for the tests: the trees take over after the first phase.)
            const bool sound =
                length == 0 || (length > last_length && (last_length == 0 || q.probe_holds != 2));
            last_length = length;
            const bool more = sound && length > 0 && augment_layers(s, t, length);
            for (std::size_t k = 0; k < hold_used; ++k) hold_nodes[k]->parent = REF_NULL;
            for (std::size_t k = 0; k < back_used; ++k) {
                back_nodes[k]->parent = REF_NULL;
                back_nodes[k]->queue_next = REF_NULL;
            }
            back_used = 0;
            layer_arcs_used = 0;
            if (!sound) {
                ++q.probe_hold_handovers;
                return false;
            }
            if (!more) break;
        }
        mark_sink_side(t);
        return true;
    }

    // A new tag for a search: negative, so that no node carries it already.
    void next_tag() {
        if (hold_tag == std::numeric_limits<std::int32_t>::min() + 1) reset_tags();
        --hold_tag;
        hold_used = 0;
    }

    void reset_tags() {
        hold_tag = 0;  // every earlier tag was reset with the node's parent
        for (int k = 0; k < 2; ++k)
            for (Node* u = q.nodes[k]; u < q.node_last[k]; ++u)
                if (u->stamp < 0) u->stamp = 0;
    }

    // After a phase's layers: every node that the searches can vouch for on
    // a path of `length` arcs gets its layer's code in its stamp
    // (layer_code), so that the depth-first search tests one field of a
    // head. A node the backward search reached lies at length minus its
    // distance to t; one only the forward search reached, at its distance
    // from s if that is short of the forward end (at the end itself it could
    // not lead to t in time; it keeps the forward tag). The codes are tags
    // of their own, below the forward search's; one more marks the nodes
    // the search finds to be dead ends.
    void code_layers(int length) {
        if (hold_tag < std::numeric_limits<std::int32_t>::min() + 3 + length) reset_tags();
        code_base = hold_tag - 1;
        hold_tag = code_base - length - 1;
        for (std::size_t k = 0; k < hold_used; ++k) {
            Node* v = hold_nodes[k];
            if (!v->queue_next && v->distance < forward_end) v->stamp = layer_code(v->distance);
        }
        for (std::size_t k = 0; k < back_used; ++k) {
            Node* v = back_nodes[k];
            v->stamp = layer_code(length - int(v->queue_next - 1));
        }
    }
    std::int32_t layer_code(int level) const { return code_base - level; }

    template <typename T>
    static void grow_list(ScopedBlock<T>& list, std::size_t used, ErrorFunction error_callback) {
        ScopedBlock<T> grown;
        grown.allocate(list.size() ? 2 * list.size() : 256, error_callback);
        for (std::size_t k = 0; k < used; ++k) grown[k] = list[k];
        list.swap(grown);
    }

    // A node the backward search knows keeps its own list (below) as its
    // current arc.
    void visit_forward(Node* v, int level) {
        if (hold_used == hold_nodes.size()) grow_list(hold_nodes, hold_used, q.error_callback);
        v->stamp = hold_tag;
        v->distance = level;
        if (!v->queue_next) v->parent = v->first;
        hold_nodes[hold_used++] = v;
    }

    void visit_backward(Node* v, int level) {
        if (back_used == back_nodes.size()) grow_list(back_nodes, back_used, q.error_callback);
        v->queue_next = static_cast<NodeRef>(level + 1);
        v->parent = REF_NULL;
        back_nodes[back_used++] = v;
    }

    // The arcs of the backward search's layers: for a node u it reached at
    // distance k from t, every residual arc from u to a node at distance k -
    // 1, linked from u's parent (1 + the index of the first entry; 0 ends a
    // list; a phase adds at most one entry per arc, so the index fits where
    // an arc reference goes). These are all the arcs a path of the phase can
    // leave u by (any node that leads to t within k - 1 arcs is in the
    // backward layers), so the depth-first search reads them alone: scanning
    // u's whole adjacency for them is what most of its dead ends cost, once
    // the paths have saturated the arcs near t.
    struct LayerArc {
        ArcRef arc;
        std::uint32_t next;
    };

    void add_layer_arc(Node* u, Arc* a) {
        if (layer_arcs_used == layer_arcs.size()) grow_list(layer_arcs, layer_arcs_used, q.error_callback);
        layer_arcs[layer_arcs_used] = {q.ref_of(a), u->parent};
        u->parent = static_cast<ArcRef>(++layer_arcs_used);
    }

    // The layers of the shortest residual paths from s to t: forward from s
    // and backward from t, one whole layer at a time on the side with the
    // smaller frontier, until a layer reaches a node the other side knows.
    // A forward layer that meets the backward side stops at the first such
    // node: the depth-first search reads the backward side's layers and
    // those forward layers short of the end only, so the rest of the last
    // one would be scanned for nothing. Hence, once a layer could meet (the
    // paths have at least `least` arcs: the phase before pushed along all
    // shorter ones), the forward side grows while its frontier is at most
    // twice the other's. Returns the paths' length, or 0 when t is out of
    // reach (the flow is then maximum). On return the forward side ends at
    // layer `forward_end`.
    int layer(Node* s, Node* t, int least) {
        next_tag();
        visit_forward(s, 0);
        visit_backward(t, 0);
        std::size_t f_begin = 0, b_begin = 0;
        int forward = 0, backward = 0;
        for (;;) {
            const std::size_t f_end = hold_used, b_end = back_used;
            if (f_begin == f_end || b_begin == b_end) return 0;
            bool met;
            const std::size_t fs = f_end - f_begin, bs = b_end - b_begin;
            if (fs <= bs || (forward + backward + 1 >= least && fs <= 2 * bs)) {
                met = grow_forward_layer(f_begin, f_end, forward + 1);
                f_begin = f_end;
                ++forward;
            } else {
                met = grow_backward_layer(b_begin, b_end, backward + 1);
                b_begin = b_end;
                ++backward;
            }
            if (met) {
                forward_end = forward;
                return forward + backward;
            }
        }
    }

    // One layer of the forward search: the nodes new to it over residual
    // arcs out of hold_nodes[begin, end), up to the first one known to the
    // backward search; whether there was one.
    bool grow_forward_layer(std::size_t begin, std::size_t end, int level) {
        for (std::size_t k = begin; k < end; ++k) {
            Node* u = hold_nodes[k];
            for (Arc* a = q.first_of(u); a; a = q.next_of(a)) {
                if (!(a->r_cap > 0)) continue;
                Node* v = q.head_of(a);
                if (v->stamp == hold_tag) continue;
                visit_forward(v, level);
                if (v->queue_next) return true;
            }
        }
        return false;
    }

    // One layer of the backward search: the nodes new to it with a residual
    // arc into back_nodes[begin, end); whether one of them is known to the
    // forward search.
    bool grow_backward_layer(std::size_t begin, std::size_t end, int level) {
        bool met = false;
        for (std::size_t k = begin; k < end; ++k) {
            Node* w = back_nodes[k];
            for (Arc* a = q.first_of(w); a; a = q.next_of(a)) {
                Arc* in = q.sister_of(a);
                if (!(in->r_cap > 0)) continue;
                Node* u = q.head_of(a);
                if (!u->queue_next) {
                    if (u->stamp == hold_tag) met = true;
                    visit_backward(u, level);
                } else if (int(u->queue_next) != level + 1) {
                    continue;
                }
                add_layer_arc(u, in);
            }
        }
        return met;
    }

    // Augments along the layers until no path of `length` arcs is left (a
    // blocking flow); returns false when the terminal capacities are spent.
    bool augment_layers(Node* s, Node* t, int length) {
        if (hold_path.size() < std::size_t(length))
            hold_path.allocate(2 * std::size_t(length), q.error_callback);
        Arc** const path = hold_path.get();
        code_layers(length);
        int depth = 0;
        Node* u = s;
        for (;;) {
            if (u == t) {
                if (!augment_path(s, t, path, depth)) return false;
                // Back to the tail of the first arc the path saturated.
                int k = 0;
                while (k < depth && path[k]->r_cap > 0) ++k;
                depth = k;
                u = k == 0 ? s : q.head_of(path[k - 1]);
                continue;
            }
            if (Arc* a = next_layer_arc(u, depth + 1)) {
                path[depth++] = a;
                u = q.head_of(a);
                continue;
            }
            if (depth == 0) return true;
            Arc* dead = path[--depth];
            u = depth == 0 ? s : q.head_of(path[depth - 1]);
            u->parent = u->queue_next ? layer_arcs[u->parent - 1].next : dead->next_out;
        }
    }

    // Pushes the bottleneck along path[0, depth) from s to t, each capacity
    // saved first; returns whether both terminal capacities are left.
    bool augment_path(Node* s, Node* t, Arc* const* path, int depth) {
        REAL d = s->tr_cap < -t->tr_cap ? s->tr_cap : -t->tr_cap;
        for (int k = 0; k < depth; ++k)
            if (path[k]->r_cap < d) d = path[k]->r_cap;
        journal.reserve_pairs(std::size_t(depth));
        for (int k = 0; k < depth; ++k) {
            Arc* e = path[k];
            Arc* back = q.sister_of(e);
            journal.save_reserved(&e->r_cap, &back->r_cap);
            e->r_cap -= d;
            back->r_cap += d;
            note_pushed(q.head_of(e));
        }
        s->tr_cap -= d;
        t->tr_cap += d;
        return s->tr_cap > 0 && t->tr_cap < 0;
    }

    // From u's current arc on, the first residual arc to a live node of
    // layer `level` (u's current arc is left there), or null when none is
    // left (u's current arc is then null too, and u is marked a dead end).
    Arc* next_layer_arc(Node* u, int level) {
        const std::int32_t code = layer_code(level);
        if (u->queue_next) {
            for (std::uint32_t e = u->parent; e; e = layer_arcs[e - 1].next) {
                Arc* a = q.arc_at(layer_arcs[e - 1].arc);
                if (a->r_cap > 0 && q.head_of(a)->stamp == code) {
                    u->parent = e;
                    return a;
                }
            }
            u->parent = REF_NULL;
            u->stamp = hold_tag;
            return nullptr;
        }
        for (ArcRef r = u->parent; r;) {
            Arc* a = q.arc_at(r);
            if (a->r_cap > 0 && q.head_of(a)->stamp == code) {
                u->parent = r;
                return a;
            }
            r = a->next_out;
        }
        u->parent = REF_NULL;
        u->stamp = hold_tag;
        return nullptr;
    }

    // Marks the nodes that reach t's sink over residual arcs as a run's sink
    // tree would (what_segment 1) and adds them to changed_nodes.
    void mark_sink_side(Node* t) {
        if (!(t->tr_cap < 0)) return;
        next_tag();
        if (hold_used == hold_nodes.size()) grow_list(hold_nodes, hold_used, q.error_callback);
        t->stamp = hold_tag;
        hold_nodes[hold_used++] = t;
        for (std::size_t k = 0; k < hold_used; ++k) {
            Node* w = hold_nodes[k];
            w->parent = PARENT_TERMINAL;
            w->is_sink = 1;
            note_pushed(w);
            for (Arc* a = q.first_of(w); a; a = q.next_of(a)) {
                Node* u = q.head_of(a);
                if (u->stamp == hold_tag || !(q.sister_of(a)->r_cap > 0)) continue;
                if (hold_used == hold_nodes.size()) grow_list(hold_nodes, hold_used, q.error_callback);
                u->stamp = hold_tag;
                hold_nodes[hold_used++] = u;
            }
        }
    }

    // Before a hold's run: flow from the held source copy s straight to the
    // sink copy t along every path of two or three residual arcs, each arc
    // saved in the journal first. In a graph of non-submodular terms the
    // flow of a hold leaves s mostly along such paths (s -> mate(j) -> k ->
    // t), and pushed this way it costs one scan of the neighbours' arcs
    // instead of the augmentations, orphans and re-adoptions of a tree
    // grown from s whose root arcs saturate one after another. The run that
    // follows, from trees without a live node, makes it a maximum flow; the
    // cut is that of every maximum flow. The nodes of a path pushed are
    // added to changed_nodes: the hold's result depends on their arcs too.
    // A neighbour of t with a residual arc into t holds that arc in its
    // queue link meanwhile (null for every node while the trees are clean).
    void push_hold_paths(Node* s, Node* t) {
        for (Arc* b = q.first_of(t); b; b = q.next_of(b)) {
            Arc* in = q.sister_of(b);
            if (in->r_cap > 0) q.head_of(b)->queue_next = q.ref_of(in);
        }
        for (Arc* a = q.first_of(s); a; a = q.next_of(a)) {
            Node* j = q.head_of(a);
            if (!(a->r_cap > 0) || j == t) continue;
            if (const ArcRef r = j->queue_next) push_path(a, nullptr, q.arc_at(r));
            push_over(a, s, t);
        }
        for (Arc* b = q.first_of(t); b; b = q.next_of(b)) q.head_of(b)->queue_next = REF_NULL;
        s->tr_cap -= pushed_here;
        t->tr_cap += pushed_here;
        pushed_here = 0;
    }

    // The paths of three arcs that start with a: a, an arc out of a's head,
    // and an arc into t.
    void push_over(Arc* a, const Node* s, const Node* t) {
        for (Arc* b = q.first_of(q.head_of(a)); b && a->r_cap > 0; b = q.next_of(b)) {
            const Node* k = q.head_of(b);
            if (!(b->r_cap > 0) || k == s || k == t) continue;
            if (const ArcRef r = k->queue_next) push_path(a, b, q.arc_at(r));
        }
    }

    // Pushes the bottleneck along a, b (null for a path of two arcs), c.
    void push_path(Arc* a, Arc* b, Arc* c) {
        REAL d = a->r_cap;
        if (b && b->r_cap < d) d = b->r_cap;
        if (c->r_cap < d) d = c->r_cap;
        if (!(d > 0)) return;
        journal.reserve_pairs(3);
        for (Arc* e : {a, b, c}) {
            if (!e) continue;
            Arc* back = q.sister_of(e);
            journal.save_reserved(&e->r_cap, &back->r_cap);
            e->r_cap -= d;
            back->r_cap += d;
            if (e != c) note_pushed(q.head_of(e));
        }
        pushed_here += d;
    }

    void note_pushed(Node* u) {
        if (!q.changed_nodes) q.changed_nodes = make_pool<ChunkStack<Node*>>(128, q.error_callback);
        Node* u0 = q.first_copy(u);
        if (!u0->in_changed_list) {
            *q.changed_nodes->Append(1) = u0;
            u0->in_changed_list = 1;
        }
    }

    // Points the max-flow at the journal for one run, however the run is
    // left.
    struct JournalOn {
        JournalOn(QpboSolver& solver, FlowJournal<REAL>& j) : s(solver) { s.flow_journal = &j; }
        ~JournalOn() { s.flow_journal = nullptr; }
        JournalOn(const JournalOn&) = delete;
        JournalOn& operator=(const JournalOn&) = delete;
        QpboSolver& s;
    };

    // Fix or merge: a variable that both holds decide the same way is fixed,
    // one that they decide opposite ways follows i and is merged into it.
    // Returns whether a merge took place; sets `changed` on any edit.
    bool fix_or_merge(Node* i, Node* m, int i_index, bool& changed) {
        bool merged = false;
        q.changed_nodes->ForEach([&](Node* j) {
            if (j == i || j->probe_label0 < 0 || j->probe_label1 < 0) return;
            const int j_index = static_cast<int>(j - q.nodes[0]);
            const int l0 = j->probe_label0;
            if (l0 == j->probe_label1) {
                fix(j, j_index, l0);
            } else {
                if (!merge_fits(i, m, j, l0)) {
                    edit_refused = true;
                    return;
                }
                q.merge_into(i, j, l0);  // j = i xor l0
                mapping[j_index] = 2 * i_index + 2 + l0;
                take_out(j, j_index);
                merged = true;
            }
            changed = true;
        });
        return merged;
    }

    // Merging adds j's loads to i's; a merge that could pass the headroom is
    // left out (j stays in the graph).
    bool merge_fits(Node* i, Node* m, Node* j, int l0) const {
        Node* d0 = l0 ? q.GetMate0(j) : j;
        Node* d1 = l0 ? j : q.GetMate0(j);
        return edit_fits(q, i, i, i, i, W(node_load(q, d0))) && edit_fits(q, m, m, m, m, W(node_load(q, d1)));
    }

    // Parallel-edge clean-up: merging can leave i with several arcs toward
    // one variable. The neighbours' mapping entries (-1, as they are live)
    // hold the last arc toward each variable meanwhile.
    void join_parallel_edges_at(Node* i, Node* m) {
        for (Arc* a = q.first_of(i); a; a = q.next_of(a))
            mapping[q.node_index(q.head_of(a))] = static_cast<int>(q.ref_of(a));
        Arc* next;
        for (Arc* a = q.first_of(i); a; a = next) {
            next = q.next_of(a);
            Node* h = q.head_of(a);
            const int v = q.node_index(h);
            Arc* rep = q.arc_at(static_cast<ArcRef>(mapping[v]));
            if (rep == a) continue;
            // Merging the pair moves at most three times both edges'
            // capacity sums into terminal capacities; beyond the headroom the
            // parallel edges stay as they are.
            const W sums =
                W(rep->r_cap) + W(q.sister_of(rep)->r_cap) + W(a->r_cap) + W(q.sister_of(a)->r_cap);
            if (!edit_fits(q, i, m, h, q.GetMate(h), 3 * sums)) continue;
            q.mark_node(h);
            q.mark_node(q.GetMate(h));
            if (!q.merge_parallel(rep, a)) {  // rep went, a stays
                mapping[v] = static_cast<int>(q.ref_of(a));
                next = q.next_of(a);
            }
        }
        for (Arc* a = q.first_of(i); a; a = q.next_of(a)) mapping[q.node_index(q.head_of(a))] = -1;
    }

    // Implications on the edges to neighbours decided by one probe; returns
    // whether one was written.
    bool imply_on_edges(Node* i) {
        bool changed = false;
        for (Arc* a = q.first_of(i); a; a = q.next_of(a)) {
            Node* j = q.first_copy(q.head_of(a));
            const int sides[2] = {j->probe_label0, j->probe_label1};
            for (int x = 0; x < 2; ++x)
                if (sides[x] >= 0 && sides[1 - x] < 0 && imply_on(a, j, x, sides[x])) changed = true;
        }
        return changed;
    }

    // The implication i = x -> j = y on the edge of a; returns whether it was
    // written. On an edge that already joins i to the copy named it is a
    // raise; one that joins the other copy is turned over, which is none.
    bool imply_on(Arc* a, Node* j, int x, int y) {
        const bool turns = (x + y + (q.IsNode0(q.head_of(a)) ? 0 : 1)) % 2 != 0;
        if (turns) {
            if (q.imply_on_edge(a, x, y)) {
                modified(static_cast<int>(j - q.nodes[0]));
                return true;
            }
            // Refused for want of headroom before the edge was turned: the
            // implication is dropped, also for the top-up.
            edit_refused = true;
            if (x == 0) j->probe_label0 = -1;
            else j->probe_label1 = -1;
            return false;
        }
        const bool held = implied_already(a);
        if (raise([&] { return q.imply_on_edge(a, x, y); })) {
            note_raise(q.head_of(q.sister_of(a)), j);
            return true;
        }
        if (!held) edit_refused = true;
        return false;
    }

    // Top-ups after the max-flow that followed the implications: an
    // implication arc that the flow drained gets capacity again. The
    // neighbours' probe labels are cleared. Returns whether one was topped up.
    bool top_up_edges(Node* i) {
        bool changed = false;
        for (Arc* a = q.first_of(i); a; a = q.next_of(a)) {
            Node* j = q.first_copy(q.head_of(a));
            const int sides[2] = {j->probe_label0, j->probe_label1};
            j->probe_label0 = -1;
            j->probe_label1 = -1;
            for (int x = 0; x < 2; ++x) {
                if (!(sides[x] >= 0 && sides[1 - x] < 0)) continue;
                if (raise([&] { return q.top_up_implication(a, x, sides[x]); })) {
                    note_raise(i, j);
                    changed = true;
                } else {
                    // Not needed, or refused for want of headroom.
                    Arc* b = x == 0 ? a : q.sister_of(a);
                    if (!(b->r_cap > 0 && q.GetArcMate(b)->r_cap > 0)) edit_refused = true;
                }
            }
        }
        return changed;
    }

    // Whether the edge of a (which joins i to the copy an implication names)
    // holds an implication already: imply_on_edge writes none then.
    bool implied_already(Arc* a) const {
        const Arc* s = q.sister_of(a);
        const Arc* am = q.GetArcMate(a);
        const W hard = W(q.probe_options.hard_capacity);
        return W(a->r_cap) + W(s->r_cap) + W(am->r_cap) + W(q.sister_of(am)->r_cap) >= hard + hard;
    }

    // Implication edges to the other variables decided by one probe; returns
    // whether one was added. Without a free edge slot the pass goes on
    // without them and reports it.
    bool add_implication_edges(Node* i, Node* m) {
        bool changed = false;
        // Only the holds' entries have sides (a later run may list some of
        // them again: hold_entries counts them, when from clean trees).
        int left = hold_entries;
        for (Node** p = q.changed_nodes->FirstItem(); p && left-- != 0; p = q.changed_nodes->NextItem()) {
            Node* j = *p;
            if (j->is_removed || j == i) continue;
            int x, y;
            if (j->probe_label0 >= 0 && j->probe_label1 < 0) {
                x = 0;
                y = j->probe_label0;
            } else if (j->probe_label1 >= 0 && j->probe_label0 < 0) {
                x = 1;
                y = j->probe_label1;
            } else {
                continue;
            }
            if (!q.has_free_slot()) {
                ok = false;
                slot_shortage = true;
                break;
            }
            Node* end = x == y ? j : q.GetMate0(j);
            if (!edit_fits(q, i, m, end, q.GetMate(end), W(q.probe_options.hard_capacity))) {
                edit_refused = true;
                continue;
            }
            // A raise (from an arc of no capacity), which marks nothing.
            q.add_implication_edge(i, j, x, y);
            note_raise(i, j);
            if (!outlive_raises) modified(static_cast<int>(j - q.nodes[0]));
            changed = true;
        }
        return changed;
    }

    // Requeue: a variable whose probe changed the graph is queued for the
    // next sweep, and with spread >= 1 so are its neighbours that this sweep
    // has already passed.
    void requeue(Node* i, int i_index, bool changed) {
        if (changed) {
            i->list_flag |= bits.queued;
            if (spread >= 1) {
                for (Arc* a = q.first_of(i); a; a = q.next_of(a)) {
                    Node* j = q.first_copy(q.head_of(a));
                    if (j->list_flag & bits.queued) continue;
                    j->list_flag |= bits.queued;
                    if (j->list_flag & bits.current) continue;
                    const int j_index = static_cast<int>(j - q.nodes[0]);
                    QPBO_REQUIRE(j_index != next_index);
                    list.move(j_index, LIST_QUEUED);
                }
            }
        }
        retire(i, i_index);
    }

    // i is probed for this sweep.
    void retire(Node* i, int i_index) {
        QPBO_REQUIRE(i->list_flag & bits.current);
        i->list_flag &= ~static_cast<unsigned>(bits.current);
        list.move(i_index, (i->list_flag & bits.queued) ? LIST_QUEUED : LIST_PROBED);
    }

    // A run after a probe's edits. A record rests on capacities alone
    // (unchanged_since_probed), and augmentation is the only step of a run
    // that writes one: after holds from clean trees (flow_marks) the
    // variables of the places the run's journal saved are the modified ones.
    // Otherwise (holds run both ways, their flow pushed back) every node a
    // run takes into a tree counts as modified (settle).
    void run_marking_flow() {
        if (!flow_marks) {
            q.run_maxflow(true, true);
            return;
        }
        {
            const JournalOn on(q, journal);
            q.run_maxflow(true, true);
        }
        each_journal_place(
            [&](const Arc* a) {
                modified(q.node_index(q.head_of(a)));
                modified(q.node_index(q.head_of(q.sister_of(a))));
            },
            [&](const Node* u) { modified(q.node_index(u)); });
        journal.clear();
    }

    // Settle: the max-flow on the edited graph, and the variables that the
    // plain cut now decides fixed. Ends the probe of one variable: the marks
    // and probe labels of every changed node are cleared. While the trees
    // start the probe clean, fixing a variable (which gives its neighbours
    // terminal capacity) is followed by another run, so that the next probe
    // starts clean again; every node that a run took into a tree is in
    // changed_nodes, so checking those keeps `clean` exact.
    void settle(Node* i) {
        // The holds' own entries come first in changed_nodes; a run that
        // takes one of them into a tree lists it again (relist_hold_entries), as
        // modified.
        int skip = hold_entries > 0 ? hold_entries : 0;
        for (;;) {
            note_queued(i);
            run_marking_flow();
            bool fixed = false;
            q.changed_nodes->ForEach([&](Node* j) {
                if (skip > 0) --skip;
                else if (!flow_marks) modified(static_cast<int>(j - q.nodes[0]));
                j->in_changed_list = 0;
                j->probe_label0 = -1;
                j->probe_label1 = -1;
                if (j->is_removed) return;
                j->label = decided_side(j);
                if (j->label >= 0) {
                    fix(j, static_cast<int>(j - q.nodes[0]), j->label);
                    fixed = true;
                } else if (j->parent || q.GetMate0(j)->parent) {
                    clean = false;
                }
            });
            q.changed_nodes->Rewind();
            if (!fixed || !clean) return;
        }
    }

    // Fixes j at x and takes it out of the pass (labelled_follow:
    // detach_fixed).
    void fix(Node* j, int j_index, int x, bool labelled_follow = false) {
        q.detach_fixed(j, x, labelled_follow);
        mapping[j_index] = x;
        take_out(j, j_index);
    }

    // Takes a fixed or merged variable out of the lists; a sweep about to
    // visit it goes on with its successor.
    void take_out(Node* j, int j_index) {
        modified(j_index);
        j->is_removed = 1;
        if (j_index == next_index) next_index = list.next(j_index);
        list.remove(j_index);
        --unlabelled;
    }

    // After every probed variable the caller may stop probing; the graph is
    // then contracted to what is still open.
    bool stop_asked() {
        const auto progress = q.probe_options.progress_callback;
        if (!progress || !progress(unlabelled)) return false;
        q.probe_stopped = true;
        q.contract_graph(mapping);
        return true;
    }

    // End of the sweep: returns whether another one follows. A sweep without
    // change ends the pass once a confirming sweep over every variable left
    // found nothing either. Otherwise the queued variables, spread over
    // spread - 1 further steps of neighbours, make the next sweep.
    bool end_of_sweep(WorkList from, bool no_change) {
        if (spread < 0) return !no_change;
        if (from == LIST_IDLE && no_change) return false;
        QPBO_REQUIRE(list.next(-LIST_SWEEP) == -1);
        list.move_all(LIST_PROBED, LIST_IDLE);
        if (list.next(-LIST_QUEUED) < 0) {
            // Nothing queued: a confirming sweep over every variable left.
            for (int k = list.next(-LIST_IDLE); k >= 0; k = list.next(k))
                q.nodes[0][k].list_flag = bits.current;
            return true;
        }
        bits.next_sweep();
        for (int step = 1; step < spread; ++step) {
            for (int k = list.next(-LIST_QUEUED); k >= 0; k = list.next(k)) {
                for (Arc* a = q.first_of(&q.nodes[0][k]); a; a = q.next_of(a)) {
                    Node* j = q.first_copy(q.head_of(a));
                    if (j->list_flag & bits.current) continue;
                    j->list_flag = bits.current;
                    list.move(static_cast<int>(j - q.nodes[0]), LIST_PROBED);
                }
            }
            list.move_all(LIST_QUEUED, LIST_SWEEP);
            list.move_all(LIST_PROBED, LIST_QUEUED);
        }
        list.move_all(LIST_QUEUED, LIST_SWEEP);
        return true;
    }

    QpboSolver& q;
    int* const mapping;         // the pass's mapping, written as variables leave
    const bool use_shortcuts;   // journal holds and skipped probes, where they apply
    const bool outlive_raises;  // records outlive raises (else every raise is a modification)
    const int n;
    const int spread;
    const int block_shift;   // the blocks of variables of quiet_since, 2^block_shift each
    ScopedBlock<int> drawn;  // a drawn order, until the lists hold it
    ProbeWorkLists list;
    SweepBits bits;
    int unlabelled = 0;   // variables still in the pass
    int next_index = -1;  // the sweep's next variable, kept valid as variables leave
    bool ok = true;
    FlowJournal<REAL> journal;  // the capacities a hold wrote
    // The local hold's search lists (from s, from t) and its path from s.
    ScopedBlock<Node*> hold_nodes, back_nodes;
    ScopedBlock<Node*> side_nodes;  // the decided variables of a record, while its sums are taken
    ScopedBlock<Arc*> hold_path;
    std::size_t hold_used = 0, back_used = 0;
    ScopedBlock<LayerArc> layer_arcs;
    std::size_t layer_arcs_used = 0;
    std::int32_t hold_tag = 0;
    int forward_end = 0;         // the forward search's last layer
    bool flow_marks = false;     // the probe's runs mark what their flow went through (run_marking_flow)
    std::int32_t code_base = 0;  // layer_code(0) of the phase
    REAL pushed_here = 0;
    bool clean = false;      // no live node in a tree, none queued
    bool verifying = false;  // holds_agree_with_record's holds are running
    // Probes that would repeat (unchanged_since_probed), per variable: the
    // probe's number when it was last probed without effect (-1: none or not
    // to be trusted), the number of the last probe that modified it, and
    // where its reach lies in `reach`.
    std::int64_t probe_seq = 0;
    ScopedBlock<std::int64_t> probed_at, modified_at;
    // The last probe that raised an arc at the variable (not kept where a
    // pass's probes could pass 32 bits: no element).
    ScopedBlock<std::int32_t> raised_at;
    // The latest of modified_at and of raised_at over each block of
    // variables (kept with raised_at).
    ScopedBlock<std::int64_t> block_modified_at;
    ScopedBlock<std::int32_t> block_raised_at;
    // Per variable, the first block of its record's entries and how many
    // more they reach (beyond QUIET_BLOCKS: too many to be asked).
    ScopedBlock<std::uint32_t> first_block;
    ScopedBlock<std::uint8_t> block_span;
    ScopedBlock<int> reach_start, reach_size;
    ScopedBlock<Slot> reach;
    std::size_t reach_used = 0;  // slots written, of records live or dropped
    std::size_t refused = 0;     // slots asked for in vain since the last move
    bool moves_paid = true;      // the last move freed a quarter of the block
    int hold_entries = -1;       // changed_nodes entries of this probe's holds; -1: not from clean trees
    bool edited = false;         // this probe modified a variable (other than by raises)
    bool slot_shortage = false;
    bool edit_refused = false;  // an edit of this probe was refused for want of headroom
    // The runs of the queue that raises alone queued, since the last note_queued.
    struct QueueRun {
        Node* first;
        Node* last;
    };
    ScopedBlock<QueueRun> raised;
    std::size_t raised_used = 0;
};

template <typename REAL>
bool QpboSolver<REAL>::probe_pass(int* mapping, bool shortcuts) {
    return ProbePass(*this, mapping, shortcuts).run();
}

template <typename REAL>
void QpboSolver<REAL>::ProbeAll(int* mapping, const ProbeOptions& options) {
    const int n = GetNodeNum();
    probe_stopped = false;
    probe_options = options;

    bool ok = probe_pass(mapping);

    // Both arrays free themselves however ProbeAll is left, a failure that
    // unwinds through a later pass included.
    ScopedBlock<int> mapping1_block, carried_block;
    int* mapping1 = nullptr;
    int* carried_order = nullptr;
    if (options.max_passes >= 2) {
        const std::size_t count = std::size_t(GetNodeNum());
        mapping1 = mapping1_block.allocate(count, error_callback);
        if (options.visit_order) carried_order = carried_block.allocate(count, error_callback);
    }

    for (int passes = 0;;) {
        bool nothing_fixed = true;
        if (options.weak_after_pass) {
            // Only what the solve and the weak persistencies of the smaller
            // graph prove is pushed toward its label.
            Solve();
            FindWeakPersistencies();
            for (int j = 1; j < GetNodeNum(); ++j) {
                const int c = ReadLabel(j);
                if (c == 0 || c == 1) {
                    AddUnary(j, REAL(0), REAL(1 - 2 * c));
                    nothing_fixed = false;
                }
            }
        }
        if (++passes >= options.max_passes || probe_stopped) break;
        if (options.implication_mode == 2 && !ok) {
            const int e = GetEdgeCapacity();
            reserve_edges(e + e / 2 + 1);
        } else if (nothing_fixed) {
            break;
        }

        if (carried_order) {
            carry_visit_order(n, options.visit_order, mapping, GetNodeNum(), mapping1, carried_order);
            probe_options.visit_order = carried_order;
        }
        // A later pass runs on the contracted graph, at twice the scale;
        // otherwise probing ends with the graph it has.
        if (!ProbePass::later_pass_fits(*this)) break;
        ok = probe_pass(mapping1);
        compose_mapping(n, mapping, mapping1);
    }
    probe_options.visit_order = options.visit_order;
}

#define QPBO_INSTANTIATE(R)                              \
    template bool QpboSolver<R>::probe_pass(int*, bool); \
    template void QpboSolver<R>::ProbeAll(int*, const ProbeOptions&);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
