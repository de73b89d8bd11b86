// The host's operators on objects whose type the module does not control: comparison, truth,
// addition (and a sum against a cap), subtraction and int().
//
// Each one gives exactly what the host's operator gives. Exact floats, exact ints of one or two
// machine digits (below 2**60 in size: a running total of tokens outgrows one digit at about a
// billion) and exact strs take a short path computed here: their operators cannot be overridden and
// run no code of anyone else, so nobody can tell the short path from the operator. Every other
// object, a subclass of float, int or str included, goes through the host's own operator
// (`PyObject_RichCompare`, `PyObject_IsTrue`, `PyNumber_Add`, ...), which raises the host's own
// errors.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstring>

#include "ref.hpp"

// The short paths read an int's digits as the interpreter lays them out (`_PyLongValue`).
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "the host operators read the int layout of CPython 3.14"
#endif

namespace halvik::host {

namespace detail {

inline bool is_compact_int(PyObject* x) noexcept {
    return PyLong_CheckExact(x) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(x));
}

inline Py_ssize_t compact_value(PyObject* x) noexcept {
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(x));
}

// An exact int of at most two digits as its value, read from its digits as the host's own
// operators read them (`longintrepr.h`: the digit count above the sign bits of `lv_tag`). Two
// digits are below 2**60 in size, so the sum or difference of two of them fits a long long.
static_assert(PyLong_SHIFT == 30, "two digits must make at most 60 bits");
[[gnu::always_inline]] inline bool two_digit_value(PyObject* x, long long* out) noexcept {
    if (!PyLong_CheckExact(x)) return false;
    const _PyLongValue& v = reinterpret_cast<PyLongObject*>(x)->long_value;
    if (v.lv_tag < (2 << _PyLong_NON_SIZE_BITS)) {
        *out = compact_value(x);
        return true;
    }
    if (v.lv_tag >= (3 << _PyLong_NON_SIZE_BITS)) return false;
    const long long magnitude =
        static_cast<long long>(v.ob_digit[0]) | (static_cast<long long>(v.ob_digit[1]) << PyLong_SHIFT);
    *out = (v.lv_tag & _PyLong_SIGN_MASK) ? -magnitude : magnitude;  // a two-digit int is not zero
    return true;
}

// An exact float, or a compact exact int, as a double. A compact int has at most one 30-bit digit,
// so its double is exact, which is what float's operators compare and add it as. Always inlined:
// `compare` and `add` read both operands through it, and a call costs more than the two type tests.
[[gnu::always_inline]] inline bool exact_real(PyObject* x, double* out) noexcept {
    if (PyFloat_CheckExact(x)) {
        *out = PyFloat_AS_DOUBLE(x);
        return true;
    }
    if (is_compact_int(x)) {
        *out = static_cast<double>(compact_value(x));
        return true;
    }
    return false;
}

template <typename T>
inline int apply(int op, T a, T b) noexcept {
    switch (op) {
        case Py_LT: return a < b;
        case Py_LE: return a <= b;
        case Py_EQ: return a == b;
        case Py_NE: return a != b;
        case Py_GT: return a > b;
        default: return a >= b;  // Py_GE
    }
}

}  // namespace detail

// `bool(x)`: 1, 0, or -1 with the error set.
inline int truth(PyObject* x) noexcept {
    if (x == Py_True) return 1;
    if (x == Py_False || x == Py_None) return 0;
    if (detail::is_compact_int(x)) return detail::compact_value(x) != 0;
    if (PyFloat_CheckExact(x)) return PyFloat_AS_DOUBLE(x) != 0.0;
    if (PyUnicode_CheckExact(x)) return PyUnicode_GET_LENGTH(x) != 0;
    return PyObject_IsTrue(x);
}

