// Suspended runs: duration specs, the records of the three kinds of wait, and the registry that
// resolves them.
//
// Every wait of a run (for a signal, a timer, an answer from a user) is recorded here and handed
// back by exactly one resolving call. The registry scans are linear over plain lists, in
// registration order, and a scan builds the list of survivors aside so that an error half-way
// leaves the registry as it was.
#include <utility>

#include "frame/frame.hpp"

namespace {

using namespace halvik;

// strip, lower and pop are method names called on values; _DURATION_UNITS, time, dataclass, field,
// dict, Protocol and runtime_checkable are read from the module's globals when they are used.
#define WAITERS_NAMES(X)                                                                          \
    X(_DURATION_UNITS) X(time) X(dataclass) X(field) X(dict) X(Protocol) X(runtime_checkable)     \
    X(strip) X(lower) X(pop)
HALVIK_INTERNED(names, WAITERS_NAMES)

// ---------------------------------------------------------------------------------------------
// Shared helpers

// `left != right` and `left == right` as the operators mean them (no identity shortcut: NaN differs
// from itself). 1 when it holds, 0 when not, -1 on error.
[[gnu::always_inline]] inline int differs(PyObject* left, PyObject* right) noexcept { return host::compare(left, right, Py_NE); }
// Used by resolve_user_input for the run id and the resume key. Like differs, it returns -1 when
// the comparison raises, so callers test the sign before the truth.
int equals(PyObject* left, PyObject* right) noexcept { return host::compare(left, right, Py_EQ); }

// An attribute read as getattr does it: a new reference, or empty with the error set.
Ref get(PyObject* o, PyObject* name) noexcept { return Ref::steal(PyObject_GetAttr(o, name)); }

// The waiter records, each named by one list: the data class's fields in declaration order (their
// annotations and defaults make the class statement) and the methods the module calls. Their fields
// are read as getattr reads them (at the interpreter's own cost for exact instances of the unchanged
// classes), and `matches` goes straight to the module's own function when a method call would find
// it.
enum class Initial : std::uint8_t {
    // No default: the field must be passed to the constructor, and make_record sets no class
    // attribute for it. In each entry list every Required field comes before any defaulted one, as
    // @dataclass demands.
    Required,
    None,     // = None
    Zero,     // = 0.0
    // A factory field, so that each instance gets its own empty dict; @dataclass refuses a plain
    // dict as a class-level default.
    NewDict,  // = field(default_factory=dict)
};
// One field or method of a record. Entries marked as methods are skipped as fields by make_record
// and name a method that the Record can call directly.
struct WaiterEntry {
    const char* name;
    const char* annotation = nullptr;
    Initial initial = Initial::Required;
    bool method = false;
};

// When match is left at its default empty dict, the predicate holds for any payload, so only the
// signal name decides a match.
constexpr WaiterEntry kSignalWaiterEntries[] = {
    {"parent_run_id", "str"},
    {"resume_key", "str"},
    {"signal_name", "str"},
    {"match", "dict[str, Any]", Initial::NewDict},
    {"timeout_at_unix", "float", Initial::Zero},
    {.name = "matches", .method = true},
};
// No defaults: a timer needs its run, its key and the time to resume at.
constexpr WaiterEntry kTimerWaiterEntries[] = {
    {"parent_run_id", "str"},
    {"resume_key", "str"},
    {"resume_at_unix", "float"},
};
// choices defaults to None and timeout_at_unix to 0.0.
constexpr WaiterEntry kUserInputWaiterEntries[] = {
    {"parent_run_id", "str"},
    {"resume_key", "str"},
    {"question", "str"},
    {"choices", "Optional[list[str]]", Initial::None},
    {"timeout_at_unix", "float", Initial::Zero},
};
// Each Record is tied to its class by record.watch in make_record, and every field read in this
// module goes through it.
Record<kSignalWaiterEntries> g_signal;
Record<kTimerWaiterEntries> g_timer;
Record<kUserInputWaiterEntries> g_user_input;

// The in-memory registry's own attributes, set by its __init__.
constexpr RecordEntry kRegistryEntries[] = {{"_clock"}, {"_signal_waiters"}, {"_timers"}, {"_user_inputs"}};
// Watched on InMemoryWaiterRegistry in make_in_memory_registry; the register, resolve and count
// methods read and write their lists through it.
Record<kRegistryEntries> g_registry;

// ---------------------------------------------------------------------------------------------
// Duration parsing

// Applies the parsing rules to the normalised text `s`, read through `at(i)` (a code point).
template <class At>
Ref parse_text(PyObject* value, Py_ssize_t n, At&& at) noexcept {
    // Collects the digit and dot characters of the number being read.
    DecimalText num_buf;
    // total starts as the float 0.0, so the result is a float even for a bare number such as "5".
    Ref total = Ref::steal(PyFloat_FromDouble(0.0));
    if (!total) return {};
    // total += float(num_buf) (* unit): the unit read after the number, as the statement reads it,
    // when `table` is not a dict.
    auto add_number = [&](PyObject* table, PyObject* letter, Ref unit) -> int {
        // The number is converted only when its unit letter, or the end of the text, is reached.
        // For "2h30m": 2 × 3600.0, then 30 × 60.0, giving 9000.0.
        double number;
        if (num_buf.take_double(&number) < 0) return -1;
        Ref sum;
        // No table means the number at the end of the text with no unit, which counts as seconds:
        // "1h30" gives 3630.0.
        if (!table) {
            sum = host::add(total.get(), number, true);
        } else {
            // An exact dict has already handed over the unit value. For any other container only
            // membership was tested, so the unit is fetched by subscript here, after the number
            // has been converted.
            if (!unit && !(unit = Ref::steal(PyObject_GetItem(table, letter)))) return -1;
            // An exact float unit is multiplied in C. Any other unit value goes through the
            // operator, so its own multiplication decides the product.
            if (PyFloat_CheckExact(unit.get())) {
                sum = host::add(total.get(), number * PyFloat_AS_DOUBLE(unit.get()), true);
            } else {
                Ref left = Ref::steal(PyFloat_FromDouble(number));
                Ref product = left ? Ref::steal(PyNumber_Multiply(left.get(), unit.get())) : Ref();
                if (!product) return -1;
                sum = host::add(total.get(), product.get(), true);
            }
        }
        if (!sum) return -1;
        total = std::move(sum);
        return 0;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = at(i);
        // The host's isdigit: ASCII digits first, then every other digit it knows.
        if ((ch >= '0' && ch <= '9') || ch == '.' || (ch > 127 && Py_UNICODE_ISDIGIT(ch))) {
            // push can fail, with an error set, and that ends the parse.
            if (num_buf.push(ch) < 0) return {};
            continue;
        }
        // The table is looked up on every non-number character, so rebinding the module's
        // _DURATION_UNITS changes which letters count as units.
        Ref table = lookup_global(names::_DURATION_UNITS);
        if (!table) return {};
        Ref letter = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        if (!letter) return {};
        Ref unit;
        int is_unit;
        // An exact dict answers membership and value in one lookup; any other container is asked
        // through `in`, and only after that is the value read.
        if (PyDict_CheckExact(table.get())) {
            PyObject* found = nullptr;
            is_unit = dict_lookup(table.get(), letter.get(), &found);
            unit = Ref::steal(found);
        } else {
            is_unit = PySequence_Contains(table.get(), letter.get());
        }
        if (is_unit < 0) return {};
        if (is_unit) {
            // A unit letter with no number before it raises: "h5" fails on the "h".
            if (num_buf.empty()) {
                PyErr_Format(PyExc_ValueError, "duration unit %R with no preceding number in %R", letter.get(),
                             value);
                return {};
            }
            if (add_number(table.get(), letter.get(), std::move(unit)) < 0) return {};
            continue;
        }
        // Whitespace is skipped anywhere and does not end the number being read, so "2h 30m"
        // parses as 9000.0.
        if (Py_UNICODE_ISSPACE(ch)) continue;
        PyErr_Format(PyExc_ValueError, "unrecognized character %R in duration %R", letter.get(), value);
        return {};
    }
    // Digits left over at the end are seconds; text that ends in a unit letter leaves the buffer
    // empty.
    if (!num_buf.empty() && add_number(nullptr, nullptr, Ref()) < 0) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    // A zero or negative total is refused, so "0s" and "0" raise ValueError.
    int not_positive = host::compare(total.get(), zero.get(), Py_LE);
    if (not_positive < 0) return {};
    if (not_positive) {
        PyErr_Format(PyExc_ValueError, "duration must be positive: %R", value);
        return {};
    }
    return total;
}

constexpr Param kParseDurationParams[] = {{.name = "value"}};

constexpr Signature kParseDurationSignature = {.name = "parse_duration", .params = kParseDurationParams, .returns = "float"};

Ref parse_duration(Args<kParseDurationSignature> a) noexcept {
    PyObject* value = a.get<"value">();
    // An exact float is returned as it is. int, bool (a subclass of int) and float subclasses go
    // through float(), so True gives 1.0.
    if (PyFloat_CheckExact(value)) return Ref::new_ref(value);
    if (PyLong_Check(value) || PyFloat_Check(value)) return Ref::steal(PyNumber_Float(value));
    // Any other non-str type raises ValueError, not TypeError, naming the type.
    if (!PyUnicode_Check(value)) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
        if (!type_name) return {};
        PyErr_Format(PyExc_ValueError, "unsupported duration type: %U", type_name.get());
        return {};
    }
    // Fast path for exact ASCII str: stripping and lower-casing are done by index over the bytes,
    // and no new string is made.
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        // Strip and lower-case on the fly: for ASCII text both are what the host's methods do.
        const Py_UCS1* text = PyUnicode_1BYTE_DATA(value);
        Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(value);
        while (begin < end && Py_UNICODE_ISSPACE(text[begin])) ++begin;
        while (end > begin && Py_UNICODE_ISSPACE(text[end - 1])) --end;
        // Text that is all whitespace gets the same message as the general path's empty result.
        if (begin == end) {
            PyErr_SetString(PyExc_ValueError, "empty duration string");
            return {};
        }
        const Py_UCS1* s = text + begin;
        // Maps A–Z to a–z and leaves every other byte as it is.
        return parse_text(value, end - begin, [s](Py_ssize_t i) -> Py_UCS4 {
            Py_UCS1 c = s[i];
            return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
        });
    }
    // General path, for non-ASCII text and str subclasses: strip and lower are called as methods,
    // so a subclass's overrides run.
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(value, names::strip));
    if (!stripped) return {};
    Ref s = Ref::steal(PyObject_CallMethodNoArgs(stripped.get(), names::lower));
    if (!s) return {};
    stripped.reset();  // a long text is not held twice through the scan
    // An overridden lower may return something other than str; it is refused before its length and
    // data are read.
    if (!PyUnicode_Check(s.get())) {
        PyErr_Format(PyExc_TypeError, "lower() returned %.200s, not str", Py_TYPE(s.get())->tp_name);
        return {};
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "empty duration string");
        return {};
    }
    // Code points are read by storage kind, so text of any width goes through the same scan.
    const int kind = PyUnicode_KIND(s.get());
    const void* data = PyUnicode_DATA(s.get());
    return parse_text(value, n, [kind, data](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); });
}

