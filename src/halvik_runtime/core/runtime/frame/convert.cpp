/*
 * Implements the annotated-type rules: exact-type checks that raise the argument-type error, int
 * and float argument conversion, and the int and dict return rules. `type_name` supplies the bare
 * type name every message shows. Failures leave the host's error set and return -1 or an empty
 * Ref.
 */
#include "convert.hpp"

#include <cstring>

#include "names.hpp"

namespace halvik {

const char* type_name(PyTypeObject* type) noexcept {
    // A heap type's tp_name is its __name__; a static type's tp_name may carry its module in front.
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
        const char* utf8 = name ? PyUnicode_AsUTF8(name) : nullptr;
        if (utf8) return utf8;
        // Clearing the encoding failure keeps `type_name` from failing: it falls back to `tp_name`
        // below.
        PyErr_Clear();
    }
    // Keeps the text after the last dot. For example, "collections.OrderedDict" gives
    // "OrderedDict", and a name with no dot comes back whole.
    const char* dot = strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

static constexpr const char kSubclassNote[] =
    "Note that subclasses of builtin types are rejected here: an annotation of a builtin type "
    "means exactly that type, which is stricter than the usual reading of annotations under PEP 484.";

int check_exact_type(PyObject* value, PyTypeObject* type, bool none_ok, const char* param) noexcept {
    if (Py_IS_TYPE(value, type) || (none_ok && value == Py_None)) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, type_name(type), type_name(Py_TYPE(value)));
    // The exact test failed, so a true check here means an instance of a strict subclass. The
    // error is taken out so the `add_note` call runs with no exception pending.
    if (PyObject_TypeCheck(value, type)) {
        PyObject* exc = PyErr_GetRaisedException();
        Ref note = Ref::steal(PyUnicode_FromString(kSubclassNote));
        Ref added = note ? Ref::steal(PyObject_CallMethodOneArg(exc, frame_names::add_note, note.get()))
                         : Ref();
        if (!added) {
            // The note is a courtesy: a failure to attach it must not replace the argument error.
            PyErr_Clear();
        }
        // Puts the argument error back in every case, handing its reference back to the host.
        PyErr_SetRaisedException(exc);
    }
    return -1;
}

Ref convert_int_argument(PyObject* value, const char* param) noexcept {
    if (PyLong_CheckExact(value)) return Ref::new_ref(value);
    // Any number goes through int(): 3.7 becomes 3, and PyNumber_Long's own error passes on if it
    // fails.
    if (PyNumber_Check(value)) return Ref::steal(PyNumber_Long(value));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)",
                 param, "int", type_name(Py_TYPE(value)));
    return {};
}

int convert_float_argument(PyObject* value, double* out) noexcept {
    double d = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    // -1.0 is a real value, so only a pending error marks failure.
    if (d == -1.0 && PyErr_Occurred()) return -1;
    *out = d;
    return 0;
}

Ref return_as_int(Ref value) noexcept {
    // An empty value means the call already failed; its error passes through untouched.
    if (!value || PyLong_CheckExact(value.get())) return value;
    if (PyNumber_Check(value.get())) return Ref::steal(PyNumber_Long(value.get()));
    PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", type_name(Py_TYPE(value.get())));
    return {};
}

Ref return_as_dict(Ref value) noexcept {
    // A dict subclass fails `passes_dict_rule` and is refused.
    if (!value || passes_dict_rule(value.get())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "dict", type_name(Py_TYPE(value.get())));
    return {};
}

}  // namespace halvik
