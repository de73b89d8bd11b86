// Vectorcall arguments to filled parameter slots, with the frame's binding errors; then the
// annotated-type tests and conversions, in the function's declared check order.
#pragma once

#include <Python.h>

#include "function.hpp"
#include "ref.hpp"

namespace halvik {

// Fills `slots` (borrowed references, one per parameter) from the call, defaults included.
// Raises the positional-count, duplicate-argument, unexpected-keyword, missing keyword-only or
// keyword-name error, naming the function by its bare name.
int bind_arguments(const FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) noexcept;

// Applies each parameter's rule in check order: exact-type tests, the int rule (the converted int
// replaces the slot and is kept alive by `owned`) and the float rule (into `reals`).
int convert_arguments(const FunctionObject& f, PyObject** slots, double* reals, Ref* owned) noexcept;

}  // namespace halvik
