// Linear scans over a list, as a `for` statement runs them, and the lists such a scan builds.
//
// A registry scan walks a list of records in order and sorts each one into a list it builds aside
// (the records that stay, the records that matched). `walk` takes each item the way the list
// iterator does: by position, with the length read again before every step, and a reference held
// while the item is visited, so code that a visit runs may change the list and the walk then sees
// what the `for` statement would see. `ListBuilder` appends as `list.append` does, with the room for
// the items the scan expects made once instead of grown step by step: the list is a plain, valid
// list at every moment (its length counts only what was appended), so anything that reaches it in
// the middle of the scan (the collector, code that walks the heap) sees a list.
#pragma once

#include <Python.h>

#include "ref.hpp"

// A list's items are appended through its `ob_item` array, as the interpreter lays it out.
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "list scans write the list layout of CPython 3.14"
#endif

namespace halvik {

// Walks `store` the way a for statement walks it: an exact list by position (the length read again
// at each step, as the list iterator does), anything else through its iterator. `visit(i, item)`
// returns 0 to go on, 1 to stop, -1 on error; the walk returns the same. (Always inlined, with its
// visit: the per-item step of a registry scan is the loop's whole body.)
template <class Visit>
[[gnu::always_inline]] inline int walk(PyObject* store, Visit&& visit) noexcept {
    if (PyList_CheckExact(store)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(store); ++i) {
            // In range: the length was just read, and nothing has run since.
            Ref item = Ref::new_ref(PyList_GET_ITEM(store, i));
            if (int r = visit(i, item.get())) return r;
        }
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(store));
    if (!it) return -1;
    for (Py_ssize_t i = 0;; ++i) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        if (int r = visit(i, item.get())) return r;
    }
}

// How many items a walk of `store` will meet if nothing changes it: an exact list's length; 0 for
// anything else, whose length could only be asked by running its code.
inline Py_ssize_t expected_length(PyObject* store) noexcept {
    return PyList_CheckExact(store) ? PyList_GET_SIZE(store) : 0;
}

// A new list filled by appends, with room for `expected` items made at the start.
class ListBuilder {
public:
    // An empty list with room for `expected` items; `ok()` is false (MemoryError set) when it could
    // not be made.
    explicit ListBuilder(Py_ssize_t expected = 0) noexcept : list_(Ref::steal(PyList_New(expected))) {
        // PyList_New(n) makes n empty slots; the list starts with none of them counted.
        if (list_) Py_SET_SIZE(list_.get(), 0);
    }

    bool ok() const noexcept { return static_cast<bool>(list_); }

    // list.append(item): 0, or -1 with the error set. (Always inlined: a scan appends every item.)
    [[gnu::always_inline]] int append(PyObject* item) noexcept {
        PyListObject* list = reinterpret_cast<PyListObject*>(list_.get());
        const Py_ssize_t n = Py_SIZE(list);
        if (n < list->allocated) [[likely]] {
            list->ob_item[n] = Py_NewRef(item);
            Py_SET_SIZE(list, n + 1);
            return 0;
        }
        return PyList_Append(list_.get(), item);
    }

    // The list, handed to the caller. When most of the room stayed unused (the scan kept few of the
    // items it expected), an exact copy goes instead, so the list does not hold memory for items
    // that never came, as a list grown by appends would not.
    Ref finish() noexcept {
        PyListObject* list = reinterpret_cast<PyListObject*>(list_.get());
        const Py_ssize_t n = Py_SIZE(list);
        if (n >= list->allocated / 2) return std::move(list_);
        Ref exact = Ref::steal(PyList_GetSlice(list_.get(), 0, n));
        list_.reset();
        return exact;
    }

private:
    Ref list_;
};

}  // namespace halvik
