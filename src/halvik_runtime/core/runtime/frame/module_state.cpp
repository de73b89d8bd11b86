/*
 * Holds the process's single ModuleState and hands out its fields; `module_short_name` needs
 * `define_module` to have set the spec first.
 */
#include "module_state.hpp"

namespace halvik {
namespace {

detail::ModuleState g_state;

}  // namespace

detail::ModuleState& detail::module_state() noexcept { return g_state; }

PyObject* module_object() noexcept { return g_state.module; }
PyObject* module_dict() noexcept { return g_state.dict; }
PyObject* module_name() noexcept { return g_state.name; }
const char* module_name_utf8() noexcept { return g_state.full_name.c_str(); }
const char* module_short_name() noexcept { return g_state.spec->short_name; }

}  // namespace halvik
