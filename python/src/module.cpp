// The extension module qpbo._qpbo: one class per solver instance (int32,
// int64, float64) over QpboSolver<REAL>. The Python package (qpbo/) checks
// the arguments and drives the steps; here are the conversions, the build
// through the shared pipeline, and the handling of the GIL.
//
// Threads. Every solve, probe, move and build runs with the GIL released, so
// independent solvers run in parallel in Python threads. One solver object
// serves one call at a time: a second call while one runs raises
// RuntimeError instead of racing on the solver's state.
//
// Errors. The solver's fatal exit and its exhausted-memory report become C++
// exceptions for the duration of each call (the handlers are per thread),
// which pybind11 turns into RuntimeError and MemoryError once the GIL is
// held again. Nothing of the solver's is left behind: it is owned by the
// Python object.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/move_seed.h"
#include "frontend/probe_settings.h"
#include "frontend/run_control.h"
#include "frontend/term_budget.h"
#include "python/src/arrays.h"
#include "python/src/build.h"
#include "solver/qpbo.h"
#include "solver/random.h"
#include "solver/version.h"

namespace qpbo_python {

namespace {

// The solver's fatal exit. "Unspecified Error" is what exhausted memory in a
// pool without an error callback ends in (solver/errors.h): MemoryError.
void fatal_to_exception(const char* message) {
    if (message && std::string(message) == "Unspecified Error") throw std::bad_alloc();
    throw std::runtime_error(message ? message : "solver failure");
}
void memory_to_exception(const char*) { throw std::bad_alloc(); }

// For the duration of one call on a solver: the solver's failures become
// exceptions on this thread, and the solver is marked busy.
class CallScope {
public:
    explicit CallScope(std::atomic<bool>& busy) : busy_(busy) {
        if (busy_.exchange(true)) throw std::runtime_error("this Solver is in use by another thread");
        previous_ = qpbo::set_fatal_handler(fatal_to_exception);
    }
    ~CallScope() {
        qpbo::set_fatal_handler(previous_);
        busy_ = false;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::atomic<bool>& busy_;
    qpbo::FatalHandler previous_ = nullptr;
};

// Ctrl-C while a step runs without the GIL: Python's own handler only notes
// the signal, so the step asks, at most every 50 ms and with the GIL, whether
// one is pending (PyErr_CheckSignals runs the handlers, in the main thread
// only). What a handler raised (KeyboardInterrupt) stays set while the step
// winds down as after a time limit, and is raised when it has returned.
class InterruptCheck {
public:
    static bool pending(void* self) { return static_cast<InterruptCheck*>(self)->check(); }
    void raise_if_seen() const {
        if (seen_) throw py::error_already_set();
    }

private:
    bool check() {
        const auto now = std::chrono::steady_clock::now();
        if (seen_ || now < next_) return seen_;
        next_ = now + std::chrono::milliseconds(50);
        py::gil_scoped_acquire gil;
        seen_ = PyErr_CheckSignals() != 0;
        return seen_;
    }

    std::chrono::steady_clock::time_point next_{};
    bool seen_ = false;
};

template <typename REAL>
struct Traits;
template <>
struct Traits<std::int32_t> {
    static constexpr const char* name = "int32";
};
template <>
struct Traits<std::int64_t> {
    static constexpr const char* name = "int64";
};
template <>
struct Traits<double> {
    static constexpr const char* name = "float64";
};

template <typename T>
py::array_t<T> new_array(std::size_t n) {
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

// A 1-D int64 index array checked against a count; returns its data.
const std::int64_t* indices(const py::array_t<std::int64_t>& a, std::size_t n, std::int64_t limit,
                            const char* name) {
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        throw py::value_error(std::string(name) + ": expected one index per row of the energies");
    const std::int64_t* d = a.data();
    for (std::size_t k = 0; k < n; ++k)
        if (d[k] < 0 || d[k] >= limit)
            throw py::value_error(std::string(name) + "[" + std::to_string(k) +
                                  "] = " + std::to_string(d[k]) + ": no such variable (there are " +
                                  std::to_string(limit) + ")");
    return d;
}

}  // namespace

template <typename REAL>
class Solver {
public:
    typedef qpbo::QpboSolver<REAL> Q;
    typedef py::array_t<REAL, py::array::c_style> Energies;

    Solver(int node_hint, int edge_hint) {
        if (node_hint < 0 || edge_hint < 0) throw py::value_error("capacity hints must not be negative");
        CallScope scope(busy_);
        q_.reset(new Q(node_hint > 0 ? node_hint : 1, edge_hint > 0 ? edge_hint : 1, memory_to_exception));
    }

