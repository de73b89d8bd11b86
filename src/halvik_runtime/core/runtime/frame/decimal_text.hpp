// The text of a decimal number, collected one code point at a time as `text += ch` collects it, and
// read as the host's float() reads the str it spells.
#pragma once

#include <Python.h>

namespace halvik {

// Guard: a text of ASCII characters that fits the inline room is kept as bytes, and one made of
// ASCII digits with at most one point is converted in place by the host's own correctly rounded
// conversion (what float() calls for such a str, which has nothing for it to strip or take out).
// Anything else (another script's digit, a longer text, any other character) goes to the host's str
// writer, and the str it makes to the host's float(), which accepts every decimal digit and raises
// its own error for what it refuses.
class DecimalText {
public:
    DecimalText() noexcept = default;
    ~DecimalText() { PyUnicodeWriter_Discard(writer_); }
    DecimalText(const DecimalText&) = delete;
    DecimalText& operator=(const DecimalText&) = delete;

    bool empty() const noexcept { return size_ == 0 && !writer_; }

    // text += c: 0, or -1 with the error set.
    int push(Py_UCS4 c) noexcept {
        if (c < 128 && !writer_ && size_ < kRoom - 1) [[likely]] {  // (room for the NUL kept)
            bytes_[size_++] = static_cast<char>(c);
            return 0;
        }
        return push_general(c);
    }

    // float(text) as a double, the text then empty: 0, or -1 with the error set.
    int take_double(double* out) noexcept;

private:
    int push_general(Py_UCS4 c) noexcept;

    static constexpr Py_ssize_t kRoom = 64;
    char bytes_[kRoom];
    Py_ssize_t size_ = 0;
    PyUnicodeWriter* writer_ = nullptr;  // once set, it holds the whole text
};

}  // namespace halvik