constexpr FunctionSpec kParseDuration = {
    .signature = kParseDurationSignature,
    .doc = "Parse a duration spec into seconds.\n"
           "\n"
           "Accepts:\n"
           "    - int / float: already seconds\n"
           "    - str: a number followed by a unit letter, e.g. \"30s\", \"5m\", \"1h\", \"2h30m\", \"1d\"\n"
           "      (s = seconds, m = minutes, h = hours, d = days; a bare number is seconds)\n"
           "\n"
           "Multi-unit strings are summed left to right.\n"
           "\n"
           "Raises ValueError on anything unparseable.\n",
    .body = body_of<parse_duration>,
    .locals = "s total num_buf ch",
    .line = __LINE__,
};

// ---------------------------------------------------------------------------------------------
// Waiter records

// One predicate entry against the payload: payload.get(k) != v. 1 = differs, 0 = same, -1 error.
// (Always inlined, as `differs` is: a resolve runs it for every entry of every waiter's predicate.)
[[gnu::always_inline]] inline int entry_differs(PyObject* payload, PyObject* key, PyObject* expected) noexcept {
    // PyDict_GetItemRef gives a new reference or none. A missing key is compared as None, so an
    // expected value of None holds for an absent key.
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(payload, key, &raw) < 0) return -1;
    Ref seen = raw ? Ref::steal(raw) : none();
    return differs(seen.get(), expected);
}

