// Spawn dispatch: handing a suspended parent's child runs to whatever starts them, and their
// results back to the resumed parent.
//
// `SpawnDispatcher` is the contract; `InMemorySpawnDispatcher` is the in-process default that runs
// each child inline through a child runner and hands the results out once.
#include <utility>
#include <new>

#include "frame/frame.hpp"

namespace {

using namespace halvik;

#define SPAWN_NAMES(X)                                                                             \
    X(Protocol) X(runtime_checkable) X(ChildResult) X(_default_noop_child_runner) X(to_dict)         \
    X(agent) X(child_run_id) X(spec) X(output) X(error) X(cost_usd) X(tokens) X(duration_ms)        \
    X(_noop) X(first_success) X(any) X(get)
HALVIK_INTERNED(names, SPAWN_NAMES)

// The in-memory dispatcher's two attributes, read on every child and every collect.
constexpr RecordEntry kDispatcherEntries[] = {{"_child_runner"}, {"_pending"}};
Record<kDispatcherEntries> g_dispatcher;

// Constants made once.
PyObject* g_zero_float = nullptr;
PyObject* g_zero_int = nullptr;
PyObject* g_empty_str = nullptr;
// The fixed parts of a child run id.
PyObject* g_id_prefix = nullptr;
PyObject* g_hyphen = nullptr;
// A ChildResult's keys in the order this module supplies them; the last three are always zero.
KeywordCall g_child_result;

// ChildResult(child_run_id=..., spec=..., output=..., error=..., cost_usd=0.0, tokens=0,
// duration_ms=0.0), with ChildResult looked up as the module's name at the moment of building.
Ref make_child_result(PyObject* child_run_id, PyObject* spec_dict, PyObject* output, PyObject* error) noexcept {
    Ref cls = lookup_global(names::ChildResult);
    if (!cls) return {};
    PyObject* values[] = {child_run_id, spec_dict, output, error};
    return g_child_result.call(cls.get(), values);
}

Ref call_to_dict(PyObject* spec) noexcept { return Ref::steal(PyObject_CallMethodNoArgs(spec, names::to_dict)); }

// ---- SpawnDispatcher -------------------------------------------------------------------------

constexpr Param kEnqueueChildrenParams[] = {
    self_param,
    {.name = "parent_run_id", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "parent_resume_key", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "specs", .kind = Kind::KeywordOnly, .rule = Rule::Tuple, .annotation = "tuple[ChildSpec, ...]"},
    {.name = "return_when", .kind = Kind::KeywordOnly, .annotation = "ReturnWhen"},
    {.name = "timeout_seconds", .kind = Kind::KeywordOnly, .rule = Rule::Float, .annotation = "float"},
    {.name = "group_key", .kind = Kind::KeywordOnly, .rule = Rule::OptStr, .annotation = "str | None",
     .def = Default::none()},
    {.name = "tenant_id", .kind = Kind::KeywordOnly, .rule = Rule::OptStr, .annotation = "str | None",
     .def = Default::none()},
    {.name = "parent_trace_id", .kind = Kind::KeywordOnly, .rule = Rule::OptStr, .annotation = "str | None",
     .def = Default::none()},
    {.name = "parent_span_id", .kind = Kind::KeywordOnly, .rule = Rule::OptStr, .annotation = "str | None",
     .def = Default::none()},
    {.name = "parent_sub_user_identity", .kind = Kind::KeywordOnly, .rule = Rule::OptDict,
     .annotation = "dict | None", .def = Default::none()},
};
constexpr Signature kEnqueueChildrenSignature = {
    .name = "enqueue_children",
    .params = kEnqueueChildrenParams,
    .returns = "list[str]",
    .check_order = "timeout_seconds parent_run_id parent_resume_key specs group_key tenant_id parent_trace_id "
                   "parent_span_id parent_sub_user_identity",
    .coroutine = true,
};

constexpr Param kCollectResultsParams[] = {
    self_param,
    {.name = "parent_run_id", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
    {.name = "resume_key", .kind = Kind::KeywordOnly, .rule = Rule::Str, .annotation = "str"},
};
constexpr Signature kCollectResultsSignature = {
    .name = "collect_results",
    .params = kCollectResultsParams,
    .returns = "dict[str, ChildResult]",
    .return_rule = ReturnRule::Dict,
    .coroutine = true,
};

constexpr FunctionSpec kProtocolEnqueueChildren = {
    .signature = kEnqueueChildrenSignature,
    .owner = "SpawnDispatcher",
    .doc = "Enqueue a suspended parent's child runs and return their run ids, in start order.\n"
           "\n"
           "Must not block: the parent is already suspended. Mint the child run ids, start the work\n"
           "and arrange a resume signal for the parent once `return_when` is satisfied.\n"
           "\n"
           "De-duplication: a group of children is keyed by (parent_run_id, parent_resume_key), or by\n"
           "`group_key` when given; a second call with the same group key, even from another parent,\n"
           "returns the first call's child run ids and dispatches nothing again.\n"
           "\n"
           "`tenant_id` is the parent's tenant: implementations that launch children elsewhere use it\n"
           "to look up the child agent's TenantAgent record and to fill `agent_id` and `_tenant_id` in\n"
           "each child's inputs.\n"
           "\n"
           "`parent_trace_id` and `parent_span_id` are the hex-encoded OpenTelemetry ids of the\n"
           "parent's current span; put them into each child's inputs as `_trace_id` and\n"
           "`_signal_span_id`, so that the child's span nests under the parent's and a chain of spawns\n"
           "shows as one trace tree.\n"
           "\n"
           "`parent_sub_user_identity` is the parent's `_sub_user_identity` dict, or None; put it into\n"
           "each child's inputs as `_sub_user_identity`, so that the child carries the same end-user\n"
           "identity (and sends the signed per-user header where the tenant enables per-user auth).\n",
    .body = does_nothing,
    .line = __LINE__,
};

constexpr FunctionSpec kProtocolCollectResults = {
    .signature = kCollectResultsSignature,
    .owner = "SpawnDispatcher",
    .doc = "Return the completed children's results keyed by child run id.\n"
           "\n"
           "Called while the parent resumes; the contents satisfy the `return_when` clause that the\n"
           "dispatcher honoured when it signalled the resume.\n",
    .body = does_nothing,
    .line = __LINE__,
};

// ---- _default_noop_child_runner --------------------------------------------------------------

constexpr Param kDefaultRunnerParams[] = {
    {.name = "spec", .annotation = "ChildSpec"},
};

constexpr Signature kDefaultRunnerSignature = {
    .name = "_default_noop_child_runner", .params = kDefaultRunnerParams, .returns = "ChildResult", .coroutine = true,
};

Ref default_noop_child_runner(Args<kDefaultRunnerSignature> a) noexcept {
    PyObject* spec = a.get<"spec">();
    Ref spec_dict = call_to_dict(spec);
    if (!spec_dict) return {};
    Ref output = Ref::steal(PyDict_New());
    if (!output || PyDict_SetItem(output.get(), names::_noop, Py_True) < 0) return {};
    Ref agent = Ref::steal(PyObject_GetAttr(spec, names::agent));
    if (!agent || PyDict_SetItem(output.get(), names::agent, agent.get()) < 0) return {};
    return make_child_result(g_empty_str, spec_dict.get(), output.get(), Py_None);
}

constexpr FunctionSpec kDefaultNoopChildRunner = {
    .signature = kDefaultRunnerSignature,
    .doc = "The child runner used when none is configured: an empty success for every spec.",
    .body = body_of<default_noop_child_runner>,
    .line = __LINE__,
};

// ---- InMemorySpawnDispatcher -----------------------------------------------------------------

constexpr Param kInMemoryInitParams[] = {
    self_param,
    {.name = "child_runner", .kind = Kind::KeywordOnly,
     .annotation = "Optional[Callable[[ChildSpec], Awaitable[ChildResult]]]", .def = Default::none()},
};

constexpr Signature kInMemoryInitSignature = {.name = "__init__", .params = kInMemoryInitParams};

Ref in_memory_init(Args<kInMemoryInitSignature> a) noexcept {
    PyObject* self = a.get<"self">();
    PyObject* child_runner = a.get<"child_runner">();
    int given = host::truth(child_runner);
    if (given < 0) return {};
    Ref runner = given ? Ref::new_ref(child_runner) : lookup_global(names::_default_noop_child_runner);
    if (!runner || g_dispatcher.write<"_child_runner">(self, runner.get()) < 0) return {};
    Ref pending = Ref::steal(PyDict_New());
    if (!pending || g_dispatcher.write<"_pending">(self, pending.get()) < 0) return {};
    return none();
}

constexpr FunctionSpec kInMemoryInit = {
    .signature = kInMemoryInitSignature,
    .owner = "InMemorySpawnDispatcher",
    .body = body_of<in_memory_init>,
    .line = __LINE__,
};

// Runs the children of one call one after another, awaiting each child runner's awaitable (which may
// really suspend), and stores the results in `_pending` in one step at the end.
using EnqueueArgs = Args<kEnqueueChildrenSignature>;

class EnqueueChildren final : public SuspendingBodyOf<kEnqueueChildrenSignature> {
public:
    int traverse(visitproc visit, void* arg) noexcept override {
        Py_VISIT(results_.get());
        Py_VISIT(ids_.get());
        Py_VISIT(child_id_.get());
        return 0;
    }

private:
    Step step(EnqueueArgs a, Ref sent) noexcept override {
        if (!results_) {
            results_ = Ref::steal(PyDict_New());
            ids_ = Ref::steal(PyList_New(0));
            if (!results_ || !ids_) return Step::raising();
        } else {
            // The current child's runner finished (with `sent`) or raised.
            int stop = settle(a, std::move(sent));
            if (stop < 0) return Step::raising();
            if (stop) return finish(a);
        }
        return next_child(a);
    }

    // unchecked(specs): exactly a tuple, by its rule
    PyObject* spec(EnqueueArgs a) const noexcept {
        PyObject* specs = a.get<"specs">();
        return PyTuple_GET_ITEM(specs, index_);
    }

    // Mints the next child's id and asks to await its runner's call; finishes after the last spec.
    // unchecked(specs): exactly a tuple, by its rule
    Step next_child(EnqueueArgs a) noexcept {
        PyObject* specs = a.get<"specs">();
        if (index_ == PyTuple_GET_SIZE(specs)) return finish(a);
        child_id_ = mint_child_id(a);
        if (!child_id_ || PyList_Append(ids_.get(), child_id_.get()) < 0) return Step::raising();
        Ref runner = g_dispatcher.read<"_child_runner">(a.get<"self">());
        if (!runner) return Step::awaiting(Ref());
        // A failure of the call is handled like a failure of the awaited work: the frame resumes
        // this body with the exception set.
        return Step::awaiting_call(std::move(runner), Ref::new_ref(spec(a)));
    }

    // Takes the current child's outcome (its result, or empty with the exception set), stores it
    // and moves on: 1 when the stop rules end the loop, 0 to go on, -1 for an error that escapes.
    int settle(EnqueueArgs a, Ref sent) noexcept {
        Ref result = sent ? label_result(a, std::move(sent)) : Ref();
        if (!result) result = error_result(a);
        if (!result) return -1;
        int stop = record(a, result.get());
        if (stop >= 0) ++index_;
        return stop;
    }

    // "inmem-<parent run id>-<resume key>-<index>", the same text for the same three values.
    Ref mint_child_id(EnqueueArgs a) const noexcept {
        PyObject* run = a.get<"parent_run_id">();
        PyObject* key = a.get<"parent_resume_key">();
        return join_with_index({g_id_prefix, run, g_hyphen, key, g_hyphen}, index_);
    }

    // The runner's result, with its id and a fresh spec dict set in place.
    Ref label_result(EnqueueArgs a, Ref result) noexcept {
        if (PyObject_SetItem(result.get(), names::child_run_id, child_id_.get()) < 0) return {};
        Ref spec_dict = call_to_dict(spec(a));
        if (!spec_dict || PyObject_SetItem(result.get(), names::spec, spec_dict.get()) < 0) return {};
        return result;
    }

    // Turns a pending Exception into an error result, as an `except Exception as e:` clause does
    // (what it runs sees `e` handled, and an error it raises has `e` as its context); anything
    // outside Exception stays raised.
    Ref error_result(EnqueueArgs a) noexcept {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        ExceptBlock handling(exc.get());
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        if (!text) return {};
        Ref spec_dict = call_to_dict(spec(a));
        if (!spec_dict) return {};
        return make_child_result(child_id_.get(), spec_dict.get(), Py_None, text.get());
    }

    // Stores the child's result and applies the stop rules: 1 to stop, 0 to go on, -1 on error.
    // A "first_success" that finds no output still goes on to the "any" test: a return_when may
    // compare equal to both.
    int record(EnqueueArgs a, PyObject* result) noexcept {
        if (PyDict_SetItem(results_.get(), child_id_.get(), result) < 0) return -1;
        PyObject* return_when = a.get<"return_when">();
        int first_success = host::compare(return_when, names::first_success, Py_EQ);
        if (first_success < 0) return -1;
        if (first_success) {
            Ref output = Ref::steal(PyObject_CallMethodOneArg(result, names::get, names::output));
            if (!output) return -1;
            if (output.get() != Py_None) return 1;
        }
        return host::compare(return_when, names::any, Py_EQ);
    }

    // `_pending.setdefault(parent_run_id, {})[parent_resume_key] = results`, then the ids. The dict
    // offered as the default already holds the results, so that once it is in `_pending` nothing is
    // left to fail: a failure at any point leaves `_pending` as it was, never with a new empty inner
    // dict. An inner dict that was there already gets the entry set in it.
    Step finish(EnqueueArgs a) noexcept {
        PyObject* resume_key = a.get<"parent_resume_key">();
        Ref pending = g_dispatcher.read<"_pending">(a.get<"self">());
        if (!pending) return Step::raising();
        Ref fresh = Ref::steal(PyDict_New());
        if (!fresh || PyDict_SetItem(fresh.get(), resume_key, results_.get()) < 0) return Step::raising();
        Ref inner = dict_setdefault(pending.get(), a.get<"parent_run_id">(), fresh.get());
        if (!inner) return Step::raising();
        if (inner.get() != fresh.get() && PyObject_SetItem(inner.get(), resume_key, results_.get()) < 0)
            return Step::raising();
        return Step::returning(std::move(ids_));
    }

    Ref results_;
    Ref ids_;
    Ref child_id_;
    Py_ssize_t index_ = 0;
};

SuspendingBody* make_enqueue_children(EnqueueArgs) noexcept {
    SuspendingBody* body = new (std::nothrow) EnqueueChildren();
    if (!body) PyErr_NoMemory();
    return body;
}

constexpr FunctionSpec kInMemoryEnqueueChildren = {
    .signature = kEnqueueChildrenSignature,
    .owner = "InMemorySpawnDispatcher",
    .suspending = suspending_of<make_enqueue_children>,
    .line = __LINE__,
};

// `_pending.get(parent_run_id, {}).pop(resume_key, {})`: results are handed out once.
Ref in_memory_collect_results(Args<kCollectResultsSignature> a) noexcept {
    Ref pending = g_dispatcher.read<"_pending">(a.get<"self">());
    if (!pending) return {};
    Ref empty = Ref::steal(PyDict_New());
    if (!empty) return {};
    Ref inner = dict_get(pending.get(), a.get<"parent_run_id">(), empty.get());
    if (!inner) return {};
    Ref missing = Ref::steal(PyDict_New());
    if (!missing) return {};
    return dict_pop(inner.get(), a.get<"resume_key">(), missing.get());
}

constexpr FunctionSpec kInMemoryCollectResults = {
    .signature = kCollectResultsSignature,
    .owner = "InMemorySpawnDispatcher",
    .body = body_of<in_memory_collect_results>,
    .line = __LINE__,
};

// ---- module ----------------------------------------------------------------------------------

int make_constants() noexcept {
    if (names::init() < 0) return -1;
    if (!g_zero_float && !(g_zero_float = PyFloat_FromDouble(0.0))) return -1;
    if (!g_zero_int && !(g_zero_int = PyLong_FromLong(0))) return -1;
    if (!g_empty_str && !(g_empty_str = PyUnicode_InternFromString(""))) return -1;
    if (!g_id_prefix && !(g_id_prefix = PyUnicode_InternFromString("inmem-"))) return -1;
    if (!g_hyphen && !(g_hyphen = PyUnicode_InternFromString("-"))) return -1;
    return g_child_result.init({names::child_run_id, names::spec, names::output, names::error, names::cost_usd,
                                names::tokens, names::duration_ms},
                               {g_zero_float, g_zero_int, g_zero_float});
}

// Each step runs only once the steps before it have succeeded: after a failure nothing more is
// made or called, so the pending error is the one the import reports.
int module_body(PyObject* module) noexcept {
    if (make_constants() < 0) return -1;
    if (import_from(module, "typing", {"Awaitable", "Callable", "Optional", "Protocol", "runtime_checkable"}) < 0 ||
        import_from(module, "exceptions", {"ChildSpec", "ReturnWhen"}, 1) < 0)
        return -1;

    Ref dict_base = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyDict_Type)));
    if (!dict_base) return -1;
    ClassBuilder child_result("ChildResult",
                              "One child run's result, as a plain dict so that it serialises cleanly.\n"
                              "\n"
                              "Keys, in order: child_run_id (str), spec (dict, from ChildSpec.to_dict()),\n"
                              "output (dict, or None when the child failed), error (str, or None on\n"
                              "success), cost_usd (float), tokens (int), duration_ms (float).\n",
                              std::move(dict_base));
    if (set_attribute(module, "ChildResult", child_result.finish()) < 0) return -1;

    Ref protocol = lookup_global(names::Protocol);
    if (!protocol) return -1;
    Ref protocol_base = Ref::steal(PyTuple_Pack(1, protocol.get()));
    if (!protocol_base) return -1;
    ClassBuilder dispatcher("SpawnDispatcher",
                            "Contract between the runtime and whatever starts child runs.\n"
                            "\n"
                            "`enqueue_children` hands a suspended parent's children over and returns their\n"
                            "run ids; `collect_results` hands their results to the resumed parent.\n",
                            std::move(protocol_base));
    if (dispatcher.method<kProtocolEnqueueChildren>() < 0 || dispatcher.method<kProtocolCollectResults>() < 0)
        return -1;
    Ref protocol_class = dispatcher.finish();
    if (!protocol_class) return -1;
    Ref checkable = apply(lookup_global(names::runtime_checkable), std::move(protocol_class));
    if (set_attribute(module, "SpawnDispatcher", std::move(checkable)) < 0) return -1;

    if (set_attribute(module, "_default_noop_child_runner", make_function<kDefaultNoopChildRunner>()) < 0) return -1;

    ClassBuilder in_memory("InMemorySpawnDispatcher",
                           "In-process spawn dispatcher, for local development and tests only.\n"
                           "\n"
                           "Runs each child spec inline, one after another, through a child runner,\n"
                           "records the results, and hands them out once when the parent collects them.\n"
                           "Nothing really suspends: collecting returns at once.\n");
    if (in_memory.method<kInMemoryInit>() < 0 || in_memory.method<kInMemoryEnqueueChildren>() < 0 ||
        in_memory.method<kInMemoryCollectResults>() < 0)
        return -1;
    Ref in_memory_class = in_memory.finish();
    if (!in_memory_class || g_dispatcher.watch(in_memory_class.get()) < 0) return -1;
    return set_attribute(module, "InMemorySpawnDispatcher", std::move(in_memory_class));
}

constexpr ModuleSpec kModule = {
    .short_name = "spawn",
    .doc = "Spawn dispatch: the contract through which the runtime hands a suspended parent's child\n"
           "runs to whatever starts them, the dict-shaped ChildResult, and the in-memory default.\n",
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_spawn(void) { return halvik::define_module(kModule); }
