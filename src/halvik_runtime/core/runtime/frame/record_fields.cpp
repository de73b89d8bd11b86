// The one file of the frame that reads the interpreter's internal object layout (inline values,
// shared keys), as its own specialised attribute instructions do. The module is built for 3.14
// only, with the interpreter lock.
#define Py_BUILD_CORE_MODULE 1
#include "record_fields.hpp"

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#ifdef Py_GIL_DISABLED
#error "record fields read inline values under the interpreter lock; there is no free-threaded build"
#endif
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "record fields follow the object layout of CPython 3.14"
#endif

namespace halvik {
namespace {

// An attribute of the class under a field's name that can never outrank the instance's value: its
// type is immutable (it can never gain a __set__) and is not a data descriptor.
bool never_outranks_instance(PyObject* class_attribute) noexcept {
    if (!class_attribute) return true;
    PyTypeObject* t = Py_TYPE(class_attribute);
    return PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) && t->tp_descr_set == nullptr;
}

// The index of `name` among the class's shared keys, or -1.
Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept {
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (!keys || !DK_IS_UNICODE(keys)) return -1;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (entries[i].me_key == name) return i;
    return -1;
}

}  // namespace

void RecordFields::watch(PyObject* cls, std::initializer_list<PyObject*> names) noexcept {
    PyTypeObject* fresh = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)) : nullptr;
    Py_XSETREF(type_, fresh);
    checked_tag_ = 0;
    while (n_ > 0) Py_CLEAR(functions_[--n_]);
    for (PyObject* name : names) {
        if (n_ == kMaxFields) break;  // the rest take the generic path
        names_[n_++] = name;
    }
}

void RecordFields::watch_method(PyObject* name, PyObject* function) noexcept {
    if (n_ == kMaxFields) return;  // always looked up and called the general way
    checked_tag_ = 0;
    names_[n_] = name;
    functions_[n_++] = Py_NewRef(function);
}

// Finds each field's index for the class as it is now; false when the class does not qualify.
bool RecordFields::recheck() noexcept {
    checked_tag_ = 0;
    PyTypeObject* t = type_;
    if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) || !PyType_HasFeature(t, Py_TPFLAGS_INLINE_VALUES) ||
        !PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) || t->tp_getattro != PyObject_GenericGetAttr ||
        t->tp_setattro != PyObject_GenericSetAttr)
        return false;
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;
    for (int k = 0; k < n_; ++k) {
        // _PyType_Lookup reads the type's cache and MRO without running code or raising.
        PyObject* on_class = _PyType_Lookup(t, names_[k]);
        if (functions_[k]) {
            class_has_own_[k] = on_class == functions_[k];
            indexes_[k] = -1;
        } else {
            indexes_[k] = never_outranks_instance(on_class) ? shared_key_index(t, names_[k]) : kOutranked;
        }
    }
    checked_tag_ = t->tp_version_tag;
    return checked_tag_ != 0;
}

int RecordFields::entry_for(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* t = Py_TYPE(obj);
    if (t != type_) return -1;
    if (t->tp_version_tag != checked_tag_ || checked_tag_ == 0) {
        if (!recheck()) return -1;
    }
    for (int k = 0; k < n_; ++k)
        if (names_[k] == name) return k;
    return -1;
}

bool RecordFields::finds_own_method(PyObject* obj, PyObject* name) noexcept {
    int k = entry_for(obj, name);
    if (k < 0 || !functions_[k] || !class_has_own_[k] || _PyObject_GetManagedDict(obj)) return false;
    PyDictValues* values = _PyObject_InlineValues(obj);
    if (!values->valid) return false;
    // Valid inline values hold every attribute of the instance, each at its shared key's index.
    // (The keys only ever grow, but they may have gained the method's name since the class was
    // checked, when some instance was given an attribute under it: look it up each time.)
    const Py_ssize_t i = shared_key_index(type_, name);
    return i < 0 || i >= values->capacity || values->values[i] == nullptr;
}

Ref RecordFields::call_method(PyObject* name, PyObject** args, size_t nargs) noexcept {
    const size_t nargsf = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (finds_own_method(args[0], name)) {
        Ref function = Ref::new_ref(functions_[entry_for(args[0], name)]);
        return Ref::steal(PyObject_Vectorcall(function.get(), args, nargsf, nullptr));
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargsf, nullptr));
}

// The index of field entry `k` among the shared keys, or -1 for the generic path.
Py_ssize_t RecordFields::field_index(int k) noexcept {
    if (k < 0 || functions_[k] || indexes_[k] == kOutranked) return -1;
    // Not among the keys when the class was checked: the keys may have gained it since.
    if (indexes_[k] < 0) indexes_[k] = shared_key_index(type_, names_[k]);
    return indexes_[k];
}

Ref RecordFields::read(PyObject* obj, PyObject* name) noexcept {
    Py_ssize_t i = field_index(entry_for(obj, name));
    if (i >= 0) {
        PyDictValues* values = _PyObject_InlineValues(obj);
        if (values->valid && i < values->capacity) {
            if (PyObject* value = values->values[i]) return Ref::new_ref(value);
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

int RecordFields::write(PyObject* obj, PyObject* name, PyObject* value) noexcept {
    Py_ssize_t i = field_index(entry_for(obj, name));
    if (i >= 0 && !_PyObject_GetManagedDict(obj)) {
        PyDictValues* values = _PyObject_InlineValues(obj);
        if (values->valid && i < values->capacity && values->values[i]) {
            // The new value is in place before the old one goes: its release may run any code.
            PyObject* old = values->values[i];
            values->values[i] = Py_NewRef(value);
            Py_DECREF(old);
            return 0;
        }
    }
    return PyObject_SetAttr(obj, name, value);
}

}  // namespace halvik