// The predicate scan over `match`, in its items() order. 1 = every entry holds, 0 = one differs.
int predicate_holds(PyObject* match, PyObject* payload) noexcept {
    // The walk ends at the first entry that differs. An empty match walks nothing, so the
    // predicate holds.
    int walked = walk_items(match, [&](PyObject* key, PyObject* expected) -> int {
        return entry_differs(payload, key, expected);
    });
    return walked < 0 ? -1 : !walked;
}

// The body of `matches` on the record `self`: 1 when it matches, 0 when not, -1 on error.
int waiter_matches(PyObject* self, PyObject* signal_name, PyObject* payload) noexcept {
    // The name is compared first; when it differs, match is not read and the result is 0.
    Ref own_name = g_signal.read<"signal_name">(self);
    if (!own_name) return -1;
    int other = differs(signal_name, own_name.get());
    if (other) return other < 0 ? -1 : 0;
    Ref match = g_signal.read<"match">(self);
    if (!match) return -1;
    return predicate_holds(match.get(), payload);
}

constexpr Param kMatchesParams[] = {
    self_param,
    {.name = "signal_name", .rule = Rule::Str, .annotation = "str"},
    {.name = "payload", .rule = Rule::Dict, .annotation = "dict"},
};

constexpr Signature kMatchesSignature = {.name = "matches", .params = kMatchesParams, .returns = "bool"};

// Turns waiter_matches' 1 or 0 into a bool and passes its -1 on as the raised error.
Ref signal_waiter_matches(Args<kMatchesSignature> a) noexcept {
    int holds = waiter_matches(a.get<"self">(), a.get<"signal_name">(), a.get<"payload">());
    if (holds < 0) return {};
    return boolean(holds);
}

