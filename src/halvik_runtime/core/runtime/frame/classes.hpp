// Classes made the way a class statement makes them.
//
//     ClassBuilder c("BudgetLedger", "doc...");            // no bases: ()
//     c.field("cost_cap_usd", "float", Ref(0.0)) ...        // annotation, then the default if any
//     c.method<kDebit>(); c.class_method<kFromGuards>();
//     Ref cls = c.finish();                                 // metaclass(name, bases, namespace)
//     cls = apply(lookup_global(names::dataclass), cls);    // decorators are ordinary calls
//
// The metaclass is derived from the bases as the host derives it, the namespace comes from its
// __prepare__, and the namespace holds __module__, __qualname__, __doc__ and a string-valued
// __annotations__ in declaration order, as a class body compiled with postponed annotations has.
#pragma once

#include <Python.h>

#include "function.hpp"
#include "ref.hpp"
#include "signature.hpp"

namespace halvik {

//
// The first failing step sets the error and makes every later step (and `finish`) refuse at once,
// so a module body can list its steps and test only the result of `finish`: nothing runs with an
// exception pending.
class ClassBuilder {
public:
    // A class with no bases.
    ClassBuilder(const char* name, const char* doc) noexcept;
    // `bases` is the tuple of bases; an empty Ref means making it failed (error set).
    ClassBuilder(const char* name, const char* doc, Ref bases) noexcept;

    int field(const char* name, const char* annotation) noexcept;  // annotated, no default
    int field(const char* name, const char* annotation, Ref default_value) noexcept;
    int set(const char* name, Ref value) noexcept;
    // The function made from `Spec` (see make_function), under its name.
    template <const FunctionSpec& Spec>
    int method() noexcept {
        return failed_ ? -1 : add_function(Spec.signature.name, make_function<Spec>(), false);
    }
    // The same, wrapped in the host's classmethod.
    template <const FunctionSpec& Spec>
    int class_method() noexcept {
        return failed_ ? -1 : add_function(Spec.signature.name, make_function<Spec>(), true);
    }

    // Calls the metaclass; an empty Ref (error set) if any step so far failed.
    Ref finish() noexcept;

private:
    int start() noexcept;
    int add_function(const char* name, Ref function, bool as_class_method) noexcept;
    int fail() noexcept {
        failed_ = true;
        return -1;
    }
    const char* name_;
    const char* doc_;
    Ref bases_;
    Ref metaclass_;
    Ref namespace_;
    Ref annotations_;
    bool failed_ = false;
};

// `field(default_factory=factory)`: the default of a data-class field that gets a fresh object per
// instance. `field` is the module's imported `dataclasses.field`.
Ref default_factory_field(Ref field, PyObject* factory) noexcept;

// `decorator(cls)`, the way a decorator line applies.
Ref apply(Ref decorator, Ref cls) noexcept;

}  // namespace halvik
