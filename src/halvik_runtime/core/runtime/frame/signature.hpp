// Declarative parameter tables.
//
// Every function and method of a module is described by one `FunctionSpec`: its name, its owning
// class, its parameters (kind, annotation text, conversion rule, default), its return annotation and
// rule, its docstring and its body. The binder, the error messages, `__code__`, `__defaults__`,
// `__kwdefaults__` and `__annotations__` are all derived from this one table, so introspection and
// errors cannot disagree.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "ref.hpp"

namespace halvik {

inline constexpr int kMaxParams = 12;

enum class Kind : std::uint8_t {
    PositionalOrKeyword,
    KeywordOnly,
};

// What the frame does with an argument after binding.
enum class Rule : std::uint8_t {
    Any,      // no test
    Str,      // exactly a str
    OptStr,   // exactly a str, or None
    Dict,     // exactly a dict
    OptDict,  // exactly a dict, or None
    List,     // exactly a list
    Tuple,    // exactly a tuple
    Int,      // an int as it is; other numbers through int()
    Float,    // converted to a C double (available to the body as `real(i)`)
};

enum class ReturnRule : std::uint8_t {
    None,
    Int,   // the result passes through the integer rule
    Dict,  // the result must be exactly a dict or None
};

// A default value, made into a Python object once, when the function object is created.
struct Default {
    enum class Tag : std::uint8_t { Required, None, Int, Float };
    Tag tag = Tag::Required;
    long long integer = 0;
    double real = 0.0;

    static constexpr Default required() { return {}; }
    static constexpr Default none() { return {Tag::None, 0, 0.0}; }
    static constexpr Default int_(long long v) { return {Tag::Int, v, 0.0}; }
    static constexpr Default float_(double v) { return {Tag::Float, 0, v}; }
    constexpr bool is_required() const { return tag == Tag::Required; }
};

struct Param {
    const char* name;
    Kind kind = Kind::PositionalOrKeyword;
    Rule rule = Rule::Any;
    const char* annotation = nullptr;  // the annotation text, or nullptr when not annotated
    Default def = Default::required();
};

inline constexpr Param self_param{"self"};
inline constexpr Param cls_param{"cls"};

// The bound, converted arguments of one call, indexed by parameter position. Borrowed: the caller
// of the body keeps them alive for the duration of the body.
class Bound {
public:
    Bound(PyObject* const* objects, const double* reals) noexcept : objects_(objects), reals_(reals) {}
    PyObject* operator[](int i) const noexcept { return objects_[i]; }
    // The converted value of a parameter whose rule is Rule::Float.
    double real(int i) const noexcept { return reals_[i]; }

private:
    PyObject* const* objects_;
    const double* reals_;
};

using Body = Ref (*)(const Bound&);

// The body of a protocol's operation: the frame binds and tests the arguments, then nothing more
// happens and the call returns None.
inline Ref does_nothing(const Bound&) noexcept { return none(); }

class SuspendingBody;  // bodies that may suspend; see coroutine.hpp
// Makes the state of one run of a suspending body (nullptr with an exception set on failure).
using MakeSuspending = SuspendingBody* (*)(const Bound&) noexcept;

struct FunctionSpec {
    const char* name;
    const char* owner = nullptr;  // the class of a method, nullptr for a module-level function
    std::span<const Param> params;
    const char* returns = nullptr;  // return annotation text, or nullptr
    ReturnRule return_rule = ReturnRule::None;
    const char* doc = nullptr;
    // Parameters with a rule, blank-separated, in the order their tests run; nullptr means
    // declaration order.
    const char* check_order = nullptr;
    Body body = nullptr;
    // A coroutine function: calling it binds and tests, then returns a coroutine object that runs
    // `body` (which never suspends) or `suspending` (which may) when awaited.
    bool coroutine = false;
    MakeSuspending suspending = nullptr;
    // Further local variable names shown in __code__.co_varnames after the parameters.
    const char* locals = nullptr;
    int line = 0;  // source line shown in traceback entries
};

}  // namespace halvik
