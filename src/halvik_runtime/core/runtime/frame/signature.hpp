// Declarative parameter tables, and how a body reads what they bound.
//
// Every function and method of a module is described by one `FunctionSpec`: its `Signature` (name,
// parameters with kind, annotation text, conversion rule and default, return annotation and rule),
// its owning class, its docstring and its body. The binder, the error messages, `__code__`,
// `__defaults__`, `__kwdefaults__` and `__annotations__` are all derived from this one table, so
// introspection and errors cannot disagree; and the body reads its arguments by the names the table
// gives them (`Args`), checked when it compiles.
#pragma once

#include <Python.h>

#include <cstddef>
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
    Float,    // converted to a C double (read by the body with `real<"name">()`)
};

// What a rule lets pass as it is: an object of exactly `exact` (None too where `none_passes`). An
// int rule converts anything else through int(); a float rule converts everything, the exact float
// by reading its double. Every test of a rule, at compile time or at run time, derives from this.
struct RuleInfo {
    bool tested;          // false: anything passes (and `exact` is nullptr)
    PyTypeObject* exact;
    bool none_passes;
    bool is_float;        // the argument reaches the body as a C double
};

constexpr RuleInfo rule_info(Rule rule) noexcept {
    switch (rule) {
        case Rule::Any: return {false, nullptr, false, false};
        case Rule::Str: return {true, &PyUnicode_Type, false, false};
        case Rule::OptStr: return {true, &PyUnicode_Type, true, false};
        case Rule::Dict: return {true, &PyDict_Type, false, false};
        case Rule::OptDict: return {true, &PyDict_Type, true, false};
        case Rule::List: return {true, &PyList_Type, false, false};
        case Rule::Tuple: return {true, &PyTuple_Type, false, false};
        case Rule::Int: return {true, &PyLong_Type, false, false};
        case Rule::Float: return {true, &PyFloat_Type, false, true};
    }
    return {false, nullptr, false, false};
}

// Whether `value` passes `rule` as it is (a float rule's exact float included: its double is read).
[[gnu::always_inline]] inline bool passes_as_is(const RuleInfo& rule, PyObject* value) noexcept {
    return !rule.tested || Py_TYPE(value) == rule.exact || (rule.none_passes && value == Py_None);
}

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

// What a caller sees of a function: its name, parameters, return annotation and rule, and whether it
// is a coroutine function. A protocol's operation and each implementation of it share one.
struct Signature {
    const char* name;
    std::span<const Param> params;
    const char* returns = nullptr;  // return annotation text, or nullptr
    ReturnRule return_rule = ReturnRule::None;
    // Parameters with a rule, blank-separated, in the order their tests run; nullptr means
    // declaration order.
    const char* check_order = nullptr;
    // A coroutine function: calling it binds and tests, then returns a coroutine object that runs the
    // body when awaited.
    bool coroutine = false;
};

namespace detail {
constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool same_text(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i] || !a[i]) return false;
    return b[n] == '\0';
}
consteval int param_index(const Signature& s, const char* name) {
    for (std::size_t i = 0; i < s.params.size(); ++i)
        if (same_text(s.params[i].name, name)) return static_cast<int>(i);
    return -1;
}
}  // namespace detail

// The order in which the rules of a signature's parameters are applied: its `check_order` (each
// parameter with a rule named once, no other) or declaration order. `valid` is false for a
// `check_order` that breaks that, or a table whose parameters no def could have (a positional
// parameter after a keyword-only one, a required positional parameter after one with a default).
struct CheckOrder {
    std::int8_t param[kMaxParams] = {};
    std::int8_t count = 0;
    bool valid = true;
};

constexpr CheckOrder check_order_of(const Signature& s) {
    CheckOrder order;
    const int n = static_cast<int>(s.params.size());
    if (n > kMaxParams) return {{}, 0, false};
    bool keyword_only = false, defaulted = false;
    for (const Param& p : s.params) {
        if (p.kind == Kind::KeywordOnly) {
            keyword_only = true;
            continue;
        }
        if (keyword_only || (defaulted && p.def.is_required())) order.valid = false;
        defaulted = defaulted || !p.def.is_required();
    }
    if (!s.check_order) {
        for (int i = 0; i < n; ++i)
            if (s.params[i].rule != Rule::Any) order.param[order.count++] = static_cast<std::int8_t>(i);
        return order;
    }
    bool listed[kMaxParams] = {};
    for (const char* p = s.check_order; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        std::size_t len = 0;
        while (p[len] && p[len] != ' ') ++len;
        int found = -1;
        for (int i = 0; i < n; ++i)
            if (detail::same_text(p, s.params[i].name, len)) found = i;
        if (found < 0 || s.params[found].rule == Rule::Any || listed[found]) return {{}, 0, false};
        listed[found] = true;
        order.param[order.count++] = static_cast<std::int8_t>(found);
        p += len;
    }
    for (int i = 0; i < n; ++i)
        if (s.params[i].rule != Rule::Any && !listed[i]) order.valid = false;
    return order;
}

