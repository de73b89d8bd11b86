#include "coroutine.hpp"

#include <frameobject.h>

#include <new>
#include <utility>

#include "convert.hpp"
#include "module.hpp"
#include "traceback.hpp"

namespace halvik {
namespace {

enum class State : std::uint8_t { Created, Running, Suspended, Finished };

struct CoroutineObject {
    PyObject_HEAD
    FunctionObject* function;
    PyObject* args[kMaxParams];  // owned; the bound arguments the body runs with
    double reals[kMaxParams];
    std::int8_t n_args;
    State state;
    PyObject* awaiting;  // the iterator an await delegates to, while suspended (cr_await)
    PyObject* frame;     // made on demand for cr_frame
    SuspendingBody* body;
    PyObject* weakrefs;
};

// Static types, so that `type(coro).__module__` is the text before the dot of the type's name.
PyTypeObject g_coroutine_type;  // zero until made ready
PyTypeObject g_await_iterator_type;  // zero until made ready

CoroutineObject* as_coroutine(PyObject* o) noexcept { return reinterpret_cast<CoroutineObject*>(o); }

// The memory of recently finished coroutines, kept for the next ones: most coroutines live for one
// await, and a fresh object costs an allocation and a release through the collector's allocator.
// Only objects the collector never finalised come here (its finalised bit survives in the object
// header, and a reused object carrying it would never warn that it was not awaited). The module
// lives in one interpreter only, whose allocator made all of them.
class CoroutineFreeList {
public:
    // A reinitialised object (reference count 1, reported to the host's reference tracer as a new
    // object), or nullptr when the list is empty.
    CoroutineObject* take() noexcept {
        if (n_ == 0) return nullptr;
        CoroutineObject* c = items_[--n_];
        PyObject_Init(reinterpret_cast<PyObject*>(c), &g_coroutine_type);
        return c;
    }
    // Keeps the memory of a dead, untracked coroutine whose references are all released; false when
    // it must be freed instead.
    bool keep(CoroutineObject* c) noexcept {
        if (n_ == kSize || PyObject_GC_IsFinalized(reinterpret_cast<PyObject*>(c))) return false;
        items_[n_++] = c;
        return true;
    }

private:
    static constexpr int kSize = 16;
    CoroutineObject* items_[kSize];
    int n_ = 0;
};

CoroutineFreeList g_free_coroutines;

bool is_coroutine_of_ours(PyObject* o) noexcept { return Py_IS_TYPE(o, &g_coroutine_type); }

Bound bound_of(CoroutineObject* c) noexcept { return Bound(c->args, c->reals); }

// Drops what only a live body needs; the object stays valid for its attributes. Each slot is
// emptied before what it held goes: releasing can run a __del__ or a collection, which may traverse
// this very object.
void drop_body(CoroutineObject* c) noexcept {
    delete std::exchange(c->body, nullptr);
    Py_CLEAR(c->awaiting);
    Py_CLEAR(c->frame);
    const int n = std::exchange(c->n_args, std::int8_t{0});
    for (int i = 0; i < n; ++i) Py_CLEAR(c->args[i]);
}

void release_body(CoroutineObject* c) noexcept {
    c->state = State::Finished;
    drop_body(c);
}

}  // namespace

// A StopIteration leaving a coroutine body would read as its return to whoever drives it. (Only
// StopIteration: the host lets every other exception, StopAsyncIteration included, pass as it is.)
void guard_stop_iteration() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_NewRef(cause));
    PyException_SetContext(error, cause);
    PyErr_SetRaisedException(error);
}

