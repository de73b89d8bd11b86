// The failure classifier: why did a workflow run die?
//
// One pure function over the execution envelope's data. It reads two keys, `last_event` and
// `memory_rss_mb`, and answers with one of four fixed labels.
#include "frame/frame.hpp"

namespace {

using namespace halvik;

#define RUINSORT_NAMES(X) \
    X(last_event) X(memory_rss_mb) X(signal_) X(unknown) X(terminated_by_signal) \
    X(suspected_oom) X(abnormal_exit)
HALVIK_INTERNED(names, RUINSORT_NAMES)

PyObject* g_empty_str = nullptr;
PyObject* g_zero = nullptr;

// Rule 3: a positive memory reading suggests the out-of-memory killer. Returns 1 for a positive
// reading, 0 for anything else (conversion failures of the ValueError/TypeError kind included),
// -1 for any other error.
int memory_suggests_oom(PyObject* envelope) noexcept {
    Ref reading = dict_get(envelope, names::memory_rss_mb, g_zero);
    if (!reading) return -1;
    Ref memory_mb = host::to_int(reading.get());
    if (!memory_mb) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    return host::compare(memory_mb.get(), g_zero, Py_GT);
}

// An envelope with something in it: its last event, then its memory reading.
[[gnu::noinline]] Ref classify_envelope(PyObject* envelope) noexcept {
    Ref last_event = dict_get(envelope, names::last_event, g_empty_str);
    if (!last_event) return {};
    // Rule 2: the value's own startswith decides, unguarded: None raises AttributeError, bytes
    // TypeError.
    int is_signal = starts_with(last_event.get(), names::signal_);
    if (is_signal < 0) return {};
    if (is_signal) return Ref::new_ref(names::terminated_by_signal);

    int oom = memory_suggests_oom(envelope);
    if (oom < 0) return {};
    return Ref::new_ref(oom ? names::suspected_oom : names::abnormal_exit);
}

constexpr Param kClassifyFailureParams[] = {
    {.name = "envelope_data", .rule = Rule::Dict, .annotation = "dict"},
};

constexpr Signature kClassifyFailureSignature = {
    .name = "classify_failure", .params = kClassifyFailureParams, .returns = "str",
};

// (Small, so that the call made for it inlines it: an empty envelope is answered in the call.)
Ref classify_failure(Args<kClassifyFailureSignature> a) noexcept {
    PyObject* envelope = a.get<"envelope_data">();
    if (PyDict_GET_SIZE(envelope) == 0) return Ref::new_ref(names::unknown);  // unchecked: a dict by its rule
    return classify_envelope(envelope);
}

constexpr FunctionSpec kClassifyFailure = {
    .signature = kClassifyFailureSignature,
    .doc = "Classify a workflow failure based on envelope data.\n"
           "\n"
           "Analyses the envelope's last event and memory usage to determine the likely cause of\n"
           "failure.\n"
           "\n"
           "Args:\n"
           "    envelope_data: Dict containing envelope state. Typically includes:\n"
           "        - last_event (str): The last recorded event (e.g. \"signal_SIGTERM\").\n"
           "        - memory_rss_mb (int | str): Resident memory in MB at failure time.\n"
           "\n"
           "Returns:\n"
           "    One of:\n"
           "    - \"terminated_by_signal\": process received a signal (SIGTERM, SIGKILL, etc.)\n"
           "    - \"suspected_oom\": memory usage suggests the OOM killer\n"
           "    - \"abnormal_exit\": process exited abnormally without a clear cause\n"
           "    - \"unknown\": no envelope data available\n",
    .body = body_of<classify_failure>,
    .locals = "memory_mb",
    .line = __LINE__,
};

int module_body(PyObject* module) noexcept {
    if (names::init() < 0) return -1;
    if (!g_empty_str && !(g_empty_str = PyUnicode_InternFromString(""))) return -1;
    if (!g_zero && !(g_zero = PyLong_FromLong(0))) return -1;
    return set_attribute(module, "classify_failure", make_function<kClassifyFailure>());
}

constexpr ModuleSpec kModule = {
    .short_name = "ruinsort",
    .doc = "Pure failure-classification algorithm.\n"
           "\n"
           "Free of external dependencies (no Redis, no Django): usable by both the runtime's\n"
           "defaults and the infrastructure's production recovery.\n"
           "\n"
           "Usage:\n"
           "    from halvik_runtime.core.runtime.ruinsort import classify_failure\n"
           "    reason = classify_failure(envelope_data)\n",
    .body = module_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_ruinsort(void) { return halvik::define_module(kModule); }
