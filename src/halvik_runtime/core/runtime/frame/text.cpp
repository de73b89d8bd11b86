/*
 * Holds the general startswith call, reduced to 1, 0 or -1 with the error set, and the builder
 * that appends a decimal index to parts: digits are made first, then the lengths and widest
 * character size one new str, and each part and the digits are written into it.
 */
#include "text.hpp"

#include "ref.hpp"

namespace halvik::detail {

int call_starts_with(PyObject* value, PyObject* prefix) noexcept {
    // The interned method name is made on first use; a failure there returns -1 like any other
    // error.
    if (text_names::init() < 0) return -1;
    Ref answer = Ref::steal(PyObject_CallMethodOneArg(value, text_names::startswith, prefix));
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
}

}  // namespace halvik::detail

namespace halvik {

Ref join_with_index(std::initializer_list<PyObject*> parts, Py_ssize_t index) noexcept {
    // Digits fill the buffer backwards from its end: index 305 writes '5', '0', '3', read forward
    // as 305, and the do-while writes a single '0' for index 0.
    char buffer[24];
    char* digits = buffer + sizeof buffer;
    do {
        *--digits = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index);
    const Py_ssize_t n_digits = buffer + sizeof buffer - digits;

    Py_ssize_t length = n_digits;
    // Starts at 127 because the digits are ASCII, so the result's width is that of the widest
    // part.
    Py_UCS4 max_char = 127;
    for (PyObject* part : parts) {
        if (!PyUnicode_CheckExact(part)) {
            PyErr_SetString(PyExc_SystemError, "join_with_index takes exact str parts");
            return {};
        }
        length += PyUnicode_GET_LENGTH(part);
        if (PyUnicode_MAX_CHAR_VALUE(part) > max_char) max_char = PyUnicode_MAX_CHAR_VALUE(part);
    }
    Ref text = Ref::steal(PyUnicode_New(length, max_char));
    if (!text) return {};
    const int kind = PyUnicode_KIND(text.get());
    void* data = PyUnicode_DATA(text.get());
    Py_ssize_t at = 0;
    for (PyObject* part : parts) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
        // For the same width a byte copy serves; a narrower part is widened one code point at a
        // time.
        if (PyUnicode_KIND(part) == kind) {
            std::memcpy(static_cast<char*>(data) + at * kind, PyUnicode_DATA(part), n * kind);
        } else {
            const int part_kind = PyUnicode_KIND(part);
            const void* part_data = PyUnicode_DATA(part);
            for (Py_ssize_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, data, at + i, PyUnicode_READ(part_kind, part_data, i));
        }
        at += n;
    }
    for (Py_ssize_t i = 0; i < n_digits; ++i) PyUnicode_WRITE(kind, data, at + i, digits[i]);
    return text;
}

}  // namespace halvik
