// Owning references to Python objects.
//
// Error convention of the whole frame: a function returning `Ref` returns an empty one exactly when
// a Python exception is set; a function returning `int` returns -1 in that case. Module code never
// calls Py_DECREF by hand: it holds what it owns in a `Ref`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

namespace halvik {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    // Clears the slot before the release, as Py_CLEAR does: the release can run a __del__ or start a
    // collection, and neither may find this Ref still pointing at the dying object. (The release is
    // inlined where the Ref dies, as the interpreter's own decrements are: left to itself the
    // compiler makes a call of the header's inline Py_XDECREF in a loop that drops a Ref per item.)
    [[gnu::always_inline, gnu::flatten]] ~Ref() {
        Py_XDECREF(std::exchange(ptr_, nullptr));
#ifndef NDEBUG
        // A destroyed Ref reads as the debug allocator's dead bytes in the debug builds, so that code
        // reading it after its destruction (a traverse reaching an owner half torn down) faults there
        // instead of finding an empty slot by luck.
        *static_cast<PyObject* volatile*>(&ptr_) = reinterpret_cast<PyObject*>(kDestroyed);
#endif
    }

    // Takes over a reference the caller owns (the result of a "new reference" API call).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object.
    static Ref new_ref(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Stores the new value before dropping the old one: dropping can run arbitrary Python code,
    // which must never see this Ref half-updated.
    [[gnu::always_inline, gnu::flatten]] void reset(PyObject* owned = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, owned);
        Py_XDECREF(old);
    }

private:
#ifndef NDEBUG
    static constexpr std::uintptr_t kDestroyed = ~std::uintptr_t{0} / 0xff * 0xdd;  // 0xdddd...dd
#endif
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

// The result of a body that returns None.
inline Ref none() noexcept { return Ref::new_ref(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::new_ref(b ? Py_True : Py_False); }

}  // namespace halvik