// A name written in a body, as a template argument: `a.get<"payload">()`,
// `g_ledger.read<"spent_tokens">(self)`.
template <std::size_t N>
struct FixedName {
    char text[N];
    consteval FixedName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The bound, converted arguments of one call, in parameter order. Borrowed: the caller of the body
// keeps them alive for the duration of the body. Bodies read them through `Args`.
class Bound {
public:
    Bound(PyObject* const* objects, const double* reals) noexcept : objects_(objects), reals_(reals) {}
    PyObject* object(int i) const noexcept { return objects_[i]; }
    double real(int i) const noexcept { return reals_[i]; }

private:
    PyObject* const* objects_;
    const double* reals_;
};

// The arguments of one call of a function of signature `S`, read by parameter name; the name and the
// way it is read are checked against the table at compile time.
template <const Signature& S>
class Args {
public:
    explicit Args(const Bound& bound) noexcept : bound_(bound) {}

    // The argument as an object: exactly the type its rule names (or None where the rule admits it),
    // anything for a parameter without a rule.
    template <FixedName Name>
    PyObject* get() const noexcept {
        constexpr int i = detail::param_index(S, Name.text);
        static_assert(i >= 0, "the signature has no parameter of this name");
        static_assert(S.params[i].rule != Rule::Float, "a float parameter reaches the body as real<name>()");
        return bound_.object(i);
    }
    // The argument of a float-rule parameter, as the double it was converted to.
    template <FixedName Name>
    double real() const noexcept {
        constexpr int i = detail::param_index(S, Name.text);
        static_assert(i >= 0, "the signature has no parameter of this name");
        static_assert(S.params[i].rule == Rule::Float, "only a float parameter is read as a double");
        return bound_.real(i);
    }

private:
    Bound bound_;
};

using Body = Ref (*)(const Bound&) noexcept;

class SuspendingBody;  // bodies that may suspend; see coroutine.hpp
// Makes the state of one run of a suspending body (nullptr with an exception set on failure).
using MakeSuspending = SuspendingBody* (*)(const Bound&) noexcept;

// A body and the signature it reads its arguments by; `make_function` pairs a spec with a body only
// when the two signatures are one (a body of no signature, such as `does_nothing`, fits any).
// (`given` says whether a body was given: a function's address is not a constant that every build
// of the compiler will compare with null.)
struct BodyRef {
    Body run = nullptr;
    const Signature* signature = nullptr;
    bool given = false;
};
struct SuspendingRef {
    MakeSuspending make = nullptr;
    const Signature* signature = nullptr;
    bool given = false;
};

namespace detail {
template <const Signature& S>
constexpr const Signature* signature_read_by(Ref (*)(Args<S>) noexcept) { return &S; }
template <const Signature& S>
constexpr const Signature* signature_read_by(SuspendingBody* (*)(Args<S>) noexcept) { return &S; }

template <auto F>
Ref run_with_args(const Bound& bound) noexcept {
    constexpr const Signature* s = signature_read_by(F);
    return F(Args<*s>(bound));
}
template <auto F>
SuspendingBody* make_with_args(const Bound& bound) noexcept {
    constexpr const Signature* s = signature_read_by(F);
    return F(Args<*s>(bound));
}
}  // namespace detail

// The body `Ref f(Args<kSignature> a) noexcept`, for a spec's `.body`.
template <auto F>
inline constexpr BodyRef body_of{&detail::run_with_args<F>, detail::signature_read_by(F), true};
// The suspending body made by `SuspendingBody* make(Args<kSignature> a) noexcept`, for `.suspending`.
template <auto F>
inline constexpr SuspendingRef suspending_of{&detail::make_with_args<F>, detail::signature_read_by(F), true};

// The body of a protocol's operation: the frame binds and tests the arguments, then nothing more
// happens and the call returns None.
inline Ref returns_none(const Bound&) noexcept { return none(); }
inline constexpr BodyRef does_nothing{&returns_none, nullptr, true};

// One function or method of a module: its signature, where it lives and what it runs.
struct FunctionSpec {
    const Signature& signature;
    const char* owner = nullptr;  // the class of a method, nullptr for a module-level function
    const char* doc = nullptr;
    BodyRef body = {};
    // For a coroutine function whose body may suspend, instead of `body`.
    SuspendingRef suspending = {};
    // Further local variable names shown in __code__.co_varnames after the parameters.
    const char* locals = nullptr;
    int line = 0;  // source line shown in traceback entries
};

}  // namespace halvik
