#include "function.hpp"

#include <cstddef>
#include <string>

#include "binding.hpp"
#include "convert.hpp"
#include "coroutine.hpp"
#include "module.hpp"
#include "names.hpp"
#include "traceback.hpp"

namespace halvik {
namespace {

FunctionObject* as_function(PyObject* o) noexcept { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled by reference, as the host pickles its own functions.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);  // (only ever made once calls read it: see `made_kwdefaults`)
    Py_VISIT(f->annotations);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->traceback_code);
    Py_CLEAR(f->layout_kwnames);
    for (int i = 0; i < f->n_params; ++i) {
        Py_CLEAR(f->param_names[i]);
        Py_CLEAR(f->default_values[i]);
    }
    Py_TYPE(self)->tp_free(self);
}

// The number of leading positional-or-keyword parameters that `defaults` leaves without a default.
std::int8_t required_positional(const FunctionObject* f, PyObject* defaults) noexcept {
    const Py_ssize_t given = defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
    return static_cast<std::int8_t>(given >= f->n_positional ? 0 : f->n_positional - given);
}

// __kwdefaults__ of a function whose keyword-only defaults are still those it was made with. Calls
// then read the objects it was made from (`default_values`), so the dict is made only when it is
// first needed, by the getter or by a change that makes calls read it: a dict that existed before
// would be reachable (the collector tracks every dict and hands it out) and could be changed without
// any call seeing it. Holds the made objects themselves; None when no keyword-only parameter has a
// default. Borrowed, or nullptr with the error set.
PyObject* made_kwdefaults(FunctionObject* f) noexcept {
    if (f->kwdefaults) return f->kwdefaults;
    bool any = false;
    for (int i = f->n_positional; i < f->n_params; ++i) any = any || f->default_values[i];
    Ref made = any ? Ref::steal(PyDict_New()) : none();
    if (!made) return nullptr;
    for (int i = f->n_positional; any && i < f->n_params; ++i)
        if (f->default_values[i] && PyDict_SetItem(made.get(), f->param_names[i], f->default_values[i]) < 0)
            return nullptr;
    return f->kwdefaults = made.release();
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

// As the host's functions: a tuple or None (also for deletion); later calls use it.
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    FunctionObject* f = as_function(self);
    // From now on calls read __kwdefaults__ too.
    if (!made_kwdefaults(f)) return -1;
    f->defaults_touched = true;
    f->n_required_positional = required_positional(f, value);
    Py_XSETREF(f->defaults, Py_NewRef(value));
    return 0;
}

// Handing out the dict lets its holder change the defaults at any time: from then on every call
// reads it.
PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    PyObject* kwdefaults = made_kwdefaults(f);
    if (!kwdefaults) return nullptr;
    if (kwdefaults != Py_None) f->defaults_touched = true;
    return Py_NewRef(kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_function(self);
    f->defaults_touched = true;
    Py_XSETREF(f->kwdefaults, Py_NewRef(value));
    return 0;
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type, so that `type(f).__module__` is the text before the dot of its name, as for the
// host's own types, and not the descriptor of the instances' __module__.

Ref make_default(const Default& d) noexcept {
    switch (d.tag) {
        case Default::Tag::None: return none();
        case Default::Tag::Int: return Ref::steal(PyLong_FromLongLong(d.integer));
        case Default::Tag::Float: return Ref::steal(PyFloat_FromDouble(d.real));
        case Default::Tag::Required: break;
    }
    return {};
}

// The code object: parameter names and counts, and the coroutine flag, as a Python def would have.
Ref make_code(const FunctionSpec& spec, PyObject* qualname, int n_positional, int n_keyword_only,
              PyObject* const* names, int n_params) noexcept {
    Ref code = make_traceback_code(spec.signature.name, spec.line);
    if (!code) return {};
    Ref varnames = Ref::steal(PyList_New(0));
    if (!varnames) return {};
    for (int i = 0; i < n_params; ++i)
        if (PyList_Append(varnames.get(), names[i]) < 0) return {};
    if (spec.locals) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.locals));
        if (!text) return {};
        Ref extra = Ref::steal(PyUnicode_Split(text.get(), nullptr, -1));
        if (!extra) return {};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extra.get()); ++i) {
            // Interning may swap in an equal string already interned and drop the one passed
            // in; that one belongs to the list, so intern an extra reference of our own.
            PyObject* local = Py_NewRef(PyList_GET_ITEM(extra.get(), i));
            PyUnicode_InternInPlace(&local);
            Ref interned = Ref::steal(local);
            if (PyList_Append(varnames.get(), interned.get()) < 0) return {};
        }
    }
    Ref varnames_tuple = Ref::steal(PyList_AsTuple(varnames.get()));
    if (!varnames_tuple) return {};
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.signature.coroutine ? CO_COROUTINE : 0);
    Ref replace = Ref::steal(PyObject_GetAttr(code.get(), frame_names::replace));
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!replace || !empty || !kwargs) return {};
    using namespace frame_names;
    auto put = [&](PyObject* key, Ref value) { return value && PyDict_SetItem(kwargs.get(), key, value.get()) == 0; };
    if (!put(co_argcount, Ref::steal(PyLong_FromLong(n_positional))) ||
        !put(co_posonlyargcount, Ref::steal(PyLong_FromLong(0))) ||
        !put(co_kwonlyargcount, Ref::steal(PyLong_FromLong(n_keyword_only))) ||
        !put(co_nlocals, Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames_tuple.get())))) ||
        !put(co_varnames, Ref::new_ref(varnames_tuple.get())) ||
        !put(co_flags, Ref::steal(PyLong_FromLong(flags))) ||
        !put(co_qualname, Ref::new_ref(qualname)))
        return {};
    return Ref::steal(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

}  // namespace