namespace {

PySendResult finish(CoroutineObject* c, Ref result, PyObject** out) noexcept {
    release_body(c);
    if (!result) {
        guard_stop_iteration();
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result.release();
    return PYGEN_RETURN;
}

// `await callable(argument)` in one step, when `callable` is a coroutine function of this frame
// whose body never suspends: false, doing nothing, for any other callable; otherwise true, with
// `result` set to the value the await gives, or empty with the error set.
bool await_at_once(PyObject* callable, PyObject* argument, Ref* result) noexcept {
    if (!is_frame_function(callable)) return false;
    FunctionObject* f = reinterpret_cast<FunctionObject*>(callable);
    if (!f->awaited_at_once) return false;
    // (The step that asked for the await holds `callable` while it runs.)
    *result = f->awaited_at_once(f, argument);
    return true;
}

// Runs the body from its current point: the first step (`sent` empty, no error), or the resumption
// after an await (its result in `sent`, or `sent` empty with the await's exception set).
PySendResult advance(CoroutineObject* c, Ref sent, PyObject** out) noexcept {
    if (!c->body) return finish(c, run_body(c->function, c->args, c->reals), out);
    for (;;) {
        Step step = c->body->resume(bound_of(c), std::move(sent));
        if (!step.await) return finish(c, complete_call(c->function, std::move(step.value)), out);
        if (step.argument) {
            if (await_at_once(step.value.get(), step.argument.get(), &sent)) continue;
            step.value = Ref::steal(PyObject_CallOneArg(step.value.get(), step.argument.get()));
        }
        if (!step.value) continue;  // the awaited expression itself raised: back to the body
        Ref iterator = awaitable_iterator(step.value.get());
        if (!iterator) continue;  // the await error, raised at the await point
        PyObject* yielded = nullptr;
        switch (PyIter_Send(iterator.get(), Py_None, &yielded)) {
            case PYGEN_NEXT:
                c->awaiting = iterator.release();
                c->state = State::Suspended;
                *out = yielded;
                return PYGEN_NEXT;
            case PYGEN_RETURN: sent = Ref::steal(yielded); break;
            case PYGEN_ERROR: break;
        }
    }
}

// Resumes the body after its await handed back `r` (a yield leaves it suspended on `iterator`).
PySendResult resume_after(CoroutineObject* c, Ref iterator, PySendResult r, PyObject* value,
                          PyObject** out) noexcept {
    if (r == PYGEN_NEXT) {
        c->awaiting = iterator.release();
        c->state = State::Suspended;
        *out = value;
        return PYGEN_NEXT;
    }
    iterator = Ref();
    return advance(c, r == PYGEN_RETURN ? Ref::steal(value) : Ref(), out);
}

[[gnu::cold]] PySendResult refuse(PyObject* type, const char* message, PyObject** out) noexcept {
    PyErr_SetString(type, message);
    *out = nullptr;
    return PYGEN_ERROR;
}

PySendResult coroutine_send(PyObject* self, PyObject* value, PyObject** out) noexcept {
    CoroutineObject* c = as_coroutine(self);
    switch (c->state) {
        case State::Running: return refuse(PyExc_ValueError, "coroutine already executing", out);
        case State::Finished:
            return refuse(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
        case State::Created:
            if (value != Py_None)
                return refuse(PyExc_TypeError, "can't send non-None value to a just-started coroutine", out);
            c->state = State::Running;
            return advance(c, {}, out);
        case State::Suspended: break;
    }
    c->state = State::Running;
    Ref iterator = Ref::steal(std::exchange(c->awaiting, nullptr));
    PyObject* yielded = nullptr;
    PySendResult r = PyIter_Send(iterator.get(), value, &yielded);
    return resume_after(c, std::move(iterator), r, yielded, out);
}

// Closes the iterator an await delegates to, as `yield from` does when GeneratorExit arrives.
int close_iterator(PyObject* iterator) noexcept {
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttrString(iterator, "close", &method) < 0) return -1;
    if (!method) return 0;
    Ref closer = Ref::steal(method);
    Ref result = Ref::steal(PyObject_CallNoArgs(closer.get()));
    return result ? 0 : -1;
}

// The exception instance that throw(type[, value[, traceback]]) raises (`value` and `tb` may be
// nullptr), or nullptr with the host's TypeError for arguments that cannot be raised.
PyObject* make_thrown(PyObject* type, PyObject* value, PyObject* tb) noexcept {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref exc;
    if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Ref::new_ref(type);
    } else if (PyExceptionClass_Check(type)) {
        if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exc = Ref::new_ref(value);
        } else if (!value || value == Py_None) {
            exc = Ref::steal(PyObject_CallNoArgs(type));
        } else if (PyTuple_Check(value)) {
            exc = Ref::steal(PyObject_Call(type, value, nullptr));
        } else {
            exc = Ref::steal(PyObject_CallOneArg(type, value));
        }
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         type, Py_TYPE(exc.get())->tp_name);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc.get(), tb) < 0) return nullptr;
    return exc.release();
}

