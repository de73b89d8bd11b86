// Traceback entries for errors that leave a module's functions.
//
// The host's own helper for this left the public API, so the frame makes the entry itself: an empty
// code object named with the function's dotted name and the module's source path, a frame for it,
// and PyTraceBack_Here.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace halvik {

// A code object that stands for `dotted_name` in traceback entries (file: the module's source path).
Ref make_traceback_code(const char* dotted_name, int line) noexcept;

// Adds an entry for `code` to the traceback of the exception being raised (which must be set).
void add_traceback(PyObject* code) noexcept;

// The same, making the code object on the spot (for rare paths such as initialisation).
void add_traceback(const char* dotted_name, int line) noexcept;

}  // namespace halvik
