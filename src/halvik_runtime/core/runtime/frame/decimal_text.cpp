/*
 * Slow paths of DecimalText: the first character the inline bytes can't take moves the text into a
 * str writer, and take_double reads the collected text either straight from bytes made only of
 * digits and one point, or through float() on the str.
 */
#include "decimal_text.hpp"

#include <utility>

#include "ref.hpp"

namespace halvik {

int DecimalText::push_general(Py_UCS4 c) noexcept {
    if (!writer_) {
        if (!(writer_ = PyUnicodeWriter_Create(size_ + 1))) return -1;
        // The bytes are copied first so the text keeps its order.
        const Py_ssize_t n = std::exchange(size_, 0);
        if (PyUnicodeWriter_WriteUTF8(writer_, bytes_, n) < 0) return -1;
    }
    return PyUnicodeWriter_WriteChar(writer_, c);
}

int DecimalText::take_double(double* out) noexcept {
    Ref text;
    if (!writer_) {
        const Py_ssize_t n = std::exchange(size_, 0);
        Py_ssize_t digits = 0, points = 0, others = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const char c = bytes_[i];
            (c >= '0' && c <= '9' ? digits : c == '.' ? points : others) += 1;
        }
        // "3.14" passes; "1e5" counts 'e' as other and goes to float().
        if (digits > 0 && points <= 1 && others == 0) {
            bytes_[n] = '\0';
            const double d = PyOS_string_to_double(bytes_, nullptr, nullptr);
            // A text can spell -1.0 itself, so only a set error means failure.
            if (d == -1.0 && PyErr_Occurred()) return -1;
            *out = d;
            return 0;
        }
        text = Ref::steal(PyUnicode_DecodeASCII(bytes_, n, nullptr));
    } else {
        text = Ref::steal(PyUnicodeWriter_Finish(std::exchange(writer_, nullptr)));
    }
    if (!text) return -1;
    Ref number = Ref::steal(PyFloat_FromString(text.get()));
    if (!number) return -1;
    *out = PyFloat_AS_DOUBLE(number.get());
    return 0;
}

}  // namespace halvik
