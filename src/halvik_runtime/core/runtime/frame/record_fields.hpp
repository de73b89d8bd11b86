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

    // getattr(obj, name): a new reference, or empty with the error set.
    Ref read(PyObject* obj, PyObject* name) noexcept;
    // setattr(obj, name, value): 0, or -1 with the error set.
    int write(PyObject* obj, PyObject* name, PyObject* value) noexcept;

    // The class watched (borrowed), or nullptr.
    PyTypeObject* type() const noexcept { return type_; }

private:
    // The index of `name` in the values of an exact, unchanged instance, or -1 for the generic path.
    Py_ssize_t index_for(PyObject* obj, PyObject* name) noexcept;
    bool recheck() noexcept;

    PyTypeObject* type_ = nullptr;  // owned
    unsigned int checked_tag_ = 0;   // the version tag the indexes were found under; 0: none
    PyObject* names_[kMaxFields] = {};
    Py_ssize_t indexes_[kMaxFields] = {};
    int n_ = 0;
};

}  // namespace halvik