    // -------------------------------------------------- an energy from arrays
    template <typename IN>
    static Solver* from_energy(std::int64_t n, const py::object& unary, const py::object& edges,
                               const py::object& pairwise, const py::object& triples,
                               const py::object& triple_terms, bool probing) {
        const ArraySource<IN, REAL> source(n, unary, edges, pairwise, triples, triple_terms);
        const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
        const std::uint64_t N = static_cast<std::uint64_t>(n), M = source.pairwise_count(),
                            T = source.triple_count();
        if (n < 0 || N > limit || M > limit || T > limit || N + T > limit || 6 * T + M > limit)
            throw py::value_error("problem too large: at most 2147483647 variables and terms");
        std::unique_ptr<Solver> s;
        {
            py::gil_scoped_release release;
            s.reset(new Solver(static_cast<int>(N + T), static_cast<int>(6 * T + M)));
            CallScope scope(s->busy_);
            s->magnitude_ = build_energy<REAL>(source, *s->q_, qpbo_frontend::hard_capacity<REAL>(), probing);
        }
        s->reported_ = static_cast<int>(n);
        s->checked_ = true;
        s->reset_mapping();
        return s.release();
    }

    // ------------------------------------------------------- terms, vectorised
    int add_nodes(int count) {
        if (count < 0) throw py::value_error("add_nodes: count must not be negative");
        CallScope scope(busy_);
        not_contracted("add_nodes");
        budget_terms_given();
        if (static_cast<std::int64_t>(q_->GetNodeNum()) + count > Q::MaxNodeNum()) throw std::bad_alloc();
        const int first = q_->CreateNodes(count);
        reported_ = q_->GetNodeNum();
        budget_.resize(static_cast<std::size_t>(reported_));
        reset_mapping();
        return first;
    }

    void add_unary(const py::array_t<std::int64_t>& idx, const Energies& e) {
        CallScope scope(busy_);
        not_contracted("add_unary");
        check_terms(e, 2, "add_unary");
        budget_terms_given();
        const std::size_t n = static_cast<std::size_t>(e.shape(0));
        const std::int64_t* v = indices(idx, n, q_->GetNodeNum(), "i");
        const REAL* d = e.data();
        py::gil_scoped_release release;
        for (std::size_t k = 0; k < n; ++k) {
            budget_.unary(static_cast<std::size_t>(v[k]), d[2 * k], d[2 * k + 1]);
            q_->AddUnary(static_cast<qpbo::NodeId>(v[k]), d[2 * k], d[2 * k + 1]);
        }
        add_magnitude(d, 2 * n);
    }

    py::array_t<std::int64_t> add_pairwise(const py::array_t<std::int64_t>& i,
                                           const py::array_t<std::int64_t>& j, const Energies& e) {
        CallScope scope(busy_);
        not_contracted("add_pairwise");
        check_terms(e, 4, "add_pairwise");
        budget_terms_given();
        const std::size_t n = static_cast<std::size_t>(e.shape(0));
        const std::int64_t* a = indices(i, n, q_->GetNodeNum(), "i");
        const std::int64_t* b = indices(j, n, q_->GetNodeNum(), "j");
        for (std::size_t k = 0; k < n; ++k)
            if (a[k] == b[k])
                throw py::value_error("i[" + std::to_string(k) + "] = j[" + std::to_string(k) +
                                      "]: the variables of a term must be distinct");
        py::array_t<std::int64_t> ids = new_array<std::int64_t>(n);
        std::int64_t* out = ids.mutable_data();
        const REAL* d = e.data();
        py::gil_scoped_release release;
        for (std::size_t k = 0; k < n; ++k)
            budget_.pairwise(static_cast<std::size_t>(a[k]), static_cast<std::size_t>(b[k]), d + 4 * k);
        for (std::size_t k = 0; k < n; ++k)
            out[k] = q_->AddPairwise(static_cast<qpbo::NodeId>(a[k]), static_cast<qpbo::NodeId>(b[k]),
                                     d[4 * k], d[4 * k + 1], d[4 * k + 2], d[4 * k + 3]);
        add_magnitude(d, 4 * n);
        return ids;
    }

    // ----------------------------------------------------------------- steps
    void solve() {
        CallScope scope(busy_);
        not_contracted("solve");
        check_bound(REAL(0));
        py::gil_scoped_release release;
        q_->Solve();
        read_labels();
    }

    void weak_persistencies() {
        CallScope scope(busy_);
        not_contracted("weak_persistencies");
        py::gil_scoped_release release;
        q_->FindWeakPersistencies();
        read_labels();
    }