PySendResult throw_into(CoroutineObject* c, PyObject* type, PyObject* value, PyObject* tb, PyObject** out) noexcept;

// `iterator.throw(...)` of an iterator that is not a coroutine of ours, the way `yield from`
// passes a thrown exception on: 0 with its answer in *r and *out; -1 when it has no throw method
// (nothing called, no error set); -2 when reading that method failed (error set).
int throw_to_iterator(PyObject* iterator, PyObject* type, PyObject* value, PyObject* tb, PyObject** out,
                      PySendResult* r) noexcept {
    Ref exc_holder;
    PyObject* args[3] = {type, value, tb};
    size_t nargs = value ? (tb ? 3 : 2) : 1;
    if (PyGen_Check(iterator) || PyCoro_CheckExact(iterator)) {
        // The host's own generators and coroutines check the arguments before anything else; a bad
        // one is raised here, at the await, and the iterator is left as it is.
        exc_holder = Ref::steal(make_thrown(type, value, tb));
        if (!exc_holder) {
            *r = PYGEN_ERROR;
            return 0;
        }
        args[0] = exc_holder.get();
        nargs = 1;
    }
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttrString(iterator, "throw", &method) < 0) return -2;
    if (!method) return -1;
    Ref thrower = Ref::steal(method);
    PyObject* yielded = PyObject_Vectorcall(thrower.get(), args, nargs, nullptr);
    if (yielded) {
        *out = yielded;
        *r = PYGEN_NEXT;
        return 0;
    }
    *r = PYGEN_ERROR;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref stop = Ref::steal(PyErr_GetRaisedException());
        PyObject* result = PyObject_GetAttrString(stop.get(), "value");
        if (result) {
            *out = result;
            *r = PYGEN_RETURN;
        }
    }
    return 0;
}

// A throw while suspended goes where `yield from` sends it: into the awaited iterator, whose
// answer (a yield, a result or an exception) is what the body continues with.
PySendResult throw_while_suspended(CoroutineObject* c, PyObject* type, PyObject* value, PyObject* tb,
                                   PyObject** out) noexcept {
    c->state = State::Running;
    Ref iterator = Ref::steal(std::exchange(c->awaiting, nullptr));
    auto stay_suspended = [&]() {
        c->awaiting = iterator.release();
        c->state = State::Suspended;
        *out = nullptr;
        return PYGEN_ERROR;
    };
    // The exception raised in the body at its await, the iterator dropped; arguments that cannot
    // be raised leave throw() itself, the coroutine still suspended.
    auto raise_in_body = [&]() {
        PyObject* exc = make_thrown(type, value, tb);
        if (!exc) return stay_suspended();
        iterator = Ref();
        PyErr_SetRaisedException(exc);
        return advance(c, {}, out);
    };
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        // The iterator is closed first; its own error, if any, is raised in the body instead.
        if (close_iterator(iterator.get()) < 0) {
            iterator = Ref();
            return advance(c, {}, out);
        }
        return raise_in_body();
    }
    PyObject* answer = nullptr;
    PySendResult r;
    if (is_coroutine_of_ours(iterator.get())) {
        r = throw_into(as_coroutine(iterator.get()), type, value, tb, &answer);
    } else {
        int delegated = throw_to_iterator(iterator.get(), type, value, tb, &answer, &r);
        if (delegated == -2) return stay_suspended();  // reading its throw method failed
        if (delegated == -1) return raise_in_body();  // nothing to pass it to
    }
    return resume_after(c, std::move(iterator), r, answer, out);
}

// Raises the exception of throw(type, value, tb) inside the coroutine at its current point.
PySendResult throw_into(CoroutineObject* c, PyObject* type, PyObject* value, PyObject* tb, PyObject** out) noexcept {
    if (c->state == State::Suspended) return throw_while_suspended(c, type, value, tb, out);
    Ref exc = Ref::steal(make_thrown(type, value, tb));
    if (!exc) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    switch (c->state) {
        case State::Running: return refuse(PyExc_ValueError, "coroutine already executing", out);
        case State::Finished: return refuse(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
        case State::Created:
        case State::Suspended: break;
    }
    // Thrown in before the body began: it leaves at the body's start, where nothing can catch it,
    // as it is (a StopIteration too: no body code ran that could have raised it).
    release_body(c);
    PyErr_SetRaisedException(exc.release());
    Ref failed = complete_call(c->function, {});
    *out = nullptr;
    return PYGEN_ERROR;
}

// Python-level results of one step: a yielded value, StopIteration carrying the return value, or
// the error.
PyObject* step_result(PySendResult r, PyObject* value) noexcept {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_ERROR) return nullptr;
    Ref result = Ref::steal(value);
    if (result.get() == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, result.get()));
        if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

