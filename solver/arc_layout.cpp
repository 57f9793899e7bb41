// The arcs in the order of their tails, for the runs from scratch on a
// first copy that looks random or has more than six arcs per node, and back
// in their slots after it.
//
// A slot holds both arcs of its edge, so on a random graph a node's arcs are
// scattered over the whole arc block and every arc a scan reads costs a cache
// line (and, at 4 KB pages, often a page of its own); side by side, a node's
// ten arcs take three lines. On an eight-connected grid built in scan order a
// node's own four edges lie side by side, the four it shares with the nodes
// before it a row of slots away: six lines to scan, two when ordered. The
// slot order is the edge id, so the arcs go back before the solver's other
// parts see them. Both moves work in place: the destination of an arc is
// written into its next_out (an ordered list needs no links), a node's count
// and then its cursor into its stamp (a run from scratch sets stamps
// afresh), and the arcs move either through a ring of at most 64 Ki arcs
// when none goes far (grids), or by buckets.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "solver/prefetch.h"
#include "solver/qpbo.h"

namespace qpbo {

namespace {

// Every arc of arcs[0 .. used) into the bucket of its home position, the
// range of 2^shift positions it lies in, by the swaps of an in-place
// distribution sort: each bucket is filled from its start, so the places
// written next lie in at most 1024 cache lines and pages.
template <typename Arc, typename Home>
void to_buckets(Arc* arcs, std::size_t used, int shift, Home home) {
    constexpr std::size_t MAX_BUCKETS = 1024;
    std::uint32_t fill[MAX_BUCKETS];
    const std::size_t buckets = (used >> shift) + 1;
    for (std::size_t b = 0; b < buckets; ++b) fill[b] = static_cast<std::uint32_t>(b << shift);
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t end = std::min(used, (b + 1) << shift);
        while (fill[b] < end) {
            Arc moving = arcs[fill[b]];
            std::size_t to = home(moving) >> shift;
            if (to == b) {
                ++fill[b];
                continue;
            }
            // The buckets before b are full, so the chain ends in b.
            do {
                Arc* const at = &arcs[fill[to]++];
                QPBO_PREFETCH(at + 8);  // two lines ahead in its bucket, on 16-byte arcs
                std::swap(moving, *at);
                to = home(moving) >> shift;
            } while (to != b);
            arcs[fill[b]++] = moving;
        }
    }
}

// Moves every arc of arcs[0 .. used) to the position home(arc) gives; each
// arc, once in its place, is handed to land(arc, position), which must make
// landed(arc) true (an arc not yet in its place is never landed). Followed
// one by one across the whole block, the permutation's cycles wait on a
// cache miss and a page walk for every arc (that took three times as long as
// the run it served, bench/README.md). So the arcs go first to their
// buckets (to_buckets) and then to their places within each bucket, which
// the caches hold.
template <typename Arc, typename Home, typename Land, typename Landed>
void permute(Arc* arcs, std::size_t used, Home home, Land land, Landed landed) {
    constexpr int MAX_BUCKETS_LOG = 10, MIN_SHIFT = 10;
    int shift = MIN_SHIFT;
    while ((used >> shift) >= (std::size_t(1) << MAX_BUCKETS_LOG)) ++shift;
    to_buckets(arcs, used, shift, home);
    const std::size_t bucket_size = std::size_t(1) << shift;
    for (std::size_t lo = 0; lo < used; lo += bucket_size) {
        const std::size_t hi = std::min(used, lo + bucket_size);
        for (std::size_t k = lo; k < hi; k += 4) QPBO_PREFETCH(&arcs[k]);
        for (std::size_t k = lo; k < hi; ++k) {
            if (landed(arcs[k])) continue;
            Arc moving = arcs[k];
            for (;;) {
                const std::size_t to = home(moving);
                const Arc displaced = arcs[to];
                land(moving, to);
                arcs[to] = moving;
                if (to == k) break;
                moving = displaced;
            }
        }
    }
}

// The same moves when no arc goes farther than `reach` places, as on a grid
// built in scan order (a row of slots away): the arcs are read in order, the
// two of a slot together, into a ring indexed by their destination and
// written out in order from it, a destination p being complete once the
// arcs up to p + reach are read. Two streaming passes, the ring of at most
// RING_MAX arcs in the caches; the buckets' two passes of swaps took three
// times as long on `grid8`. Each arc is made what it is to become as it is
// read: home(arc) gives its destination, and land(k, x) makes x, its copy
// in the ring, what it is to become; the records from k on are not written
// yet then, so land may read them (the sister in the same slot, the next
// arc of a range). False, with nothing moved, when the reach is too long or
// the ring cannot be had.
constexpr std::size_t RING_MAX = std::size_t(1) << 16;
template <typename Arc, typename Home, typename Land>
bool permute_near(Arc* arcs, std::size_t used, std::size_t reach, Home home, Land land) {
    std::size_t size = 1;
    while (size < 2 * reach + 2) size <<= 1;  // a pair read may run one ahead
    if (size > RING_MAX) return false;
    Arc* const ring = static_cast<Arc*>(mem_alloc(sizeof(Arc) * size));
    if (!ring) return false;
    const std::size_t mask = size - 1;
    // Whole records, copied as bytes: the padding of a record with a
    // 64-bit capacity goes with it, as every other copy of the graph keeps it.
    const auto take = [&](std::size_t k) {
        Arc* const x = &ring[home(arcs[k]) & mask];
        std::memcpy(static_cast<void*>(x), &arcs[k], sizeof(Arc));
        land(k, *x);
    };
    const auto put = [&](std::size_t p) {
        std::memcpy(static_cast<void*>(&arcs[p]), &ring[p & mask], sizeof(Arc));
    };
    std::size_t p = 0;  // the destinations before p are written
    for (std::size_t read = 0; read < used; read += 2) {
        take(read);
        take(read + 1);
        // Complete now: every p with p + reach < read + 2.
        for (; p + reach < read + 2; ++p) put(p);
    }
    for (; p < used; ++p) put(p);
    mem_free(ring);
    return true;
}

std::size_t distance(std::size_t x, std::size_t y) { return x > y ? x - y : y - x; }

}  // namespace