    // Probing as the MATLAB module runs it, for at most `time_limit` seconds
    // (negative: no limit) or until Ctrl-C; a seed > 0 draws its visiting
    // order. Returns whether the limit cut it short; what it proved so far is
    // kept.
    bool probe(int passes, std::int64_t seed, double time_limit) {
        if (passes < 1) throw py::value_error("probe: the number of passes must be at least 1");
        CallScope scope(busy_);
        not_contracted("probe");
        check_bound(qpbo_frontend::hard_capacity<REAL>());
        InterruptCheck interrupt;
        const bool cut = probe_steps(passes, seed, time_limit, interrupt);
        interrupt.raise_if_seen();
        return cut;
    }

    // The improvement move over the open reported variables, seeded with
    // `proposal` (0/1 per reported variable) or zeros when it is None; the
    // proven labels stay. `seed` >= 0 makes the visiting order reproducible.
    // With a time limit (seconds, negative for none) the move runs in rounds
    // of growing length and stops between two once the limit has passed (or
    // at Ctrl-C): each round ends no higher than where it started, and the
    // variables not reached keep their seed. Returns whether the limit cut
    // it short.
    bool improve(const py::object& proposal, std::int64_t seed, double time_limit) {
        CallScope scope(busy_);
        const std::uint8_t* value = nullptr;
        py::array_t<std::uint8_t> held;
        if (!proposal.is_none()) {
            if (!py::isinstance<py::array_t<std::uint8_t>>(proposal))
                throw py::type_error("improve: expected a uint8 array");
            held = py::reinterpret_borrow<py::array_t<std::uint8_t>>(proposal);
            if (held.ndim() != 1 || held.shape(0) != reported_ || !(held.flags() & py::array::c_style))
                throw py::value_error("improve: expected one label per variable");
            value = held.data();
        }
        check_bound(REAL(0));
        InterruptCheck interrupt;
        const bool cut = improve_steps(value, seed, time_limit, interrupt);
        interrupt.raise_if_seen();
        return cut;
    }

    // --------------------------------------------------------------- results
    py::array_t<std::int8_t> labels() const {
        py::array_t<std::int8_t> out = new_array<std::int8_t>(labels_.size());
        std::copy(labels_.begin(), labels_.end(), out.mutable_data());
        return out;
    }

    // Twice the values, so that the integer instances stay exact.
    qpbo::EnergySum<REAL> twice_lower_bound() {
        CallScope scope(busy_);
        sums_must_fit("lower_bound");
        py::gil_scoped_release release;
        return q_->TwiceLowerBound();
    }

    qpbo::EnergySum<REAL> twice_energy(const py::array_t<std::int8_t>& x) {
        CallScope scope(busy_);
        not_contracted("energy");
        sums_must_fit("energy");
        const std::size_t n = static_cast<std::size_t>(q_->GetNodeNum());
        if (x.ndim() != 1 || static_cast<std::size_t>(x.shape(0)) != n)
            throw py::value_error("energy: expected one label per variable (" + std::to_string(n) + ")");
        std::vector<int> labels(x.data(), x.data() + n);
        return q_->TwiceEnergy(labels.data());
    }

    int node_count() const { return q_->GetNodeNum(); }
    int reported() const { return reported_; }

    // ------------------------------------------------------------ text format
    void write(const std::string& path, int format) {
        CallScope scope(busy_);
        if (format != 0 && format != 1) throw py::value_error("write: format must be 0 or 1");
        if (!q_->WriteText(path.c_str(), format)) throw py::value_error("write: cannot write " + path);
    }

    static Solver* read(const std::string& path) {
        std::unique_ptr<Solver> s(new Solver(1, 1));
        CallScope scope(s->busy_);
        std::string printed;
        static thread_local std::string* sink = nullptr;
        sink = &printed;
        const qpbo::PrintHandler previous = qpbo::set_print_handler([](const char* text) { *sink += text; });
        const bool ok = s->q_->ReadText(path.c_str());
        qpbo::set_print_handler(previous);
        if (!ok) {
            while (!printed.empty() && printed.back() == '\n') printed.pop_back();
            throw py::value_error(printed.empty() ? "read: cannot read " + path : printed);
        }
        s->reported_ = s->q_->GetNodeNum();
        s->budget_graph_terms();
        s->magnitude_ /= 2;  // of the doubled terms; the file keeps no constant
        s->reset_mapping();
        return s.release();
    }

private:
    // The steps of probe() and improve(), without the GIL.
    bool probe_steps(int passes, std::int64_t seed, double time_limit, InterruptCheck& interrupt) {
        py::gil_scoped_release release;
        qpbo_frontend::RunControl control(time_limit, &InterruptCheck::pending, &interrupt);
        qpbo_frontend::ScopedRunControl guard(control);
        reset_mapping();
        q_->ProbeAll(mapping_.data(),
                     qpbo_frontend::controlled_probe_options(qpbo_frontend::hard_capacity<REAL>(), passes,
                                                             seed > 0 ? static_cast<unsigned>(seed) : 0u));
        probed_ = true;
        for (int v = 0; v < reported_; ++v) {
            const int m = mapping_[std::size_t(v)];
            labels_[std::size_t(v)] = m >= 2 ? std::int8_t(-1) : std::int8_t(label_through(m));
        }
        return control.cut_short();
    }