constexpr FunctionSpec kMatches = {
    .signature = kMatchesSignature,
    .owner = "SignalWaiter",
    .doc = "Whether a signal satisfies this waiter.\n"
           "\n"
           "The name must be the awaited one, and the predicate is a shallow equality: every key in\n"
           "`match` must equal the same key in `payload` (a missing key counts as None). The payload\n"
           "may carry additional keys.\n",
    .body = body_of<signal_waiter_matches>,
    .locals = "k v",
    .line = __LINE__,
};

// A field's default, as its list gives it.
Ref initial_value(Initial initial) noexcept {
    // Required yields an empty Ref with no error set; make_record never asks for it.
    switch (initial) {
        case Initial::None: return none();
        case Initial::Zero: return Ref::steal(PyFloat_FromDouble(0.0));
        case Initial::NewDict: {
            // The field's factory is the dict found by name at build time, passed to the module's
            // field.
            Ref dict_type = lookup_global(names::dict);
            if (!dict_type) return {};
            return default_factory_field(lookup_global(names::field), dict_type.get());
        }
        case Initial::Required: break;
    }
    return {};
}

// `@dataclass` over the class statement of the record `Entries` lists (its fields in order, then
// `add_methods(c)`), its entries then watched by `record`. Each annotation goes in before its default
// is made, so that a builder that failed refuses before anything more runs.
template <const auto& Entries, class AddMethods>
Ref make_record(Record<Entries>& record, const char* name, const char* doc, AddMethods&& add_methods) noexcept {
    // Fields are added in list order, each annotation before its default. The methods are added
    // next, then the class is finished, decorated and watched; any failure returns empty.
    ClassBuilder c(name, doc);
    for (const WaiterEntry& e : Entries) {
        if (e.method) continue;
        if (c.field(e.name, e.annotation) < 0) return {};
        if (e.initial != Initial::Required && c.set(e.name, initial_value(e.initial)) < 0) return {};
    }
    if (add_methods(c) < 0) return {};
    Ref cls = c.finish();
    if (!cls) return {};
    // @dataclass is applied to the finished class, and the decorated result is what the Record
    // watches and the module exposes.
    cls = apply(lookup_global(names::dataclass), std::move(cls));
    if (!cls || record.watch(cls.get()) < 0) return {};
    return cls;
}

// Adds nothing and succeeds; used by the timer and user-input records.
int no_methods(ClassBuilder&) noexcept { return 0; }

Ref make_signal_waiter() noexcept {
    return make_record(g_signal, "SignalWaiter", "One parent run awaiting one named signal + match predicate.",
                       [](ClassBuilder& c) noexcept { return c.method<kMatches>(); });
}

Ref make_timer_waiter() noexcept {
    return make_record(g_timer, "TimerWaiter", "One parent run awaiting a deliberate timer.", no_methods);
}

Ref make_user_input_waiter() noexcept {
    return make_record(g_user_input, "UserInputWaiter", "One parent run awaiting typed user input.", no_methods);
}

// ---------------------------------------------------------------------------------------------
// The registry contract and its in-memory default

// The six contract signatures, shared by the protocol and the in-memory registry.
constexpr Param kRegisterSignalParams[] = {self_param, {.name = "waiter", .annotation = "SignalWaiter"}};
// Like the signal waiter, the waiter is positional; the protocol and the in-memory registry share
// these lists.
constexpr Param kRegisterTimerParams[] = {self_param, {.name = "waiter", .annotation = "TimerWaiter"}};
constexpr Param kRegisterUserInputParams[] = {self_param, {.name = "waiter", .annotation = "UserInputWaiter"}};
// Both arguments are keyword-only: signal_name must pass the Str rule and payload the Dict rule.
constexpr Param kResolveSignalParams[] = {
    self_param,
    {.name = "signal_name", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "payload", .kind = Kind::KeywordOnly, .rule = Rule::Dict, .annotation = "dict"},
};
constexpr Param kResolveUserInputParams[] = {
    self_param,
    {.name = "parent_run_id", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "resume_key", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "response", .kind = Kind::KeywordOnly, .annotation = "Any"},
};
// For the sweep and the three count methods.
constexpr Param kSelfOnlyParams[] = {self_param};

