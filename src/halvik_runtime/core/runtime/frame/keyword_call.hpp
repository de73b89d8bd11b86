// A class called again and again with the same keyword names, as `cls(key=value, ...)` calls it.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "ref.hpp"

namespace halvik {

// `cls(k1=v1, ..., kn=vn)` for one fixed list of keyword names, whose last few always get the same
// values (`ChildResult(child_run_id=..., ..., cost_usd=0.0, tokens=0, duration_ms=0.0)`).
//
// Guard: a class whose call is exactly dict's (its metaclass `type` itself, a subclass of dict,
// with neither `__new__` nor `__init__` replaced) gets dict's `__new__`, then the keys in call
// order from a prepared table with the fixed values (one block copied), then the other values set
// in place: the same keys in the same order with the same values as dict's `__init__` inserting the
// keywords one by one, and nobody holds the new dict before it is whole. Any other class is called
// with the keywords.
class KeywordCall {
public:
    static constexpr int kMaxKeys = 16;

    // `keys`: interned strs in call order; the last `fixed.size()` of them always get `fixed`'s
    // values (held for the life of the process). Once only; -1 with the error set.
    int init(std::initializer_list<PyObject*> keys, std::initializer_list<PyObject*> fixed) noexcept;
    // The call with `values` for the keys that are not fixed, in key order; empty with the error set.
    Ref call(PyObject* cls, PyObject* const* values) const noexcept;

private:
    PyObject* names_ = nullptr;     // the keyword names, a tuple (owned)
    PyObject* template_ = nullptr;  // the keys with the fixed values, None for the others (owned)
    PyObject* empty_ = nullptr;     // the empty tuple dict's __new__ is given (owned)
    PyObject* fixed_[kMaxKeys] = {};
    Py_ssize_t n_keys_ = 0;
    Py_ssize_t n_free_ = 0;
};

}  // namespace halvik
