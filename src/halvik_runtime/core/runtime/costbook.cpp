// The budget ledger of one spawn tree: caps, running totals, child counters, and the error raised
// when a cap is breached.
//
// `debit` runs after every metered call of every run in a tree and the four checks before every
// spawn, so these are the hottest paths of the runtime's core. They stay cheap by reading fields
// through interned names, comparing and adding exact floats and ints without a rich comparison,
// and building nothing on the passing path; everything that only a breach needs is cold.
//
// Every field is read from the instance when it is needed and written back by plain attribute
// assignment: a persister may hand us a subclass whose fields are properties, and it must see
// exactly the reads and writes the ledger's rules describe.
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "frame/frame.hpp"

namespace {

using namespace halvik;

// The cap names a breach reports and `remaining_usd`, which the breach message calls by name; the
// ledger's own entries are named by `kLedger` below.
#define COSTBOOK_NAMES(X)                                                                            \
    X(cost_cap_usd) X(token_cap) X(max_spawn_depth) X(max_spawn_fanout) X(max_concurrent_spawns)      \
    X(remaining_usd) X(BudgetExceeded) X(dataclass) X(field) X(cap_name)                             \
    X(cap_value) X(would_be) X(type) X(action) X(abort) X(cost) X(token_count) X(spawn_depth)         \
    X(spawn_fanout) X(spawn_concurrent) X(wall_time) X(limit_as_usd) X(limit_as_count)                \
    X(limit_as_seconds) X(super) X(round) X(args)
HALVIK_INTERNED(names, COSTBOOK_NAMES)

// Constants made once during initialisation and kept for the life of the process.
PyObject* g_zero = nullptr;        // the int 0
PyObject* g_one = nullptr;         // the int 1
PyObject* g_six = nullptr;         // round()'s digits for money in the snapshot
PyObject* g_zero_float = nullptr;  // the float 0.0
PyObject* g_fixed4 = nullptr;      // ".4f": money in messages
PyObject* g_plain = nullptr;       // "": the plain text form of a value
PyObject* g_exceeded_kwnames = nullptr;  // ("cap_name", "cap_value", "would_be")
DictLayout g_snapshot;  // the snapshot's keys in order (see kLedger)
// The builtins the ledger uses as objects, fetched once at initialisation.
PyObject* g_super = nullptr;
PyObject* g_round = nullptr;
// BudgetExceeded as its class statement made it: the start of its constructor's super-chain,
// whatever the module attribute is later rebound to.
PyObject* g_budget_exceeded = nullptr;

// What `to_trace_data` shows of an entry of the ledger.
enum class Shown : std::uint8_t {
    No,
    AsIs,
    Rounded,  // round(value, 6): money
};

// One entry of the ledger: a field of the data class, with its annotation and default, or a method
// the ledger calls on itself; and what the snapshot shows of it.
struct LedgerEntry {
    const char* name;
    bool method = false;
    const char* annotation = nullptr;  // a field's; "float" gets a float default, "int" an int
    long default_value = 0;
    bool fresh_dict = false;  // the default is `field(default_factory=dict)`: a dict per ledger
    Shown shown = Shown::No;
};

// The ledger's entries: the fields in the class's declaration order, then its own methods the
// snapshot calls. The snapshot's keys are the shown entries, in this order. Fields are read and
// written as getattr and setattr do (a subclass with properties sees every access), at the
// interpreter's own cost on a plain BudgetLedger.
constexpr LedgerEntry kLedger[] = {
    {.name = "cost_cap_usd", .annotation = "float", .shown = Shown::AsIs},
    {.name = "token_cap", .annotation = "int", .shown = Shown::AsIs},
    {.name = "wall_time_cap_seconds", .annotation = "float"},
    {.name = "max_spawn_depth", .annotation = "int", .default_value = 3, .shown = Shown::AsIs},
    {.name = "max_spawn_fanout", .annotation = "int", .default_value = 10, .shown = Shown::AsIs},
    {.name = "max_concurrent_spawns", .annotation = "int", .default_value = 20},
    {.name = "spent_cost_usd", .annotation = "float", .shown = Shown::Rounded},
    {.name = "spent_tokens", .annotation = "int", .shown = Shown::AsIs},
    {.name = "started_at_monotonic", .annotation = "float"},
    {.name = "current_depth", .annotation = "int", .shown = Shown::AsIs},
    {.name = "active_child_count", .annotation = "int", .shown = Shown::AsIs},
    {.name = "cumulative_child_count", .annotation = "int", .shown = Shown::AsIs},
    {.name = "tool_call_counts", .annotation = "dict[str, int]", .fresh_dict = true},
    {.name = "remaining_usd", .method = true, .shown = Shown::Rounded},
    {.name = "remaining_tokens", .method = true, .shown = Shown::AsIs},
};
constexpr int kLedgerCount = static_cast<int>(std::size(kLedger));

consteval bool ledger_list_sound() {
    bool methods_begun = false;
    for (const LedgerEntry& e : kLedger) {
        if (e.method) {
            // A method has no annotation or default, and comes after every field.
            if (e.annotation || e.default_value || e.fresh_dict) return false;
            methods_begun = true;
            continue;
        }
        if (methods_begun || !e.annotation) return false;
        const std::string_view annotation = e.annotation;
        // A number default follows its annotation; only a dict is made per ledger.
        if (e.fresh_dict ? annotation.substr(0, 4) != "dict" || e.default_value
                         : annotation != "float" && annotation != "int")
            return false;
    }
    return true;
}
static_assert(ledger_list_sound(), "fields first, each annotated, with a default its annotation admits");

// The snapshot: how many entries it shows, and their places in `kLedger`, in key order.
constexpr int kSnapshotCount = [] {
    int n = 0;
    for (const LedgerEntry& e : kLedger) n += e.shown != Shown::No;
    return n;
}();
constexpr std::array<int, kSnapshotCount> kSnapshotEntries = [] {
    std::array<int, kSnapshotCount> places{};
    for (int i = 0, k = 0; i < kLedgerCount; ++i)
        if (kLedger[i].shown != Shown::No) places[k++] = i;
    return places;
}();
static_assert(kSnapshotCount == 11 && kSnapshotCount <= DictLayout::kMaxKeys,
              "the snapshot has the caps, totals, counters and the two remainders");

Record<kLedger> g_ledger;

constexpr Param kSelfOnly[] = {self_param};

// ---------------------------------------------------------------------------------------------
// BudgetExceeded

constexpr Param kBudgetExceededInitParams[] = {
    self_param,
    {.name = "reason", .rule = Rule::Str, .annotation = "str"},
    {.name = "cap_name", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "cap_value", .kind = Kind::KeywordOnly, .rule = Rule::Float, .annotation = "float"},
    {.name = "would_be", .kind = Kind::KeywordOnly, .rule = Rule::Float, .annotation = "float"},
};

constexpr Signature kBudgetExceededInitSignature = {
    .name = "__init__",
    .params = kBudgetExceededInitParams,
    .check_order = "cap_value would_be reason cap_name",
};

Ref budget_exceeded_init(Args<kBudgetExceededInitSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    Ref cap_value = Ref::steal(PyFloat_FromDouble(a.real<"cap_value">()));
    Ref would_be = Ref::steal(PyFloat_FromDouble(a.real<"would_be">()));
    if (!cap_value || !would_be) return {};
    if (PyObject_SetAttr(self, names::cap_name, a.get<"cap_name">()) < 0 ||
        PyObject_SetAttr(self, names::cap_value, cap_value.get()) < 0 ||
        PyObject_SetAttr(self, names::would_be, would_be.get()) < 0)
        return {};
    // super().__init__(reason): the reason alone becomes the exception's args.
    PyObject* super_args[] = {g_budget_exceeded, self};
    Ref parent = Ref::steal(PyObject_Vectorcall(g_super, super_args, 2, nullptr));
    if (!parent) return {};
    Ref done = Ref::steal(PyObject_CallMethodOneArg(parent.get(), frame_names::__init__, a.get<"reason">()));
    if (!done) return {};
    return none();
}

constexpr FunctionSpec kBudgetExceededInit = {
    .signature = kBudgetExceededInitSignature,
    .owner = "BudgetExceeded",
    .body = body_of<budget_exceeded_init>,
    .line = __LINE__,
};

// `(copyreg.__newobj__, (type(self), *self.args), self.__dict__)`. The host's exception pickling
// calls the class with `args` alone, which our constructor refuses (its keyword-only values are
// required), so an instance raised in a worker process could not be unpickled. `__new__` sets
// `args` without running __init__, and the instance dict restores cap_name, cap_value, would_be and
// whatever else a caller set, through BaseException.__setstate__.
//
// Read as that expression reads them: the function is a plain function of the class, so `self` may
// be anything (`BudgetExceeded.__reduce__(x)`, or a pickle naming it), and gets what a `def` gives
// it, an AttributeError or TypeError for what it lacks.
constexpr Signature kBudgetExceededReduceSignature = {.name = "__reduce__", .params = kSelfOnly};

Ref budget_exceeded_reduce(Args<kBudgetExceededReduceSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    Ref newobj = Ref::steal(PyImport_ImportModuleAttrString("copyreg", "__newobj__"));
    if (!newobj) return {};
    Ref args = Ref::steal(PyObject_GetAttr(self, names::args));
    if (!args) return {};
    Ref items = Ref::steal(PySequence_Tuple(args.get()));
    if (!items) return {};
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Ref new_args = Ref::steal(PyTuple_New(n + 1));
    if (!new_args) return {};
    PyTuple_SET_ITEM(new_args.get(), 0, Py_NewRef(Py_TYPE(self)));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(new_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(items.get(), i)));
    Ref state = Ref::steal(PyObject_GetAttr(self, frame_names::__dict__));
    if (!state) return {};
    return Ref::steal(PyTuple_Pack(3, newobj.get(), new_args.get(), state.get()));
}

