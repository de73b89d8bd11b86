// Module definition, initialisation and the module's process-wide state.
//
// Each extension module of the package links its own copy of the frame, so the state below exists
// once per module per process: the module object, its dict and the interpreter it is bound to.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace halvik {

struct ModuleSpec {
    const char* short_name;  // "ruinsort"
    const char* doc;
    // Runs the module body (imports, constants, classes, functions) on the half-made module.
    int (*body)(PyObject* module);
};

// The entry `PyInit_<name>` returns this: the module's definition for multi-phase initialisation.
PyObject* define_module(const ModuleSpec& spec) noexcept;

// The module of this process and its dict (borrowed; valid once the exec step has begun).
PyObject* module_object() noexcept;
PyObject* module_dict() noexcept;
// "halvik_runtime.core.runtime.<short name>" as a str and as UTF-8.
PyObject* module_name() noexcept;
const char* module_name_utf8() noexcept;
const char* module_short_name() noexcept;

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
