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

#include "binding.hpp"
#include "coroutine.hpp"
#include "function_object.hpp"
#include "ref.hpp"
#include "signature.hpp"
#include "traceback.hpp"

namespace halvik {

// The function type of this module (made on first use).
PyTypeObject* function_type() noexcept;

namespace detail {

// The three ways a call enters a function, each over the one binder (`bind`), picked when the
// function is made from its spec: `plain_entry`, `coroutine_entry`, `awaited_entry`.

// Makes the function object for `spec` with these entries; see `make_function`.
Ref make_function_object(const FunctionSpec& spec, const CheckOrder& order, vectorcallfunc entry,
                         AwaitedAtOnce awaited_at_once) noexcept;

// The body's result with the return rule applied; an error leaving it gets the traceback entry.
template <const FunctionSpec& Spec>
[[gnu::always_inline]] inline Ref run_bound(FunctionObject* f, PyObject* const* bound, const double* reals) noexcept {
    Ref result = Spec.body.run(Bound(bound, reals));
    if constexpr (Spec.signature.return_rule == ReturnRule::None) {
        if (!result) [[unlikely]] add_traceback(f->traceback_code);
        return result;
    } else {
        return complete_call(f, std::move(result));
    }
}

// A plain function: bind, run the body, apply the return rule. (Always inlined where it is called
// directly, `Record::call_method`'s own-function call: the entry is a step of a scan there.)
template <const FunctionSpec& Spec>
[[gnu::always_inline]] inline PyObject* plain_entry(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                    PyObject* kwnames) noexcept {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(callable);
    return bind<Spec.signature>(*f, args, PyVectorcall_NARGS(nargsf), kwnames,
                                [f](PyObject* const* bound, const double* reals) noexcept {
                                    return run_bound<Spec>(f, bound, reals);
                                })
        .release();
}

// A coroutine function: bind, then a coroutine object holding the arguments; the body runs when it
// is awaited.
template <const FunctionSpec& Spec>
PyObject* coroutine_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(callable);
    return bind<Spec.signature>(*f, args, PyVectorcall_NARGS(nargsf), kwnames,
                                [f](PyObject* const* bound, const double* reals) noexcept {
                                    return make_coroutine(f, bound, reals);
                                })
        .release();
}

// `await f(argument)` of a coroutine function whose body never suspends, from a suspending body of
// this frame: bind, then run the body at once, as the coroutine object would have run it. (A
// StopIteration from the body would have left its coroutine as RuntimeError; one from binding would
// have left the call itself, before any coroutine existed.)
template <const FunctionSpec& Spec>
Ref awaited_entry(FunctionObject* f, PyObject* argument) noexcept {
    return bind<Spec.signature>(*f, &argument, 1, nullptr, [f](PyObject* const* bound, const double* reals) noexcept {
        Ref done = run_bound<Spec>(f, bound, reals);
        if (!done) guard_stop_iteration();
        return done;
    });
}

}  // namespace detail

// The function object of `Spec` (a static table, alive for the process), to call during module
// initialisation once the module's name is known. Its body must read the spec's own signature (or
// none, as a protocol's does), so that a body can never run under another function's table.
template <const FunctionSpec& Spec>
Ref make_function() noexcept {
    constexpr const Signature& s = Spec.signature;
    static_assert(Spec.body.given != Spec.suspending.given, "a function runs one body");
    static_assert(Spec.body.signature == nullptr || Spec.body.signature == &s,
                  "a body reads the arguments of its own function's signature");
    static_assert(Spec.suspending.signature == nullptr || Spec.suspending.signature == &s,
                  "a body reads the arguments of its own function's signature");
    static_assert(s.coroutine || !Spec.suspending.given, "only a coroutine function can suspend");
    static_assert(s.params.size() <= static_cast<std::size_t>(kMaxParams), "too many parameters");
    static constexpr CheckOrder order = check_order_of(s);
    static_assert(order.valid,
                  "parameters laid out as a def's, and a check order naming each parameter with a rule once");
    if constexpr (!s.coroutine)
        return detail::make_function_object(Spec, order, &detail::plain_entry<Spec>, nullptr);
    else if constexpr (Spec.suspending.given)
        return detail::make_function_object(Spec, order, &detail::coroutine_entry<Spec>, nullptr);
    else
        return detail::make_function_object(Spec, order, &detail::coroutine_entry<Spec>, &detail::awaited_entry<Spec>);
}

}  // namespace halvik
