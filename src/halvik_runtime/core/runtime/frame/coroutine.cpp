#include "coroutine.hpp"

#include <frameobject.h>

#include <new>

#include "binding.hpp"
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

PyTypeObject* g_coroutine_type = nullptr;

CoroutineObject* as_coroutine(PyObject* o) noexcept { return reinterpret_cast<CoroutineObject*>(o); }

Bound bound_of(CoroutineObject* c) noexcept { return Bound(c->args, c->reals); }

// Drops what only a live body needs; the object stays valid for its attributes.
void release_body(CoroutineObject* c) noexcept {
    c->state = State::Finished;
    delete c->body;
    c->body = nullptr;
    Py_CLEAR(c->awaiting);
    Py_CLEAR(c->frame);
    for (int i = 0; i < c->n_args; ++i) Py_CLEAR(c->args[i]);
}

// A StopIteration leaving a coroutine body would read as its return to whoever drives it.
void guard_stop_iteration() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration) && !PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
        return;
    const char* what = PyErr_ExceptionMatches(PyExc_StopIteration) ? "coroutine raised StopIteration"
                                                                    : "coroutine raised StopAsyncIteration";
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, what);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_NewRef(cause));
    PyException_SetContext(error, cause);
    PyErr_SetRaisedException(error);
}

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

