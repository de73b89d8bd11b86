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

#include "ref.hpp"
#include "signature.hpp"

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
    Body body;          // spec->body, and whether the spec has no return rule, kept at hand for
    bool plain_return;  // every call
    PyObject* dict;         // __dict__, made on demand
    PyObject* weakrefs;     // weak references to the function
    PyObject* globals;      // __globals__: the dict of the module the function was made in
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* module;       // __module__
    PyObject* doc;          // __doc__
    PyObject* defaults;     // __defaults__: tuple or None, as last assigned
    PyObject* kwdefaults;   // __kwdefaults__: dict or None, as last assigned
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
// Call during module initialisation, after the module's name is known.
Ref make_function(const FunctionSpec& spec) noexcept;

// The function type of this module (made on first use).
PyTypeObject* function_type() noexcept;

// The part of `complete_call` past its common case.
Ref complete_call_rule_or_error(const FunctionObject* f, Ref result) noexcept;

// Applies the return rule to a body's result and, when the call failed, adds the traceback entry.
inline Ref complete_call(const FunctionObject* f, Ref result) noexcept {
    if (f->plain_return && result) [[likely]] return result;
    return complete_call_rule_or_error(f, std::move(result));
}

// Runs the body for already bound and converted arguments, then `complete_call`.
inline Ref run_body(const FunctionObject* f, PyObject* const* slots, const double* reals) noexcept {
    return complete_call(f, f->body(Bound(slots, reals)));
}

}  // namespace halvik
