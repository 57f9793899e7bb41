// Progress functions for ProbeAll that count their calls, for tests that
// check when and how often probing reports (the callback is a plain function
// pointer, so the count lives in one global).
#pragma once

namespace qpbo_test {

inline int progress_calls = 0;

inline bool count_progress(int) {
    ++progress_calls;
    return false;
}

inline bool count_progress_and_stop(int) {
    ++progress_calls;
    return true;
}

}  // namespace qpbo_test