PyObject* coroutine_send_method(PyObject* self, PyObject* value) noexcept {
    PyObject* out = nullptr;
    PySendResult r = coroutine_send(self, value, &out);
    return step_result(r, out);
}

PyObject* coroutine_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature "
                     "instead.",
                     1) < 0)
        return nullptr;
    PyObject* out = nullptr;
    PySendResult r = throw_into(as_coroutine(self), args[0], nargs > 1 ? args[1] : nullptr,
                                nargs > 2 ? args[2] : nullptr, &out);
    return step_result(r, out);
}

PyObject* coroutine_close_method(PyObject* self, PyObject*) noexcept {
    CoroutineObject* c = as_coroutine(self);
    switch (c->state) {
        case State::Created: release_body(c); Py_RETURN_NONE;
        case State::Finished: Py_RETURN_NONE;
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case State::Suspended: break;
    }
    Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    switch (throw_into(c, exit.get(), nullptr, nullptr, &out)) {
        case PYGEN_NEXT:
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        case PYGEN_RETURN: return out;
        case PYGEN_ERROR: break;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coroutine_reduce(PyObject* self, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", type_name(Py_TYPE(self)));
    return nullptr;
}

PyObject* coroutine_next(PyObject* self) noexcept {
    CoroutineObject* c = as_coroutine(self);
    PyObject* out = nullptr;
    PySendResult r;
    if (c->state == State::Created && !c->body) [[likely]] {
        // The await of a body that never suspends: it runs to its end in this one step.
        c->state = State::Running;
        r = finish(c, run_body(c->function, c->args, c->reals), &out);
    } else {
        r = coroutine_send(self, Py_None, &out);
    }
    if (r == PYGEN_RETURN && out == Py_None) {
        // The iterator protocol reads NULL without an exception as StopIteration(None): the common
        // case of an await of an operation that returns None costs no exception object.
        Py_DECREF(out);
        return nullptr;
    }
    return step_result(r, out);
}

// The `await` statement drives the coroutine itself through its iterator slot (am_await returns
// it): one allocation less on every await. An explicit `__await__()` gets what the host's
// coroutines give, an iterator of its own with __next__, send, throw, close and __iter__.
//
// A coroutine suspended in an await of its own (the only way it suspends) is driven by whoever
// awaits it: a second awaiter is refused, as the host's GET_AWAITABLE refuses it for its own
// coroutines.
PyObject* coroutine_await_slot(PyObject* self) noexcept {
    if (as_coroutine(self)->state == State::Suspended) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

struct AwaitIterator {
    PyObject_HEAD
    PyObject* coroutine;  // owned
};

PyObject* awaited(PyObject* self) noexcept { return reinterpret_cast<AwaitIterator*>(self)->coroutine; }

PyObject* coroutine_await_method(PyObject* self, PyObject*) noexcept {
    AwaitIterator* it = PyObject_GC_New(AwaitIterator, &g_await_iterator_type);
    if (!it) return nullptr;
    it->coroutine = Py_NewRef(self);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PySendResult await_iterator_send(PyObject* self, PyObject* value, PyObject** out) noexcept {
    return coroutine_send(awaited(self), value, out);
}
PyObject* await_iterator_next(PyObject* self) noexcept { return coroutine_next(awaited(self)); }
PyObject* await_iterator_send_method(PyObject* self, PyObject* value) noexcept {
    return coroutine_send_method(awaited(self), value);
}
PyObject* await_iterator_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return coroutine_throw_method(awaited(self), args, nargs);
}
PyObject* await_iterator_close_method(PyObject* self, PyObject*) noexcept {
    return coroutine_close_method(awaited(self), nullptr);
}

int await_iterator_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(awaited(self));
    return 0;
}

int await_iterator_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<AwaitIterator*>(self)->coroutine);
    return 0;
}

