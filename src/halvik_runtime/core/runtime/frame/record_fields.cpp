// The one file of the frame that reads the interpreter's internal object layout (inline values,
// shared keys), as its own specialised attribute instructions do. The module is built for 3.14
// only, with the interpreter lock.
#define Py_BUILD_CORE_MODULE 1
#include "record_fields.hpp"

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#include "function.hpp"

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

void RecordFields::name_entries(std::initializer_list<PyObject*> fields,
                                std::initializer_list<PyObject*> methods) noexcept {
    // (A module's static_assert keeps its enum within kMaxEntries.)
    n_ = 0;
    for (PyObject* name : fields) {
        if (n_ == kMaxEntries) return;
        is_method_[n_] = false;
        names_[n_++] = name;
    }
    for (PyObject* name : methods) {
        if (n_ == kMaxEntries) return;
        is_method_[n_] = true;
        names_[n_++] = name;
    }
}

int RecordFields::watch(PyObject* cls) noexcept {
    // The new entries are found first (a look-up may run code), then stored whole, and only then is
    // what they replace released: nothing that runs in between sees half of each.
    Ref found_functions[kMaxEntries];
    const bool is_class = PyType_Check(cls);
    for (int k = 0; is_class && k < n_; ++k) {
        if (!is_method_[k]) continue;
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(cls, names_[k], &found) < 0) return -1;
        Ref function = Ref::steal(found);
        if (function && Py_IS_TYPE(function.get(), function_type())) found_functions[k] = std::move(function);
    }
    Ref replaced[kMaxEntries + 1];
    checked_tag_ = 0;
    for (int k = 0; k < n_; ++k) replaced[k] = Ref::steal(std::exchange(functions_[k], found_functions[k].release()));
    PyObject* type = is_class ? Py_NewRef(cls) : nullptr;
    replaced[kMaxEntries] = Ref::steal(reinterpret_cast<PyObject*>(
        std::exchange(type_, reinterpret_cast<PyTypeObject*>(type))));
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
        // _PyType_Lookup reads the type's cache and MRO without running code or raising.
        PyObject* on_class = _PyType_Lookup(t, names_[k]);
        if (is_method_[k]) {
            class_has_own_[k] = functions_[k] && on_class == functions_[k];
            indexes_[k] = -1;
            keys_seen_[k] = 0;
        } else {
            indexes_[k] = never_outranks_instance(on_class) ? shared_key_index(t, names_[k]) : kOutranked;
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
    const Py_ssize_t i = indexes_[k];
    if (i >= 0 || i == kOutranked || is_method_[k]) return i >= 0 ? i : -1;
    // Not among the keys when the class was checked: the keys only grow, and may have gained it.
    return indexes_[k] = shared_key_index(type_, names_[k]);
}

bool RecordFields::finds_own_method(PyObject* obj, int k) noexcept {
    if (!functions_[k] || !current(obj) || !class_has_own_[k] || _PyObject_GetManagedDict(obj))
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
    Py_ssize_t i = indexes_[k];
    if (i < 0) {
        PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type_)->ht_cached_keys;
        if (!keys || !DK_IS_UNICODE(keys)) return false;
        if (keys->dk_nentries != keys_seen_[k]) {
            PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
            for (Py_ssize_t j = keys_seen_[k]; j < keys->dk_nentries; ++j)
                if (entries[j].me_key == names_[k]) {
                    indexes_[k] = i = j;
                    break;
                }
            keys_seen_[k] = keys->dk_nentries;
        }
        if (i < 0) return false;
    }
    return i < values->capacity && values->values[i] != nullptr;
}

Ref RecordFields::call_method(int k, PyObject** args, size_t nargs) noexcept {
    const size_t nargsf = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (finds_own_method(args[0], k)) {
        // The frame's own function, called through its own vectorcall (it is not a method
        // descriptor of anyone else: nothing between the lookup and the call could differ).
        Ref function = Ref::new_ref(functions_[k]);
        FunctionObject* f = reinterpret_cast<FunctionObject*>(function.get());
        return Ref::steal(f->vectorcall(function.get(), args, nargsf, nullptr));
    }
    return Ref::steal(PyObject_VectorcallMethod(names_[k], args, nargsf, nullptr));
}

// Past the common case: the class checked again and the field looked for among keys that may have
// grown, then the inline value once more, or getattr.
Ref RecordFields::read_slow(PyObject* obj, int k) noexcept {
    if (current(obj) && field_index(k) >= 0) {
        if (PyObject* value = peek(obj, k)) return Ref::new_ref(value);
    }
    return Ref::steal(PyObject_GetAttr(obj, names_[k]));
}

// The same for a write: once the field is found inline, `write` takes its common case.
int RecordFields::write_slow(PyObject* obj, int k, PyObject* value) noexcept {
    if (current(obj) && field_index(k) >= 0 && peek_replaceable(obj, k)) return write(obj, k, value);
    return PyObject_SetAttr(obj, names_[k], value);
}

}  // namespace halvik