    bool improve_steps(const std::uint8_t* value, std::int64_t seed, double time_limit,
                       InterruptCheck& interrupt) {
        py::gil_scoped_release release;
        qpbo_frontend::RunControl control(time_limit, &InterruptCheck::pending, &interrupt);
        qpbo_frontend::ScopedRunControl guard(control);
        std::vector<int> order;
        for (int v = 0; v < reported_; ++v) {
            if (labels_[std::size_t(v)] >= 0) continue;
            const int m = mapping_[std::size_t(v)];
            order.push_back(m / 2);
            q_->SeedLabel(m / 2, (value && value[v] ? 1 : 0) ^ (m & 1));
        }
        qpbo_frontend::seed_proven_labels(*q_, mapping_.data(), labels_.data(), reported_);
        const int count = static_cast<int>(order.size());
        if (seed >= 0) qpbo_frontend::seeded_shuffle(order.data(), count, static_cast<unsigned>(seed));
        else qpbo::shuffle15(order.data(), count);
        if (time_limit < 0) {
            q_->ImproveLabels(count, order.data(), nullptr);
        } else {
            // Each round starts with a max-flow from scratch: doubling the
            // rounds keeps their number logarithmic.
            int done = 0;
            for (int round = 256; done < count && !control.should_stop(); round *= 2) {
                const int k = std::min(round, count - done);
                q_->ImproveLabels(k, order.data() + done, nullptr);
                done += k;
                if (round > count) round = count;
            }
            if (done == 0) q_->ImproveLabels(0, order.data(), nullptr);
        }
        for (int v = 0; v < reported_; ++v)
            if (labels_[std::size_t(v)] < 0)
                labels_[std::size_t(v)] = std::int8_t(label_through(mapping_[std::size_t(v)]));
        return control.cut_short();
    }

    static void check_terms(const Energies& e, py::ssize_t cols, const char* name) {
        if (e.ndim() != 2 || e.shape(1) != cols)
            throw py::value_error(std::string(name) + ": expected an array of " + std::to_string(cols) +
                                  " columns");
    }

    // After probing the graph holds the contracted variables: the steps that
    // read or change the original ones are over.
    void not_contracted(const char* step) const {
        if (probed_)
            throw std::runtime_error(std::string(step) + ": the graph has been contracted by probing");
    }

    // The terms as the graph holds them, into the budget (twice the values:
    // a looser bound, still a sufficient one) and into the magnitude.
    void budget_graph_terms() {
        budget_.resize(static_cast<std::size_t>(q_->GetNodeNum()));
        REAL e[4];
        for (int v = 0; v < q_->GetNodeNum(); ++v) {
            q_->TwiceUnaryTerm(v, e[0], e[1]);
            budget_.unary(static_cast<std::size_t>(v), e[0], e[1]);
            add_magnitude(e, 2);
        }
        qpbo::NodeId i = 0, j = 0;
        for (qpbo::EdgeId k = q_->NextEdge(-1); k >= 0; k = q_->NextEdge(k)) {
            q_->TwicePairwiseTerm(k, i, j, e[0], e[1], e[2], e[3]);
            budget_.pairwise(static_cast<std::size_t>(i), static_cast<std::size_t>(j), e);
            add_magnitude(e, 4);
        }
    }

    // Terms added to a solver built through the pipeline: its terms join the
    // budget first, so that the bound covers them all from here on (the
    // magnitude has them already).
    void budget_terms_given() {
        if (!checked_) return;
        const long double pipeline = magnitude_;
        budget_graph_terms();
        magnitude_ = pipeline;
        checked_ = false;
    }

    void add_magnitude(const REAL* d, std::size_t count) {
        if constexpr (qpbo_frontend::sums_may_wrap<REAL>()) {
            for (std::size_t k = 0; k < count; ++k) magnitude_ += std::fabs(static_cast<long double>(d[k]));
        } else {
            (void)d;
            (void)count;
        }
    }