// All six contract operations are coroutines, so callers await even the in-memory registry's
// results.
constexpr Signature kRegisterSignalSignature = {
    .name = "register_signal_waiter", .params = kRegisterSignalParams, .returns = "None", .coroutine = true,
};
constexpr Signature kRegisterTimerSignature = {
    .name = "register_timer", .params = kRegisterTimerParams, .returns = "None", .coroutine = true,
};
constexpr Signature kRegisterUserInputSignature = {
    .name = "register_user_input_waiter", .params = kRegisterUserInputParams, .returns = "None", .coroutine = true,
};
constexpr Signature kResolveSignalSignature = {
    .name = "resolve_signal", .params = kResolveSignalParams, .returns = "list[tuple[str, str, dict]]",
    .coroutine = true,
};
constexpr Signature kResolveUserInputSignature = {
    .name = "resolve_user_input", .params = kResolveUserInputParams, .returns = "bool", .coroutine = true,
};
constexpr Signature kSweepSignature = {
    .name = "sweep_expired_timers", .params = kSelfOnlyParams, .returns = "list[tuple[str, str]]", .coroutine = true,
};

// The protocol's operations bind and check their arguments, then do nothing.
constexpr FunctionSpec kProtocolRegisterSignal = {
    .signature = kRegisterSignalSignature, .owner = "WaiterRegistry", .body = does_nothing, .line = __LINE__,
};
constexpr FunctionSpec kProtocolRegisterTimer = {
    .signature = kRegisterTimerSignature, .owner = "WaiterRegistry", .body = does_nothing, .line = __LINE__,
};
constexpr FunctionSpec kProtocolRegisterUserInput = {
    .signature = kRegisterUserInputSignature, .owner = "WaiterRegistry", .body = does_nothing, .line = __LINE__,
};
constexpr FunctionSpec kProtocolResolveSignal = {
    .signature = kResolveSignalSignature,
    .owner = "WaiterRegistry",
    .doc = "Check every registered signal waiter for a match.\n"
           "\n"
           "Returns a list of (parent_run_id, resume_key, payload) tuples, one for every waiter that\n"
           "matched. The caller is responsible for triggering the parent resume for each.\n",
    .body = does_nothing,
    .line = __LINE__,
};
constexpr FunctionSpec kProtocolResolveUserInput = {
    .signature = kResolveUserInputSignature,
    .owner = "WaiterRegistry",
    .doc = "Mark a user-input waiter as resolved.\n"
           "\n"
           "Returns True if a matching waiter existed. The caller arranges the parent resume with the\n"
           "response value.\n",
    .body = does_nothing,
    .line = __LINE__,
};
constexpr FunctionSpec kProtocolSweep = {
    .signature = kSweepSignature,
    .owner = "WaiterRegistry",
    .doc = "Return (parent_run_id, resume_key) for every timer whose resume_at_unix is in the past.\n",
    .body = does_nothing,
    .line = __LINE__,
};

// Built as TokenSemaphore is: Protocol as the only base, the six operations, then
// runtime_checkable.
Ref make_waiter_registry() noexcept {
    Ref protocol = lookup_global(names::Protocol);
    if (!protocol) return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, protocol.get()));
    if (!bases) return {};
    ClassBuilder c("WaiterRegistry",
                   "Where suspended parent runs wait, and how they are resolved.\n"
                   "\n"
                   "Signal waiters, timers and user-input waiters are registered here while their parent\n"
                   "run is suspended. The resolving operations return what they resolved; the caller\n"
                   "resumes each parent. The in-memory default serves local development and tests; a\n"
                   "durable implementation shares the state across workers.\n",
                   std::move(bases));
    c.method<kProtocolRegisterSignal>();
    c.method<kProtocolRegisterTimer>();
    c.method<kProtocolRegisterUserInput>();
    c.method<kProtocolResolveSignal>();
    c.method<kProtocolResolveUserInput>();
    c.method<kProtocolSweep>();
    Ref cls = c.finish();
    if (!cls) return {};
    return apply(lookup_global(names::runtime_checkable), std::move(cls));
}

constexpr Param kRegistryInitParams[] = {
    self_param,
    {.name = "clock", .kind = Kind::KeywordOnly, .def = Default::none()},
};
constexpr Signature kRegistryInitSignature = {.name = "__init__", .params = kRegistryInitParams};

// A falsy clock, None by default, is replaced by the module's time.time, read once here. Any
// truthy object is kept and later called with no arguments.
Ref registry_init(Args<kRegistryInitSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    PyObject* clock = a.get<"clock">();
    int given = host::truth(clock);
    if (given < 0) return {};
    Ref chosen;
    if (given) {
        chosen = Ref::new_ref(clock);
    } else {
        Ref time_module = lookup_global(names::time);
        if (!time_module || !(chosen = get(time_module.get(), names::time))) return {};
    }
    // The attributes are written in order; a failure part-way leaves the earlier ones set on self.
    if (g_registry.write<"_clock">(self, chosen.get()) < 0) return {};
    Ref signal_waiters = Ref::steal(PyList_New(0));
    if (!signal_waiters || g_registry.write<"_signal_waiters">(self, signal_waiters.get()) < 0) return {};
    Ref timers = Ref::steal(PyList_New(0));
    if (!timers || g_registry.write<"_timers">(self, timers.get()) < 0) return {};
    Ref user_inputs = Ref::steal(PyList_New(0));
    if (!user_inputs || g_registry.write<"_user_inputs">(self, user_inputs.get()) < 0) return {};
    return none();
}

