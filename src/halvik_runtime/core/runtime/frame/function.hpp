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

#include "function_object.hpp"
#include "ref.hpp"
#include "signature.hpp"
#include "traceback.hpp"

namespace halvik {

// Creates the function object for `spec` (which must outlive the process: specs are static tables).
// Call during module initialisation, after the module's name is known. `direct`, when given, is the
// function's vectorcall (see `direct_call`); it must fall back to `function_vectorcall`.
Ref make_function(const FunctionSpec& spec, vectorcallfunc direct = nullptr) noexcept;

// The vectorcall every call of a plain function can take: binds and tests the arguments (see
// `call_bound`), runs the body and applies the return rule.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// The function type of this module (made on first use).
PyTypeObject* function_type() noexcept;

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