constexpr FunctionSpec kBudgetExceededReduce = {
    .signature = kBudgetExceededReduceSignature,
    .owner = "BudgetExceeded",
    .doc = "Helper for pickle and copy: rebuilt from args without the constructor, then the attributes.",
    .body = body_of<budget_exceeded_reduce>,
    .line = __LINE__,
};

// Raises `BudgetExceeded(message, cap_name=..., cap_value=..., would_be=...)`. The class is the
// module attribute of the moment, looked up before the message is built, as `raise` evaluates it.
// `build` makes the message and the two values, or fails with an error set.
template <typename Build>
[[gnu::cold]] Ref raise_exceeded(PyObject* cap_name, Build build) noexcept {
    Ref cls = lookup_global(names::BudgetExceeded);
    if (!cls) return {};
    Ref message, cap_value, would_be;
    if (build(message, cap_value, would_be) < 0) return {};
    PyObject* args[] = {message.get(), cap_name, cap_value.get(), would_be.get()};
    Ref exc = Ref::steal(PyObject_Vectorcall(cls.get(), args, 1, g_exceeded_kwnames));
    if (!exc) return {};
    if (!PyExceptionInstance_Check(exc.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return {};
    }
    PyErr_SetRaisedException(exc.release());
    return {};
}

Ref fixed4(PyObject* x) noexcept { return Ref::steal(PyObject_Format(x, g_fixed4)); }
Ref plain(PyObject* x) noexcept { return Ref::steal(PyObject_Format(x, g_plain)); }
Ref as_float(PyObject* x) noexcept { return Ref::steal(PyNumber_Float(x)); }

// ---------------------------------------------------------------------------------------------
// BudgetLedger: construction and read-outs

// One field of the ledger, read and written through `g_ledger`, for a table to name.
struct FieldAccess {
    Ref (*read)(PyObject* ledger) noexcept;
    int (*write)(PyObject* ledger, PyObject* value) noexcept;
};
template <FixedName Name>
constexpr FieldAccess field_access = {
    [](PyObject* ledger) noexcept { return g_ledger.read<Name>(ledger); },
    [](PyObject* ledger, PyObject* value) noexcept { return g_ledger.write<Name>(ledger, value); },
};

// The guard types the ledger tracks, in the order they are compared: the limit method each one's
// limit comes from, the field it goes to, and whether several combine to the tightest.
struct GuardBranch {
    PyObject* const* type;
    PyObject* const* limit_method;
    FieldAccess field;
    bool tightest;
};
constexpr GuardBranch kGuardBranches[] = {
    {&names::cost, &names::limit_as_usd, field_access<"cost_cap_usd">, true},
    {&names::token_count, &names::limit_as_count, field_access<"token_cap">, true},
    {&names::spawn_depth, &names::limit_as_count, field_access<"max_spawn_depth">, false},
    {&names::spawn_fanout, &names::limit_as_count, field_access<"max_spawn_fanout">, false},
    {&names::spawn_concurrent, &names::limit_as_count, field_access<"max_concurrent_spawns">, false},
    {&names::wall_time, &names::limit_as_seconds, field_access<"wall_time_cap_seconds">, false},
};

// Folds one guard into `ledger`. Cost and token guards combine to the tightest cap (zero meaning
// not set yet); spawn and wall-time guards overwrite, so the last one stands.
int fold_guard(PyObject* ledger, PyObject* guard) noexcept {
    PyObject* raw = nullptr;
    if (PyObject_GetOptionalAttr(guard, names::type, &raw) < 0) return -1;
    Ref gtype = raw ? Ref::steal(raw) : none();
    if (PyObject_GetOptionalAttr(guard, names::action, &raw) < 0) return -1;
    Ref action = raw ? Ref::steal(raw) : Ref::new_ref(names::abort);
    // Anything but an abort guard belongs to the policy handlers, not to the ledger.
    int other = host::compare(action.get(), names::abort, Py_NE);
    if (other != 0) return other < 0 ? -1 : 0;

    for (const GuardBranch& b : kGuardBranches) {
        int match = host::compare(gtype.get(), *b.type, Py_EQ);
        if (match < 0) return -1;
        if (!match) continue;
        Ref limit = Ref::steal(PyObject_CallMethodNoArgs(guard, *b.limit_method));
        if (!limit) return -1;
        if (b.tightest) {
            Ref current = b.field.read(ledger);
            if (!current) return -1;
            int unset = host::compare(current.get(), g_zero, Py_EQ);
            if (unset < 0) return -1;
            if (!unset) {
                // min(current, limit): the limit wins only when strictly smaller.
                int smaller = host::compare(limit.get(), current.get(), Py_LT);
                if (smaller < 0) return -1;
                if (!smaller) limit = std::move(current);
            }
        }
        return b.field.write(ledger, limit.get());
    }
    return 0;  // a type the ledger does not track
}

constexpr Param kFromGuardsParams[] = {
    cls_param,
    {.name = "guards", .rule = Rule::List, .annotation = "list[Any]"},
};

constexpr Signature kFromGuardsSignature = {
    .name = "from_guards", .params = kFromGuardsParams, .returns = "'BudgetLedger'",
};

// unchecked(guards): exactly a list, by its rule
Ref from_guards(Args<kFromGuardsSignature> a) noexcept {
    PyObject* guards = a.get<"guards">();
    Ref ledger = Ref::steal(PyObject_CallNoArgs(a.get<"cls">()));
    if (!ledger) return {};
    // By index, re-reading the size: a limit method may change the list while it is walked.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(guards); ++i) {
        Ref guard = Ref::new_ref(PyList_GET_ITEM(guards, i));
        if (fold_guard(ledger.get(), guard.get()) < 0) return {};
    }
    return ledger;
}

