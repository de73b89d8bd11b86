// A build for the debug interpreter must see its pyconfig.h: without Py_REF_DEBUG every Py_INCREF and
// Py_DECREF in the modules bypasses the interpreter's reference total, and the leak tests that read
// sys.gettotalrefcount() measure noise. The CMake option HALVIK_DEBUG_PYTHON asks for this check.
#include <Python.h>

#if defined(HALVIK_EXPECT_PY_DEBUG) && !defined(Py_DEBUG)
#error "built for the debug interpreter, but the Python headers read are the release ones (Py_DEBUG is not defined)"
#endif
#if defined(HALVIK_EXPECT_PY_DEBUG) && !defined(Py_REF_DEBUG)
#error "built for the debug interpreter, but Py_REF_DEBUG is not defined: reference totals would not count the modules"
#endif
