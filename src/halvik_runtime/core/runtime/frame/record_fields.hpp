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

#include "function.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace halvik {

// A module names the fields and methods it accesses once, before it builds the class, and refers
// to each by its position in that list (an enum of its own, in the same order); once the class
// exists, it is watched:
//
//     namespace ledger { enum Entry : int { cost_cap_usd, ..., remaining_usd }; }
//     g_ledger.name_entries({names::cost_cap_usd, ...}, {names::remaining_usd});
//     ... build the class ...
//     g_ledger.watch(cls);
//     Ref cap = g_ledger.read(self, ledger::cost_cap_usd);
//
// Until a class is watched (an initialisation that failed half-way may leave instances behind),
// every access takes the generic path.
class RecordFields {
public:
    static constexpr int kMaxEntries = 16;

    // The entries: `fields` (0, 1, ...), then `methods` (interned names, alive for the process).
    void name_entries(std::initializer_list<PyObject*> fields, std::initializer_list<PyObject*> methods) noexcept;
    // Watches `cls` (a reference is kept from now on); a method's own function is what the class
    // holds under its name now, when that is a function of this frame. Anything but a heap type with
    // inline values is accepted and always takes the generic path. -1 with the error set when
    // reading a method from the class fails.
    int watch(PyObject* cls) noexcept;

    // getattr(obj, <field>): a new reference, or empty with the error set.
    Ref read(PyObject* obj, int field) noexcept {
        if (PyObject* value = peek(obj, field)) [[likely]]
            return Ref::new_ref(value);
        return read_slow(obj, field);
    }
    // The common case of `read`: the field's value, borrowed from the instance, when `obj` is an
    // exact instance of the class as last checked and holds the field inline; nullptr (no error)
    // for everything else, which `read` serves. The value is the instance's: it stays valid only
    // until code runs that may change the instance (take a reference before running any).
    PyObject* peek(PyObject* obj, int field) const noexcept {
        PyTypeObject* t = Py_TYPE(obj);
        const Py_ssize_t i = indexes_[field];
        if (t != type_ || t->tp_version_tag != checked_tag_ || checked_tag_ == 0 || i < 0) return nullptr;
        const unsigned char* values = inline_values(obj);
        if (!values[layout_.valid] || i >= values[layout_.capacity]) return nullptr;
        return reinterpret_cast<PyObject* const*>(values + layout_.slots)[i];
    }
    // What `peek` gives, when a `write` of the field would also replace the value in place, running
    // no code but the release of the old value (the instance has no materialised __dict__);
    // nullptr (no error) otherwise.
    PyObject* peek_replaceable(PyObject* obj, int field) const noexcept {
        PyObject* value = peek(obj, field);
        if (!value || *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(obj) + layout_.managed_dict))
            return nullptr;
        return value;
    }
    // setattr(obj, <field>, value): 0, or -1 with the error set.
    int write(PyObject* obj, int field, PyObject* value) noexcept {
        if (PyObject* old = peek_replaceable(obj, field)) [[likely]] {
            // The new value is in place before the old one goes: its release may run any code.
            reinterpret_cast<PyObject**>(inline_values(obj) + layout_.slots)[indexes_[field]] = Py_NewRef(value);
            Py_DECREF(old);
            return 0;
        }
        return write_slow(obj, field, value);
    }

    // True when `obj.<method>(...)` would call the declared function: `obj` is an exact instance of
    // the unchanged class, which still holds that function, and the instance has nothing under the
    // method's name. False means: look the method up and call it the general way.
    bool finds_own_method(PyObject* obj, int method) noexcept;
    // `args[0].<method>(*args[1:nargs])`: the own function called at once when `finds_own_method`,
    // the general method call otherwise. `args[-1]` must be writable (PY_VECTORCALL_ARGUMENTS_OFFSET).
    Ref call_method(int method, PyObject** args, size_t nargs) noexcept;
    // `obj.<method>(...)` run as `body()` when the call would reach the declared function (see
    // `finds_own_method`), for a caller whose arguments are known to pass that function's checks and
    // whose `body` is the function's own (1 or 0 for its result, -1 on error); an error leaving it
    // gets the function's traceback entry, as the call adds it. kNotOwn (nothing run): make the
    // call the general way.
    static constexpr int kNotOwn = -2;
    template <class Body>
    int run_own_method(PyObject* obj, int method, Body&& body) noexcept {
        if (!finds_own_method(obj, method)) return kNotOwn;
        Ref function = Ref::new_ref(functions_[method]);  // held while the body runs, as a call holds it
        const int r = body();
        if (r < 0) add_traceback(reinterpret_cast<FunctionObject*>(function.get())->traceback_code);
        return r;
    }

private:
    // Where an instance keeps its inline values and its materialised __dict__, as byte offsets: the
    // layout of the interpreter's own objects, read from its internal headers by record_fields.cpp
    // (the only file that includes them) so that the common reads and writes above can be inlined
    // into the modules.
    struct InlineLayout {
        Py_ssize_t capacity;      // of the values block: its capacity (one byte)
        Py_ssize_t valid;         // whether the values are valid (one byte)
        Py_ssize_t slots;         // the array of values
        Py_ssize_t managed_dict;  // from the object: the pointer to a materialised __dict__
    };
    static const InlineLayout layout_;
    // The values block follows the object, at the size of its (exact, checked) type.
    static unsigned char* inline_values(PyObject* obj) noexcept {
        return reinterpret_cast<unsigned char*>(obj) + Py_TYPE(obj)->tp_basicsize;
    }

    // True when `obj` is an exact instance of the watched class as it was last checked (checking it
    // again when it changed); false for the generic path.
    bool current(PyObject* obj) noexcept;
    Ref read_slow(PyObject* obj, int k) noexcept;
    int write_slow(PyObject* obj, int k, PyObject* value) noexcept;
    bool recheck() noexcept;
    // The index of field `k` among the shared keys, or -1 for the generic path.
    Py_ssize_t field_index(int k) noexcept;
    // Whether the instance's valid inline values hold something under method `k`'s name.
    bool instance_has(PyObject* obj, int k) noexcept;
    static constexpr Py_ssize_t kOutranked = -2;

    PyTypeObject* type_ = nullptr;  // owned
    unsigned int checked_tag_ = 0;   // the version tag the entries were found under; 0: none
    int n_ = 0;
    PyObject* names_[kMaxEntries] = {};
    bool is_method_[kMaxEntries] = {};
    // A method's own function (owned), or nullptr: a field, or no own function to call at once.
    PyObject* functions_[kMaxEntries] = {};
    // Under `checked_tag_`: for a field, the index of its name among the shared keys (-1 while it
    // is not among them, kOutranked when the class has something under that name that could
    // outrank the instance's value); for a method, the index of its name once some instance put it
    // among the keys (-1 until then).
    Py_ssize_t indexes_[kMaxEntries] = {};
    // For a method: whether the class finds its own.
    bool class_has_own_[kMaxEntries] = {};
    // For a method: how many of the shared keys were found not to be its name (they only grow, and
    // each keeps its index), so that a call looks only at the keys added since. Starts again, with
    // the index, when the class is checked again.
    Py_ssize_t keys_seen_[kMaxEntries] = {};
};

}  // namespace halvik
