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
// class still has it, the instance does not shadow it), so that the call goes to that function's
// own entry instead of looking the method up.
//
// Nobody can tell the two paths apart: both give what `getattr` / `setattr` give, and no code of
// anyone else runs on the fast one.
#pragma once

#include <Python.h>

#include <iterator>

#include "function.hpp"
#include "function_object.hpp"
#include "host_ops.hpp"
#include "ref.hpp"
#include "signature.hpp"

namespace halvik {

// What the frame keeps of one entry of a record's list.
struct RecordEntryState {
    const char* text = nullptr;  // the name, from the record's list
    bool is_method = false;
    PyObject* name = nullptr;  // the name interned (owned), once first needed
    // A method's own function (owned), or nullptr: a field, or no own function to call at once.
    PyObject* function = nullptr;
    // Under the checked tag: for a field, the index of its name among the shared keys (-1 while it
    // is not among them, kOutranked when the class has something under that name that could
    // outrank the instance's value); for a method, the index of its name once some instance put it
    // among the keys (-1 until then).
    Py_ssize_t index = -1;
    // For a method: whether the class finds its own.
    bool class_has_own = false;
    // For a method: how many of the shared keys were found not to be its name (they only grow, and
    // each keeps its index), so that a call looks only at the keys added since. Starts again, with
    // the index, when the class is checked again.
    Py_ssize_t keys_seen = 0;
};

// The untyped core of `Record`: entries by position.
class RecordFields {
public:
    RecordFields(RecordEntryState* entries, int n) noexcept : entries_(entries), n_(n) {}
    RecordFields(const RecordFields&) = delete;
    RecordFields& operator=(const RecordFields&) = delete;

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
        const Py_ssize_t i = entries_[field].index;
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
            reinterpret_cast<PyObject**>(inline_values(obj) + layout_.slots)[entries_[field].index] = Py_NewRef(value);
            Py_DECREF(old);
            return 0;
        }
        return write_slow(obj, field, value);
    }
    // The general path of `Record::compare`: the field read, then `host::compare`.
    int compare_slow(PyObject* obj, int field, PyObject* other, int op) noexcept;

    // `args[0].<method>(*args[1:nargs])`: the own function called through its own entry when the
    // method call would find it (`obj` is an exact instance of the unchanged class, which still holds
    // that function, and the instance has nothing under the method's name), the general method call
    // otherwise. `args[-1]` must be writable (PY_VECTORCALL_ARGUMENTS_OFFSET).
    Ref call_method(int method, PyObject** args, size_t nargs) noexcept;

protected:
    // The module's own function that `obj.<method>` would find (see `call_method`), borrowed; nullptr
    // when the call must look the method up.
    PyObject* own_function(PyObject* obj, int method) noexcept {
        return finds_own_method(obj, method) ? entries_[method].function : nullptr;
    }
    static const FunctionSpec* function_spec(PyObject* function) noexcept {
        return reinterpret_cast<FunctionObject*>(function)->spec;
    }
    // `args[0].<method>(*args[1:nargs])` looked up by name: the general path of `call_method`.
    Ref call_looked_up(int method, PyObject** args, size_t nargs) noexcept;

    // Watches `cls`; see `Record::watch`.
    int watch(PyObject* cls) noexcept;

private:
    // Where an instance keeps its inline values and its materialised __dict__, as byte offsets: the
    // layout of the interpreter's own objects, read from its internal headers by record_fields.cpp
    // so that the common reads and writes above can be inlined into the modules.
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

    // True when `obj.<method>(...)` would call the declared function.
    bool finds_own_method(PyObject* obj, int method) noexcept;
    // True when `obj` is an exact instance of the watched class as it was last checked (checking it
    // again when it changed); false for the generic path.
    bool current(PyObject* obj) noexcept;
    Ref read_slow(PyObject* obj, int k) noexcept;
    int write_slow(PyObject* obj, int k, PyObject* value) noexcept;
    bool recheck() noexcept;
    // Entry `k`'s name as a str, interned when first needed (an instance made before the class was
    // watched, by an initialisation that failed half-way, is served by name); nullptr with the
    // error set when interning fails.
    PyObject* name_of(int k) noexcept {
        RecordEntryState& e = entries_[k];
        return e.name ? e.name : (e.name = PyUnicode_InternFromString(e.text));
    }
    // The index of field `k` among the shared keys, or -1 for the generic path.
    Py_ssize_t field_index(int k) noexcept;
    // Whether the instance's valid inline values hold something under method `k`'s name.
    bool instance_has(PyObject* obj, int k) noexcept;
    static constexpr Py_ssize_t kOutranked = -2;

    RecordEntryState* entries_;
    int n_;
    PyTypeObject* type_ = nullptr;  // owned
    unsigned int checked_tag_ = 0;   // the version tag the entries were found under; 0: none
};

