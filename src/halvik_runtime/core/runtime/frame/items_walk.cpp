/*
 * Backs walk_items for mappings other than an exact dict: calls the mapping's items(), then
 * unpacks each item into key and value with the same TypeError and ValueError messages as two-name
 * unpacking.
 */
#include "items_walk.hpp"

#include "interned.hpp"

namespace halvik {

#define HALVIK_ITEMS_NAMES(X) X(items)
HALVIK_INTERNED(items_names, HALVIK_ITEMS_NAMES)

namespace detail {

Ref call_items(PyObject* mapping) noexcept {
    // The name is interned on the first call; if that fails, this returns empty with the error
    // set.
    if (items_names::init() < 0) return {};
    return Ref::steal(PyObject_CallMethodNoArgs(mapping, items_names::items));
}

int unpack_pair(PyObject* pair, Ref* key, Ref* value) noexcept {
    // An exact 2-tuple is read in place, with no iterator.
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        *key = Ref::new_ref(PyTuple_GET_ITEM(pair, 0));
        *value = Ref::new_ref(PyTuple_GET_ITEM(pair, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        // The unpacking message replaces the error only when the pair cannot be iterated at all; a
        // TypeError raised by the pair's own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(pair)->tp_iter && !PySequence_Check(pair)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        return -1;
    }
    Ref* slots[] = {key, value};
    for (int got = 0; got < 2; ++got) {
        *slots[got] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    // Running out after two values is success; an error from the third fetch is passed on.
    if (!extra) return PyErr_Occurred() ? -1 : 0;
    // For an exact list, tuple or dict, the message can give the full size; for example, a 3-tuple
    // gives "got 3".
    if (PyList_CheckExact(pair) || PyTuple_CheckExact(pair) || PyDict_CheckExact(pair)) {
        Py_ssize_t size = PyDict_CheckExact(pair) ? PyDict_GET_SIZE(pair) : Py_SIZE(pair);
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
            return -1;
        }
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
}

}  // namespace detail

}  // namespace halvik
