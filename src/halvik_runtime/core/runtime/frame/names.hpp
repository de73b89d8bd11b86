// Names the frame itself uses for attribute and dict look-ups.
#pragma once

#include "interned.hpp"

// Each `X(name)` entry is expanded by `HALVIK_INTERNED` below; module.cpp reads them as
// `frame_names::<name>`.
#define HALVIK_FRAME_NAMES(X)                                                                   \
    X(__name__) X(__qualname__) X(__module__) X(__doc__) X(__annotations__) X(__builtins__)     \
    X(__test__) X(__loader__) X(__file__) X(__package__) X(__path__) X(__dict__) X(__init__)    \
    X(__prepare__) X(name) X(loader) X(origin) X(parent) X(submodule_search_locations)          \
    X(add_note) X(replace) X(co_argcount) X(co_posonlyargcount) X(co_kwonlyargcount)            \
    X(co_varnames) X(co_flags) X(co_name) X(co_qualname) X(co_nlocals) X(default_factory)


// module.cpp calls `frame_names::init()` in both create and exec before reading any of these
// names.
HALVIK_INTERNED(frame_names, HALVIK_FRAME_NAMES)
