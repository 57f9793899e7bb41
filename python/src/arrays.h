// The numpy side of the extension: reading the caller's arrays without
// copying or writing them, and the energy they describe as a source for the
// shared build pipeline.
//
// The Python layer (qpbo/_checks.py) has already checked dtypes, shapes and
// finiteness and turned every index array into C-contiguous int64, so the
// checks here are the ones that belong in the one pass over the terms: the
// variable indices of each term. The shapes are checked again cheaply so that
// a direct call of the private module cannot read out of bounds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "solver/qpbo.h"

namespace qpbo_python {

namespace py = pybind11;

// A read-only C-contiguous view of a 2-D array with `cols` columns (or an
// empty one when the argument is None).
template <typename T>
struct Table {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

template <typename T>
Table<T> table(const py::object& obj, const char* name, std::size_t cols_a, std::size_t cols_b = 0) {
    Table<T> t;
    if (obj.is_none()) return t;
    if (!py::isinstance<py::array_t<T>>(obj)) throw py::type_error(std::string(name) + ": unexpected dtype");
    const py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 2 || !(a.flags() & py::array::c_style))
        throw py::value_error(std::string(name) + ": expected a C-contiguous 2-D array");
    t.rows = static_cast<std::size_t>(a.shape(0));
    t.cols = static_cast<std::size_t>(a.shape(1));
    if (t.cols != cols_a && (cols_b == 0 || t.cols != cols_b))
        throw py::value_error(std::string(name) + ": unexpected number of columns");
    t.data = static_cast<const T*>(a.data());
    return t;
}

[[noreturn]] inline void index_error(const char* name, std::size_t row, std::size_t col, std::int64_t value,
                                     const char* what) {
    throw py::value_error(std::string(name) + "[" + std::to_string(row) + ", " + std::to_string(col) +
                          "] = " + std::to_string(value) + ": " + what);
}

// The energy of a call to minimize: IN is the dtype of the energies, REAL the
// solver's number type (int32 energies may be solved in int64).
template <typename IN, typename REAL>
class ArraySource {
public:
    ArraySource(std::int64_t n, const py::object& unary, const py::object& edges, const py::object& pairwise,
                const py::object& triples, const py::object& triple_terms)
        : n_(n),
          unary_(table<IN>(unary, "unary", 2)),
          edges_(table<std::int64_t>(edges, "edges", 2, 3)),
          pairwise_(table<IN>(pairwise, "pairwise", 4)),
          triples_(table<std::int64_t>(triples, "triples", 3, 4)),
          triple_terms_(table<IN>(triple_terms, "triple_terms", 8)) {
        if (unary_.data && static_cast<std::int64_t>(unary_.rows) != n_)
            throw py::value_error("unary: expected one row per variable");
        if (edges_.cols == 2 && edges_.rows != pairwise_.rows)
            throw py::value_error("edges and pairwise: expected one row of pairwise per edge");
        if (triples_.cols == 3 && triples_.rows != triple_terms_.rows)
            throw py::value_error("triples and triple_terms: expected one row of triple_terms per triple");
    }

    std::int64_t variable_count() const { return n_; }
    bool has_unary() const { return unary_.data != nullptr; }
    void unary(std::int64_t v, REAL e[2]) const {
        const IN* u = unary_.data + 2 * static_cast<std::size_t>(v);
        e[0] = static_cast<REAL>(u[0]);
        e[1] = static_cast<REAL>(u[1]);
    }

    std::size_t pairwise_count() const { return edges_.rows; }
    bool pairwise_variables(std::size_t t, qpbo::NodeId& i, qpbo::NodeId& j) const {
        const std::int64_t* r = edges_.data + edges_.cols * t;
        if (!is_variable(r[0]) || !is_variable(r[1]) || r[0] == r[1]) return false;
        if (edges_.cols == 3 && !(r[2] >= 0 && static_cast<std::uint64_t>(r[2]) < pairwise_.rows))
            return false;
        i = static_cast<qpbo::NodeId>(r[0]);
        j = static_cast<qpbo::NodeId>(r[1]);
        return true;
    }
    void pairwise_energy(std::size_t t, REAL e[4]) const {
        const std::size_t row = edges_.cols == 3 ? static_cast<std::size_t>(edges_.data[3 * t + 2]) : t;
        const IN* p = pairwise_.data + 4 * row;
        for (int k = 0; k < 4; ++k) e[k] = static_cast<REAL>(p[k]);
    }

    std::size_t triple_count() const { return triples_.rows; }
    bool triple_variables(std::size_t t, qpbo::NodeId v[3]) const {
        const std::int64_t* r = triples_.data + triples_.cols * t;
        for (int k = 0; k < 3; ++k)
            if (!is_variable(r[k])) return false;
        if (r[0] == r[1] || r[0] == r[2] || r[1] == r[2]) return false;
        if (triples_.cols == 4 && !(r[3] >= 0 && static_cast<std::uint64_t>(r[3]) < triple_terms_.rows))
            return false;
        for (int k = 0; k < 3; ++k) v[k] = static_cast<qpbo::NodeId>(r[k]);
        return true;
    }
    void triple_energy(std::size_t t, REAL E[8]) const {
        const std::size_t row = triples_.cols == 4 ? static_cast<std::size_t>(triples_.data[4 * t + 3]) : t;
        const IN* p = triple_terms_.data + 8 * row;
        for (int k = 0; k < 8; ++k) E[k] = static_cast<REAL>(p[k]);
    }

    [[noreturn]] void invalid_pairwise(std::size_t t) const {
        invalid_row("edges", edges_, t, pairwise_.rows, "pairwise", 2);
    }
    [[noreturn]] void invalid_triple(std::size_t t) const {
        invalid_row("triples", triples_, t, triple_terms_.rows, "triple_terms", 3);
    }

private:
    bool is_variable(std::int64_t v) const { return v >= 0 && v < n_; }

    // The first wrong entry of an index row, named with its position.
    [[noreturn]] void invalid_row(const char* name, const Table<std::int64_t>& tab, std::size_t t,
                                  std::size_t term_rows, const char* terms, std::size_t arity) const {
        const std::int64_t* r = tab.data + tab.cols * t;
        for (std::size_t k = 0; k < arity; ++k) {
            if (r[k] < 0) index_error(name, t, k, r[k], "variable indices are 0-based and not negative");
            if (r[k] >= n_)
                index_error(name, t, k, r[k],
                            ("no such variable (there are " + std::to_string(n_) + ")").c_str());
            for (std::size_t l = 0; l < k; ++l)
                if (r[l] == r[k]) index_error(name, t, k, r[k], "the variables of a term must be distinct");
        }
        index_error(
            name, t, arity, r[arity],
            ("no such row of " + std::string(terms) + " (it has " + std::to_string(term_rows) + ")").c_str());
    }

    std::int64_t n_;
    Table<IN> unary_;
    Table<std::int64_t> edges_;
    Table<IN> pairwise_;
    Table<std::int64_t> triples_;
    Table<IN> triple_terms_;
};

}  // namespace qpbo_python
