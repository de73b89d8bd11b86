// Fields of the modules' own record classes, read and written at the interpreter's own cost.
//
// A record class (a data class the module made) keeps its instances' fields in the inline values
// that follow the object, at the index its shared keys give each name. The interpreter's
// specialised attribute instructions read and write them there, guarded by the class's version
// tag; `RecordFields` does the same for the fields a module names, and takes the generic
// attribute protocol (`PyObject_GetAttr` / `PyObject_SetAttr`) whenever any guard fails:
//
// - the object's type is exactly the watched class, whose version tag is the one checked (the host
//   gives the class a new tag on every change to it or to its bases);
// - the class uses the generic attribute access (no __getattribute__, __getattr__ or __setattr__);
// - nothing on the class under the field's name can ever take precedence over the instance's
//   value (no attribute, or one whose type is immutable and not a data descriptor, such as a
//   data class's default);
// - the instance's inline values are valid and hold the field; a write also needs that no
//   __dict__ was materialised for the instance.
//
// It also tells when calling a method on an instance would find the module's own function (the
// class still has it, the instance does not shadow it), so that the module can run its body at
// once instead of looking the method up and calling it.
//
// Nobody can tell the two paths apart: both give what `getattr` / `setattr` give, and no code of
// anyone else runs on the fast one.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "ref.hpp"

namespace halvik {

class RecordFields {
public:
    static constexpr int kMaxFields = 16;

    // Watches `cls` (a reference is kept from now on) for the fields `names` (interned, alive for
    // the process). Anything but a heap type with inline values is accepted and always takes the
    // generic path. Replaces what was watched before.
    void watch(PyObject* cls, std::initializer_list<PyObject*> names) noexcept;

    // Declares `name` a method of the class whose own function is `function` (a reference is kept).
    void watch_method(PyObject* name, PyObject* function) noexcept;

    // True when `obj.name(...)` would call the declared function: `obj` is an exact instance of the
    // unchanged class, which still holds that function, and the instance has nothing under `name`.
    // False means: look the method up and call it the general way.
    bool finds_own_method(PyObject* obj, PyObject* name) noexcept;

    // `args[0].name(*args[1:nargs])`: the own function called at once when `finds_own_method`, the
    // general method call otherwise. `args[-1]` must be writable (PY_VECTORCALL_ARGUMENTS_OFFSET).
    Ref call_method(PyObject* name, PyObject** args, size_t nargs) noexcept;

    // getattr(obj, name): a new reference, or empty with the error set.
    Ref read(PyObject* obj, PyObject* name) noexcept;
    // setattr(obj, name, value): 0, or -1 with the error set.
    int write(PyObject* obj, PyObject* name, PyObject* value) noexcept;

    // The class watched (borrowed), or nullptr.
    PyTypeObject* type() const noexcept { return type_; }

private:
    // The entry of `name` for an exact instance of the unchanged class, or -1 for the generic path.
    int entry_for(PyObject* obj, PyObject* name) noexcept;
    Py_ssize_t field_index(int entry) noexcept;
    static constexpr Py_ssize_t kOutranked = -2;
    bool recheck() noexcept;

    PyTypeObject* type_ = nullptr;  // owned
    unsigned int checked_tag_ = 0;   // the version tag the entries were found under; 0: none
    int n_ = 0;
    PyObject* names_[kMaxFields] = {};
    // A method's own function (owned), or nullptr for a field.
    PyObject* functions_[kMaxFields] = {};
    // Under `checked_tag_`: for a field, the index of its name among the shared keys (-1 while it
    // is not among them, kOutranked when the class has something under that name that could
    // outrank the instance's value); for a method, whether the class finds its own.
    Py_ssize_t indexes_[kMaxFields] = {};
    bool class_has_own_[kMaxFields] = {};
};

}  // namespace halvik