// Slot k / 2 (k even) is in the lists of its two nodes exactly when it is
// used and its forward arc leads into the first copy: in the first stage a
// non-submodular edge's arcs join lists with the second copy.
template <typename REAL>
bool QpboSolver<REAL>::slot_in_lists(std::size_t k) const {
    const Arc* a = arcs[0];
    return a[k].sister && IsNode0(head_of(&a[k]));
}

template <typename REAL>
std::size_t QpboSolver<REAL>::order_arcs_by_node(bool short_moves) {
    if (stage != 0 || first_free) return 0;
    const std::size_t used = std::size_t(arc_unused());
    Arc* const a = arcs[0];

    // Counts of out-arcs, then each node's start in the order, in its stamp.
    for (Node* i = nodes[0]; i < node_last[0]; ++i) i->stamp = 0;
    for (std::size_t k = 0; k < used; k += 2) {
        if (!slot_in_lists(k)) continue;
        ++tail_at(k)->stamp;
        ++tail_at(k + 1)->stamp;
    }
    std::int32_t end = 0;
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        const std::int32_t count = i->stamp;
        i->stamp = end;
        end += count;
    }
    const std::uint32_t linked_end = static_cast<std::uint32_t>(end);
    if (linked_end == 0) return 0;

    const std::size_t reach = short_moves ? arc_destinations<true>() : arc_destinations<false>();
    const auto home = [](const Arc& x) { return std::size_t(x.next_out & ARC_HOME_MASK); };
    const auto by_ring = [&](std::size_t k, Arc& x) {
        x.next_out = static_cast<std::uint32_t>(k) | ARC_MOVED;
        x.sister = ref_of(&a[a[k ^ 1].next_out]);
    };
    arc_ring_reach = short_moves && permute_near(a, used, reach, home, by_ring) ? reach + 1 : 0;
    if (!arc_ring_reach) {
        if (short_moves) lend_arc_fields(linked_end);
        const auto land = [&](Arc& x, std::size_t to) {
            const std::uint32_t sister_to = to < linked_end ? x.head : static_cast<std::uint32_t>(to ^ 1);
            x.next_out = x.sister | ARC_MOVED;
            x.sister = ref_of(&a[sister_to]);
        };
        permute(a, used, home, land, [](const Arc& x) { return (x.next_out & ARC_MOVED) != 0; });
    }

    // A node's range ends at its stamp now and starts at the end of the
    // one before; its first arc is the start, the arc before the end is
    // flagged, and (after the buckets) the node is the head of its arcs'
    // sisters.
    NodeRef r = ref_of(nodes[0]);
    std::uint32_t start = 0;
    for (Node* i = nodes[0]; i < node_last[0]; ++i, r += NODE_REF_STEP) {
        const std::uint32_t next = static_cast<std::uint32_t>(i->stamp);
        if (start == next) {
            i->first = REF_NULL;
            continue;
        }
        i->first = ref_of(&a[start]);
        if (!arc_ring_reach)
            for (std::uint32_t k = start; k < next; ++k) arc_at(a[k].sister)->head = r;
        a[next - 1].next_out |= ARC_LAST;
        start = next;
    }
    return linked_end;
}

