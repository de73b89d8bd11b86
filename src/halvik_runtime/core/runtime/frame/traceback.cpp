/*
 * Adds frames to the traceback of the pending exception, each named by a dotted name and line
 * under a Python-style file path, keeping that exception unchanged while the code object and frame
 * are made.
 */
#include "traceback.hpp"

#include <frameobject.h>

#include <string>

#include "module_state.hpp"

namespace halvik {

Ref make_traceback_code(const char* dotted_name, int line) noexcept {
    std::string file = std::string("src/halvik_runtime/core/runtime/") + module_short_name() + ".py";
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), dotted_name, line)));
}

void add_traceback(PyObject* code) noexcept {
    // Making the frame must not see (or lose) the pending exception.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* globals = module_dict();
    Ref globals_holder;
    // Without a module dict, a fresh empty dict serves as globals; if even that fails, no frame is
    // made.
    if (!globals) {
        globals_holder = Ref::steal(PyDict_New());
        globals = globals_holder.get();
    }
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(),
                                                 reinterpret_cast<PyCodeObject*>(code), globals, nullptr)
                                   : nullptr;
    // The exception is restored either way, so a failed frame leaves the original exception in
    // place and adds no entry.
    PyErr_SetRaisedException(exc);
    if (!frame) return;
    PyTraceBack_Here(frame);
    // The frame is released here once the traceback entry has been added.
    Py_DECREF(frame);
}

void add_traceback(const char* dotted_name, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    Ref code = make_traceback_code(dotted_name, line);
    PyErr_SetRaisedException(exc);
    if (code) add_traceback(code.get());
}

}  // namespace halvik
