// Coroutine objects: what calling a coroutine function returns.
//
// The object follows the host's coroutine protocol (am_await, am_send, send, throw, close, cr_*),
// with the host's own states and messages. Its body runs when it is awaited. A body that never
// suspends is an ordinary `Body` and completes in the first step. A body that awaits Python
// awaitables is a `SuspendingBody`: a small state machine that the coroutine object drives, handing
// each awaited object's iterator the values, exceptions and closes from outside, exactly as
// `yield from` does, and handing the body the await's result (or its exception) to go on with.
#pragma once

#include <Python.h>

#include <utility>

#include "function_object.hpp"
#include "ref.hpp"
#include "signature.hpp"

namespace halvik {

// What a suspending body asks for after one step.
struct Step {
    Ref value;           // the awaitable to await (or the callable to call), or the result; empty: the body raised
    bool await = false;  // true: await `value` (or what calling it returns), then resume the body with its result
    Ref argument;        // when set: await `value(argument)`

    // An empty `awaitable` (exception set) means the awaited expression itself raised: the body is
    // resumed at once with that exception, as if the await had raised it.
    static Step awaiting(Ref awaitable) noexcept { return {std::move(awaitable), true, {}}; }
    // `await callable(argument)`. When the callable is a coroutine function of this frame whose body
    // never suspends, the call binds and the body runs at once, with no coroutine object in between
    // (nobody else could see it); otherwise the call's result is awaited, and a call that raises
    // resumes the body with its exception, as an await that raised would.
    static Step awaiting_call(Ref callable, Ref argument) noexcept {
        return {std::move(callable), true, std::move(argument)};
    }
    static Step returning(Ref result) noexcept { return {std::move(result), false, {}}; }
    static Step raising() noexcept { return {}; }
};

class SuspendingBody {
public:
    virtual ~SuspendingBody() = default;
    // One step. `sent` is the result of the await that just finished; on the first step it is empty
    // with no exception set; when that await raised it is empty with the exception set, for the body
    // to handle or to pass on by returning `Step::raising()`.
    virtual Step resume(const Bound& args, Ref sent) noexcept = 0;
    // Visits the Python objects the state owns, for the garbage collector.
    virtual int traverse(visitproc, void*) noexcept { return 0; }
};

// A suspending body that reads its arguments by the names of signature `S` (see `Args`).
template <const Signature& S>
class SuspendingBodyOf : public SuspendingBody {
public:
    Step resume(const Bound& bound, Ref sent) noexcept final { return step(Args<S>(bound), std::move(sent)); }

protected:
    virtual Step step(Args<S> a, Ref sent) noexcept = 0;
};

// Makes the coroutine types ready (once); called when a coroutine function is made.
int coroutine_types_ready() noexcept;

// Creates the coroutine object for a call of `f` whose arguments are bound and converted.
Ref make_coroutine(FunctionObject* f, PyObject* const* slots, const double* reals) noexcept;

// A StopIteration leaving a coroutine's body becomes the host's RuntimeError("coroutine raised
// StopIteration"), caused by it; any other error stays as it is.
void guard_stop_iteration() noexcept;

// The iterator that an `await` of `awaitable` delegates to, with the host's await errors.
Ref awaitable_iterator(PyObject* awaitable) noexcept;

}  // namespace halvik
