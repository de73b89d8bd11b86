#include "binding.hpp"

#include "convert.hpp"

#include <utility>

namespace halvik {
namespace {

[[gnu::cold]] int positional_count_error(const FunctionObject& f, Py_ssize_t given, bool too_many) noexcept {
    const bool has_defaults = f.n_required_positional != f.n_positional;
    const char* how = !has_defaults ? "exactly" : (too_many ? "at most" : "at least");
    Py_ssize_t expected = (has_defaults && !too_many) ? f.n_required_positional : f.n_positional;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f.spec->signature.name, how, expected, expected == 1 ? "" : "s", given);
    return -1;
}

[[gnu::cold]] int keyword_error(const FunctionObject& f, PyObject* key, Py_ssize_t nargs) noexcept {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f.spec->signature.name);
        return -1;
    }
    for (Py_ssize_t j = 0; j < nargs; ++j) {
        if (PyUnicode_Equal(f.param_names[j], key) == 1) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         f.spec->signature.name, key);
            return -1;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f.spec->signature.name, key);
    return -1;
}

// The default of parameter `i` for this call, borrowed (alive until `held` goes); nullptr when it
// has none (no error set) or on error (set).
PyObject* default_of(const FunctionObject& f, int i, HeldRefs& held) noexcept {
    if (!f.defaults_touched) return f.default_values[i];
    if (i < f.n_positional) {
        // The host's rule: __defaults__ covers the last positional-or-keyword parameters.
        if (!f.defaults || !PyTuple_Check(f.defaults)) return nullptr;
        const Py_ssize_t first = f.n_positional - PyTuple_GET_SIZE(f.defaults);
        if (i < first) return nullptr;
        return held.keep(Py_NewRef(PyTuple_GET_ITEM(f.defaults, i - first)));
    }
    if (!f.kwdefaults || !PyDict_Check(f.kwdefaults)) return nullptr;
    // Held through the look-up: a key's __eq__ may assign __kwdefaults__ and free the dict being read.
    Ref kwdefaults = Ref::new_ref(f.kwdefaults);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(kwdefaults.get(), f.param_names[i], &value) <= 0) return nullptr;
    return held.keep(value);
}

// The parameter (not filled positionally) that a keyword names, or -1.
int find_keyword(const FunctionObject& f, PyObject* key, Py_ssize_t nargs) noexcept {
    for (Py_ssize_t j = nargs; j < f.n_params; ++j)
        if (f.param_names[j] == key) return static_cast<int>(j);
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t j = nargs; j < f.n_params; ++j)
        if (PyUnicode_Equal(f.param_names[j], key) == 1) return static_cast<int>(j);
    return -1;
}

}  // namespace

int bind_arguments(FunctionObject& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots, HeldRefs& held) noexcept {
    if (nargs > f.n_positional) return positional_count_error(f, nargs, true);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    for (Py_ssize_t i = nargs; i < f.n_params; ++i) slots[i] = nullptr;
    std::int8_t layout[kMaxParams];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int j = find_keyword(f, key, nargs);
            if (j < 0) return keyword_error(f, key, nargs);
            if (slots[j]) {
                // The same name twice in one call (only possible from C callers).
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             f.spec->signature.name, key);
                return -1;
            }
            slots[j] = args[nargs + k];
            layout[k] = static_cast<std::int8_t>(j);
        }
    }
    for (int i = static_cast<int>(nargs); i < f.n_positional; ++i) {
        if (slots[i]) continue;
        if (!(slots[i] = default_of(f, i, held))) {
            if (PyErr_Occurred()) return -1;
            return positional_count_error(f, i, false);
        }
    }
    for (int i = f.n_positional; i < f.n_params; ++i) {
        if (slots[i]) continue;
        if (!(slots[i] = default_of(f, i, held))) {
            if (PyErr_Occurred()) return -1;
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", f.spec->signature.name, f.param_names[i]);
            return -1;
        }
    }
    if (kwnames) {
        // Remembered only now that the whole call has bound, and whole before the tuple it replaces
        // goes: a keyword name may be a str subclass whose __del__ calls this function again, from a
        // call site whose tuple is the one just stored.
        Ref replaced;
        if (kwnames != f.layout_kwnames) replaced = Ref::steal(std::exchange(f.layout_kwnames, Py_NewRef(kwnames)));
        f.layout_nargs = nargs;
        for (int i = 0; i < f.n_params; ++i) f.layout_source[i] = static_cast<std::int8_t>(i < nargs ? i : -1);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            f.layout_source[layout[k]] = static_cast<std::int8_t>(nargs + k);
    }
    return 0;
}

int convert_arguments(const FunctionObject& f, PyObject** slots, double* reals, HeldRefs& held) noexcept {
    for (int c = 0; c < f.n_checks; ++c) {
        const int i = f.check_order[c];
        const Param& p = f.spec->signature.params[i];
        const RuleInfo rule = rule_info(p.rule);
        PyObject* value = slots[i];
        if (rule.is_float) {
            if (convert_float_argument(value, &reals[i]) < 0) return -1;
        } else if (passes_as_is(rule, value)) {
            continue;
        } else if (p.rule == Rule::Int) {
            PyObject* converted = convert_int_argument(value, p.name).release();
            if (!converted) return -1;
            slots[i] = held.keep(converted);
        } else if (check_exact_type(value, rule.exact, rule.none_passes, p.name) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace halvik
