// The module's process-wide state: its definition, its names, the module object and its dict.
//
// Each extension module of the package links its own copy of the frame, so this state exists once
// per module per process. Initialisation (module.cpp) writes it; everything else only reads it, the
// traceback entries included, which is why it sits under both `module` and `traceback`.
#pragma once

#include <Python.h>

#include <string>

namespace halvik {

struct ModuleSpec {
    const char* short_name;  // "ruinsort"
    const char* doc;
    // Runs the module body (imports, constants, classes, functions) on the half-made module.
    int (*body)(PyObject* module);
};

// The module of this process and its dict (borrowed; valid once the exec step has begun).
PyObject* module_object() noexcept;
PyObject* module_dict() noexcept;
// "halvik_runtime.core.runtime.<short name>" as a str and as UTF-8.
PyObject* module_name() noexcept;
const char* module_name_utf8() noexcept;
const char* module_short_name() noexcept;

namespace detail {

// Written only by the module's definition and initialisation (module.cpp).
struct ModuleState {
    const ModuleSpec* spec = nullptr;
    std::string full_name;
    PyObject* name = nullptr;
    PyObject* module = nullptr;
    // The dict of the module object whose initialisation began last (owned). It outlives a failed
    // initialisation: functions and instances made before the failure stay reachable (the half-made
    // module sat in sys.modules while its body ran) and go on looking names up in it.
    PyObject* dict = nullptr;
    PyObject* builtins_dict = nullptr;  // owned
};

ModuleState& module_state() noexcept;

}  // namespace detail

}  // namespace halvik