constexpr FunctionSpec kFromGuards = {
    .signature = kFromGuardsSignature,
    .owner = "BudgetLedger",
    .doc = "Build a ledger from an agent's declared guards.\n"
           "\n"
           "Only guards whose action is \"abort\" are tracked. Several cost or token guards combine\n"
           "to the tightest cap; of several spawn or wall-time guards of one type, the last stands.\n"
           "Any object offering `type`, `action` and the `limit_as_*` methods serves as a guard.\n",
    .body = body_of<from_guards>,
    .line = __LINE__,
};

constexpr Signature kRemainingUsdSignature = {.name = "remaining_usd", .params = kSelfOnly, .returns = "float"};

Ref remaining_usd(Args<kRemainingUsdSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    Ref cap = g_ledger.read<"cost_cap_usd">(self);
    if (!cap) return {};
    int uncapped = host::compare(cap.get(), g_zero, Py_LE);
    if (uncapped) return uncapped < 0 ? Ref() : Ref::new_ref(g_zero_float);
    Ref spent = g_ledger.read<"spent_cost_usd">(self);
    if (!spent) return {};
    Ref left = host::subtract(cap.get(), spent.get());
    if (!left) return {};
    int positive = host::compare(left.get(), g_zero_float, Py_GT);
    if (positive < 0) return {};
    return positive ? std::move(left) : Ref::new_ref(g_zero_float);
}

