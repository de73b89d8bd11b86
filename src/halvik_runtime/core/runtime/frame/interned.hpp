// Interned strings made once at module initialisation and kept for the life of the process.
//
// A module lists its names once, as an X-macro:
//     #define MODULE_NAMES(X) X(cost_cap_usd) X(token_cap)
//     HALVIK_INTERNED(names, MODULE_NAMES)
// which declares `names::cost_cap_usd` (a borrowed PyObject*) and `names::init()`.
// Keyword matching compares these objects by identity first, so they must be interned.
#pragma once

#include <Python.h>

#define HALVIK_INTERNED_DECLARE_(id) inline PyObject* id = nullptr;
#define HALVIK_INTERNED_MAKE_(id) \
    if (!id && !(id = PyUnicode_InternFromString(#id))) return -1;

#define HALVIK_INTERNED(ns, LIST)                  \
    namespace ns {                                 \
    LIST(HALVIK_INTERNED_DECLARE_)                 \
    [[nodiscard]] inline int init() noexcept {     \
        LIST(HALVIK_INTERNED_MAKE_)                \
        return 0;                                  \
    }                                              \
    }
