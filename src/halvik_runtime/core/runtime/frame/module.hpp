// Module definition and initialisation, and the module body's helpers.
//
// Each extension module of the package links its own copy of the frame, so the module is made once
// per process, bound to the interpreter that first creates it; its state is in module_state.hpp.
#pragma once

#include <Python.h>

#include "module_state.hpp"
#include "ref.hpp"

namespace halvik {

// The entry `PyInit_<name>` returns this: the module's definition for multi-phase initialisation.
PyObject* define_module(const ModuleSpec& spec) noexcept;

// A module-level name, looked up at each use: module globals, then builtins; NameError if neither.
Ref lookup_global(PyObject* name) noexcept;

// Module body helpers: `from <module> import <names...>`, each name becoming a module attribute.
// A missing name raises ImportError "cannot import name %S".
int import_from(PyObject* module, const char* from, std::initializer_list<const char*> names,
                int level = 0) noexcept;
// `import <module>`, bound under its own name.
int import_module_as_attribute(PyObject* module, const char* name) noexcept;
// Sets a module attribute, taking over `value`.
int set_attribute(PyObject* module, const char* name, Ref value) noexcept;

}  // namespace halvik