// self.<Store>.append(waiter), in place.
template <FixedName Store, const Signature& S>
Ref append_to(Args<S> a) noexcept {
    // Appends in place, so registration order is kept and the same waiter registered twice appears
    // twice.
    Ref store = g_registry.read<Store>(a.template get<"self">());
    if (!store || list_append(store.get(), a.template get<"waiter">()) < 0) return {};
    return none();
}

Ref registry_register_signal(Args<kRegisterSignalSignature> a) noexcept {
    return append_to<"_signal_waiters">(a);
}
Ref registry_register_timer(Args<kRegisterTimerSignature> a) noexcept { return append_to<"_timers">(a); }
Ref registry_register_user_input(Args<kRegisterUserInputSignature> a) noexcept {
    return append_to<"_user_inputs">(a);
}

// (w.parent_run_id, w.resume_key), or with `payload` given (w.parent_run_id, w.resume_key,
// dict(payload)): evaluated in that order, the copy made once both names are read (a read may run
// code that changes the payload).
template <const auto& Entries>
Ref identify(Record<Entries>& record, PyObject* waiter, PyObject* payload = nullptr) noexcept {
    // The name reads come first, and the payload is copied after them, so the copy reflects any
    // change those reads make.
    Ref run = record.template read<"parent_run_id">(waiter);
    if (!run) return {};
    Ref key = record.template read<"resume_key">(waiter);
    if (!key) return {};
    if (!payload) return Ref::steal(PyTuple_Pack(2, run.get(), key.get()));
    Ref copy = Ref::steal(PyDict_Copy(payload));
    if (!copy) return {};
    return Ref::steal(PyTuple_Pack(3, run.get(), key.get(), copy.get()));
}

// The per-waiter step is inlined into the walk, as the sweep's is below, and `matches` is entered
// through its own compiled entry, inlined too: together they keep the resolve at its floor.
Ref registry_resolve_signal(Args<kResolveSignalSignature> a) noexcept {
    // Walks the signal waiters in order, keeping the waiters that do not match and collecting a
    // record for each one that does.
    PyObject* self = a.get<"self">();
    PyObject* payload = a.get<"payload">();
    Ref store = g_registry.read<"_signal_waiters">(self);
    if (!store) return {};
    // Most waiters stay: room for all of them is made once.
    ListBuilder remaining(expected_length(store.get()));
    ListBuilder matched;
    if (!remaining.ok() || !matched.ok()) return {};
    // w.matches(signal_name, payload), as a method call (the arguments laid out once).
    PyObject* call[] = {nullptr, nullptr, a.get<"signal_name">(), payload};
    int walked = walk(store.get(), [&](Py_ssize_t, PyObject* waiter) __attribute__((always_inline)) -> int {
        call[1] = waiter;
        Ref verdict = g_signal.call_method<kMatches>(call + 1, 3);
        if (!verdict) return -1;
        // The verdict is tested for truth, so any truthy value from an overridden matches counts
        // as a match.
        int hit = host::truth(verdict.get());
        if (hit < 0) return -1;
        if (!hit) return remaining.append(waiter);
        // Each matched waiter gets its own copy of the payload in its record and is left out of
        // the kept list.
        Ref record = identify(g_signal, waiter, payload);
        if (!record) return -1;
        return matched.append(record.get());
    });
    if (walked < 0) return {};
    Ref kept = remaining.finish();
    // The list attribute is replaced by a new list only after the whole walk has succeeded; a
    // reference taken to the old list earlier does not see the removals.
    if (!kept || g_registry.write<"_signal_waiters">(self, kept.get()) < 0) return {};
    return matched.finish();
}