constexpr FunctionSpec kRemainingUsd = {
    .signature = kRemainingUsdSignature,
    .owner = "BudgetLedger",
    .doc = "Money left under the cost cap; 0.0 when the ledger has no cost cap.",
    .body = body_of<remaining_usd>,
    .line = __LINE__,
};

constexpr Signature kRemainingTokensSignature = {
    .name = "remaining_tokens", .params = kSelfOnly, .returns = "int", .return_rule = ReturnRule::Int,
};

Ref remaining_tokens(Args<kRemainingTokensSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    Ref cap = g_ledger.read<"token_cap">(self);
    if (!cap) return {};
    int uncapped = host::compare(cap.get(), g_zero, Py_LE);
    if (uncapped) return uncapped < 0 ? Ref() : Ref::new_ref(g_zero);
    Ref spent = g_ledger.read<"spent_tokens">(self);
    if (!spent) return {};
    Ref left = host::subtract(cap.get(), spent.get());
    if (!left) return {};
    int positive = host::compare(left.get(), g_zero, Py_GT);
    if (positive < 0) return {};
    return positive ? std::move(left) : Ref::new_ref(g_zero);
}

constexpr FunctionSpec kRemainingTokens = {
    .signature = kRemainingTokensSignature,
    .owner = "BudgetLedger",
    .doc = "Tokens left under the token cap; 0 when the ledger has no token cap.",
    .body = body_of<remaining_tokens>,
    .line = __LINE__,
};

// round(x, 6) with the builtin fetched at initialisation.
Ref round6(Ref x) noexcept { return x ? host::round(x.get(), 6, g_round, g_six) : Ref(); }

// The value the snapshot shows for entry `I` of `kLedger`: the field, or the method called.
// (Always inlined: the snapshot reads its eleven values in one body.)
template <int I>
[[gnu::always_inline]] inline Ref shown_value(PyObject* self) noexcept {
    constexpr LedgerEntry entry = kLedger[I];
    static_assert(entry.shown != Shown::No);
    RecordFields& entries = g_ledger;  // by the entry's place in the list
    Ref value;
    if constexpr (entry.method) {
        PyObject* args[] = {nullptr, self};
        value = entries.call_method(I, args + 1, 1);
    } else {
        value = entries.read(self, I);
    }
    if constexpr (entry.shown == Shown::Rounded) return round6(std::move(value));
    return value;
}

template <std::size_t... K>
Ref snapshot(PyObject* self, std::index_sequence<K...>) noexcept {
    // Read strictly in key order (`&&` runs left to right and stops at a failure); the dict is made
    // once every value is in hand.
    Ref v[kSnapshotCount];
    if (!(... && (v[K] = shown_value<kSnapshotEntries[K]>(self)))) return {};
    return g_snapshot.make(v);
}

constexpr Signature kToTraceDataSignature = {.name = "to_trace_data", .params = kSelfOnly, .returns = "dict[str, Any]"};

Ref to_trace_data(Args<kToTraceDataSignature> a) noexcept {
    return snapshot(a.get<"self">(), std::make_index_sequence<kSnapshotCount>{});
}

