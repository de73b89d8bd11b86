// The annotated-type rules: exact-type tests, the int and float conversions, and the return rules.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace halvik {

// Tests that `value` is exactly `type` (or None when `none_ok`). Otherwise raises the argument-type
// error naming `param`; for an instance of a strict subclass the error carries a note saying why.
int check_exact_type(PyObject* value, PyTypeObject* type, bool none_ok, const char* param) noexcept;

// The "int" rule: an exact int as it is; another number through int(); anything else the
// integer-argument error naming `param`.
Ref convert_int_argument(PyObject* value, const char* param) noexcept;

// The "float" rule: the host's float conversion, with its own TypeError.
int convert_float_argument(PyObject* value, double* out) noexcept;

// Return rules: the integer rule ("Expected int, got ...") and the exact-dict-or-None rule.
Ref return_as_int(Ref value) noexcept;
Ref return_as_dict(Ref value) noexcept;
// Whether a result passes the dict rule as it is: None or an exact dict.
inline bool passes_dict_rule(PyObject* value) noexcept { return value == Py_None || PyDict_CheckExact(value); }

// The name of `type` (its __name__) as UTF-8, for messages; never fails.
const char* type_name(PyTypeObject* type) noexcept;

}  // namespace halvik