Ref registry_resolve_user_input(Args<kResolveUserInputSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    PyObject* parent_run_id = a.get<"parent_run_id">();
    PyObject* resume_key = a.get<"resume_key">();
    Ref store = g_registry.read<"_user_inputs">(self);
    if (!store) return {};
    // Only the first waiter with an equal run id and resume key is found; later duplicates stay
    // registered.
    Py_ssize_t found = -1;
    int walked = walk(store.get(), [&](Py_ssize_t i, PyObject* waiter) -> int {
        Ref run = g_user_input.read<"parent_run_id">(waiter);
        if (!run) return -1;
        int same = equals(run.get(), parent_run_id);
        // 0 moves on to the next waiter, and -1 ends the walk with the error.
        if (same <= 0) return same;
        Ref key = g_user_input.read<"resume_key">(waiter);
        if (!key) return -1;
        same = equals(key.get(), resume_key);
        if (same <= 0) return same;
        found = i;
        return 1;
    });
    if (walked < 0) return {};
    // No match returns False and leaves the list untouched.
    if (found < 0) return boolean(false);
    // self._user_inputs.pop(i)
    Ref current = g_registry.read<"_user_inputs">(self);
    if (!current) return {};
    Ref index = Ref::steal(PyLong_FromSsize_t(found));
    if (!index) return {};
    PyObject* args[] = {current.get(), index.get()};
    Ref removed = Ref::steal(PyObject_VectorcallMethod(names::pop, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!removed) return {};
    return boolean(true);
}

// The per-timer step is inlined into the walk: called out of line it cost the sweep over 10,000 timers
// about 20 instructions a timer (4.07x against 3.50x, at its 3.5x floor).
Ref registry_sweep_expired_timers(Args<kSweepSignature> a) noexcept {
    // The clock is called once, and every timer is compared against that one reading.
    PyObject* self = a.get<"self">();
    Ref clock = g_registry.read<"_clock">(self);
    if (!clock) return {};
    Ref now = Ref::steal(PyObject_CallNoArgs(clock.get()));
    if (!now) return {};
    Ref store = g_registry.read<"_timers">(self);
    if (!store) return {};
    // Most timers stay: room for all of them is made once.
    ListBuilder remaining(expected_length(store.get()));
    ListBuilder expired;
    if (!remaining.ok() || !expired.ok()) return {};
    // Each timer is read, compared and kept on its own, in list order, as a for statement walks the
    // list: code that a read or a comparison runs may change the list, and the sweep then sees what
    // that loop would see.
    int walked = walk(store.get(), [&](Py_ssize_t, PyObject* timer) __attribute__((always_inline)) -> int {
        // A timer whose resume time equals now counts as expired.
        int r = g_timer.compare<"resume_at_unix">(timer, now.get(), Py_LE);  // timer.resume_at_unix <= now
        if (r < 0) return -1;
        if (!r) return remaining.append(timer);
        Ref record = identify(g_timer, timer);
        if (!record) return -1;
        return expired.append(record.get());
    });
    if (walked < 0) return {};
    // As in resolve_signal, the list is replaced only after the whole walk has succeeded; expired
    // timers are dropped and the records are returned in list order.
    Ref kept = remaining.finish();
    if (!kept || g_registry.write<"_timers">(self, kept.get()) < 0) return {};
    return expired.finish();
}

// len(self.<Store>)
template <FixedName Store>
Ref count_of(PyObject* self) noexcept {
    // len() of the stored list, for the three count methods; each return_rule is Int.
    Ref store = g_registry.read<Store>(self);
    if (!store) return {};
    Py_ssize_t n = PyObject_Size(store.get());
    if (n < 0) return {};
    return Ref::steal(PyLong_FromSsize_t(n));
}

// The count methods are plain methods, not coroutines, unlike the contract's operations.
constexpr Signature kSignalWaiterCountSignature = {
    .name = "signal_waiter_count", .params = kSelfOnlyParams, .returns = "int", .return_rule = ReturnRule::Int,
};
constexpr Signature kTimerCountSignature = {
    .name = "timer_count", .params = kSelfOnlyParams, .returns = "int", .return_rule = ReturnRule::Int,
};
constexpr Signature kUserInputWaiterCountSignature = {
    .name = "user_input_waiter_count", .params = kSelfOnlyParams, .returns = "int", .return_rule = ReturnRule::Int,
};

Ref registry_signal_waiter_count(Args<kSignalWaiterCountSignature> a) noexcept {
    return count_of<"_signal_waiters">(a.get<"self">());
}
Ref registry_timer_count(Args<kTimerCountSignature> a) noexcept { return count_of<"_timers">(a.get<"self">()); }
Ref registry_user_input_waiter_count(Args<kUserInputWaiterCountSignature> a) noexcept {
    return count_of<"_user_inputs">(a.get<"self">());
}

// The in-memory registry's specs bind the shared contract signatures to its own bodies.
constexpr FunctionSpec kRegistryInit = {
    .signature = kRegistryInitSignature, .owner = "InMemoryWaiterRegistry", .body = body_of<registry_init>,
    .line = __LINE__,
};
constexpr FunctionSpec kRegisterSignal = {
    .signature = kRegisterSignalSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_register_signal>, .line = __LINE__,
};
constexpr FunctionSpec kRegisterTimer = {
    .signature = kRegisterTimerSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_register_timer>, .line = __LINE__,
};
constexpr FunctionSpec kRegisterUserInput = {
    .signature = kRegisterUserInputSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_register_user_input>, .line = __LINE__,
};
constexpr FunctionSpec kResolveSignal = {
    .signature = kResolveSignalSignature,
    .owner = "InMemoryWaiterRegistry",
    .doc = "Match every registered signal waiter, remove the matched ones and return the match\n"
           "records (parent_run_id, resume_key, payload) so that the caller can resume each parent.\n",
    .body = body_of<registry_resolve_signal>,
    .locals = "remaining matched w",
    .line = __LINE__,
};
constexpr FunctionSpec kResolveUserInput = {
    .signature = kResolveUserInputSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_resolve_user_input>, .locals = "i w", .line = __LINE__,
};
constexpr FunctionSpec kSweep = {
    .signature = kSweepSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_sweep_expired_timers>, .locals = "now expired remaining w", .line = __LINE__,
};
constexpr FunctionSpec kSignalWaiterCount = {
    .signature = kSignalWaiterCountSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_signal_waiter_count>, .line = __LINE__,
};
constexpr FunctionSpec kTimerCount = {
    .signature = kTimerCountSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_timer_count>, .line = __LINE__,
};
constexpr FunctionSpec kUserInputWaiterCount = {
    .signature = kUserInputWaiterCountSignature, .owner = "InMemoryWaiterRegistry",
    .body = body_of<registry_user_input_waiter_count>, .line = __LINE__,
};

// Built with no base given. It meets WaiterRegistry by shape, and it adds the three count methods.
Ref make_in_memory_registry() noexcept {
    ClassBuilder c("InMemoryWaiterRegistry",
                   "Process-local waiter registry for local development and tests.\n"
                   "\n"
                   "Keeps the three kinds of waiter in plain lists, in registration order; every\n"
                   "resolving operation is a linear scan. Nothing survives the process, and it is not\n"
                   "safe for use from several threads at once.\n");
    c.method<kRegistryInit>();
    c.method<kRegisterSignal>();
    c.method<kRegisterTimer>();
    c.method<kRegisterUserInput>();
    c.method<kResolveSignal>();
    c.method<kResolveUserInput>();
    c.method<kSweep>();
    c.method<kSignalWaiterCount>();
    c.method<kTimerCount>();
    c.method<kUserInputWaiterCount>();
    Ref cls = c.finish();
    // Watching ties g_registry's reads and writes to this class.
    if (!cls || g_registry.watch(cls.get()) < 0) return {};
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Module

Ref make_duration_units() noexcept {
    // Seconds per unit letter, as floats, so a product with an exact float unit takes parse_text's
    // C path.
    Ref units = Ref::steal(PyDict_New());
    if (!units) return {};
    const struct { const char* letter; double seconds; } table[] = {
        {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}, {"d", 86400.0},
    };
    for (const auto& u : table) {
        Ref seconds = Ref::steal(PyFloat_FromDouble(u.seconds));
        if (!seconds || PyDict_SetItemString(units.get(), u.letter, seconds.get()) < 0) return {};
    }
    return units;
}

// The imports come first because the record and protocol builders look up dataclass, field, dict,
// Protocol and runtime_checkable in the module's globals.
int module_body(PyObject* module) noexcept {
    if (names::init() < 0) return -1;
    if (import_module_as_attribute(module, "time") < 0 ||
        import_from(module, "dataclasses", {"dataclass", "field"}) < 0 ||
        import_from(module, "typing", {"Any", "Optional", "Protocol", "runtime_checkable"}) < 0)
        return -1;
    // parse_duration looks _DURATION_UNITS up at each call, so setting it first matters only for
    // calls made during import.
    if (set_attribute(module, "_DURATION_UNITS", make_duration_units()) < 0 ||
        set_attribute(module, "parse_duration", make_function<kParseDuration>()) < 0)
        return -1;
    if (set_attribute(module, "SignalWaiter", make_signal_waiter()) < 0 ||
        set_attribute(module, "TimerWaiter", make_timer_waiter()) < 0 ||
        set_attribute(module, "UserInputWaiter", make_user_input_waiter()) < 0)
        return -1;
    if (set_attribute(module, "WaiterRegistry", make_waiter_registry()) < 0 ||
        set_attribute(module, "InMemoryWaiterRegistry", make_in_memory_registry()) < 0)
        return -1;
    return 0;
}

constexpr ModuleSpec kModule = {
    .short_name = "waiters",
    .doc = "Waiters: where suspended runs wait for signals, timers and user input.\n"
           "\n"
           "A run that waits for a signal, sleeps or asks the user a question is recorded as a\n"
           "SignalWaiter, TimerWaiter or UserInputWaiter in a WaiterRegistry. The infrastructure\n"
           "resolves signals and answers and sweeps expired timers, and resumes every parent that\n"
           "these return. parse_duration turns the duration specs of such waits into seconds.\n"
           "\n"
           "InMemoryWaiterRegistry is the process-local default for local development and tests.\n",
    .body = module_body,
};

}  // namespace

// The import entry point; define_module builds the module from kModule and runs module_body on it.
PyMODINIT_FUNC PyInit_waiters(void) { return halvik::define_module(kModule); }