void await_iterator_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    await_iterator_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* coroutine_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->function->qualname, self);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_coroutine(self)->function->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_coroutine(self)->function->qualname);
}
PyObject* get_module(PyObject* self, void*) noexcept { return Py_NewRef(as_coroutine(self)->function->module); }
PyObject* get_code(PyObject* self, void*) noexcept { return Py_NewRef(as_coroutine(self)->function->code); }
PyObject* get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coroutine(self)->state == State::Running);
}
PyObject* get_suspended(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coroutine(self)->state == State::Suspended);
}
PyObject* get_await(PyObject* self, void*) noexcept {
    PyObject* a = as_coroutine(self)->awaiting;
    return Py_NewRef(a ? a : Py_None);
}
PyObject* get_origin(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// A frame standing for the body while the coroutine is not finished (None afterwards), so that the
// host's coroutine-state introspection reads it as it reads its own coroutines: its code is the
// function's __code__, the coroutine's cr_code (the bare name, as for the host's coroutines; the
// traceback entries keep their dotted one).
PyObject* get_frame(PyObject* self, void*) noexcept {
    CoroutineObject* c = as_coroutine(self);
    if (c->state == State::Finished) Py_RETURN_NONE;
    if (!c->frame) {
        PyObject* globals = c->function->globals;
        if (!globals) Py_RETURN_NONE;
        c->frame = reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(c->function->code), globals, nullptr));
        if (!c->frame) return nullptr;
    }
    return Py_NewRef(c->frame);
}

void coroutine_finalize(PyObject* self) noexcept {
    CoroutineObject* c = as_coroutine(self);
    if (c->state != State::Created && c->state != State::Suspended) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (c->state == State::Created) {
        // Dropped unawaited: the host's warning, unless an exception is on its way out anyway.
        if (!pending &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited", c->function->qualname) < 0)
            PyErr_WriteUnraisable(self);
        release_body(c);
    } else {
        Ref closed = Ref::steal(coroutine_close_method(self, nullptr));
        if (!closed) PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(pending);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    CoroutineObject* c = as_coroutine(self);
    Py_VISIT(reinterpret_cast<PyObject*>(c->function));
    for (int i = 0; i < c->n_args; ++i) Py_VISIT(c->args[i]);
    Py_VISIT(c->awaiting);
    Py_VISIT(c->frame);
    if (c->body) {
        int r = c->body->traverse(visit, arg);
        if (r) return r;
    }
    return 0;
}

int coroutine_clear(PyObject* self) noexcept {
    drop_body(as_coroutine(self));
    return 0;
}

void coroutine_dealloc(PyObject* self) noexcept {
    // Only an unawaited or suspended coroutine has anything to do before it goes (a warning, a
    // close); a finished one, the common case, skips the finaliser's round trip.
    State state = as_coroutine(self)->state;
    if ((state == State::Created || state == State::Suspended) && PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(self);
    CoroutineObject* c = as_coroutine(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (state != State::Finished) drop_body(c);  // a finished one dropped it when it finished
    Py_CLEAR(c->function);
    if (!g_free_coroutines.keep(c)) Py_TYPE(self)->tp_free(self);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw_method)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coroutine_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    // Beside the am_await slot, which keeps serving the await statement.
    {"__await__", coroutine_await_method, METH_NOARGS | METH_COEXIST, "Return an iterator to be used in await expression."},
    {"__reduce__", coroutine_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", coroutine_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef await_iterator_methods[] = {
    {"send", await_iterator_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_iterator_throw_method)),
     METH_FASTCALL, nullptr},
    {"close", await_iterator_close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coroutine_async = {coroutine_await_slot, nullptr, nullptr, coroutine_send};
PyAsyncMethods await_iterator_async = {nullptr, nullptr, nullptr, await_iterator_send};

// Makes both types ready and registers the coroutine type as a collections.abc.Coroutine.
int init_types() noexcept {
    if (PyType_HasFeature(&g_await_iterator_type, Py_TPFLAGS_READY)) return 0;
    PyTypeObject* c = &g_coroutine_type;
    if (!PyType_HasFeature(c, Py_TPFLAGS_READY)) {
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(c), 1);  // made immortal by PyType_Ready
        c->tp_name = "halvik_runtime.coroutine";
        c->tp_basicsize = sizeof(CoroutineObject);
        c->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                      Py_TPFLAGS_DISALLOW_INSTANTIATION;
        c->tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
        c->tp_as_async = &coroutine_async;
        c->tp_iternext = coroutine_next;
        c->tp_repr = coroutine_repr;
        c->tp_finalize = coroutine_finalize;
        c->tp_traverse = coroutine_traverse;
        c->tp_clear = coroutine_clear;
        c->tp_dealloc = coroutine_dealloc;
        c->tp_free = PyObject_GC_Del;
        c->tp_methods = coroutine_methods;
        c->tp_getset = coroutine_getset;
        if (PyType_Ready(c) < 0) return -1;
        Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
        Ref abstract = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Coroutine")) : Ref();
        Ref registered = abstract ? Ref::steal(PyObject_CallMethod(abstract.get(), "register", "O", c)) : Ref();
        if (!registered) return -1;
    }
    PyTypeObject* w = &g_await_iterator_type;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(w), 1);
    w->tp_name = "halvik_runtime.coroutine_wrapper";
    w->tp_basicsize = sizeof(AwaitIterator);
    w->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                  Py_TPFLAGS_DISALLOW_INSTANTIATION;
    w->tp_as_async = &await_iterator_async;
    w->tp_iter = PyObject_SelfIter;
    w->tp_iternext = await_iterator_next;
    w->tp_traverse = await_iterator_traverse;
    w->tp_clear = await_iterator_clear;
    w->tp_dealloc = await_iterator_dealloc;
    w->tp_free = PyObject_GC_Del;
    w->tp_methods = await_iterator_methods;
    return PyType_Ready(w);
}

// A generator made awaitable by types.coroutine.
bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool flagged = code && (code->co_flags & CO_ITERABLE_COROUTINE);
    Py_XDECREF(code);
    return flagged;
}

}  // namespace

