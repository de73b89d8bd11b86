// Reads the interpreter's internal object layout (inline values, shared keys), as its own
// specialised attribute instructions do. The module is built for 3.14
// only, with the interpreter lock.
#define Py_BUILD_CORE_MODULE 1
#include "record_fields.hpp"

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#include "function_object.hpp"

#include <memory>
#include <new>
#include <utility>

#ifdef Py_GIL_DISABLED
#error "record fields read inline values under the interpreter lock; there is no free-threaded build"
#endif
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "record fields follow the object layout of CPython 3.14"
#endif

namespace halvik {

static_assert(sizeof(PyDictValues::capacity) == 1 && sizeof(PyDictValues::valid) == 1,
              "the header reads the capacity and validity of inline values as single bytes");
const RecordFields::InlineLayout RecordFields::layout_ = {
    offsetof(PyDictValues, capacity),
    offsetof(PyDictValues, valid),
    offsetof(PyDictValues, values),
    MANAGED_DICT_OFFSET + static_cast<Py_ssize_t>(offsetof(PyManagedDictPointer, dict)),
};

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

int RecordFields::watch(PyObject* cls) noexcept {
    for (int k = 0; k < n_; ++k)
        if (!name_of(k)) return -1;
    // The new entries are found first (a look-up may run code), then stored whole, and only then is
    // what they replace released: nothing that runs in between sees half of each.
    std::unique_ptr<Ref[]> found_functions(new (std::nothrow) Ref[n_ + 1]);
    std::unique_ptr<Ref[]> replaced(new (std::nothrow) Ref[n_ + 1]);
    if (!found_functions || !replaced) {
        PyErr_NoMemory();
        return -1;
    }
    const bool is_class = PyType_Check(cls);
    for (int k = 0; is_class && k < n_; ++k) {
        if (!entries_[k].is_method) continue;
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(cls, entries_[k].name, &found) < 0) return -1;
        Ref function = Ref::steal(found);
        if (function && is_frame_function(function.get())) found_functions[k] = std::move(function);
    }
    checked_tag_ = 0;
    for (int k = 0; k < n_; ++k)
        replaced[k] = Ref::steal(std::exchange(entries_[k].function, found_functions[k].release()));
    PyObject* type = is_class ? Py_NewRef(cls) : nullptr;
    replaced[n_] = Ref::steal(reinterpret_cast<PyObject*>(std::exchange(type_, reinterpret_cast<PyTypeObject*>(type))));
    return 0;
}

// Finds each entry for the class as it is now; false when the class does not qualify.
bool RecordFields::recheck() noexcept {
    checked_tag_ = 0;
    PyTypeObject* t = type_;
    if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) || !PyType_HasFeature(t, Py_TPFLAGS_INLINE_VALUES) ||
        !PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) || t->tp_getattro != PyObject_GenericGetAttr ||
        t->tp_setattro != PyObject_GenericSetAttr)
        return false;
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;
    for (int k = 0; k < n_; ++k) {
        RecordEntryState& e = entries_[k];
        // _PyType_Lookup reads the type's cache and MRO without running code or raising.
        PyObject* on_class = _PyType_Lookup(t, e.name);
        if (e.is_method) {
            e.class_has_own = e.function && on_class == e.function;
            e.index = -1;
            e.keys_seen = 0;
        } else {
            e.index = never_outranks_instance(on_class) ? shared_key_index(t, e.name) : kOutranked;
        }
    }
    checked_tag_ = t->tp_version_tag;
    return checked_tag_ != 0;
}

bool RecordFields::current(PyObject* obj) noexcept {
    PyTypeObject* t = Py_TYPE(obj);
    if (t != type_) return false;
    return (t->tp_version_tag == checked_tag_ && checked_tag_ != 0) || recheck();
}

Py_ssize_t RecordFields::field_index(int k) noexcept {
    RecordEntryState& e = entries_[k];
    const Py_ssize_t i = e.index;
    if (i >= 0 || i == kOutranked || e.is_method) return i >= 0 ? i : -1;
    // Not among the keys when the class was checked: the keys only grow, and may have gained it.
    return e.index = shared_key_index(type_, e.name);
}

bool RecordFields::finds_own_method(PyObject* obj, int k) noexcept {
    if (!entries_[k].function || !current(obj) || !entries_[k].class_has_own || _PyObject_GetManagedDict(obj))
        return false;
    return !instance_has(obj, k);
}

// Valid inline values hold every attribute of the instance, each at its shared key's index; without
// them (a __dict__ that took over) the answer is yes, so that the general path looks.
bool RecordFields::instance_has(PyObject* obj, int k) noexcept {
    PyDictValues* values = _PyObject_InlineValues(obj);
    if (!values->valid) return true;
    // Some instance may have been given an attribute under the method's name since the class was
    // checked, adding it to the keys: look among the keys added since the last call.
    RecordEntryState& e = entries_[k];
    Py_ssize_t i = e.index;
    if (i < 0) {
        PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type_)->ht_cached_keys;
        if (!keys || !DK_IS_UNICODE(keys)) return false;
        if (keys->dk_nentries != e.keys_seen) {
            PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
            for (Py_ssize_t j = e.keys_seen; j < keys->dk_nentries; ++j)
                if (entries[j].me_key == e.name) {
                    e.index = i = j;
                    break;
                }
            e.keys_seen = keys->dk_nentries;
        }
        if (i < 0) return false;
    }
    return i < values->capacity && values->values[i] != nullptr;
}

Ref RecordFields::call_method(int k, PyObject** args, size_t nargs) noexcept {
    if (PyObject* own = own_function(args[0], k)) {
        // The frame's own function, called through its own vectorcall (it is not a method
        // descriptor of anyone else: nothing between the lookup and the call could differ).
        Ref function = Ref::new_ref(own);
        FunctionObject* f = reinterpret_cast<FunctionObject*>(function.get());
        return Ref::steal(f->vectorcall(function.get(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return call_looked_up(k, args, nargs);
}

Ref RecordFields::call_looked_up(int k, PyObject** args, size_t nargs) noexcept {
    PyObject* name = name_of(k);
    if (!name) return {};
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Past the common case: the class checked again and the field looked for among keys that may have
// grown, then the inline value once more, or getattr.
Ref RecordFields::read_slow(PyObject* obj, int k) noexcept {
    if (current(obj) && field_index(k) >= 0) {
        if (PyObject* value = peek(obj, k)) return Ref::new_ref(value);
    }
    PyObject* name = name_of(k);
    if (!name) return {};
    return Ref::steal(PyObject_GetAttr(obj, name));
}

int RecordFields::compare_slow(PyObject* obj, int k, PyObject* other, int op) noexcept {
    Ref value = read(obj, k);
    if (!value) return -1;
    return host::compare(value.get(), other, op);
}

// The same for a write: once the field is found inline, `write` takes its common case.
int RecordFields::write_slow(PyObject* obj, int k, PyObject* value) noexcept {
    if (current(obj) && field_index(k) >= 0 && peek_replaceable(obj, k)) return write(obj, k, value);
    PyObject* name = name_of(k);
    if (!name) return -1;
    return PyObject_SetAttr(obj, name, value);
}

}  // namespace halvik
