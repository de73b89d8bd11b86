// Vectorcall arguments to filled parameter slots, with the frame's binding errors; then the
// annotated-type tests and conversions, in the function's declared check order.
#pragma once

#include <Python.h>

#include "function.hpp"
#include "ref.hpp"

namespace halvik {

// The common case of each rule, tested inline: the exact type it asks for.
inline bool passes_at_once(Rule rule, PyObject* value) noexcept {
    switch (rule) {
        case Rule::Str: return PyUnicode_CheckExact(value);
        case Rule::OptStr: return PyUnicode_CheckExact(value) || value == Py_None;
        case Rule::Dict: return PyDict_CheckExact(value);
        case Rule::OptDict: return PyDict_CheckExact(value) || value == Py_None;
        case Rule::List: return PyList_CheckExact(value);
        case Rule::Tuple: return PyTuple_CheckExact(value);
        case Rule::Int: return PyLong_CheckExact(value);
        case Rule::Any: return true;
        case Rule::Float: return false;  // always converted, into `reals`
    }
    return false;
}


// Fills `slots` (borrowed references, one per parameter) from the call, defaults included.
// Raises the positional-count, duplicate-argument, unexpected-keyword, missing keyword-only or
// keyword-name error, naming the function by its bare name.
int bind_arguments(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) noexcept;

// The ints that the int rule made during one call; released when the call is over. (Not an array of
// Ref: the common call converts nothing and should pay nothing for this.)
class ConvertedInts {
public:
    ConvertedInts() noexcept = default;
    ConvertedInts(const ConvertedInts&) = delete;
    ConvertedInts& operator=(const ConvertedInts&) = delete;
    ~ConvertedInts() {
        for (int i = 0; i < n_; ++i) Py_DECREF(items_[i]);
    }
    void keep(PyObject* owned) noexcept { items_[n_++] = owned; }

private:
    PyObject* items_[kMaxParams];
    int n_ = 0;
};

// Applies each parameter's rule in check order: exact-type tests, the int rule (the converted int
// replaces the slot and is kept alive by `owned`) and the float rule (into `reals`).
int convert_arguments(const FunctionObject& f, PyObject** slots, double* reals, ConvertedInts& owned) noexcept;

}  // namespace halvik
