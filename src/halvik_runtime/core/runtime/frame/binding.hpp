// The binder: everything about getting a call's arguments into a body.
//
// `bind<kSignature>` is the one way in. Its direct path, compiled from the function's table, serves the
// common call: the defaults were never touched, the arguments come by position or with the keyword
// layout of the last call that bound, and each argument has the exact type its rule names (the
// guard: a few compares). Everything else takes the general path, which matches keyword names,
// fills defaults, remembers the keyword layout, applies the rules in the declared check order
// (converting ints and floats) and raises the binding errors. Nobody can tell the two apart.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "function_object.hpp"
#include "ref.hpp"
#include "signature.hpp"
#include "traceback.hpp"

namespace halvik {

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
// defaults included, and remembers the keyword layout of a call that bound. Raises the
// positional-count, duplicate-argument, unexpected-keyword, missing keyword-only or keyword-name
// error, naming the function by its bare name.
int bind_arguments(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots, HeldRefs& held) noexcept;

// Applies each parameter's rule in check order: exact-type tests, the int rule (the converted int
// replaces the slot and is kept alive by `held`) and the float rule (into `reals`).
int convert_arguments(const FunctionObject& f, PyObject** slots, double* reals, HeldRefs& held) noexcept;

namespace detail {

// The arguments of a call that binds without matching a name: the defaults were never touched, and
// the arguments come by position (at least the required ones; keyword-only parameters all
// defaulted) or with the keyword-name tuple and positional count of the last call that bound. The
// caller's own array when every parameter came by position, else `slots` filled in parameter order;
// nullptr for the general path. (The copies are element loops on purpose: a handful of pointers,
// where a call to memcpy would cost more than the copy.)
template <int N>
[[gnu::always_inline]] inline PyObject* const* arguments_at_once(const FunctionObject& f, PyObject* const* args,
                                                                 Py_ssize_t nargs, PyObject* kwnames,
                                                                 PyObject** slots) noexcept {
    if (f.defaults_touched) return nullptr;
    if (!kwnames) {
        if (nargs < f.n_required_positional || nargs > f.n_positional) return nullptr;
        if (nargs == N) return args;
        if (!f.keyword_only_defaulted) return nullptr;
        for (int i = 0; i < N; ++i) slots[i] = i < nargs ? args[i] : f.default_values[i];
        return slots;
    }
    if (kwnames != f.layout_kwnames || nargs != f.layout_nargs) return nullptr;
    for (int i = 0; i < N; ++i) {
        const int source = f.layout_source[i];
        slots[i] = source >= 0 ? args[source] : f.default_values[i];
    }
    return slots;
}

// Whether one argument passes its rule as it is (`passes_as_is`, with the rule a constant); a
// float's double goes into `real`.
template <Rule R>
[[gnu::always_inline]] inline bool passes_directly(PyObject* value, double& real) noexcept {
    constexpr RuleInfo info = rule_info(R);
    if (!passes_as_is(info, value)) return false;
    // unchecked: exactly a float, by the test just passed
    if constexpr (info.is_float) real = PyFloat_AS_DOUBLE(value);
    return true;
}

template <const Signature& S, std::size_t... I>
[[gnu::always_inline]] inline bool all_pass_directly(PyObject* const* bound, double* reals,
                                                     std::index_sequence<I...>) noexcept {
    return (passes_directly<S.params[I].rule>(bound[I], reals[I]) && ...);
}

// The general path of `bind`, out of line.
template <class Then>
[[gnu::noinline]] Ref bind_generally(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     Then& then) noexcept {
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

}  // namespace detail

// Binds and tests the arguments of a call of `f`, a function made from `S`, then returns
// `then(bound, reals)`. On a binding or type error the function's traceback entry is added and
// `then` never runs.
template <const Signature& S, class Then>
[[gnu::always_inline]] inline Ref bind(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                       Then&& then) noexcept {
    constexpr int n = static_cast<int>(S.params.size());
    static_assert(n <= kMaxParams, "too many parameters");
    PyObject* slots[n > 0 ? n : 1];
    double reals[n > 0 ? n : 1];
    PyObject* const* bound = detail::arguments_at_once<n>(f, args, nargs, kwnames, slots);
    if (bound && detail::all_pass_directly<S>(bound, reals, std::make_index_sequence<n>{})) [[likely]]
        return then(bound, static_cast<const double*>(reals));
    return detail::bind_generally(f, args, nargs, kwnames, then);
}

}  // namespace halvik
