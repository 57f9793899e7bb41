// Chunked pools for the small records that the max-flow, the improvement move
// and probing need while they run (orphan items, changed nodes, fix records).
// Memory is taken in chunks of a fixed number of items and given back only
// when the pool is destroyed, so nothing is allocated per node or per arc.
//
//   ChunkStack<T>:    items handed out at the end of the used part, walked in
//                     the order they were handed out, all given back at once
//                     by Rewind (the chunks are kept for reuse).
//   ChunkFreeList<T>: items taken and given back one at a time.
//
// Both report exhausted memory through out_of_memory (errors.h): their error
// callback first, if any, then the fatal exit.
#pragma once

#include <cstddef>
#include <new>

#include "solver/errors.h"

namespace qpbo {

template <typename T>
class ChunkStack {
public:
    ChunkStack(int items_per_chunk, ErrorFunction error_callback)
        : chunk_items(items_per_chunk), error_callback(error_callback) {}
    ChunkStack(const ChunkStack&) = delete;
    ChunkStack& operator=(const ChunkStack&) = delete;
    ~ChunkStack() {
        while (first) {
            Chunk* next = first->next;
            mem_free(first);
            first = next;
        }
    }

    // n consecutive items, never handed out since the last Rewind; n must not
    // exceed the items per chunk.
    T* Append(int n) {
        if (!current || current->top + n > current->end) {
            if (current && current->next) {
                current = current->next;  // empty since the last Rewind
            } else {
                Chunk* c = static_cast<Chunk*>(mem_alloc(chunk_bytes()));
                if (!c) out_of_memory(error_callback);
                c->top = c->items();
                c->end = c->items() + chunk_items;
                c->next = nullptr;
                if (current) current->next = c;
                else first = c;
                current = c;
            }
        }
        T* t = current->top;
        current->top += n;
        return t;
    }

    T* FirstItem() {
        for (scan_chunk = first; scan_chunk; scan_chunk = scan_chunk->next) {
            scan_pos = scan_chunk->items();
            if (scan_pos < scan_chunk->top) return scan_pos++;
        }
        return nullptr;
    }

    T* NextItem() {
        if (!scan_chunk) return nullptr;  // the walk has ended (or never began)
        while (scan_pos >= scan_chunk->top) {
            scan_chunk = scan_chunk->next;
            if (!scan_chunk) return nullptr;
            scan_pos = scan_chunk->items();
        }
        return scan_pos++;
    }

    // Calls visit(item) for every item in order, as a walk with FirstItem
    // and NextItem would (items appended meanwhile included), with the
    // walk's place in locals.
    template <typename Visit>
    void ForEach(Visit visit) {
        for (Chunk* c = first; c; c = c->next)
            for (T* p = c->items(); p < c->top; ++p) visit(*p);
    }

    void Rewind() {
        if (!first) return;
        for (Chunk* c = first;; c = c->next) {
            c->top = c->items();
            if (c == current) break;
        }
        current = first;
    }

private:
    struct Chunk {
        T* top;
        T* end;
        Chunk* next;
        T* items() {
            char* p = reinterpret_cast<char*>(this) + header_bytes();
            return reinterpret_cast<T*>(p);
        }
    };
    static constexpr std::size_t header_bytes() {
        return (sizeof(Chunk) + alignof(T) - 1) / alignof(T) * alignof(T);
    }
    std::size_t chunk_bytes() const { return header_bytes() + sizeof(T) * std::size_t(chunk_items); }

    int chunk_items;
    Chunk* first = nullptr;
    Chunk* current = nullptr;
    Chunk* scan_chunk = nullptr;
    T* scan_pos = nullptr;
    ErrorFunction error_callback;
};

template <typename T>
class ChunkFreeList {
public:
    ChunkFreeList(int items_per_chunk, ErrorFunction error_callback)
        : chunk_items(items_per_chunk), error_callback(error_callback) {}
    ChunkFreeList(const ChunkFreeList&) = delete;
    ChunkFreeList& operator=(const ChunkFreeList&) = delete;
    ~ChunkFreeList() {
        while (first) {
            Chunk* prev = first->prev;
            mem_free(first);
            first = prev;
        }
    }

    T* Acquire() {
        if (!free_head) {
            Chunk* c = static_cast<Chunk*>(mem_alloc(chunk_bytes()));
            if (!c) out_of_memory(error_callback);
            Slot* s = c->slots();
            for (int k = 0; k + 1 < chunk_items; ++k) s[k].next_free = &s[k + 1];
            s[chunk_items - 1].next_free = nullptr;
            free_head = s;
            c->prev = first;
            first = c;
        }
        Slot* s = free_head;
        free_head = s->next_free;
        return &s->item;
    }

    void Release(T* item) {
        Slot* s = reinterpret_cast<Slot*>(item);
        s->next_free = free_head;
        free_head = s;
    }

private:
    // A free slot keeps the next free one in its own first field.
    union Slot {
        T item;
        Slot* next_free;
    };
    struct Chunk {
        Chunk* prev;
        Slot* slots() {
            char* p = reinterpret_cast<char*>(this) + header_bytes();
            return reinterpret_cast<Slot*>(p);
        }
    };
    static constexpr std::size_t header_bytes() {
        return (sizeof(Chunk) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
    }
    std::size_t chunk_bytes() const { return header_bytes() + sizeof(Slot) * std::size_t(chunk_items); }

    int chunk_items;
    Chunk* first = nullptr;
    Slot* free_head = nullptr;
    ErrorFunction error_callback;
};

// Pools themselves also come from the one allocator, so that a forced
// failure reaches them like any other block.
template <typename Pool>
Pool* make_pool(int items_per_chunk, ErrorFunction error_callback) {
    void* p = mem_alloc(sizeof(Pool));
    if (!p) out_of_memory(error_callback);
    return new (p) Pool(items_per_chunk, error_callback);
}

template <typename Pool>
void destroy_pool(Pool*& pool) {
    if (!pool) return;
    pool->~Pool();
    mem_free(pool);
    pool = nullptr;
}

}  // namespace qpbo
