// The function object's layout and what runs a body once its arguments are bound: the part of a
// frame function that binding, coroutines and the function type itself all need. It sits under
// `function`, `binding` and `coroutine`, so that none of them includes a unit that includes it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "convert.hpp"
#include "ref.hpp"
#include "signature.hpp"
#include "traceback.hpp"

namespace halvik {

struct FunctionObject;
// The awaited-at-once entry of a function (see `make_function`).
using AwaitedAtOnce = Ref (*)(FunctionObject* f, PyObject* argument) noexcept;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Body body;               // spec->body.run and the return rule, kept at hand for every call
    ReturnRule return_rule;
    // For a coroutine function whose body never suspends: `await f(argument)` in one step, binding and
    // running the body with no coroutine object in between (see coroutine.cpp); nullptr otherwise.
    AwaitedAtOnce awaited_at_once;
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

// The storage of the function type, zero until `function_type()` (function.hpp) makes it ready. An
// identity test against it needs no readiness: no object has the type before it is ready.
inline PyTypeObject function_type_object;

// Whether `o` is a function of this frame.
inline bool is_frame_function(PyObject* o) noexcept { return Py_TYPE(o) == &function_type_object; }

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

}  // namespace halvik
