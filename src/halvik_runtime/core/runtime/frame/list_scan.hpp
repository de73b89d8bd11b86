// Linear scans over a list, as a `for` statement runs them, and the lists such a scan builds.
//
// A registry scan walks a list of records in order and sorts each one into a list it builds aside
// (the records that stay, the records that matched). `walk` takes each item the way the list
// iterator does: by position, with the length read again before every step, and a reference held
// while the item is visited, so code that a visit runs may change the list and the walk then sees
// what the `for` statement would see. `ListBuilder` appends as `list.append` does, with the room for
// the items the scan expects made once instead of grown step by step: the list is a plain, valid
// list at every moment (its length counts only what was appended), so anything that reaches it in
// the middle of the scan (the collector, code that walks the heap) sees a list. A scan that runs no
// code over a list that only its owner holds may instead move the items that stay
// (`move_items_except`).
#pragma once

#include <Python.h>

#include <cassert>
#include <cstring>

#include "ref.hpp"

// A list's items are moved and appended through its `ob_item` array, as the interpreter lays it out.
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "list scans write the list layout of CPython 3.14"
#endif

namespace halvik {

// Walks `store` the way a for statement walks it: an exact list by position (the length read again
// at each step, as the list iterator does), anything else through its iterator. `visit(i, item)`
// returns 0 to go on, 1 to stop, -1 on error; the walk returns the same.
template <class Visit>
int walk(PyObject* store, Visit&& visit) noexcept {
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

// Whether `list` is an exact list that nobody references but the `holders` references its caller
// knows of: nothing else can reach it, so no one can tell whether its items were moved out of it
// (`move_items_except`) or copied and released with it.
inline bool held_only_by(PyObject* list, Py_ssize_t holders) noexcept {
    return PyList_CheckExact(list) && Py_REFCNT(list) == holders;
}

// Positions in a list, noted in ascending order during a scan (the few items it singles out).
class Positions {
public:
    Positions() noexcept = default;
    Positions(const Positions&) = delete;
    Positions& operator=(const Positions&) = delete;
    ~Positions() { PyMem_Free(at_); }

    // 0, or -1 with MemoryError set.
    int add(Py_ssize_t position) noexcept {
        if (n_ == room_) {
            const Py_ssize_t room = room_ ? 2 * room_ : 16;
            auto* grown = static_cast<Py_ssize_t*>(PyMem_Realloc(at_, static_cast<size_t>(room) * sizeof(Py_ssize_t)));
            if (!grown) {
                PyErr_NoMemory();
                return -1;
            }
            at_ = grown;
            room_ = room;
        }
        at_[n_++] = position;
        return 0;
    }
    Py_ssize_t size() const noexcept { return n_; }
    Py_ssize_t operator[](Py_ssize_t k) const noexcept { return at_[k]; }

private:
    Py_ssize_t* at_ = nullptr;
    Py_ssize_t n_ = 0;
    Py_ssize_t room_ = 0;
};

// A new list of the items of `list` at every position but the `leaving` ones, in order, moved over
// with their references; `list` keeps the leaving items, in order, with theirs. For a list
// `held_only_by` its caller, about to be released, this is what building the new list by appends
// and then releasing the old one does, without reading or writing any item: a long list's records
// are not touched again (no reference count goes up and down), the items move in runs between the
// leaving positions, and when none leaves, the new list takes the old one's storage as it is.
// Empty with the error set, and `list` as it was, when the new list could not be made.
inline Ref move_items_except(PyObject* list, const Positions& leaving) noexcept {
    auto* from = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t n = Py_SIZE(from);
    const Py_ssize_t k = leaving.size();
    if (k == 0) {
        Ref moved = Ref::steal(PyList_New(0));  // (a new empty list owns no storage)
        if (!moved) return {};
        auto* to = reinterpret_cast<PyListObject*>(moved.get());
        to->ob_item = from->ob_item;
        to->allocated = from->allocated;
        Py_SET_SIZE(to, n);
        from->ob_item = nullptr;
        from->allocated = 0;
        Py_SET_SIZE(from, 0);
        return moved;
    }
    Ref moved = Ref::steal(PyList_New(n - k));
    if (!moved) return {};
    PyObject** to = reinterpret_cast<PyListObject*>(moved.get())->ob_item;
    PyObject** items = from->ob_item;
    // (A run may be empty, and a new list of none has no storage to copy into.)
    auto move_run = [&](Py_ssize_t begin, Py_ssize_t end) {
        if (end == begin) return;
        std::memcpy(to, items + begin, static_cast<size_t>(end - begin) * sizeof(PyObject*));
        to += end - begin;
    };
    Py_ssize_t next = 0;  // the first item not moved or kept yet
    for (Py_ssize_t j = 0; j < k; ++j) {
        const Py_ssize_t p = leaving[j];
        assert(p >= next && p < n);
        move_run(next, p);
        items[j] = items[p];  // j <= p: that slot's item has moved on already
        next = p + 1;
    }
    move_run(next, n);
    Py_SET_SIZE(from, k);
    return moved;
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

    // list.append(item): 0, or -1 with the error set.
    int append(PyObject* item) noexcept {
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
