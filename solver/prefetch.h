// A hint to fetch a record into the cache ahead of its use, for the max-flow,
// the arc moves and the searches of weak persistencies; no effect on what
// they compute (a prefetch does not fault, even beyond a block).
#pragma once

#if defined(__GNUC__)
#define QPBO_PREFETCH(p) __builtin_prefetch(p)
#else
#define QPBO_PREFETCH(p) ((void)(p))
#endif
