// Probing: every open variable is held at 0 and at 1 in turn by a unary term
// too large to be overruled, and the two cuts are compared. Variables decided
// the same way both times are fixed, variables that follow the probed one are
// merged into it, and variables decided by one probe only yield implications,
// written into the graph as hard capacities. The max-flow reuses its trees
// throughout, and all bookkeeping after a run is limited to changed_nodes.
// A pass ends with the contraction into a smaller graph; ProbeAll chains
// passes and composes their mappings.
#include <utility>

#include "solver/headroom.h"
#include "solver/probe_lists.h"
#include "solver/qpbo.h"
#include "solver/random.h"
#include "solver/scoped_block.h"

namespace qpbo {

namespace {

// Side of a variable in the current cut: 0 or 1 when its copies lie on
// opposite sides, -1 otherwise.
template <typename Q, typename Node>
inline int decided_side(const Q& q, Node* j) {
    const int x = q.what_segment(j, 0);
    return x == q.what_segment(q.GetMate0(j), 0) ? -1 : x;
}

// Whether holding a variable whose copies have the larger load w keeps every
// value within REAL: the holds take tr_cap to at most 2w + 2 (headroom.h).
template <typename REAL>
bool hold_fits(WideOf<REAL> w) {
    if constexpr (Headroom<REAL>::checked) return 2 * w + 2 <= real_max<REAL>();
    else return true;
}

// The largest load of the current graph, or 0 for floating-point REAL.
template <typename Q>
auto largest_load(const Q& q) -> WideOf<decltype(q.nodes[0]->tr_cap)> {
    typedef decltype(q.nodes[0]->tr_cap) REAL;
    WideOf<REAL> w = 0;
    if constexpr (Headroom<REAL>::checked) {
        const int arrays = q.stage == 1 ? 2 : 1;
        for (int k = 0; k < arrays; ++k)
            for (auto* u = q.nodes[k]; u < q.nodes[k] + q.node_num; ++u) {
                const WideOf<REAL> l = node_load(q, u);
                if (l > w) w = l;
            }
    }
    return w;
}

}  // namespace

template <typename REAL>
bool QpboSolver<REAL>::probe_pass(int* mapping) {
    const int n = GetNodeNum();

    // The visiting order: the caller's, a drawn one, or ascending.
    const int* order = probe_options.visit_order;
    ScopedBlock<int> drawn;
    if (!order && probe_options.shuffle_seed != 0) {
        drawn.allocate(std::size_t(n > 0 ? n : 1), error_callback);
        srand15(probe_options.shuffle_seed);
        random_permutation(n, drawn.get());
        order = drawn.get();
    }
    ProbeWorkLists list(n, order, error_callback);
    drawn.reset();

    // Room for the constant variable of the smaller graph.
    if (node_last[0] == node_max[0]) grow_nodes(n + 1);

    all_submodular = false;  // probing works on the paired graph
    Solve();
    // What weak persistencies prove is fixed with the rest: without it a
    // variable labelled before probing (one without terms, for instance)
    // would go back to open. The fresh max-flow below rebuilds the trees.
    FindWeakPersistencies();
    if (changed_nodes) changed_nodes->Rewind();

    int MASK_CURRENT = 1, MASK_QUEUED = 2;
    int unlabelled = 0;
    for (int k = 0; k < n; ++k) {
        Node* i = &nodes[0][k];
        if (i->label >= 0) {
            const int x = i->label;
            detach_fixed(i, x);
            mapping[k] = x;
            i->is_removed = 1;
            list.Remove(k);
        } else {
            i->is_removed = 0;
            i->list_flag = static_cast<unsigned>(MASK_CURRENT);
            mapping[k] = -1;
            ++unlabelled;
        }
        i->probe_label0 = -1;
        i->probe_label1 = -1;
    }
    run_maxflow(false, false);

    const int spread = probe_options.spread_steps;
    bool ok = true;
    // After every probed variable the caller may stop probing; the graph is
    // then contracted to what is still open.
    const auto stop_asked = [&]() {
        if (!probe_options.progress_callback || !probe_options.progress_callback(unlabelled)) return false;
        probe_stopped = true;
        contract_graph(mapping);
        return true;
    };
    for (;;) {
        bool no_change = true;
        const int r = list.GetNext(-1) >= 0 ? 1 : 2;
        int i_index_next;
        for (int i_index = list.GetNext(-r); i_index >= 0; i_index = i_index_next) {
            i_index_next = list.GetNext(i_index);
            Node* i = &nodes[0][i_index];
            Node* m = GetMate0(i);
            QPBO_REQUIRE(!i->is_removed && i->label<0);
            bool changed = false;
            typedef WideOf<REAL> W;

            // A hold that could leave REAL's range is not tried: the variable
            // counts as probed without effect.
            if constexpr (Headroom<REAL>::checked) {
                const W li = node_load(*this, i), lm = node_load(*this, m);
                if (!hold_fits<REAL>(li > lm ? li : lm)) {
                    if (spread >= 0) {
                        i->list_flag &= ~static_cast<unsigned>(MASK_CURRENT);
                        list.Move(i_index, (i->list_flag & static_cast<unsigned>(MASK_QUEUED)) ? 3 : 4);
                    }
                    // Probed all the same: the caller hears of it.
                    if (stop_asked()) return ok;
                    continue;
                }
            }

            // Hold at 0, then at 1, with C strictly above every flow that can
            // reach i or m.
            const REAL b0 = flow_bound(i), b1 = flow_bound(m);
            const REAL C = hold_capacity(b0 > b1 ? b0 : b1);
            mark_node(i);
            mark_node(m);
            AddUnary(i, 0, C);
            run_maxflow(true, true);
            if (what_segment(i, 0) != 0 || what_segment(m, 0) != 1)
                fatal("Probe can't fix nodes - overflow likely.");
            for (Node** p = changed_nodes->FirstItem(); p; p = changed_nodes->NextItem()) {
                Node* j = *p;
                QPBO_DEBUG_ASSERT(!j->is_removed && j->label<0);
                j->probe_label0 = decided_side(*this, j);
                if (j->probe_label0 >= 0 && i->seed_label == 0)
                    j->seed_label = static_cast<unsigned>(j->probe_label0 & 1);
            }

            // From +C to -C in two steps: 2C itself is never formed, as it
            // may lie beyond a floating REAL's range where C and the loads
            // do not (gateway/energy_bound.cpp).
            mark_node(i);
            mark_node(m);
            AddUnary(i, 0, -C);
            AddUnary(i, 0, -C);
            run_maxflow(true, true);
            if (what_segment(i, 0) != 1 || what_segment(m, 0) != 0)
                fatal("Probe can't fix nodes - overflow likely.");

            // The holding terms cancel; no max-flow runs until the edits
            // below are in place.
            mark_node(i);
            mark_node(m);
            AddUnary(i, 0, C);
            bool merged = false;
            for (Node** p = changed_nodes->FirstItem(); p; p = changed_nodes->NextItem()) {
                Node* j = *p;
                QPBO_DEBUG_ASSERT(!j->is_removed && j->label<0);
                j->probe_label1 = decided_side(*this, j);
                if (j->probe_label1 >= 0 && i->seed_label == 1)
                    j->seed_label = static_cast<unsigned>(j->probe_label1 & 1);
                if (j == i || j->probe_label0 < 0 || j->probe_label1 < 0) continue;
                const int j_index = static_cast<int>(j - nodes[0]);
                const int l0 = j->probe_label0;
                if (l0 != j->probe_label1) {
                    // Merging adds j's loads to i's; a merge that could pass
                    // the headroom is left out (j stays in the graph).
                    Node* d0 = l0 ? GetMate0(j) : j;
                    Node* d1 = l0 ? j : GetMate0(j);
                    if (!edit_fits(*this, i, i, i, i, W(node_load(*this, d0))) ||
                        !edit_fits(*this, m, m, m, m, W(node_load(*this, d1))))
                        continue;
                }
                changed = true;
                if (l0 == j->probe_label1) {
                    detach_fixed(j, l0);
                    mapping[j_index] = l0;
                } else {
                    merge_into(i, j, l0);  // j = i xor l0
                    mapping[j_index] = 2 * i_index + 2 + l0;
                    merged = true;
                }
                j->is_removed = 1;
                if (j_index == i_index_next) i_index_next = list.GetNext(j_index);
                list.Remove(j_index);
                --unlabelled;
            }

            // Merging can leave i with several arcs toward one variable. The
            // neighbours' mapping entries (-1, as they are live) hold the
            // last arc toward each variable meanwhile.
            if (merged) {
                for (Arc* a = first_of(i); a; a = next_of(a))
                    mapping[node_index(head_of(a))] = static_cast<int>(ref_of(a));
                Arc* next;
                for (Arc* a = first_of(i); a; a = next) {
                    next = next_of(a);
                    Node* h = head_of(a);
                    const int v = node_index(h);
                    Arc* rep = arc_at(static_cast<ArcRef>(mapping[v]));
                    if (rep == a) continue;
                    // Merging the pair moves at most three times both edges'
                    // capacity sums into terminal capacities; beyond the
                    // headroom the parallel edges stay as they are.
                    const W sums = W(rep->r_cap) + W(sister_of(rep)->r_cap) + W(a->r_cap) + W(sister_of(a)->r_cap);
                    if (!edit_fits(*this, i, m, h, GetMate(h), 3 * sums)) continue;
                    mark_node(h);
                    mark_node(GetMate(h));
                    if (!merge_parallel(rep, a)) {  // rep went, a stays
                        mapping[v] = static_cast<int>(ref_of(a));
                        next = next_of(a);
                    }
                }
                for (Arc* a = first_of(i); a; a = next_of(a)) mapping[node_index(head_of(a))] = -1;
            }

            // Implications on the edges to neighbours decided by one probe.
            for (Arc* a = first_of(i); a; a = next_of(a)) {
                Node* h = head_of(a);
                Node* j = IsNode0(h) ? h : GetMate1(h);
                const int L[2] = {j->probe_label0, j->probe_label1};
                for (int x = 0; x < 2; ++x) {
                    if (!(L[x] >= 0 && L[1 - x] < 0)) continue;
                    if (imply_on_edge(a, x, L[x])) {
                        changed = true;
                    } else if ((x + L[x] + (IsNode0(h) ? 0 : 1)) % 2 != 0) {
                        // Refused for want of headroom before the edge was
                        // turned: the implication is dropped, also for the
                        // top-up below.
                        if (x == 0) j->probe_label0 = -1;
                        else j->probe_label1 = -1;
                    }
                }
            }
            run_maxflow(true, true);
            mark_node(i);
            mark_node(m);
            for (Arc* a = first_of(i); a; a = next_of(a)) {
                Node* h = head_of(a);
                Node* j = IsNode0(h) ? h : GetMate1(h);
                const int L[2] = {j->probe_label0, j->probe_label1};
                j->probe_label0 = -1;
                j->probe_label1 = -1;
                for (int x = 0; x < 2; ++x) {
                    if (L[x] >= 0 && L[1 - x] < 0 && top_up_implication(a, x, L[x])) changed = true;
                }
            }

            // Implication edges to the other variables decided by one probe.
            if (probe_options.implication_mode != 0) {
                for (Node** p = changed_nodes->FirstItem(); p; p = changed_nodes->NextItem()) {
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
                    if (!first_free) {
                        ok = false;
                        break;
                    }
                    Node* J = x == y ? j : GetMate0(j);
                    if (!edit_fits(*this, i, m, J, GetMate(J), W(probe_options.hard_capacity))) continue;
                    add_implication_edge(i, j, x, y);
                    changed = true;
                }
            }

            // Queue for the next sweep.
            if (spread >= 0) {
                if (changed) {
                    i->list_flag |= static_cast<unsigned>(MASK_QUEUED);
                    if (spread >= 1) {
                        for (Arc* a = first_of(i); a; a = next_of(a)) {
                            Node* h = head_of(a);
                            Node* j = IsNode0(h) ? h : GetMate1(h);
                            if (j->list_flag & static_cast<unsigned>(MASK_QUEUED)) continue;
                            j->list_flag |= static_cast<unsigned>(MASK_QUEUED);
                            if (j->list_flag & static_cast<unsigned>(MASK_CURRENT)) continue;
                            const int j_index = static_cast<int>(j - nodes[0]);
                            QPBO_REQUIRE(j_index != i_index_next);
                            list.Move(j_index, 3);
                        }
                    }
                }
                QPBO_REQUIRE(i->list_flag & MASK_CURRENT);
                i->list_flag &= ~static_cast<unsigned>(MASK_CURRENT);
                list.Move(i_index, (i->list_flag & static_cast<unsigned>(MASK_QUEUED)) ? 3 : 4);
            }
            if (changed) no_change = false;

            // Settle, and fix what the plain cut now decides.
            run_maxflow(true, true);
            for (Node** p = changed_nodes->FirstItem(); p; p = changed_nodes->NextItem()) {
                Node* j = *p;
                j->in_changed_list = 0;
                j->probe_label0 = -1;
                j->probe_label1 = -1;
                if (j->is_removed) continue;
                j->label = decided_side(*this, j);
                if (j->label < 0) continue;
                const int j_index = static_cast<int>(j - nodes[0]);
                const int x = j->label;
                detach_fixed(j, x);
                mapping[j_index] = x;
                j->is_removed = 1;
                if (j_index == i_index_next) i_index_next = list.GetNext(j_index);
                list.Remove(j_index);
                --unlabelled;
            }
            changed_nodes->Rewind();

            if (stop_asked()) return ok;
        }

        // End of the sweep.
        if (spread < 0) {
            if (no_change) break;
            continue;
        }
        if (r == 2 && no_change) break;
        QPBO_REQUIRE(list.GetNext(-1) == -1);
        list.MoveAll(4, 2);
        if (list.GetNext(-3) < 0) {
            // Nothing queued: a confirming sweep over every variable left.
            for (int k = list.GetNext(-2); k >= 0; k = list.GetNext(k))
                nodes[0][k].list_flag = static_cast<unsigned>(MASK_CURRENT);
            continue;
        }
        std::swap(MASK_CURRENT, MASK_QUEUED);
        for (int step = 1; step < spread; ++step) {
            for (int k = list.GetNext(-3); k >= 0; k = list.GetNext(k)) {
                for (Arc* a = first_of(&nodes[0][k]); a; a = next_of(a)) {
                    Node* h = head_of(a);
                    Node* j = IsNode0(h) ? h : GetMate1(h);
                    if (j->list_flag & static_cast<unsigned>(MASK_CURRENT)) continue;
                    j->list_flag = static_cast<unsigned>(MASK_CURRENT);
                    list.Move(static_cast<int>(j - nodes[0]), 4);
                }
            }
            list.MoveAll(3, 1);
            list.MoveAll(4, 3);
        }
        list.MoveAll(3, 1);
    }

    contract_graph(mapping);
    return ok;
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
            // The caller's order, carried to the smaller graph: each variable
            // comes at the first place of a caller's variable it represents.
            const int cur = GetNodeNum();
            for (int v = 0; v < cur; ++v) mapping1[v] = 0;
            int t = 0;
            for (int k = 0; k < n; ++k) {
                const int v = mapping[options.visit_order[k]] / 2;
                if (!mapping1[v]) {
                    mapping1[v] = 1;
                    carried_order[t++] = v;
                }
            }
            for (int v = 0; v < cur; ++v)
                if (!mapping1[v]) carried_order[t++] = v;
            probe_options.visit_order = carried_order;
        }
        // A later pass runs on the contracted graph, at twice the scale; it
        // runs only while its loads leave the headroom that its edits, its
        // holds and its own contraction need (headroom.h). Otherwise probing
        // ends with the graph it has.
        if constexpr (Headroom<REAL>::checked) {
            if (largest_load(*this) > edit_limit<REAL>()) break;
        }
        ok = probe_pass(mapping1);
        compose_mapping(n, mapping, mapping1);
    }
    probe_options.visit_order = options.visit_order;
}

#define QPBO_INSTANTIATE(R)                             \
    template bool QpboSolver<R>::probe_pass(int*);      \
    template void QpboSolver<R>::ProbeAll(int*, const ProbeOptions&);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
