/*
 * Builds, once, a tuple of keyword names and a dict that maps each name to its fixed value or to
 * None, then serves every call from these two objects. `init` must succeed before `call` is used.
 * For a class that constructs like dict, `call` copies the template into a fresh dict and
 * overwrites the free keys in place. Any other class gets free then fixed values packed into a
 * stack array and passed to `PyObject_Vectorcall` with the names tuple.
 */
#include "keyword_call.hpp"

namespace halvik {

namespace {
// Only an exact `type` instance that subclasses dict and keeps dict's own `tp_new` and `tp_init`
// passes; a class with any other metaclass fails the first check.
bool constructs_like_dict(PyObject* cls) noexcept {
    if (!Py_IS_TYPE(cls, &PyType_Type)) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    return PyType_IsSubtype(type, &PyDict_Type) && type->tp_new == PyDict_Type.tp_new &&
           type->tp_init == PyDict_Type.tp_init;
}
}  // namespace

int KeywordCall::init(std::initializer_list<PyObject*> keys, std::initializer_list<PyObject*> fixed) noexcept {
    // A second `init` returns 0 and keeps the first lists.
    if (names_) return 0;
    // `kMaxKeys` bounds the stack array in `call`; the fixed values are the tail of `keys`, so
    // there cannot be more of them than keys.
    if (keys.size() > static_cast<size_t>(kMaxKeys) || fixed.size() > keys.size()) {
        PyErr_SetString(PyExc_SystemError, "bad keyword list for a keyword call");
        return -1;
    }
    const Py_ssize_t n_keys = static_cast<Py_ssize_t>(keys.size());
    const Py_ssize_t n_free = n_keys - static_cast<Py_ssize_t>(fixed.size());
    Ref names = Ref::steal(PyTuple_New(n_keys));
    Ref table = Ref::steal(PyDict_New());
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!names || !table || !empty) return -1;
    Py_ssize_t i = 0;
    for (PyObject* key : keys) {
        // The free keys come first. For example, with 5 keys and 3 fixed values, `n_free` is 2,
        // keys 0 and 1 get None, and key 3 gets `fixed[1]`.
        PyObject* value = i < n_free ? Py_None : fixed.begin()[i - n_free];
        if (PyDict_SetItem(table.get(), key, value) < 0) return -1;
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(key));
        ++i;
    }
    // Nothing can fail from here on.
    for (i = n_free; i < n_keys; ++i) fixed_[i] = Py_NewRef(fixed.begin()[i - n_free]);
    n_keys_ = n_keys;
    n_free_ = n_free;
    // Members are set only after every step succeeded, so after a failed `init` `names_` is still
    // null and a later `init` tries again.
    template_ = table.release();
    empty_ = empty.release();
    names_ = names.release();
    return 0;
}

Ref KeywordCall::call(PyObject* cls, PyObject* const* values) const noexcept {
    if (constructs_like_dict(cls)) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
        // With an empty tuple, dict's `__new__` gives an empty instance of the subclass;
        // `__init__` is dict's own, which would add nothing here.
        Ref result = Ref::steal(type->tp_new(type, empty_, nullptr));
        if (!result || PyDict_Update(result.get(), template_) < 0) return {};
        // Overwriting a key already present keeps its position, so the order stays that of the
        // call.
        for (Py_ssize_t i = 0; i < n_free_; ++i)
            // unchecked: names_ is the tuple that init made, of n_keys_ items
            if (PyDict_SetItem(result.get(), PyTuple_GET_ITEM(names_, i), values[i]) < 0) return {};
        return result;
    }
    PyObject* args[kMaxKeys];
    // For example, with `n_free_` 2, `args` is `values[0]`, `values[1]`, `fixed_[2]` and so on.
    for (Py_ssize_t i = 0; i < n_keys_; ++i) args[i] = i < n_free_ ? values[i] : fixed_[i];
    // A positional count of 0 makes every argument a keyword, named by `names_` in the same order.
    return Ref::steal(PyObject_Vectorcall(cls, args, 0, names_));
}

}  // namespace halvik
