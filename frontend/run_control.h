// A time limit and an interrupt check for the long steps of a call (probing,
// the improvement move), and a reproducible order for the move, as every
// front end offers them.
//
// What a step has proven when it is cut short is kept: probing stops between
// two variables with every label fixed so far valid (the solver's progress
// callback), and a front end that moves in steps stops between two of them.
// The control is per thread, so that threads solving independent energies
// each have their own limit; the solver's progress callback takes no context,
// so the active control is found through a thread-local pointer.
#pragma once

#include <chrono>

#include "frontend/probe_settings.h"
#include "solver/qpbo.h"
#include "solver/random.h"

namespace qpbo_frontend {

class RunControl {
public:
    // `time_limit` in seconds from the start of the scope that installs the
    // control; negative for none. `interrupted(context)`, when given, tells
    // whether the user asked the call to stop (a host's pending Ctrl-C).
    explicit RunControl(double time_limit = -1, bool (*interrupted)(void*) = nullptr, void* context = nullptr)
        : time_limit_(time_limit), interrupted_(interrupted), context_(context) {}

    // Whether the call should stop now; once it has said so it keeps saying
    // so, and records why.
    bool should_stop() {
        if (timed_out_ || interrupt_seen_) return true;
        if (interrupted_ && interrupted_(context_)) interrupt_seen_ = true;
        else if (time_limit_ >= 0 && std::chrono::steady_clock::now() >= deadline_) timed_out_ = true;
        return timed_out_ || interrupt_seen_;
    }
    bool timed_out() const { return timed_out_; }
    bool interrupt_seen() const { return interrupt_seen_; }
    bool cut_short() const { return timed_out_ || interrupt_seen_; }

    // The active control of this thread, or null.
    static RunControl*& current() {
        static thread_local RunControl* active = nullptr;
        return active;
    }
    // ProbeOptions::progress_callback: true stops probing.
    static bool probe_progress(int /*unlabelled*/) {
        RunControl* c = current();
        return c && c->should_stop();
    }

private:
    friend class ScopedRunControl;
    double time_limit_;
    bool (*interrupted_)(void*);
    void* context_;
    std::chrono::steady_clock::time_point deadline_{};
    bool timed_out_ = false;
    bool interrupt_seen_ = false;
};

// Makes `control` this thread's active control for the scope; its time
// limit starts here.
class ScopedRunControl {
public:
    explicit ScopedRunControl(RunControl& control) : previous_(RunControl::current()) {
        // Limits beyond a year are no limit (and stay clear of the clock's range).
        if (!(control.time_limit_ <= 3.2e7)) control.time_limit_ = -1;
        if (control.time_limit_ >= 0)
            control.deadline_ = std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(control.time_limit_));
        RunControl::current() = &control;
    }
    ~ScopedRunControl() { RunControl::current() = previous_; }
    ScopedRunControl(const ScopedRunControl&) = delete;
    ScopedRunControl& operator=(const ScopedRunControl&) = delete;

private:
    RunControl* previous_;
};

// Probing's settings with the active control's progress callback and, when
// `seed` is not 0, a visiting order drawn from it.
template <typename REAL>
typename qpbo::QpboSolver<REAL>::ProbeOptions controlled_probe_options(REAL big, int max_passes,
                                                                       unsigned seed = 0) {
    typename qpbo::QpboSolver<REAL>::ProbeOptions o = module_probe_options(big, max_passes, seed);
    o.progress_callback = &RunControl::probe_progress;
    return o;
}

// Shuffles the move's visiting order as the module does (the thread's 15-bit
// generator), restarted from `seed` so that equal calls give equal orders.
inline void seeded_shuffle(int* order, int count, unsigned seed) {
    qpbo::srand15(seed);
    qpbo::shuffle15(order, count);
}

}  // namespace qpbo_frontend
