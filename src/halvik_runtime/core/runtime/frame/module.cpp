/*
 * Defines a multi-phase module whose create slot ties the process to the first interpreter that
 * loads it, and whose exec slot records the module in the shared state and runs `initialise`.
 * `define_module` must run first: it fills the definition and both slots from the spec.
 * `initialise` imports builtins, warns on a version mismatch, puts the module in `sys.modules`,
 * runs the spec's body and sets `__test__`. `lookup_global` reads the two dicts that exec and
 * `initialise` store. The import helpers write attributes on the module the body is given.
 */
#include "module.hpp"

#include <atomic>
#include <string>

#include "containers.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "traceback.hpp"

namespace halvik {
namespace {

// Process-wide: one module object per module, bound to the interpreter that first created it.
detail::ModuleState& g = detail::module_state();
// Set once, by the first creation; interpreters with a GIL of their own may race for it.
std::atomic<int64_t> g_interpreter_id{-1};

// The create and exec entries stay null until `define_module` stores the two functions.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, nullptr},
    {Py_mod_exec, nullptr},
    // The create step refuses every interpreter but the first with a message of its own; the host
    // must let it run to say so.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// `m_size` is 0: no per-module state is kept, only the process-wide `g`; `define_module` fills in
// the name and doc.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    nullptr, nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

// Copies `spec.<from>` to `module.<to>` when the import spec has it (and, for __path__, when it is not None).
int copy_spec_attribute(PyObject* spec, PyObject* module, PyObject* from, PyObject* to,
                        bool skip_none) noexcept {
    PyObject* raw = nullptr;
    int found = PyObject_GetOptionalAttr(spec, from, &raw);
    // The result is taken into a Ref before `found` is checked, so the value is released on every
    // path.
    Ref value = Ref::steal(raw);
    if (found < 0) return -1;
    if (found == 0 || (skip_none && value.get() == Py_None)) return 0;
    return PyObject_SetAttr(module, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 is also a valid-looking result, so only a pending exception marks a failure.
    if (id == -1 && PyErr_Occurred()) return nullptr;
    int64_t first = -1;
    // The id is stored only while the slot still holds -1. On failure `first` receives the stored
    // id, so the same interpreter passes again and any other is refused.
    if (!g_interpreter_id.compare_exchange_strong(first, id) && first != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A module already made is handed back, and exec then sees the same object and returns 0.
    if (g.module) return Py_NewRef(g.module);
    // Interns the frame names before `frame_names::name` is read below.
    if (frame_names::init() < 0) return nullptr;

    Ref name = Ref::steal(PyObject_GetAttr(spec, frame_names::name));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    using namespace frame_names;
    if (copy_spec_attribute(spec, module.get(), loader, __loader__, false) < 0 ||
        copy_spec_attribute(spec, module.get(), origin, __file__, false) < 0 ||
        copy_spec_attribute(spec, module.get(), parent, __package__, false) < 0 ||
        copy_spec_attribute(spec, module.get(), submodule_search_locations, __path__, true) < 0)
        return nullptr;
    return module.release();
}

// Steps 3 to 7 of initialisation, on the module object that is now the module of the process.
int initialise(PyObject* module) noexcept {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    // Kept as `lookup_global`'s fallback; `Py_XSETREF` releases a dict left by an earlier failed
    // attempt.
    Py_XSETREF(g.builtins_dict, Py_NewRef(PyModule_GetDict(builtins.get())));
    if (PyObject_SetAttr(module, frame_names::__builtins__, builtins.get()) < 0) return -1;

    // `Py_Version` holds the major number in bits 24 to 31 and the minor in bits 16 to 23.
    const long runtime_major = (Py_Version >> 24) & 0xFF;
    const long runtime_minor = (Py_Version >> 16) & 0xFF;
    if (runtime_major != PY_MAJOR_VERSION || runtime_minor != PY_MINOR_VERSION) {
        // If warnings are turned into errors, the warning fails the whole initialisation.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, g.full_name.c_str(),
                             "does not match", (int)runtime_major, (int)runtime_minor) < 0)
            return -1;
    }

    // The host's dataclasses look the module up in the module table while the body runs.
    PyObject* modules = PyImport_GetModuleDict();
    int present = PyDict_Contains(modules, g.name);
    if (present < 0) return -1;
    // The module is added only when the name is absent, so an entry already in the table is left
    // in place.
    if (!present && PyDict_SetItem(modules, g.name, module) < 0) return -1;

    if (g.spec->body(module) < 0) return -1;

    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyObject_SetAttr(module, frame_names::__test__, test.get());
}

int module_exec(PyObject* module) noexcept {
    if (g.module) {
        if (g.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g.spec->short_name);
        return -1;
    }
    if (frame_names::init() < 0) return -1;
    // Interned once; later attempts reuse the str.
    if (!g.name && !(g.name = PyUnicode_InternFromString(g.full_name.c_str()))) return -1;
    // Stored before `initialise` runs, so code the body runs already finds the module and its dict
    // through the accessors.
    g.module = Py_NewRef(module);
    Py_XSETREF(g.dict, Py_NewRef(PyModule_GetDict(module)));
    if (initialise(module) < 0) {
        add_traceback(("init " + g.full_name).c_str(), 1);
        // Clearing the module lets a later import try again; `g.dict` stays set.
        Py_CLEAR(g.module);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject* define_module(const ModuleSpec& spec) noexcept {
    g.spec = &spec;
    g.full_name = std::string("halvik_runtime.core.runtime.") + spec.short_name;
    // `m_name` points into `g.full_name`'s buffer, so `full_name` must not change while the
    // definition is in use.
    g_def.m_name = g.full_name.c_str();
    g_def.m_doc = spec.doc;
    g_slots[0].value = reinterpret_cast<void*>(module_create);
    g_slots[1].value = reinterpret_cast<void*>(module_exec);
    return PyModuleDef_Init(&g_def);
}

Ref lookup_global(PyObject* name) noexcept {
    PyObject* found = nullptr;
    // A nonzero result from `dict_lookup` ends the search with whatever it left in `found`; only
    // absence from both dicts reaches the NameError.
    if (dict_lookup(g.dict, name, &found) != 0) return Ref::steal(found);
    if (dict_lookup(g.builtins_dict, name, &found) != 0) return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

int import_from(PyObject* module, const char* from, std::initializer_list<const char*> names,
                int level) noexcept {
    Ref from_name = Ref::steal(PyUnicode_FromString(from));
    if (!from_name) return -1;
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) return -1;
        PyTuple_SET_ITEM(fromlist.get(), i++, s);
    }
    // The module's dict serves as globals, so a `level` above 0 resolves relative to this module.
    Ref source = Ref::steal(PyImport_ImportModuleLevelObject(from_name.get(), PyModule_GetDict(module),
                                                             nullptr, fromlist.get(), level));
    if (!source) return -1;
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject* n = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref value = Ref::steal(PyObject_GetAttr(source.get(), n));
        if (!value) {
            // Only a missing attribute becomes ImportError; any other error passes through
            // unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
            return -1;
        }
        if (PyObject_SetAttr(module, n, value.get()) < 0) return -1;
    }
    return 0;
}

int import_module_as_attribute(PyObject* module, const char* name) noexcept {
    Ref imported = Ref::steal(PyImport_ImportModule(name));
    if (!imported) return -1;
    // `PyModule_AddObjectRef` takes its own reference, so the Ref still releases the imported
    // module's.
    return PyModule_AddObjectRef(module, name, imported.get());
}

int set_attribute(PyObject* module, const char* name, Ref value) noexcept {
    // An empty Ref means the code that made the value failed and set the error, which is passed
    // on.
    if (!value) return -1;
    return PyModule_AddObjectRef(module, name, value.get());
}

}  // namespace halvik