// `a == b` for two exact strs: what str's own == does (same length, same width, same code points).
// unchecked(a, b): both are exact strs, as each caller tests (or reads from a table of str keys)
inline bool exact_str_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    if (n != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
    // Equal strs have equal hashes: two hashes already computed that differ settle it at once.
    const Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash;
    const Py_hash_t hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

namespace detail {
// `compare` past two exact strs and two compact ints.
inline int compare_reals_or_any(PyObject* a, PyObject* b, int op) noexcept {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        long long i, j;
        if (two_digit_value(a, &i) && two_digit_value(b, &j)) return apply(op, i, j);
        // Exact ints that fit a long long: their values. For an exact int the conversion runs no
        // code and cannot fail; one too large takes the operator.
        int over_a = 0, over_b = 0;
        i = PyLong_AsLongLongAndOverflow(a, &over_a);
        j = PyLong_AsLongLongAndOverflow(b, &over_b);
        if (!over_a && !over_b) return apply(op, i, j);
    }
    double x, y;
    // float against float or int: float's own comparison, which for a compact int compares its
    // exact double (NaN compares unequal to everything, infinities beyond every int).
    if (exact_real(a, &x) && exact_real(b, &y)) return apply(op, x, y);
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    if (!result) return -1;
    return truth(result.get());
}
}  // namespace detail

// `bool(a <op> b)` as an `if` statement decides it: the operator, then the truth of its result.
// Unlike PyObject_RichCompareBool there is no identity shortcut, so a NaN differs from itself.
// 1, 0, or -1 with the error set. (Two strs, two exact ints of which one at least is compact, and a
// float against a float or compact int are compared inline where the comparison is made: with the
// operator known there, that is a few instructions.)
[[gnu::always_inline]] inline int compare(PyObject* a, PyObject* b, int op) noexcept {
    if ((op == Py_EQ || op == Py_NE) && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b))
        return exact_str_equal(a, b) == (op == Py_EQ);
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        const bool a_compact = PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(a));
        const bool b_compact = PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(b));
        if (a_compact && b_compact) return detail::apply(op, detail::compact_value(a), detail::compact_value(b));
        if (a_compact != b_compact) {
            // A compact int is below 2**30 in size and the other one is not: the other's sign
            // decides. (Getting the sign of an exact int runs no code and cannot fail.)
            int sign = 0;
            (void)PyLong_GetSign(a_compact ? b : a, &sign);
            return detail::apply(op, a_compact ? -sign : sign, 0);  // the sign of a - b, against 0
        }
        return detail::compare_reals_or_any(a, b, op);
    }
    // A float against a float or a compact int, as compare_reals_or_any takes it, with the operator
    // known here.
    double x, y;
    if (PyFloat_CheckExact(a) && detail::exact_real(b, &y)) return detail::apply(op, PyFloat_AS_DOUBLE(a), y);
    if (PyFloat_CheckExact(b) && detail::exact_real(a, &x)) return detail::apply(op, x, PyFloat_AS_DOUBLE(b));
    return detail::compare_reals_or_any(a, b, op);
}

// `a + b`, or `a += b` when `in_place` (exact floats and ints have no in-place form: the same sum).
[[gnu::always_inline]] inline Ref add(PyObject* a, PyObject* b, bool in_place = false) noexcept {
    long long i, j;
    if (detail::two_digit_value(a, &i) && detail::two_digit_value(b, &j))
        return Ref::steal(PyLong_FromLongLong(i + j));
    double x, y;
    if (detail::exact_real(a, &x) && detail::exact_real(b, &y)) return Ref::steal(PyFloat_FromDouble(x + y));
    return Ref::steal(in_place ? PyNumber_InPlaceAdd(a, b) : PyNumber_Add(a, b));
}

// `a + b` (or `a += b`) for a float `b` held as a double: the float object is made only when the
// host's operator needs it.
[[gnu::always_inline]] inline Ref add(PyObject* a, double b, bool in_place = false) noexcept {
    double x;
    if (detail::exact_real(a, &x)) return Ref::steal(PyFloat_FromDouble(x + b));
    Ref addend = Ref::steal(PyFloat_FromDouble(b));
    if (!addend) return {};
    return Ref::steal(in_place ? PyNumber_InPlaceAdd(a, addend.get()) : PyNumber_Add(a, addend.get()));
}