// Runs the body from its current point: the first step (`sent` empty, no error), or the resumption
// after an await (its result in `sent`, or `sent` empty with the await's exception set).
PySendResult advance(CoroutineObject* c, Ref sent, PyObject** out) noexcept {
    if (!c->body) return finish(c, run_body(c->function, c->args, c->reals), out);
    for (;;) {
        Step step = c->body->resume(bound_of(c), std::move(sent));
        if (!step.await) return finish(c, complete_call(c->function, std::move(step.value)), out);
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
    PyObject* yielded = nullptr;
    PySendResult r = PyIter_Send(c->awaiting, value, &yielded);
    if (r == PYGEN_NEXT) {
        c->state = State::Suspended;
        *out = yielded;
        return PYGEN_NEXT;
    }
    Py_CLEAR(c->awaiting);
    return advance(c, r == PYGEN_RETURN ? Ref::steal(yielded) : Ref(), out);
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

// Raises `exc` inside the coroutine at its current point; takes over `exc`.
PySendResult throw_into(CoroutineObject* c, PyObject* exc, PyObject** out) noexcept {
    switch (c->state) {
        case State::Running:
            Py_DECREF(exc);
            return refuse(PyExc_ValueError, "coroutine already executing", out);
        case State::Finished:
            PyErr_SetRaisedException(exc);
            *out = nullptr;
            return PYGEN_ERROR;
        case State::Created:
            // Thrown in before the body began: it leaves at the body's start, where nothing can
            // catch it.
            PyErr_SetRaisedException(exc);
            return finish(c, complete_call(c->function, {}), out);
        case State::Suspended: break;
    }
    c->state = State::Running;
    Ref iterator = Ref::steal(c->awaiting);
    c->awaiting = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (close_iterator(iterator.get()) < 0) {
            Py_DECREF(exc);  // the close's own error goes in instead
            return advance(c, {}, out);
        }
        PyErr_SetRaisedException(exc);
        return advance(c, {}, out);
    }
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttrString(iterator.get(), "throw", &method) < 0) {
        Py_DECREF(exc);
        return advance(c, {}, out);
    }
    if (!method) {
        PyErr_SetRaisedException(exc);
        return advance(c, {}, out);
    }
    Ref thrower = Ref::steal(method);
    Ref exc_ref = Ref::steal(exc);
    PyObject* yielded = PyObject_CallOneArg(thrower.get(), exc_ref.get());
    if (yielded) {
        c->awaiting = iterator.release();
        c->state = State::Suspended;
        *out = yielded;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref stop = Ref::steal(PyErr_GetRaisedException());
        Ref value = Ref::steal(PyObject_GetAttrString(stop.get(), "value"));
        if (!value) return advance(c, {}, out);
        return advance(c, std::move(value), out);
    }
    return advance(c, {}, out);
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

// The exception instance that throw(type[, value[, traceback]]) raises.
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

PyObject* coroutine_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        return nullptr;
    }
    PyObject* exc = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = throw_into(as_coroutine(self), exc, &out);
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
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    switch (throw_into(c, exit, &out)) {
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

// `__await__` returns the coroutine itself, driven through its iterator slot: one allocation less
// on every await, the hot path of every coroutine method. (`iter()` still refuses it.)
PyObject* coroutine_await(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* coroutine_next(PyObject* self) noexcept {
    PyObject* out = nullptr;
    PySendResult r = coroutine_send(self, Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        // The iterator protocol reads NULL without an exception as StopIteration(None): the common
        // case of an await of an operation that returns None costs no exception object.
        Py_DECREF(out);
        return nullptr;
    }
    return step_result(r, out);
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
// host's coroutine-state introspection reads it as it reads its own coroutines.
PyObject* get_frame(PyObject* self, void*) noexcept {
    CoroutineObject* c = as_coroutine(self);
    if (c->state == State::Finished) Py_RETURN_NONE;
    if (!c->frame) {
        PyObject* globals = module_dict();
        if (!globals) Py_RETURN_NONE;
        c->frame = reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(c->function->traceback_code), globals, nullptr));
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
    Py_VISIT(Py_TYPE(self));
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
    CoroutineObject* c = as_coroutine(self);
    delete c->body;
    c->body = nullptr;
    Py_CLEAR(c->awaiting);
    Py_CLEAR(c->frame);
    for (int i = 0; i < c->n_args; ++i) Py_CLEAR(c->args[i]);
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
    coroutine_clear(self);
    Py_CLEAR(c->function);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw_method)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coroutine_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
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

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_next)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    "halvik_runtime.coroutine",
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

// Makes the type and registers it as a collections.abc.Coroutine.
int init_types() noexcept {
    if (g_coroutine_type) return 0;
    Ref coroutine_type = Ref::steal(PyType_FromSpec(&coroutine_spec));
    if (!coroutine_type) return -1;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref abstract = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Coroutine")) : Ref();
    Ref registered = abstract ? Ref::steal(PyObject_CallMethod(abstract.get(), "register", "O", coroutine_type.get()))
                              : Ref();
    if (!registered) return -1;
    g_coroutine_type = reinterpret_cast<PyTypeObject*>(coroutine_type.release());
    return 0;
}

bool is_coroutine_of_ours(PyObject* o) noexcept { return g_coroutine_type && Py_IS_TYPE(o, g_coroutine_type); }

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

bool await_at_once(PyObject* callable, PyObject* const* args, size_t nargsf, Ref* result) noexcept {
    if (Py_TYPE(callable) != function_type()) return false;
    FunctionObject* f = reinterpret_cast<FunctionObject*>(callable);
    if (!f->spec->coroutine || f->spec->suspending) return false;
    PyObject* slots[kMaxParams];
    double reals[kMaxParams];
    ConvertedInts owned;
    if (bind_arguments(*f, args, PyVectorcall_NARGS(nargsf), nullptr, slots) < 0 ||
        (f->n_checks && convert_arguments(*f, slots, reals, owned) < 0)) {
        add_traceback(f->traceback_code);
        *result = Ref();
        return true;
    }
    *result = run_body(f, slots, reals);
    if (!*result) guard_stop_iteration();
    return true;
}

Ref make_coroutine(FunctionObject* f, PyObject* const* slots, const double* reals) noexcept {
    if (init_types() < 0) return {};
    CoroutineObject* c = PyObject_GC_New(CoroutineObject, g_coroutine_type);
    if (!c) return {};
    c->function = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(f)));
    c->n_args = f->n_params;
    for (int i = 0; i < f->n_params; ++i) {
        c->args[i] = Py_NewRef(slots[i]);
        // only the converted parameters have a double to keep
        c->reals[i] = f->spec->params[i].rule == Rule::Float ? reals[i] : 0.0;
    }
    c->state = State::Created;
    c->awaiting = nullptr;
    c->frame = nullptr;
    c->body = nullptr;
    c->weakrefs = nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(c));
    PyObject_GC_Track(c);
    if (f->spec->suspending) {
        c->body = f->spec->suspending(bound_of(c));
        if (!c->body) {
            c->state = State::Finished;  // no warning for a coroutine that never came to be
            return {};
        }
    }
    return self;
}

}  // namespace halvik
