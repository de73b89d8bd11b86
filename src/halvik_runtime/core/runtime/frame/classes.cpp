/*
 * Builds a class the way a class statement does: the constructor derives the metaclass from the
 * bases, gets the namespace from its __prepare__ and seeds __module__, __qualname__ and __doc__.
 * field, set and add_function then write into that namespace, and finish calls metaclass(name,
 * bases, namespace). Once any step fails, failed_ stays set, so every later step returns -1 and
 * finish returns an empty Ref without calling into Python. default_factory_field and apply are
 * single calls that treat an empty input as a failure already raised.
 */
#include "classes.hpp"

#include <utility>

#include "function.hpp"
#include "module.hpp"
#include "names.hpp"

namespace halvik {

// If PyTuple_New fails, the delegated constructor receives an empty Ref and marks the builder
// failed with the error set.
ClassBuilder::ClassBuilder(const char* name, const char* doc) noexcept
    : ClassBuilder(name, doc, Ref::steal(PyTuple_New(0))) {}

ClassBuilder::ClassBuilder(const char* name, const char* doc, Ref bases) noexcept
    : name_(name), doc_(doc), bases_(std::move(bases)) {
    // start runs only when the bases exist.
    if (!bases_ || start() < 0) failed_ = true;
}

// The most derived metaclass of the bases (type for none), as the class statement computes it.
static Ref derive_metaclass(PyObject* bases) noexcept {
    if (!PyTuple_CheckExact(bases)) {
        PyErr_SetString(PyExc_SystemError, "the bases of a class must be a tuple");
        return {};
    }
    // Each base's metaclass must be a subtype or supertype of the current winner. For bases typed
    // type and M, where M subclasses type, the winner becomes M; two unrelated metaclasses raise
    // the conflict.
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner already derives from this candidate, so it stays.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return {};
    }
    return Ref::new_ref(reinterpret_cast<PyObject*>(winner));
}

int ClassBuilder::start() noexcept {
    if (!(metaclass_ = derive_metaclass(bases_.get()))) return -1;
    Ref name = Ref::steal(PyUnicode_FromString(name_));
    if (!name) return -1;
    PyObject* prepare_args[] = {name.get(), bases_.get()};
    Ref prepare = Ref::steal(PyObject_GetAttr(metaclass_.get(), frame_names::__prepare__));
    if (!prepare) return -1;
    namespace_ = Ref::steal(PyObject_Vectorcall(prepare.get(), prepare_args, 2, nullptr));
    if (!namespace_) return -1;
    if (PyObject_SetItem(namespace_.get(), frame_names::__module__, module_name()) < 0 ||
        PyObject_SetItem(namespace_.get(), frame_names::__qualname__, name.get()) < 0)
        return -1;
    if (doc_) {
        Ref doc = Ref::steal(PyUnicode_FromString(doc_));
        if (!doc || PyObject_SetItem(namespace_.get(), frame_names::__doc__, doc.get()) < 0) return -1;
    }
    return 0;
}

int ClassBuilder::field(const char* name, const char* annotation) noexcept {
    if (failed_) return -1;
    // The dict is made and stored in the namespace on the first field only, so later fields extend
    // the same dict in declaration order.
    if (!annotations_) {
        annotations_ = Ref::steal(PyDict_New());
        if (!annotations_ ||
            PyObject_SetItem(namespace_.get(), frame_names::__annotations__, annotations_.get()) < 0)
            return fail();
    }
    Ref text = Ref::steal(PyUnicode_FromString(annotation));
    if (!text || PyDict_SetItemString(annotations_.get(), name, text.get()) < 0) return fail();
    return 0;
}

int ClassBuilder::field(const char* name, const char* annotation, Ref default_value) noexcept {
    if (failed_) return -1;
    // An empty default means making it failed, with its error already set.
    if (!default_value) return fail();
    if (field(name, annotation) < 0) return -1;
    return set(name, std::move(default_value));
}

// An empty `value` is the failure of the step that made it: its error is already set.
int ClassBuilder::set(const char* name, Ref value) noexcept {
    if (failed_) return -1;
    if (!value) return fail();
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key || PyObject_SetItem(namespace_.get(), key.get(), value.get()) < 0) return fail();
    return 0;
}

int ClassBuilder::add_function(const char* name, Ref function, bool as_class_method) noexcept {
    if (failed_) return -1;
    if (!function) return fail();
    // If PyClassMethod_New fails, the empty Ref reaches set, which marks the builder failed.
    if (as_class_method) function = Ref::steal(PyClassMethod_New(function.get()));
    return set(name, std::move(function));
}

Ref ClassBuilder::finish() noexcept {
    if (failed_) return {};
    // The name string is made again here because the one from start was local to it.
    Ref name = Ref::steal(PyUnicode_FromString(name_));
    if (!name) return {};
    PyObject* args[] = {name.get(), bases_.get(), namespace_.get()};
    return Ref::steal(PyObject_Vectorcall(metaclass_.get(), args, 3, nullptr));
}

Ref default_factory_field(Ref field, PyObject* factory) noexcept {
    if (!field || !factory) return {};
    // No positional arguments: the factory is passed only as the keyword default_factory.
    Ref kwnames = Ref::steal(PyTuple_Pack(1, frame_names::default_factory));
    if (!kwnames) return {};
    PyObject* args[] = {factory};
    return Ref::steal(PyObject_Vectorcall(field.get(), args, 0, kwnames.get()));
}

Ref apply(Ref decorator, Ref cls) noexcept {
    // An empty input is a failure whose error is already set, so it passes through.
    if (!decorator || !cls) return {};
    return Ref::steal(PyObject_CallOneArg(decorator.get(), cls.get()));
}

}  // namespace halvik