// `a + b > cap` as an `if` decides it, for a float `b` held as a double: 1, 0, or -1 with the error
// set. On 1, `sum` holds what `a + b` gave (the object the comparison was made on, for the caller to
// report); otherwise it may hold it or nothing. When `a` and `cap` are exact floats the expression
// is float arithmetic on their doubles and the sum's object is made only when it exceeds; anything
// else is `add`, then `compare`.
[[gnu::always_inline]] inline int sum_exceeds(PyObject* a, double b, PyObject* cap, Ref& sum) noexcept {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(cap)) {
        const double total = PyFloat_AS_DOUBLE(a) + b;
        if (!(total > PyFloat_AS_DOUBLE(cap))) return 0;  // NaN exceeds nothing
        sum = Ref::steal(PyFloat_FromDouble(total));
        return sum ? 1 : -1;
    }
    sum = add(a, b);
    if (!sum) return -1;
    return compare(sum.get(), cap, Py_GT);
}

// `a - b`
inline Ref subtract(PyObject* a, PyObject* b) noexcept {
    long long i, j;
    if (detail::two_digit_value(a, &i) && detail::two_digit_value(b, &j))
        return Ref::steal(PyLong_FromLongLong(i - j));
    double x, y;
    if (detail::exact_real(a, &x) && detail::exact_real(b, &y)) return Ref::steal(PyFloat_FromDouble(x - y));
    return Ref::steal(PyNumber_Subtract(a, b));
}

// `int(x)`, the host's integer conversion. An exact int is itself; an exact str that is an optional
// sign and at most 18 ASCII digits (nothing else: no blank, no underscore) is parsed here, with the
// value int() gives it (leading zeros allowed, "-0" is 0) and far below the digit limit int()
// enforces; everything else goes to the host's conversion, with its errors.
inline Ref to_int(PyObject* x) noexcept {
    if (PyLong_CheckExact(x)) return Ref::new_ref(x);
    if (PyUnicode_CheckExact(x) && PyUnicode_IS_ASCII(x)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(x);
        const char* s = static_cast<const char*>(PyUnicode_DATA(x));
        const bool negative = n > 0 && s[0] == '-';
        const Py_ssize_t start = n > 0 && (s[0] == '-' || s[0] == '+');
        if (n > start && n - start <= 18) {
            long long value = 0;
            Py_ssize_t i = start;
            for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
            if (i == n) return Ref::steal(PyLong_FromLongLong(negative ? -value : value));
        }
    }
    return Ref::steal(PyNumber_Long(x));
}

// `round(x, ndigits)` with `round_builtin` (the host's round, as the caller holds it) and
// `ndigits_object` (ndigits as an int), for 0 <= ndigits <= 9.
//
// The builtin's float path converts to a decimal string and back, which costs more than most
// operations that round; for an exact float of moderate size it is computed here instead, with the
// same result. The builtin rounds the exact binary value x to n / 10**d, n the nearest integer (ties
// to even), and returns the double nearest to that. Below 2**52 / 10**d, x * 10**d is the double p
// plus an error e that fma gives exactly; n is nearbyint(p) unless p lies exactly halfway, where the
// sign of e decides; and n / 10**d is the correctly rounded quotient of two exact doubles. An exact
// int is itself (int.__round__ with ndigits >= 0).
inline Ref round(PyObject* x, int ndigits, PyObject* round_builtin, PyObject* ndigits_object) noexcept {
    if (PyLong_CheckExact(x)) return Ref::new_ref(x);
    if (PyFloat_CheckExact(x) && ndigits >= 0 && ndigits <= 9) {
        static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
        const double scale = kScale[ndigits];
        const double v = PyFloat_AS_DOUBLE(x);
        if (std::fabs(v) < 4503599627370496.0 / scale) {  // 2**52 / 10**d
            const double p = v * scale;
            const double e = std::fma(v, scale, -p);
            double n = std::nearbyint(p);
            const double off = p - n;
            if (off == 0.5 && e > 0.0) n += 1.0;
            else if (off == -0.5 && e < 0.0) n -= 1.0;
            return Ref::steal(PyFloat_FromDouble(n == 0.0 ? std::copysign(0.0, v) : n / scale));
        }
    }
    PyObject* args[] = {x, ndigits_object};
    return Ref::steal(PyObject_Vectorcall(round_builtin, args, 2, nullptr));
}

}  // namespace halvik::host
