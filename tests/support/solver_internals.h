// The tests' one way into the solver's internals: a QpboSolver whose records,
// internal operations and fields are public. The solver names this struct as
// its friend, so it may make them public here; it adds no member and no
// behaviour, and a SolverInternals is used wherever a QpboSolver is.
//
// Tests that look at the storage or run one phase at a time construct their
// solvers as SolverInternals<REAL> instead of QpboSolver<REAL>; a solver made
// elsewhere is opened with SolverInternals<REAL>(solver), a copy.
#pragma once

#include "solver/qpbo.h"

namespace qpbo {

template <typename REAL>
struct SolverInternals : QpboSolver<REAL> {
    typedef QpboSolver<REAL> Base;
    using QpboSolver<REAL>::QpboSolver;
    explicit SolverInternals(const Base& q) : Base(q) {}

    // records
    using typename Base::Arc;
    using typename Base::FixRecord;
    using typename Base::Node;
    using typename Base::OrphanItem;

    // references and mates
    using Base::arc_at;
    using Base::arc_in;
    using Base::ARC_REF_STEP;
    using Base::ARC_UNIT;
    using Base::first_copy;
    using Base::first_of;
    using Base::GetArcMate;
    using Base::GetArcMate0;
    using Base::GetArcMate1;
    using Base::GetMate;
    using Base::GetMate0;
    using Base::GetMate1;
    using Base::head_of;
    using Base::IsArc0;
    using Base::IsNode0;
    using Base::MAX_ARC_CAPACITY;
    using Base::MAX_NODE_CAPACITY;
    using Base::next_of;
    using Base::node_at;
    using Base::node_in;
    using Base::node_index;
    using Base::node_ref_in;
    using Base::NODE_REF_STEP;
    using Base::NODE_UNIT;
    using Base::ref_of;
    using Base::sister_of;

    // storage and terms
    using Base::AddUnary;
    using Base::allocate_blocks;
    using Base::decompose_pairwise;
    using Base::grow_arcs;
    using Base::grow_nodes;
    using Base::link_arc;
    using Base::rebuild_free_list;
    using Base::reserve_edges;
    using Base::unlink_arc;

    // edits of the paired graph
    using Base::absorb_mate_excess;
    using Base::clear_negative_capacities;
    using Base::merge_parallel;
    using Base::has_free_slot;
    using Base::push_free;
    using Base::refresh_inline_end;
    using Base::take_slot;

    // max-flow, two-stage solve, improvement
    using Base::adopt_sink_orphan;
    using Base::adopt_source_orphan;
    using Base::ARC_HOME_MASK;
    using Base::ARC_LAST;
    using Base::ARC_MOVED;
    using Base::augment_path;
    using Base::check_consistency;
    using Base::continue_maxflow;
    using Base::enter_second_stage;
    using Base::ENTRY_BACKWARD;
    using Base::ENTRY_FORWARD;
    using Base::ENTRY_LAST;
    using Base::flow_bound;
    using Base::init_maxflow;
    using Base::init_maxflow_reuse;
    using Base::lay_out_ranges;
    using Base::looks_random;
    using Base::make_active;
    using Base::mark_node;
    using Base::note_changed;
    using Base::order_arcs_by_node;
    using Base::orphan_to_back;
    using Base::orphan_to_front;
    using Base::pop_active;
    using Base::process_orphans;
    using Base::push_cross_paths;
    using Base::push_short_paths;
    using Base::RESTAMP_AT;
    using Base::restamp_trees;
    using Base::restore_arc_order;
    using Base::restore_lists_after_ranges;
    using Base::run_maxflow;
    using Base::what_segment;

    // probing
    using Base::add_implication_edge;
    using Base::contract_graph;
    using Base::detach_fixed;
    using Base::imply_on_edge;
    using Base::merge_into;
    using Base::probe_pass;
    using Base::top_up_implication;
    using Base::turn_edge;

    // fields
    using Base::adoption_rule;
    using Base::all_submodular;
    using Base::arc_block;
    using Base::arc_end;
    using Base::arc_mate_shift;
    using Base::arc_unused;
    using Base::arcs;
    using Base::changed_nodes;
    using Base::const_energy;
    using Base::error_callback;
    using Base::first_free;
    using Base::fix_records;
    using Base::flow_journal;
    using Base::inline_end;
    using Base::label_state;
    using Base::LABELS_OTHER;
    using Base::maxflow_runs;
    using Base::node_block;
    using Base::node_last;
    using Base::node_max;
    using Base::node_num;
    using Base::node_shift;
    using Base::nodes;
    using Base::orphan_head;
    using Base::orphan_pool;
    using Base::orphan_tail;
    using Base::probe_block_shift;
    using Base::probe_hold_handovers;
    using Base::probe_holds;
    using Base::probe_options;
    using Base::probe_reach_slots;
    using Base::probe_records_outlive_raises;
    using Base::probe_skip_counts;
    using Base::probe_stopped;
    using Base::probe_verify_skips;
    using Base::queue_front;
    using Base::queue_last;
    using Base::record_changes;
    using Base::stage;
    using Base::ts_counter;
    using Base::unused_end;
    using Base::unused_ref;
    using Base::weak_range_runs;
    using Base::weak_searches;
};

}  // namespace qpbo
