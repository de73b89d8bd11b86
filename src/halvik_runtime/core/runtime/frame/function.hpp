// The frame's function object: what every function and method of a module is.
//
// It binds vectorcall arguments against its `FunctionSpec`, applies the annotated-type rules, runs
// the body (or, for a coroutine function, returns a coroutine object), applies the return rule and
// adds a traceback entry when an error leaves it. To the host it looks like a function written in
// Python: descriptor binding, __name__/__qualname__/__module__/__doc__, __defaults__, __kwdefaults__,
// string __annotations__ and a real code object in __code__, so that `inspect.signature` and
// `inspect.iscoroutinefunction` read it as they read a Python function.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "convert.hpp"
#include "ref.hpp"
#include "signature.hpp"
#include "traceback.hpp"

namespace halvik {

// One argument test of the direct binding path: the argument passes when its type is exactly
// `exact` (or it is None where `none_passes`); a float's double goes into the call's `reals`.
struct DirectCheck {
    PyTypeObject* exact;
    std::int8_t param;
    bool none_passes;
    bool is_float;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Body body;               // spec->body and spec->return_rule, kept at hand for every call
    ReturnRule return_rule;
    PyObject* dict;         // __dict__, made on demand
    PyObject* weakrefs;     // weak references to the function
    PyObject* globals;      // __globals__: the dict of the module the function was made in
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* module;       // __module__
    PyObject* doc;          // __doc__
    PyObject* defaults;     // __defaults__: tuple or None, as last assigned
    PyObject* kwdefaults;   // __kwdefaults__: dict or None, as last assigned; nullptr until first needed
    PyObject* annotations;  // __annotations__: dict of str
    PyObject* code;         // __code__
    PyObject* traceback_code;  // stands for the function in traceback entries
    PyObject* param_names[kMaxParams];      // interned
    // The defaults as the function was made (owned; nullptr for required parameters). They serve the
    // calls until `defaults_touched`: from then on a call reads __defaults__ / __kwdefaults__ as they
    // are at that moment, as the host's own functions do.
    PyObject* default_values[kMaxParams];
    // __defaults__ or __kwdefaults__ was assigned, or the __kwdefaults__ dict was handed out (whoever
    // holds it may change it at any time).
    bool defaults_touched;
    std::int8_t check_order[kMaxParams];
    // For each check, in check order, what passes it at once on the direct binding path.
    DirectCheck direct_checks[kMaxParams];
    std::int8_t n_checks;
    std::int8_t n_params;
    std::int8_t n_positional;           // positional-or-keyword parameters
    std::int8_t n_required_positional;  // those of them without a default (under __defaults__ as it is)
    bool keyword_only_defaulted;        // every keyword-only parameter has a default of its own
    std::int8_t n_float_params;         // the parameters of the float rule, whose doubles a call
    std::int8_t float_params[kMaxParams];  // passes in `reals`
    // The keyword layout of the last call that bound: a call site passes the same keyword-name
    // tuple every time, so the next call with that tuple and as many positional arguments binds
    // without matching names again. (Owned; the tuple is kept so its identity stays meaningful.)
    PyObject* layout_kwnames;
    Py_ssize_t layout_nargs;
    std::int8_t layout_source[kMaxParams];  // per parameter: its argument's index, or -1 for its default
};

// Creates the function object for `spec` (which must outlive the process: specs are static tables).
// Call during module initialisation, after the module's name is known. `direct`, when given, is the
// function's vectorcall (see `direct_call`); it must fall back to `function_vectorcall`.
Ref make_function(const FunctionSpec& spec, vectorcallfunc direct = nullptr) noexcept;

// The vectorcall every call of a plain function can take: binds and tests the arguments (see
// `call_bound`), runs the body and applies the return rule.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// The function type of this module (made on first use).
PyTypeObject* function_type() noexcept;

// The part of `complete_call` past its common case.
Ref complete_call_rule_or_error(const FunctionObject* f, Ref result) noexcept;

// Applies the return rule to a body's result and, when the call failed, adds the traceback entry.
inline Ref complete_call(const FunctionObject* f, Ref result) noexcept {
    if (result) [[likely]] {
        if (f->return_rule == ReturnRule::None) return result;
        // What passes the dict rule as it is needs no call (a contract's body returns None).
        if (f->return_rule == ReturnRule::Dict && passes_dict_rule(result.get())) return result;
    }
    return complete_call_rule_or_error(f, std::move(result));
}

// Runs the body for already bound and converted arguments, then `complete_call`.
inline Ref run_body(const FunctionObject* f, PyObject* const* slots, const double* reals) noexcept {
    return complete_call(f, f->body(Bound(slots, reals)));
}

// The arguments of a call that binds without matching a name: the defaults were never touched, and
// the arguments come by position (at least the required ones; keyword-only parameters all
// defaulted) or with the keyword-name tuple and positional count of the last call that bound. The
// caller's own array when every parameter came by position, else `slots` filled in parameter order;
// nullptr for the general path. `n` is the parameter count (a constant where the caller knows it).
// (The copies are element loops on purpose: a handful of pointers, where a call to memcpy would cost
// more than the copy.)
[[gnu::always_inline]] inline PyObject* const* arguments_at_once(const FunctionObject& f, int n, PyObject* const* args,
                                                                 Py_ssize_t nargs, PyObject* kwnames,
                                                                 PyObject** slots) noexcept {
    if (f.defaults_touched) return nullptr;
    if (!kwnames) {
        if (nargs < f.n_required_positional || nargs > f.n_positional) return nullptr;
        if (nargs == n) return args;
        if (!f.keyword_only_defaulted) return nullptr;
        for (int i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : f.default_values[i];
        return slots;
    }
    if (kwnames != f.layout_kwnames || nargs != f.layout_nargs) return nullptr;
    for (int i = 0; i < n; ++i) {
        const int source = f.layout_source[i];
        slots[i] = source >= 0 ? args[source] : f.default_values[i];
    }
    return slots;
}

namespace detail {

// The exact-type test of one argument of rule `R`, decided at compile time; a float's double goes
// into `real`.
template <Rule R>
[[gnu::always_inline]] inline bool passes_directly(PyObject* value, double& real) noexcept {
    if constexpr (R == Rule::Float) {
        if (!PyFloat_CheckExact(value)) return false;
        real = PyFloat_AS_DOUBLE(value);
        return true;
    } else if constexpr (R == Rule::Any) {
        return true;
    } else if constexpr (R == Rule::Str) {
        return PyUnicode_CheckExact(value);
    } else if constexpr (R == Rule::OptStr) {
        return PyUnicode_CheckExact(value) || value == Py_None;
    } else if constexpr (R == Rule::Dict) {
        return PyDict_CheckExact(value);
    } else if constexpr (R == Rule::OptDict) {
        return PyDict_CheckExact(value) || value == Py_None;
    } else if constexpr (R == Rule::List) {
        return PyList_CheckExact(value);
    } else if constexpr (R == Rule::Tuple) {
        return PyTuple_CheckExact(value);
    } else {
        static_assert(R == Rule::Int);
        return PyLong_CheckExact(value);
    }
}

template <const FunctionSpec& Spec, std::size_t... I>
[[gnu::always_inline]] inline bool all_pass_directly(PyObject* const* bound, double* reals,
                                                     std::index_sequence<I...>) noexcept {
    return (passes_directly<Spec.params[I].rule>(bound[I], reals[I]) && ...);
}

template <const FunctionSpec& Spec>
PyObject* direct_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    static_assert(!Spec.coroutine && Spec.return_rule == ReturnRule::None && Spec.body != nullptr,
                  "a direct call runs a plain body whose result needs no rule");
    constexpr int n = static_cast<int>(Spec.params.size());
    FunctionObject* f = reinterpret_cast<FunctionObject*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* slots[n > 0 ? n : 1];
    double reals[n > 0 ? n : 1];
    PyObject* const* bound = arguments_at_once(*f, n, args, nargs, kwnames, slots);
    if (bound && all_pass_directly<Spec>(bound, reals, std::make_index_sequence<n>{})) [[likely]] {
        Ref result = Spec.body(Bound(bound, reals));
        if (!result) [[unlikely]] add_traceback(f->traceback_code);
        return result.release();
    }
    return function_vectorcall(callable, args, nargsf, kwnames);
}

}  // namespace detail

// The vectorcall of one plain function, made at compile time from its table: when the arguments
// come by position (trailing defaults filled in) or with the remembered keyword layout, the defaults
// were never touched and each argument has the exact type its rule asks for, the tests are a few
// compares and the body is called directly, inlined where the compiler sees fit. Anything else takes
// `function_vectorcall`, which binds (remembering the layout), converts and raises the errors; nobody
// can tell the two apart. For functions whose result needs no rule, not coroutines:
//
//     make_function(kClassifyFailure, direct_call<kClassifyFailure>)
template <const FunctionSpec& Spec>
inline constexpr vectorcallfunc direct_call = &detail::direct_vectorcall<Spec>;

}  // namespace halvik