// One entry of a record's list when the module needs nothing more of it: a field (or any attribute
// its instances hold), or a method of the class.
struct RecordEntry {
    const char* name;
    bool method = false;
};

// The fields and methods of one of a module's record classes, named by one list: a constexpr array
// of `RecordEntry`, or of a module's own entry type with the same `name` and `method` members (from
// which the module generates its other tables: annotations, defaults, snapshot keys). Each access
// names its entry, looked up in the list when the module compiles:
//
//     constexpr RecordEntry kSignalEntries[] = {{"parent_run_id"}, ..., {"matches", true}};
//     Record<kSignalEntries> g_signal;
//     ... build the class ...
//     g_signal.watch(cls);
//     Ref name = g_signal.read<"signal_name">(waiter);
//
// Until a class is watched (an initialisation that failed half-way may leave instances behind),
// every access takes the generic path.
template <const auto& Entries>
class Record : public RecordFields {
    static constexpr int kCount = static_cast<int>(std::size(Entries));

    static consteval int entry_named(const char* name) {
        for (int i = 0; i < kCount; ++i)
            if (detail::same_text(Entries[i].name, name)) return i;
        return -1;
    }
    template <FixedName Name>
    static consteval int entry() {
        return entry_named(Name.text);
    }
    template <FixedName Name>
    static consteval int field() {
        constexpr int i = entry<Name>();
        static_assert(i >= 0, "the record's list has no entry of this name");
        static_assert(!Entries[i].method, "a method of the record, not a field");
        return i;
    }
    static consteval bool names_unique() {
        for (int i = 0; i < kCount; ++i)
            for (int j = 0; j < i; ++j)
                if (detail::same_text(Entries[i].name, Entries[j].name)) return false;
        return true;
    }
    static_assert(names_unique(), "a record's list names each entry once");

public:
    Record() noexcept : RecordFields(states_, kCount) {
        for (int i = 0; i < kCount; ++i) states_[i] = {.text = Entries[i].name, .is_method = Entries[i].method};
    }

    // Watches `cls` (a reference is kept from now on); a method's own function is what the class
    // holds under its name now, when that is a function of this frame. Anything but a heap type with
    // inline values is accepted and always takes the generic path. -1 with the error set when
    // interning a name or reading a method from the class fails.
    int watch(PyObject* cls) noexcept { return RecordFields::watch(cls); }

    template <FixedName Name>
    Ref read(PyObject* obj) noexcept { return RecordFields::read(obj, field<Name>()); }
    template <FixedName Name>
    PyObject* peek(PyObject* obj) const noexcept { return RecordFields::peek(obj, field<Name>()); }
    template <FixedName Name>
    PyObject* peek_replaceable(PyObject* obj) const noexcept {
        return RecordFields::peek_replaceable(obj, field<Name>());
    }
    template <FixedName Name>
    int write(PyObject* obj, PyObject* value) noexcept { return RecordFields::write(obj, field<Name>(), value); }
    // `bool(getattr(obj, <field>) <op> other)`, as `host::compare` decides it: 1, 0, or -1 with the
    // error set. A field held inline that is an exact float, against an exact float, is compared
    // where it lies (their comparison runs no code, so nothing can change the instance meanwhile);
    // anything else is read with a reference held through the comparison. (Always inlined: the timer
    // sweep compares every timer's due time.)
    template <FixedName Name>
    [[gnu::always_inline]] int compare(PyObject* obj, PyObject* other, int op) noexcept {
        PyObject* held = peek<Name>(obj);
        if (held && PyFloat_CheckExact(held) && PyFloat_CheckExact(other))
            return host::detail::apply(op, PyFloat_AS_DOUBLE(held), PyFloat_AS_DOUBLE(other));
        return compare_slow(obj, field<Name>(), other, op);
    }
    // `args[0].<method>(*args[1:nargs])` of the method `Spec` makes (its name an entry of the list):
    // when the call would find the module's own function, made from `Spec`, the call enters it
    // through that function's own compiled entry, its binder's guard and all, inlined here where the
    // compiler sees fit; otherwise the general method call. `args[-1]` must be writable.
    template <const FunctionSpec& Spec>
    [[gnu::always_inline]] Ref call_method(PyObject** args, size_t nargs) noexcept {
        constexpr int i = entry_named(Spec.signature.name);
        static_assert(i >= 0 && Entries[i].method, "the record's list has no method of this name");
        static_assert(!Spec.signature.coroutine, "a method call that completes in the call");
        if (PyObject* own = own_function(args[0], i); own && function_spec(own) == &Spec) {
            Ref function = Ref::new_ref(own);  // held through the call, as a call holds its callable
            return Ref::steal(
                detail::plain_entry<Spec>(function.get(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        return call_looked_up(i, args, nargs);
    }

private:
    RecordEntryState states_[kCount];
};

}  // namespace halvik