    // The solver sums the energy and its bound in 64 bits, which an int64
    // energy can pass although each variable fits (frontend/energy_bound.h).
    void sums_must_fit(const char* what) const {
        if (qpbo_frontend::solver_sums_fit<REAL>(magnitude_)) return;
        const std::string text =
            std::string(what) + ": not computed (the terms add up beyond " + Traits<REAL>::name + ")";
        PyErr_SetString(PyExc_OverflowError, text.c_str());
        throw py::error_already_set();
    }

    // Energies given term by term must fit the instance like minimize's.
    void check_bound(REAL hold) const {
        if (checked_) return;
        const std::int64_t v = budget_.first_over(hold);
        if (v >= 0) energy_too_large("variable " + std::to_string(v));
    }

    void reset_mapping() {
        mapping_.resize(static_cast<std::size_t>(q_->GetNodeNum()));
        for (std::size_t v = 0; v < mapping_.size(); ++v) mapping_[v] = 2 * static_cast<int>(v);
        labels_.assign(static_cast<std::size_t>(reported_), std::int8_t(-1));
        probed_ = false;
    }

    void read_labels() {
        for (int v = 0; v < reported_; ++v) labels_[std::size_t(v)] = std::int8_t(q_->ReadLabel(v));
    }

    // The label of a variable whose mapping entry is m (see gateway/options.cpp).
    int label_through(int m) const { return (q_->ReadLabel(m / 2) + m) % 2; }

    std::unique_ptr<Q> q_;
    std::vector<int> mapping_;
    std::vector<std::int8_t> labels_;
    int reported_ = 0;
    bool probed_ = false;
    bool checked_ = false;  // built through the pipeline, which checked the bound
    long double magnitude_ = 0;  // sum of |entries| given, where the solver's sums may wrap
    qpbo_frontend::TermBudget<REAL> budget_;
    std::atomic<bool> busy_{false};
};

template <typename REAL, typename IN>
void def_from_energy(py::class_<Solver<REAL>>& c, const char* name) {
    c.def_static(name, &Solver<REAL>::template from_energy<IN>, py::arg("n"), py::arg("unary"),
                 py::arg("edges"), py::arg("pairwise"), py::arg("triples"), py::arg("triple_terms"),
                 py::arg("probing"), py::return_value_policy::take_ownership);
}

template <typename REAL>
py::class_<Solver<REAL>> def_solver(py::module_& m) {
    typedef Solver<REAL> S;
    py::class_<S> c(m, (std::string("Solver_") + Traits<REAL>::name).c_str());
    c.def(py::init<int, int>(), py::arg("node_hint") = 0, py::arg("edge_hint") = 0)
        .def("add_nodes", &S::add_nodes)
        .def("add_unary", &S::add_unary)
        .def("add_pairwise", &S::add_pairwise)
        .def("solve", &S::solve)
        .def("weak_persistencies", &S::weak_persistencies)
        .def("probe", &S::probe)
        .def("improve", &S::improve)
        .def("labels", &S::labels)
        .def("twice_lower_bound", &S::twice_lower_bound)
        .def("twice_energy", &S::twice_energy)
        .def("node_count", &S::node_count)
        .def("reported", &S::reported)
        .def("write", &S::write)
        .def_static("read", &S::read, py::return_value_policy::take_ownership);
    def_from_energy<REAL, REAL>(c, "from_energy");
    return c;
}

}  // namespace qpbo_python

PYBIND11_MODULE(_qpbo, m) {
    m.attr("__version__") = QPBO_VERSION_STRING;
    using namespace qpbo_python;
    m.doc() = "Roof-duality solver instances (private; use the qpbo package)";
    static py::exception<EnergyTooLarge> too_large(m, "EnergyTooLarge", PyExc_OverflowError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const EnergyTooLarge& e) {
            too_large(e.message.c_str());
        }
    });
    def_solver<std::int32_t>(m);
    py::class_<Solver<std::int64_t>> wide = def_solver<std::int64_t>(m);
    def_from_energy<std::int64_t, std::int32_t>(wide, "from_int32_energy");
    def_solver<double>(m);
    // Test hooks: the solver's forced allocation failure and its count of
    // live blocks, for this thread.
    m.def("_allocation_failure_after", [](long n) { qpbo::allocation_failure_after(n); });
    m.def("_allocation_failure_reset", [] { qpbo::allocation_failure_reset(); });
    m.def("_live_blocks", [] { return qpbo::live_block_count(); });
}
