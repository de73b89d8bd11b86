// The containers a module is handed or keeps: the methods it calls on them, and dicts it builds with
// the same keys again and again.
//
// The helpers call the container's own method (`get`, `setdefault`, `pop`, `append`). For an exact
// dict or list, whose methods cannot be overridden, they call the C function that method runs,
// without looking it up; anything else, a subclass included, gets the method looked up and called.
// `dict_get` of a str key in a table of str keys probes the table itself, as the host's look-up
// does, without the look-up's general entry (type tests, hashing, the choice of the table's kind).
// (Walking a container as a for statement does is `walk`, in list_scan.hpp.)
#pragma once

#include <Python.h>

#include <initializer_list>

#include "interned.hpp"
#include "ref.hpp"

namespace halvik {

#define HALVIK_CONTAINER_NAMES(X) X(get) X(setdefault) X(pop) X(append)
HALVIK_INTERNED(container_names, HALVIK_CONTAINER_NAMES)

namespace detail {
// The value of the exact str `key` in the exact dict `dict`, found as the host's look-up finds it in
// a table of str keys: 1 with `*value` borrowed, 0 when `key` is absent; -1 (no error) for a table
// it does not read (split, or holding keys of other types) or a key whose hash is not computed yet,
// which the host's look-up then takes. Reads only: no code of anyone else runs.
int probe_str_key(PyObject* dict, PyObject* key, PyObject** value) noexcept;

// `obj.<name>(args...)`, the general way; `args[0]` is the object and `args[-1]` writable. The name
// is taken by reference: it is made on first use.
inline Ref call_method(PyObject* const& name, PyObject** args, size_t nargs) noexcept {
    if (container_names::init() < 0) return {};
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
}  // namespace detail

// The value of `key` in the exact dict `dict`, as `PyDict_GetItemRef` gives it: 1 with `*value` a
// new reference, 0 (`*value` null, no error) when the key is absent, -1 with the error set.
inline int dict_lookup(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    if (PyUnicode_CheckExact(key)) {
        PyObject* found = nullptr;
        const int probed = detail::probe_str_key(dict, key, &found);
        if (probed >= 0) {
            *value = probed ? Py_NewRef(found) : nullptr;
            return probed;
        }
    }
    return PyDict_GetItemRef(dict, key, value);
}

// `mapping.get(key, default_)`
inline Ref dict_get(PyObject* mapping, PyObject* key, PyObject* default_) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = nullptr;
        if (dict_lookup(mapping, key, &found) < 0) return {};
        return found ? Ref::steal(found) : Ref::new_ref(default_);
    }
    PyObject* args[] = {nullptr, mapping, key, default_};
    return detail::call_method(container_names::get, args + 1, 3);
}

// `mapping.setdefault(key, default_)`
inline Ref dict_setdefault(PyObject* mapping, PyObject* key, PyObject* default_) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = nullptr;
        if (PyDict_SetDefaultRef(mapping, key, default_, &found) < 0) return {};
        return Ref::steal(found);
    }
    PyObject* args[] = {nullptr, mapping, key, default_};
    return detail::call_method(container_names::setdefault, args + 1, 3);
}

// `mapping.pop(key, default_)`
inline Ref dict_pop(PyObject* mapping, PyObject* key, PyObject* default_) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* popped = nullptr;
        int found = PyDict_Pop(mapping, key, &popped);
        if (found < 0) return {};
        return found ? Ref::steal(popped) : Ref::new_ref(default_);
    }
    PyObject* args[] = {nullptr, mapping, key, default_};
    return detail::call_method(container_names::pop, args + 1, 3);
}

// `mapping[key] = value`: 0, or -1 with the error set. An exact dict's item assignment is
// PyDict_SetItem; anything else goes through the mapping protocol (its own __setitem__).
inline int dict_setitem(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
    if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value);
    return PyObject_SetItem(mapping, key, value);
}

// `sequence.append(item)`: 0, or -1 with the error set.
inline int list_append(PyObject* sequence, PyObject* item) noexcept {
    if (PyList_CheckExact(sequence)) return PyList_Append(sequence, item);
    PyObject* args[] = {nullptr, sequence, item};
    return detail::call_method(container_names::append, args + 1, 2) ? 0 : -1;
}

// A dict made again and again with the same str keys in the same order, as a dict display with
// constant keys makes it (`{"a": x, "b": y}`). The keys are hashed and laid out once, in a template
// dict that is never handed out; each new dict is a copy of its table with the values put in place,
// instead of a hash look-up per key. The new dict is the host's plain dict: the same keys in the
// same order, the same size, and tracked by the collector exactly when a value can be.
class DictLayout {
public:
    static constexpr int kMaxKeys = 16;

    // Lays the keys out (interned strs, distinct, alive for the process). Once only; -1 with the
    // error set.
    int init(std::initializer_list<PyObject*> keys) noexcept;
    // A new dict of the keys with `values` (as many, in key order, each set), whose references it
    // takes over; empty with the error set.
    Ref make(Ref* values) noexcept;

private:
    PyObject* template_ = nullptr;  // owned
    PyObject* keys_[kMaxKeys] = {};
    Py_ssize_t n_ = 0;
};

}  // namespace halvik
