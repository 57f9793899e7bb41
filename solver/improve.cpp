// The improvement move: completes a labelling from a seed while keeping every
// label that roof duality proves. Open variables are fixed one after another
// to their seed values by temporary unary terms too large to be overruled,
// each followed by a max-flow run that reuses the trees; the terms are taken
// away at the end.
#include "solver/headroom.h"
#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
REAL QpboSolver<REAL>::flow_bound(Node* i) const {
    REAL out = -i->tr_cap;
    REAL in = i->tr_cap;
    for (Arc* a = first_of(i); a; a = next_of(a)) {
        out += a->r_cap;
        in += sister_of(a)->r_cap;
    }
    return out > in ? out : in;
}

template <typename REAL>
void QpboSolver<REAL>::SeedLabel(NodeId i, int x) {
    require_variable("SeedLabel", i, node_num);
    nodes[0][i].seed_label = static_cast<unsigned>(x & 1);
}

template <typename REAL>
bool QpboSolver<REAL>::ImproveLabels(int count, const int* order, int* fixed_out) {
    label_state = LABELS_OTHER;
    if (!fix_records) fix_records = make_pool<ChunkStack<FixRecord>>(128, nullptr);

    run_maxflow(false, false);
    labelled = true;
    if (stage == 0) {
        enter_second_stage(true);
        continue_maxflow();
    }

    for (int k = 0; k < count; ++k) {
        const int i_index = order[k];
        require_variable("ImproveLabels", i_index, GetNodeNum());
        Node* i = &nodes[0][i_index];
        Node* m = GetMate0(i);
        i->label = what_segment(i, 0);
        if (i->label != what_segment(m, 0)) continue;  // labelled by the cut

        // big <= load(i) + 1 goes onto tr_cap(i) and off tr_cap(m): within
        // REAL when twice the larger load plus one is.
        if constexpr (Headroom<REAL>::checked) {
            const auto li = node_load(*this, i), lm = node_load(*this, m);
            require(2 * (li > lm ? li : lm) + 1 <= real_max<REAL>(), "ImproveLabels",
                    "the energy is too large for the improvement move in this number type");
        }
        // Strictly above every flow that can reach i (headroom.h).
        REAL big = hold_capacity(flow_bound(i));
        if (i->seed_label) big = -big;
        FixRecord* r = fix_records->Append(1);
        r->node = i;
        r->amount = big;
        mark_node(i);
        mark_node(m);
        AddUnary(i, 0, big);
        run_maxflow(true, false);
    }

    if (fixed_out) {
        for (int k = 0; k < GetNodeNum(); ++k) fixed_out[k] = 0;
    }
    for (FixRecord* r = fix_records->FirstItem(); r; r = fix_records->NextItem()) {
        AddUnary(r->node, 0, -r->amount);
        if (fixed_out) fixed_out[r->node - nodes[0]] = 1;
    }
    fix_records->Rewind();

    bool changed = false;
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        const int x = what_segment(i, 0);
        if (x == what_segment(GetMate0(i), 0)) {
            i->label = static_cast<int>(i->seed_label);
        } else {
            i->label = x;
            if (x != static_cast<int>(i->seed_label)) {
                i->seed_label = static_cast<unsigned>(x);
                changed = true;
            }
        }
    }
    return changed;
}

#define QPBO_INSTANTIATE(R)                              \
    template R QpboSolver<R>::flow_bound(Node*) const;   \
    template void QpboSolver<R>::SeedLabel(NodeId, int); \
    template bool QpboSolver<R>::ImproveLabels(int, const int*, int*);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
