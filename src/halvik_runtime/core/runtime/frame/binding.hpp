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


// The references one call holds until it returns: the ints that the int rule made, and defaults
// read from __defaults__ / __kwdefaults__ once those may change under the call (a body that
// reassigns them must not free an argument it is using). Not an array of Ref: the common call
// holds nothing and should pay nothing for this.
class HeldRefs {
public:
    HeldRefs() noexcept = default;
    HeldRefs(const HeldRefs&) = delete;
    HeldRefs& operator=(const HeldRefs&) = delete;
    ~HeldRefs() {
        while (n_ > 0) Py_DECREF(items_[--n_]);
    }
    // Takes over `owned` and returns it, borrowed for the rest of the call.
    PyObject* keep(PyObject* owned) noexcept {
        items_[n_++] = owned;
        return owned;
    }

private:
    PyObject* items_[2 * kMaxParams];  // at most a default and a converted int per parameter
    int n_ = 0;
};

// Fills `slots` (borrowed references, one per parameter, alive until `held` goes) from the call,
// defaults included. Raises the positional-count, duplicate-argument, unexpected-keyword, missing
// keyword-only or keyword-name error, naming the function by its bare name.
int bind_arguments(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots, HeldRefs& held) noexcept;

// Applies each parameter's rule in check order: exact-type tests, the int rule (the converted int
// replaces the slot and is kept alive by `held`) and the float rule (into `reals`).
int convert_arguments(const FunctionObject& f, PyObject** slots, double* reals, HeldRefs& held) noexcept;

}  // namespace halvik