constexpr FunctionSpec kToTraceData = {
    .signature = kToTraceDataSignature,
    .owner = "BudgetLedger",
    .doc = "Snapshot of the caps, totals and counters for trace events and dashboards.",
    .body = body_of<to_trace_data>,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------------------------
// BudgetLedger: debit

[[gnu::cold, gnu::noinline]] Ref money_breach(PyObject* spent, PyObject* cap) noexcept {
    return raise_exceeded(names::cost_cap_usd, [&](Ref& message, Ref& cap_value, Ref& would_be) noexcept {
        Ref spent_text = fixed4(spent);
        Ref cap_text = spent_text ? fixed4(cap) : Ref();
        if (!cap_text) return -1;
        message = Ref::steal(PyUnicode_FromFormat("tree cost cap breached: spent=$%U > cap=$%U",
                                                  spent_text.get(), cap_text.get()));
        cap_value = Ref::new_ref(cap);
        would_be = Ref::new_ref(spent);
        return message ? 0 : -1;
    });
}

[[gnu::cold, gnu::noinline]] Ref token_breach(PyObject* spent, PyObject* cap) noexcept {
    return raise_exceeded(names::token_cap, [&](Ref& message, Ref& cap_value, Ref& would_be) noexcept {
        Ref spent_text = plain(spent);
        Ref cap_text = spent_text ? plain(cap) : Ref();
        if (!cap_text) return -1;
        message = Ref::steal(PyUnicode_FromFormat("tree token cap breached: %U > %U", spent_text.get(),
                                                  cap_text.get()));
        cap_value = Ref::new_ref(cap);
        would_be = Ref::new_ref(spent);
        return message ? 0 : -1;
    });
}

constexpr Param kDebitParams[] = {
    self_param,
    {.name = "cost_usd", .kind = Kind::KeywordOnly, .rule = Rule::Float, .annotation = "float",
     .def = Default::float_(0.0)},
    {.name = "tokens", .kind = Kind::KeywordOnly, .rule = Rule::Int, .annotation = "int",
     .def = Default::int_(0)},
    {.name = "tool_name", .kind = Kind::KeywordOnly, .rule = Rule::OptStr, .annotation = "Optional[str]",
     .def = Default::none()},
};

constexpr Signature kDebitSignature = {.name = "debit", .params = kDebitParams, .returns = "None"};

// Records first, tests after: the call has already landed, so a breach is reported, not refused.
// (The breaches are calls of their own, kept out of line.)
Ref debit(Args<kDebitSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    const double cost_usd = a.real<"cost_usd">();
    const double cost = cost_usd > 0.0 ? cost_usd : 0.0;  // NaN is not positive either
    PyObject* tokens = a.get<"tokens">();
    PyObject* tool_name = a.get<"tool_name">();
    int positive = host::compare(tokens, g_zero, Py_GT);
    if (positive < 0) return {};
    if (!positive) tokens = g_zero;

    {
        Ref spent = g_ledger.read<"spent_cost_usd">(self);
        if (!spent) return {};
        Ref total = host::add(spent.get(), cost, true);
        if (!total || g_ledger.write<"spent_cost_usd">(self, total.get()) < 0) return {};
    }
    {
        Ref spent = g_ledger.read<"spent_tokens">(self);
        if (!spent) return {};
        Ref total = host::add(spent.get(), tokens, true);
        if (!total || g_ledger.write<"spent_tokens">(self, total.get()) < 0) return {};
    }
    // unchecked: tool_name is an exact str or None by its rule
    if (tool_name != Py_None && PyUnicode_GET_LENGTH(tool_name) > 0) {
        Ref counts = g_ledger.read<"tool_call_counts">(self);
        if (!counts) return {};
        Ref count = dict_get(counts.get(), tool_name, g_zero);
        if (!count) return {};
        Ref next = host::add(count.get(), g_one);
        if (!next || dict_setitem(counts.get(), tool_name, next.get()) < 0) return {};
    }

    {
        Ref cap = g_ledger.read<"cost_cap_usd">(self);
        if (!cap) return {};
        int capped = host::compare(cap.get(), g_zero, Py_GT);
        if (capped < 0) return {};
        if (capped) {
            Ref spent = g_ledger.read<"spent_cost_usd">(self);
            if (!spent) return {};
            int over = host::compare(spent.get(), cap.get(), Py_GT);
            if (over) return over < 0 ? Ref() : money_breach(spent.get(), cap.get());
        }
    }
    {
        Ref cap = g_ledger.read<"token_cap">(self);
        if (!cap) return {};
        int capped = host::compare(cap.get(), g_zero, Py_GT);
        if (capped < 0) return {};
        if (capped) {
            Ref spent = g_ledger.read<"spent_tokens">(self);
            if (!spent) return {};
            int over = host::compare(spent.get(), cap.get(), Py_GT);
            if (over) return over < 0 ? Ref() : token_breach(spent.get(), cap.get());
        }
    }
    return none();
}

constexpr FunctionSpec kDebit = {
    .signature = kDebitSignature,
    .owner = "BudgetLedger",
    .doc = "Record the cost and tokens of a completed call, and one call of `tool_name`.\n"
           "\n"
           "Negative amounts are ignored. The spend is recorded before the caps are tested, so a\n"
           "breach is reported after the fact: raises BudgetExceeded when the tree's cost cap (tested\n"
           "first) or token cap is now exceeded, and again on every later debit until a cap is raised.\n",
    .body = body_of<debit>,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------------------------
// BudgetLedger: pre-flight checks. They change nothing.

[[gnu::cold]] Ref afford_breach(PyObject* self, PyObject* cost_usd, PyObject* cap, PyObject* total) noexcept {
    return raise_exceeded(names::cost_cap_usd, [&](Ref& message, Ref& cap_value, Ref& would_be) noexcept {
        Ref cost_text = fixed4(cost_usd);
        if (!cost_text) return -1;
        Ref left = Ref::steal(PyObject_CallMethodNoArgs(self, names::remaining_usd));
        Ref left_text = left ? fixed4(left.get()) : Ref();
        if (!left_text) return -1;
        message = Ref::steal(PyUnicode_FromFormat("child of $%U wouldn't fit: remaining $%U", cost_text.get(),
                                                  left_text.get()));
        cap_value = Ref::new_ref(cap);
        would_be = Ref::new_ref(total);
        return message ? 0 : -1;
    });
}

constexpr Param kCheckCanAffordParams[] = {
    self_param,
    {.name = "cost_usd", .rule = Rule::Float, .annotation = "float"},
};

constexpr Signature kCheckCanAffordSignature = {
    .name = "check_can_afford", .params = kCheckCanAffordParams, .returns = "None",
};

Ref check_can_afford(Args<kCheckCanAffordSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    const double cost = a.real<"cost_usd">();
    Ref cap = g_ledger.read<"cost_cap_usd">(self);
    if (!cap) return {};
    int uncapped = host::compare(cap.get(), g_zero, Py_LE);
    if (uncapped) return uncapped < 0 ? Ref() : none();
    Ref spent = g_ledger.read<"spent_cost_usd">(self);
    if (!spent) return {};
    // spent + cost > cap, with the sum it compared for the breach
    Ref total;
    int over = host::sum_exceeds(spent.get(), cost, cap.get(), total);
    if (!over) return none();
    if (over < 0) return {};
    Ref cost_usd = Ref::steal(PyFloat_FromDouble(cost));
    if (!cost_usd) return {};
    return afford_breach(self, cost_usd.get(), cap.get(), total.get());
}

constexpr FunctionSpec kCheckCanAfford = {
    .signature = kCheckCanAffordSignature,
    .owner = "BudgetLedger",
    .doc = "Raise BudgetExceeded if a child with a budget of `cost_usd` would not fit under the cost cap.",
    .body = body_of<check_can_afford>,
    .line = __LINE__,
};

// The message of the three spawn checks: fixed texts around the values' plain text forms.
// `cap_value` and `would_be` go through float() before the call, as the checks pass them.
template <size_t N>
[[gnu::cold]] Ref spawn_breach(PyObject* cap_name, const char* const (&texts)[N + 1],
                               PyObject* const (&values)[N], PyObject* cap, PyObject* would) noexcept {
    return raise_exceeded(cap_name, [&](Ref& message, Ref& cap_value, Ref& would_be) noexcept {
        Ref joined = Ref::steal(PyUnicode_FromString(texts[0]));
        for (size_t i = 0; joined && i < N; ++i) {
            Ref value = plain(values[i]);
            if (!value) return -1;
            joined = Ref::steal(PyUnicode_FromFormat("%U%U%s", joined.get(), value.get(), texts[i + 1]));
        }
        if (!joined) return -1;
        message = std::move(joined);
        if (!(cap_value = as_float(cap))) return -1;
        if (!(would_be = as_float(would))) return -1;
        return 0;
    });
}

constexpr Param kCheckFanoutParams[] = {
    self_param,
    {.name = "count", .rule = Rule::Int, .annotation = "int"},
};

constexpr Signature kCheckFanoutSignature = {.name = "check_fanout", .params = kCheckFanoutParams, .returns = "None"};

Ref check_fanout(Args<kCheckFanoutSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    PyObject* count = a.get<"count">();
    Ref cap = g_ledger.read<"max_spawn_fanout">(self);
    if (!cap) return {};
    int uncapped = host::compare(cap.get(), g_zero, Py_LE);
    if (uncapped) return uncapped < 0 ? Ref() : none();
    int over = host::compare(count, cap.get(), Py_GT);
    if (!over) return none();
    if (over < 0) return {};
    static const char* const texts[] = {"max_spawn_fanout breached: requested ", " children (cap ", ")"};
    return spawn_breach<2>(names::max_spawn_fanout, texts, {count, cap.get()}, cap.get(), count);
}

constexpr FunctionSpec kCheckFanout = {
    .signature = kCheckFanoutSignature,
    .owner = "BudgetLedger",
    .doc = "Raise BudgetExceeded if a group of `count` children exceeds the fan-out cap.",
    .body = body_of<check_fanout>,
    .line = __LINE__,
};

constexpr Param kCheckDepthParams[] = {
    self_param,
    {.name = "additional", .rule = Rule::Int, .annotation = "int", .def = Default::int_(1)},
};

constexpr Signature kCheckDepthSignature = {.name = "check_depth", .params = kCheckDepthParams, .returns = "None"};

Ref check_depth(Args<kCheckDepthSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    Ref cap = g_ledger.read<"max_spawn_depth">(self);
    if (!cap) return {};
    int uncapped = host::compare(cap.get(), g_zero, Py_LE);
    if (uncapped) return uncapped < 0 ? Ref() : none();
    Ref depth = g_ledger.read<"current_depth">(self);
    if (!depth) return {};
    Ref would = host::add(depth.get(), a.get<"additional">());
    if (!would) return {};
    int over = host::compare(would.get(), cap.get(), Py_GT);
    if (!over) return none();
    if (over < 0) return {};
    static const char* const texts[] = {"max_spawn_depth breached: would reach depth ", " (cap ", ")"};
    return spawn_breach<2>(names::max_spawn_depth, texts, {would.get(), cap.get()}, cap.get(), would.get());
}

constexpr FunctionSpec kCheckDepth = {
    .signature = kCheckDepthSignature,
    .owner = "BudgetLedger",
    .doc = "Raise BudgetExceeded if spawning `additional` levels deeper exceeds the depth cap.",
    .body = body_of<check_depth>,
    .line = __LINE__,
};

constexpr Param kCheckConcurrentParams[] = {
    self_param,
    {.name = "additional", .rule = Rule::Int, .annotation = "int"},
};

constexpr Signature kCheckConcurrentSignature = {
    .name = "check_concurrent", .params = kCheckConcurrentParams, .returns = "None",
};

Ref check_concurrent(Args<kCheckConcurrentSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    PyObject* additional = a.get<"additional">();
    Ref cap = g_ledger.read<"max_concurrent_spawns">(self);
    if (!cap) return {};
    int uncapped = host::compare(cap.get(), g_zero, Py_LE);
    if (uncapped) return uncapped < 0 ? Ref() : none();
    Ref active = g_ledger.read<"active_child_count">(self);
    if (!active) return {};
    Ref would = host::add(active.get(), additional);
    if (!would) return {};
    int over = host::compare(would.get(), cap.get(), Py_GT);
    if (!over) return none();
    if (over < 0) return {};
    static const char* const texts[] = {"max_concurrent_spawns breached: ", " in flight + ",
                                        " requested (cap ", ")"};
    return spawn_breach<3>(names::max_concurrent_spawns, texts, {active.get(), additional, cap.get()}, cap.get(),
                           would.get());
}

constexpr FunctionSpec kCheckConcurrent = {
    .signature = kCheckConcurrentSignature,
    .owner = "BudgetLedger",
    .doc = "Raise BudgetExceeded if `additional` more children in flight exceed the concurrency cap.",
    .body = body_of<check_concurrent>,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------------------------
// BudgetLedger: child bookkeeping

// `self.<Field> += 1`
template <FixedName Field>
int increment(PyObject* self) noexcept {
    Ref value = g_ledger.read<Field>(self);
    if (!value) return -1;
    Ref next = host::add(value.get(), g_one, true);
    if (!next) return -1;
    return g_ledger.write<Field>(self, next.get());
}

constexpr Signature kRegisterChildSpawnedSignature = {
    .name = "register_child_spawned", .params = kSelfOnly, .returns = "None",
};

Ref register_child_spawned(Args<kRegisterChildSpawnedSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    if (increment<"active_child_count">(self) < 0 || increment<"cumulative_child_count">(self) < 0) return {};
    return none();
}

constexpr FunctionSpec kRegisterChildSpawned = {
    .signature = kRegisterChildSpawnedSignature,
    .owner = "BudgetLedger",
    .doc = "Count a child that was enqueued: one more in flight, one more in total.",
    .body = body_of<register_child_spawned>,
    .line = __LINE__,
};

constexpr Signature kRegisterChildCompletedSignature = {
    .name = "register_child_completed", .params = kSelfOnly, .returns = "None",
};

Ref register_child_completed(Args<kRegisterChildCompletedSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    Ref active = g_ledger.read<"active_child_count">(self);
    if (!active) return {};
    Ref next = host::subtract(active.get(), g_one);
    if (!next) return {};
    int positive = host::compare(next.get(), g_zero, Py_GT);
    if (positive < 0) return {};
    if (!positive) next = Ref::new_ref(g_zero);  // never below zero, however often it is called
    if (g_ledger.write<"active_child_count">(self, next.get()) < 0) return {};
    return none();
}

constexpr FunctionSpec kRegisterChildCompleted = {
    .signature = kRegisterChildCompletedSignature,
    .owner = "BudgetLedger",
    .doc = "Count a child that terminated, with success or failure: one fewer in flight.",
    .body = body_of<register_child_completed>,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------------------------
// The module body

// Lays out the snapshot's keys: the names of the shown entries of `kLedger`, in order. The layout's
// template dict holds them from then on.
template <std::size_t... K>
int init_snapshot(std::index_sequence<K...>) noexcept {
    Ref keys[kSnapshotCount];
    for (int k = 0; k < kSnapshotCount; ++k)
        if (!(keys[k] = Ref::steal(PyUnicode_InternFromString(kLedger[kSnapshotEntries[k]].name)))) return -1;
    return g_snapshot.init({keys[K].get()...});
}

int make_constants() noexcept {
    if (names::init() < 0) return -1;
    // A failed initialisation may be retried by a later import: make each constant only once.
    if (g_round) return 0;
    if ((!g_zero && !(g_zero = PyLong_FromLong(0))) || (!g_one && !(g_one = PyLong_FromLong(1))) ||
        (!g_six && !(g_six = PyLong_FromLong(6))) || (!g_zero_float && !(g_zero_float = PyFloat_FromDouble(0.0))) ||
        (!g_fixed4 && !(g_fixed4 = PyUnicode_InternFromString(".4f"))) ||
        (!g_plain && !(g_plain = PyUnicode_InternFromString(""))) ||
        (!g_exceeded_kwnames &&
         !(g_exceeded_kwnames = PyTuple_Pack(3, names::cap_name, names::cap_value, names::would_be))))
        return -1;
    // Fetched once: the ledger keeps using these even if builtins are later rebound.
    Ref super_ = lookup_global(names::super);
    if (!super_) return -1;
    Ref round_ = lookup_global(names::round);
    if (!round_) return -1;
    if (init_snapshot(std::make_index_sequence<kSnapshotCount>{}) < 0) return -1;
    g_super = super_.release();
    g_round = round_.release();
    return 0;
}

// Class building stops at the first failure: no later default is made and nothing more is called
// (dataclasses.field, the metaclass, the decorator) once an error is pending.
Ref make_budget_exceeded() noexcept {
    Ref bases = Ref::steal(PyTuple_Pack(1, PyExc_Exception));
    if (!bases) return {};
    ClassBuilder c("BudgetExceeded",
                   "Raised when a spawn tree would breach one of its budget caps.\n"
                   "\n"
                   "`cap_name` names the ledger field that holds the breached cap, `cap_value` is the\n"
                   "cap and `would_be` the value that breached it, both as floats.\n",
                   std::move(bases));
    if (c.method<kBudgetExceededInit>() < 0 || c.method<kBudgetExceededReduce>() < 0) return {};
    return c.finish();
}

// A field's default, as `kLedger` gives it: a dict per ledger, or the number its annotation names.
Ref field_default(const LedgerEntry& f) noexcept {
    if (f.fresh_dict) return default_factory_field(lookup_global(names::field), reinterpret_cast<PyObject*>(&PyDict_Type));
    if (std::string_view(f.annotation) == "float")
        return Ref::steal(PyFloat_FromDouble(static_cast<double>(f.default_value)));
    return Ref::steal(PyLong_FromLong(f.default_value));
}

Ref make_budget_ledger() noexcept {
    ClassBuilder c("BudgetLedger",
                   "Budget state of one spawn tree, shared by the root run and all its descendants.\n"
                   "\n"
                   "Holds the caps on money, tokens, wall time, spawn depth, fan-out and children in\n"
                   "flight (a cap of zero or less means no cap), the money and tokens spent so far, the\n"
                   "per-tool call counts and the child counters. The root context owns it; the persister\n"
                   "stores it between suspensions so a resumed parent keeps its remaining budget.\n");
    // The fields in declaration order. The annotation goes in first, so that a builder that failed
    // refuses before a default is made.
    for (const LedgerEntry& f : kLedger) {
        if (f.method) continue;
        if (c.field(f.name, f.annotation) < 0 || c.set(f.name, field_default(f)) < 0) return {};
    }
    if (c.method<kDebit>() < 0 || c.method<kCheckCanAfford>() < 0 || c.method<kCheckFanout>() < 0 ||
        c.method<kCheckDepth>() < 0 || c.method<kCheckConcurrent>() < 0 || c.method<kRegisterChildSpawned>() < 0 ||
        c.method<kRegisterChildCompleted>() < 0 || c.method<kRemainingUsd>() < 0 ||
        c.method<kRemainingTokens>() < 0 || c.method<kToTraceData>() < 0 || c.class_method<kFromGuards>() < 0)
        return {};
    Ref cls = c.finish();
    if (!cls) return {};
    cls = apply(lookup_global(names::dataclass), std::move(cls));
    if (!cls) return {};
    if (g_ledger.watch(cls.get()) < 0) return {};
    return cls;
}

int module_body(PyObject* module) noexcept {
    if (make_constants() < 0) return -1;
    if (import_from(module, "dataclasses", {"dataclass", "field"}) < 0 ||
        import_from(module, "typing", {"Any", "Optional"}) < 0)
        return -1;
    Ref exceeded = make_budget_exceeded();
    if (!exceeded) return -1;
    Py_XSETREF(g_budget_exceeded, Py_NewRef(exceeded.get()));
    if (set_attribute(module, "BudgetExceeded", std::move(exceeded)) < 0) return -1;
    return set_attribute(module, "BudgetLedger", make_budget_ledger());
}

constexpr ModuleSpec kModule = {
    .short_name = "costbook",
    .doc = "Per-spawn-tree budget ledger.\n"
           "\n"
           "When a run spawns children, the whole tree shares one budget. The root's context owns a\n"
           "BudgetLedger: `debit` records each metered call after the fact, the `check_*` methods are\n"
           "pre-flight tests made before children are enqueued, and a breach raises BudgetExceeded,\n"
           "which the governance layer turns into a halt of the tree. The infrastructure persists the\n"
           "root ledger between suspensions so a resumed parent keeps its remaining budget.\n",
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_costbook(void) { return halvik::define_module(kModule); }
