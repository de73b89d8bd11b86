// Vectorcall arguments to filled parameter slots, with the frame's binding errors; then the
// annotated-type tests and conversions, in the function's declared check order.
#pragma once

#include <Python.h>

#include "function_object.hpp"
#include "ref.hpp"
#include "traceback.hpp"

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

// The common call, bound and tested without matching a name or converting anything: no default was
// ever touched, the arguments come by position (at least the required ones, and every keyword-only
// parameter has a default) or with the same keyword-name tuple and positional count as the last
// call that bound, and each ruled argument has the exact type its rule asks for (None where the rule
// admits it; a float where a double is wanted, whose value goes into `reals`). True with `*bound`
// pointing at the arguments (the caller's own array when every parameter came by position, else
// `slots`); false, having changed nothing anyone can see, for the general path, which raises the
// errors.
[[gnu::always_inline]] inline bool bind_at_once(const FunctionObject& f, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames, PyObject** slots, double* reals,
                                                PyObject* const** bound) noexcept {
    PyObject* const* b = arguments_at_once(f, f.n_params, args, nargs, kwnames, slots);
    if (!b) return false;
    for (const DirectCheck* c = f.direct_checks; c != f.direct_checks + f.n_checks; ++c) {
        PyObject* value = b[c->param];
        if (Py_TYPE(value) == c->exact) {
            if (c->is_float) reals[c->param] = PyFloat_AS_DOUBLE(value);
        } else if (value != Py_None || !c->none_passes) {
            return false;
        }
    }
    *bound = b;
    return true;
}

// Fills `slots` (borrowed references, one per parameter, alive until `held` goes) from the call,
// defaults included. Raises the positional-count, duplicate-argument, unexpected-keyword, missing
// keyword-only or keyword-name error, naming the function by its bare name.
int bind_arguments(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots, HeldRefs& held) noexcept;

// Applies each parameter's rule in check order: exact-type tests, the int rule (the converted int
// replaces the slot and is kept alive by `held`) and the float rule (into `reals`).
int convert_arguments(const FunctionObject& f, PyObject** slots, double* reals, HeldRefs& held) noexcept;

// The general path of `call_bound`, out of line.
template <class Then>
[[gnu::noinline]] Ref call_bound_generally(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames, Then& then) noexcept {
    PyObject* slots[kMaxParams];
    double reals[kMaxParams];
    HeldRefs held;
    if (bind_arguments(f, args, nargs, kwnames, slots, held) < 0 ||
        (f.n_checks && convert_arguments(f, slots, reals, held) < 0)) {
        add_traceback(f.traceback_code);
        return {};
    }
    return then(static_cast<PyObject* const*>(slots), static_cast<const double*>(reals));
}

// The one preamble of every call of a frame function: binds and tests the arguments (the direct path
// of `bind_at_once` when it applies), then `then(bound, reals)`, whose result it returns. On a binding
// or type error the function's traceback entry is added and `then` never runs.
template <class Then>
[[gnu::always_inline]] inline Ref call_bound(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames, Then&& then) noexcept {
    PyObject* slots[kMaxParams];
    double reals[kMaxParams];
    PyObject* const* bound;
    if (bind_at_once(f, args, nargs, kwnames, slots, reals, &bound)) [[likely]]
        return then(bound, static_cast<const double*>(reals));
    return call_bound_generally(f, args, nargs, kwnames, then);
}

}  // namespace halvik
