// Questions a module asks of a text value, answered as the value's own method answers them.
#pragma once

#include <Python.h>

#include <cstring>
#include <initializer_list>

#include "interned.hpp"
#include "ref.hpp"

namespace halvik {

#define HALVIK_TEXT_NAMES(X) X(startswith)
HALVIK_INTERNED(text_names, HALVIK_TEXT_NAMES)

namespace detail {
// `value.startswith(prefix)` for an exact str `value` and an exact str `prefix`: what str's method
// answers (same code points in the first len(prefix) places), without calling it.
// unchecked(value, prefix): starts_with tests that value is an exact str, and prefix is one by its contract
inline bool exact_str_starts_with(PyObject* value, PyObject* prefix) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    if (PyUnicode_GET_LENGTH(value) < n) return false;
    const int kind = PyUnicode_KIND(value);
    const int prefix_kind = PyUnicode_KIND(prefix);
    if (kind == prefix_kind) return std::memcmp(PyUnicode_DATA(value), PyUnicode_DATA(prefix), n * kind) == 0;
    // A str is stored at the width of its widest character: a prefix stored wider holds a character
    // the value does not; a narrower one is compared code point by code point.
    if (prefix_kind > kind) return false;
    const void* data = PyUnicode_DATA(value);
    const void* prefix_data = PyUnicode_DATA(prefix);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) != PyUnicode_READ(prefix_kind, prefix_data, i)) return false;
    return true;
}

// The general path: the value's own `startswith`, looked up and called, and the truth of its answer.
int call_starts_with(PyObject* value, PyObject* prefix) noexcept;
}  // namespace detail

// `value.startswith(prefix)` as an `if` statement decides it, `prefix` an exact str: 1, 0, or -1
// with the error set. Guard: an exact str, whose method cannot be replaced, is answered in place
// (`detail::exact_str_starts_with`), with no method looked up and no bool made. Anything else (a
// str subclass, None, bytes, any object) has its `startswith` looked up and called, and the truth
// of its answer taken; its errors (None's AttributeError, bytes' TypeError) are the caller's.
inline int starts_with(PyObject* value, PyObject* prefix) noexcept {
    if (PyUnicode_CheckExact(value)) return detail::exact_str_starts_with(value, prefix);
    return detail::call_starts_with(value, prefix);
}

// The exact strs `parts` joined, followed by `index` (not negative) in decimal: the str that
// `"".join(parts) + str(index)` makes, laid out at once at the width of its widest part (the
// width the host's own join gives it, so it compares and hashes as the host's str does). Empty
// with the error set.
Ref join_with_index(std::initializer_list<PyObject*> parts, Py_ssize_t index) noexcept;

}  // namespace halvik