// Destinations, taken from the start of each node's range up while the slots
// are visited from the last one, so that a list keeps its order (the last
// slot first); the slots in no list go to the top, as pairs. While the arcs
// move, next_out holds an arc's destination. The buckets take the arcs one by
// one, so for them the sister field holds the arc's own slot (its sister's is
// that ^ 1) and, for an arc in a list, its head field the sister's
// destination: its head is the tail of its sister, whose range gives it back
// afterwards. The ring reads both arcs of a slot at once and needs neither:
// for it (SHORT) the pass measures how far the arcs go instead, and
// lend_arc_fields lends the fields only when the ring cannot be had.
template <typename REAL>
template <bool SHORT>
std::size_t QpboSolver<REAL>::arc_destinations() {
    const std::size_t used = std::size_t(arc_unused());
    Arc* const a = arcs[0];
    std::uint32_t unlinked_at = static_cast<std::uint32_t>(used);
    std::size_t reach = 0;
    for (std::size_t k = used; k > 0;) {
        k -= 2;
        if (slot_in_lists(k)) {
            const std::uint32_t to_rev = static_cast<std::uint32_t>(tail_at(k + 1)->stamp++);
            const std::uint32_t to_fwd = static_cast<std::uint32_t>(tail_at(k)->stamp++);
            if constexpr (!SHORT) {
                a[k].head = to_rev;
                a[k + 1].head = to_fwd;
            }
            a[k].next_out = to_fwd;
            a[k + 1].next_out = to_rev;
        } else {
            unlinked_at -= 2;
            a[k].next_out = unlinked_at;
            a[k + 1].next_out = unlinked_at + 1;
        }
        if constexpr (SHORT) {
            reach = std::max({reach, distance(a[k].next_out, k), distance(a[k + 1].next_out, k + 1)});
        } else {
            a[k].sister = static_cast<ArcRef>(k);
            a[k + 1].sister = static_cast<ArcRef>(k + 1);
        }
    }
    return reach;
}

template <typename REAL>
void QpboSolver<REAL>::lend_arc_fields(std::uint32_t linked_end) {
    const std::size_t used = std::size_t(arc_unused());
    Arc* const a = arcs[0];
    for (std::size_t k = 0; k < used; ++k) {
        if (a[k].next_out < linked_end) a[k].head = a[k ^ 1].next_out;
        a[k].sister = static_cast<ArcRef>(k);
    }
}

template <typename REAL>
void QpboSolver<REAL>::restore_arc_order(std::size_t linked_end) {
    const std::size_t used = std::size_t(arc_unused());
    Arc* const a = arcs[0];
    const auto home = [&](ArcRef r) { return ref_of(&a[arc_at(r)->next_out & ARC_HOME_MASK]); };
    for (Node* i = nodes[0]; i < node_last[0]; ++i) {
        if (i->first) i->first = home(i->first);
        const ArcRef p = i->parent;
        if (p != REF_NULL && p < PARENT_ORPHAN) i->parent = home(p);
    }
    // Each arc's link in its slot order: the next arc of its range, taken
    // home. The ring that brought the arcs here takes them back (as far
    // again), each arc linked as it is read; after the buckets the links
    // wait in the sister fields (the sister of the arc in slot k is the one
    // in slot k ^ 1) while the arcs move.
    const auto slot = [](const Arc& x) { return std::size_t(x.next_out & ARC_HOME_MASK); };
    const auto link_of = [&](std::size_t k) {
        const bool link = k + 1 < linked_end && (a[k].next_out & ARC_LAST) == 0;
        return link ? ref_of(&a[slot(a[k + 1])]) : REF_NULL;
    };
    const auto land = [&](Arc& x, std::size_t to) {
        x.next_out = x.sister;
        x.sister = ref_of(&a[to ^ 1]);
    };
    const std::size_t ring_reach = arc_ring_reach;
    arc_ring_reach = 0;
    const auto by_ring = [&](std::size_t k, Arc& x) {
        x.sister = link_of(k);
        land(x, slot(x));
    };
    if (ring_reach && permute_near(a, used, ring_reach - 1, slot, by_ring)) return;
    for (std::size_t k = 0; k < used; ++k) a[k].sister = link_of(k);
    permute(a, used, slot, land, [](const Arc& x) { return (x.next_out & ARC_MOVED) == 0; });
}

#define QPBO_INSTANTIATE(R)                                       \
    template std::size_t QpboSolver<R>::order_arcs_by_node(bool); \
    template void QpboSolver<R>::restore_arc_order(std::size_t);
QPBO_FOR_EACH_REAL(QPBO_INSTANTIATE)

}  // namespace qpbo
