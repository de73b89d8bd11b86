// Dict look-ups and dicts of a fixed layout. The second file of the frame that reads the
// interpreter's internal object layout (a dict's table); built for 3.14 only, with the interpreter
// lock.
#define Py_BUILD_CORE_MODULE 1
#include "containers.hpp"

#include "host_ops.hpp"

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#ifdef Py_GIL_DISABLED
#error "fixed dict layouts write a new dict's entries under the interpreter lock; there is no free-threaded build"
#endif
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "fixed dict layouts follow the dict layout of CPython 3.14"
#endif

namespace halvik {

namespace {
// Slot `i` of the table's index array, whose width follows the table's size (as the host reads it).
Py_ssize_t index_at(const PyDictKeysObject* keys, size_t i) noexcept {
    const uint8_t log2_size = keys->dk_log2_size;
    if (log2_size < 8) return reinterpret_cast<const int8_t*>(keys->dk_indices)[i];
    if (log2_size < 16) return reinterpret_cast<const int16_t*>(keys->dk_indices)[i];
    if (log2_size >= 32) return reinterpret_cast<const int64_t*>(keys->dk_indices)[i];
    return reinterpret_cast<const int32_t*>(keys->dk_indices)[i];
}
}  // namespace

int detail::probe_str_key(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    PyDictKeysObject* keys = mp->ma_keys;
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    // Only a combined table of exact str keys, and a key whose hash is known: a split table, a
    // table that may hold other keys (whose == may run code), or a hash not computed yet take the
    // host's look-up.
    if (mp->ma_values || !DK_IS_UNICODE(keys) || hash == -1) return -1;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    // The host's open addressing: the same slots in the same order, the same test of each key
    // (the very object, or an equal hash and equal text), the same stop at an empty slot.
    constexpr int kPerturbShift = 5;
    const size_t mask = static_cast<size_t>(DK_SIZE(keys)) - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t slot = perturb & mask;
    for (;;) {
        const Py_ssize_t ix = index_at(keys, slot);
        if (ix >= 0) {
            PyObject* k = entries[ix].me_key;
            if (k == key || (reinterpret_cast<PyASCIIObject*>(k)->hash == hash && host::exact_str_equal(k, key))) {
                *value = entries[ix].me_value;
                return 1;
            }
        } else if (ix == DKIX_EMPTY) {
            return 0;
        }
        // (a deleted entry: probing goes on past it)
        perturb >>= kPerturbShift;
        slot = mask & (slot * 5 + perturb + 1);
    }
}

int DictLayout::init(std::initializer_list<PyObject*> keys) noexcept {
    if (template_) return 0;
    if (keys.size() > static_cast<size_t>(kMaxKeys)) {
        PyErr_SetString(PyExc_SystemError, "too many keys for a dict layout");
        return -1;
    }
    Ref d = Ref::steal(PyDict_New());
    if (!d) return -1;
    Py_ssize_t n = 0;
    for (PyObject* key : keys) {
        if (PyDict_SetItem(d.get(), key, Py_None) < 0) return -1;
        keys_[n++] = key;
    }
    n_ = n;
    template_ = d.release();
    return 0;
}

Ref DictLayout::make(Ref* values) noexcept {
    Ref d = Ref::steal(PyDict_Copy(template_));
    if (!d) return {};
    auto* mp = reinterpret_cast<PyDictObject*>(d.get());
    PyDictKeysObject* keys = mp->ma_keys;
    // A copy of a small combined table is a table of its own, entries in insertion order. Anything
    // else (the host may copy differently) gets its values set one by one.
    if (mp->ma_values || !DK_IS_UNICODE(keys) || keys->dk_nentries != n_ || mp->ma_used != n_ ||
        keys->dk_refcnt != 1) {
        for (Py_ssize_t i = 0; i < n_; ++i)
            if (PyDict_SetItem(d.get(), keys_[i], values[i].get()) < 0) return {};
        return d;
    }
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    bool may_track = false;
    for (Py_ssize_t i = 0; i < n_; ++i) {
        PyObject* value = values[i].release();
        may_track = may_track || _PyObject_GC_MAY_BE_TRACKED(value);
        // The placeholder is None, whose release runs nothing; no one else sees this dict yet.
        PyObject* old = entries[i].me_value;
        entries[i].me_value = value;
        Py_DECREF(old);
    }
    // As inserting the values would have done: a dict holding something the collector may need to
    // traverse is tracked.
    if (may_track && !PyObject_GC_IsTracked(d.get())) PyObject_GC_Track(d.get());
    return d;
}

}  // namespace halvik