Ref awaitable_iterator(PyObject* awaitable) noexcept {
    if (PyCoro_CheckExact(awaitable) || is_coroutine_of_ours(awaitable)) {
        bool busy;
        if (is_coroutine_of_ours(awaitable)) {
            busy = as_coroutine(awaitable)->awaiting != nullptr;
        } else {
            Ref inner = Ref::steal(PyObject_GetAttrString(awaitable, "cr_await"));
            if (!inner) return {};
            busy = inner.get() != Py_None;
        }
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return {};
        }
        return Ref::new_ref(awaitable);
    }
    if (is_iterable_coroutine(awaitable)) return Ref::new_ref(awaitable);
    PyAsyncMethods* am = Py_TYPE(awaitable)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression",
                     type_name(Py_TYPE(awaitable)));
        return {};
    }
    Ref iterator = Ref::steal(am->am_await(awaitable));
    if (!iterator) return {};
    // As the host's own await: only its native coroutines count here (ours is its own iterator).
    if (PyCoro_CheckExact(iterator.get()) || is_iterable_coroutine(iterator.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return {};
    }
    if (!PyIter_Check(iterator.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.200s'",
                     type_name(Py_TYPE(iterator.get())));
        return {};
    }
    return iterator;
}

int coroutine_types_ready() noexcept { return init_types(); }

Ref make_coroutine(FunctionObject* f, PyObject* const* slots, const double* reals) noexcept {
    // (The types are ready: the function was made after them.)
    CoroutineObject* c = g_free_coroutines.take();
    if (!c && !(c = PyObject_GC_New(CoroutineObject, &g_coroutine_type))) return {};
    c->function = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
    c->n_args = f->n_params;
    for (int i = 0; i < f->n_params; ++i) c->args[i] = Py_NewRef(slots[i]);
    // Only the converted parameters have a double to keep.
    for (int k = 0; k < f->n_float_params; ++k) c->reals[f->float_params[k]] = reals[f->float_params[k]];
    c->state = State::Created;
    c->awaiting = nullptr;
    c->frame = nullptr;
    c->body = nullptr;
    c->weakrefs = nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(c));
    PyObject_GC_Track(c);
    if (f->spec->suspending.make) {
        c->body = f->spec->suspending.make(bound_of(c));
        if (!c->body) {
            release_body(c);  // finished: no warning for a coroutine that never came to be
            return {};
        }
    }
    return self;
}

}  // namespace halvik
