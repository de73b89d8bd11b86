// A mapping's items walked as `for k, v in mapping.items():` walks them.
#pragma once

#include <Python.h>

#include "list_scan.hpp"
#include "ref.hpp"

namespace halvik {

namespace detail {
// mapping.items(), looked up and called.
Ref call_items(PyObject* mapping) noexcept;
// One item unpacked into (key, value) as `k, v = pair` unpacks it, with the host's messages.
int unpack_pair(PyObject* pair, Ref* key, Ref* value) noexcept;
}  // namespace detail

// `visit(key, value)` for every item of `mapping.items()`, in its order; `visit` returns 0 to go on,
// 1 to stop, -1 on error, and the walk returns the same (0 when every item was visited).
// Guard: an exact dict, whose `items` cannot be replaced, is walked in place in the order its items
// view walks it, with that iterator's two checks made before every step as it makes them: the size
// must still be the one the walk began with ("dictionary changed size during iteration"), and no
// more entries may turn up than there were then ("dictionary keys changed during iteration", a key
// swapped for another by code that a visit ran). Key and value are held while they are visited.
// Anything else has its `items()` called, and what that gives walked and unpacked.
template <class Visit>
int walk_items(PyObject* mapping, Visit&& visit) noexcept {
    if (PyDict_CheckExact(mapping)) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        Py_ssize_t left = size;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (true) {
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(mapping, &pos, &k, &v)) return 0;
            if (left-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return -1;
            }
            Ref key = Ref::new_ref(k), value = Ref::new_ref(v);
            if (int r = visit(key.get(), value.get())) return r;
        }
    }
    Ref items = detail::call_items(mapping);
    if (!items) return -1;
    return walk(items.get(), [&](Py_ssize_t, PyObject* pair) -> int {
        Ref key, value;
        if (detail::unpack_pair(pair, &key, &value) < 0) return -1;
        return visit(key.get(), value.get());
    });
}

}  // namespace halvik