PyTypeObject* function_type() noexcept {
    PyTypeObject* t = &function_type_object;
    if (PyType_HasFeature(t, Py_TPFLAGS_READY)) return t;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), 1);  // made immortal by PyType_Ready
    t->tp_name = "halvik_runtime.function";
    t->tp_basicsize = sizeof(FunctionObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t->tp_dictoffset = offsetof(FunctionObject, dict);
    t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t->tp_call = PyVectorcall_Call;
    t->tp_descr_get = function_descr_get;
    t->tp_repr = function_repr;
    t->tp_traverse = function_traverse;
    t->tp_clear = function_clear;
    t->tp_dealloc = function_dealloc;
    t->tp_free = PyObject_GC_Del;
    t->tp_members = function_members;
    t->tp_getset = function_getset;
    t->tp_methods = function_methods;
    if (PyType_Ready(t) < 0) return nullptr;
    return t;
}

namespace detail {

Ref make_function_object(const FunctionSpec& spec, const CheckOrder& order, vectorcallfunc entry,
                         AwaitedAtOnce awaited_at_once) noexcept {
    const Signature& sig = spec.signature;
    PyTypeObject* type = function_type();
    if (!type || (sig.coroutine && coroutine_types_ready() < 0)) return {};
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) return {};
    f->vectorcall = entry;
    f->awaited_at_once = awaited_at_once;
    f->spec = &spec;
    f->body = spec.body.run;
    f->return_rule = sig.return_rule;
    f->weakrefs = nullptr;
    f->defaults_touched = false;
    f->globals = Py_XNewRef(module_dict());
    f->dict = f->name = f->qualname = f->module = f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = f->code = f->traceback_code = nullptr;
    f->n_params = static_cast<std::int8_t>(spec.signature.params.size());
    f->layout_kwnames = nullptr;
    f->layout_nargs = -1;
    f->n_positional = f->n_required_positional = 0;
    for (int i = 0; i < kMaxParams; ++i) f->param_names[i] = f->default_values[i] = nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(self.get());

    std::string qualname = spec.owner ? std::string(spec.owner) + "." + spec.signature.name : std::string(spec.signature.name);
    std::string dotted = std::string(module_name_utf8()) + "." + qualname;
    if (!(f->name = PyUnicode_InternFromString(spec.signature.name)) ||
        !(f->qualname = PyUnicode_FromString(qualname.c_str())))
        return {};
    f->module = Py_NewRef(module_name());
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    if (!f->doc) return {};
    Ref traceback_code = make_traceback_code(dotted.c_str(), spec.line);
    if (!traceback_code) return {};
    f->traceback_code = traceback_code.release();

    Ref positional_defaults = Ref::steal(PyList_New(0));
    Ref annotations = Ref::steal(PyDict_New());
    if (!positional_defaults || !annotations) return {};
    int n_keyword_only = 0;
    f->keyword_only_defaulted = true;
    f->n_float_params = 0;
    for (int i = 0; i < f->n_params; ++i) {
        const Param& p = spec.signature.params[i];
        if (!(f->param_names[i] = PyUnicode_InternFromString(p.name))) return {};
        // (Laid out as a def's parameters: `make_function` checked the table when it compiled.)
        if (p.kind == Kind::PositionalOrKeyword) {
            ++f->n_positional;
            if (p.def.is_required()) ++f->n_required_positional;
        } else {
            ++n_keyword_only;
            if (p.def.is_required()) f->keyword_only_defaulted = false;
        }
        if (p.rule == Rule::Float) f->float_params[f->n_float_params++] = static_cast<std::int8_t>(i);
        if (!p.def.is_required()) {
            Ref value = make_default(p.def);
            if (!value) return {};
            // Initially __defaults__ and __kwdefaults__ hold these very objects (the latter is made
            // when first needed, see `made_kwdefaults`).
            if (p.kind == Kind::PositionalOrKeyword && PyList_Append(positional_defaults.get(), value.get()) < 0)
                return {};
            f->default_values[i] = value.release();
        }
        if (p.annotation) {
            Ref text = Ref::steal(PyUnicode_FromString(p.annotation));
            if (!text || PyDict_SetItem(annotations.get(), f->param_names[i], text.get()) < 0) return {};
        }
    }
    if (spec.signature.returns) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.signature.returns));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) return {};
    }
    f->defaults = PyList_GET_SIZE(positional_defaults.get())
                      ? PyList_AsTuple(positional_defaults.get())
                      : Py_NewRef(Py_None);
    if (!f->defaults) return {};
    f->kwdefaults = nullptr;  // made when first needed
    f->annotations = annotations.release();
    Ref code = make_code(spec, f->qualname, f->n_positional, n_keyword_only, f->param_names, f->n_params);
    if (!code) return {};
    f->code = code.release();
    f->n_checks = order.count;
    for (int c = 0; c < order.count; ++c) f->check_order[c] = order.param[c];
    return self;
}

}  // namespace detail

}  // namespace halvik
