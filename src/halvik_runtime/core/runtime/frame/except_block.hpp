// The body of an `except ... as e:` clause, for code that turns a caught exception into a result.
//
// While an `ExceptBlock` lives, `e` is the exception being handled: `sys.exception()` gives it to
// any code that runs, and an error raised meanwhile gets it as its `__context__`, as the host
// chains an error raised inside an except clause. When the block ends, the exception handled
// before it is restored; an error the clause raised stays set.
#pragma once

#include <Python.h>

namespace halvik {

class ExceptBlock {
public:
    explicit ExceptBlock(PyObject* handled) noexcept : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(handled);
    }
    ~ExceptBlock() {
        PyObject* previous = previous_;
        previous_ = nullptr;
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    }
    ExceptBlock(const ExceptBlock&) = delete;
    ExceptBlock& operator=(const ExceptBlock&) = delete;

private:
    PyObject* previous_;  // owned; nullptr when nothing was being handled
};

}  // namespace halvik
