// Admission tokens: the contract of queue-based admission control.
//
// Only the protocol lives here. Its operations bind and test their arguments like any
// implementation's would, then do nothing: the runtime's default and the production semaphore
// are written elsewhere against this shape.
#include "frame/frame.hpp"

namespace {

using namespace halvik;

// Only names read back at run time are interned: Protocol and runtime_checkable, which module_body
// imports from typing into the module before make_token_semaphore looks them up through
// lookup_global.
#define TOKENS_NAMES(X) X(Protocol) X(runtime_checkable)
HALVIK_INTERNED(names, TOKENS_NAMES)

constexpr Param kQueueParams[] = {
    self_param,
    {.name = "queue", .rule = Rule::Str, .annotation = "str"},
};

// set_capacity binds a queue that must pass the Str rule and a count that must pass the Int rule.
constexpr Param kSetCapacityParams[] = {
    self_param,
    {.name = "queue", .rule = Rule::Str, .annotation = "str"},
    {.name = "count", .rule = Rule::Int, .annotation = "int"},
};

// try_acquire and release share kQueueParams, so a change to that list changes the parameters of
// both operations.
constexpr Signature kTryAcquireSignature = {.name = "try_acquire", .params = kQueueParams, .returns = "bool"};
constexpr Signature kReleaseSignature = {.name = "release", .params = kQueueParams, .returns = "None"};
// `count` is converted before `queue` is looked at.
constexpr Signature kSetCapacitySignature = {
    .name = "set_capacity", .params = kSetCapacityParams, .returns = "None", .check_order = "count queue",
};

// Each operation's body is does_nothing: a call binds and checks its arguments by the signature's
// rules, then runs no logic of its own.
constexpr FunctionSpec kTryAcquire = {
    .signature = kTryAcquireSignature,
    .owner = "TokenSemaphore",
    .doc = "Atomically acquire a token from the queue.\n"
           "\n"
           "Args:\n"
           "    queue: Name of the queue (e.g. \"default\", \"heavy\").\n"
           "\n"
           "Returns:\n"
           "    True if a token was acquired, False if none is available. Never waits.\n",
    .body = does_nothing,
    .line = __LINE__,
};

constexpr FunctionSpec kRelease = {
    .signature = kReleaseSignature,
    .owner = "TokenSemaphore",
    .doc = "Release a token back to the queue.\n"
           "\n"
           "Args:\n"
           "    queue: Name of the queue the token was acquired from.\n",
    .body = does_nothing,
    .line = __LINE__,
};

constexpr FunctionSpec kSetCapacity = {
    .signature = kSetCapacitySignature,
    .owner = "TokenSemaphore",
    .doc = "Set the total capacity of the queue.\n"
           "\n"
           "Args:\n"
           "    queue: Name of the queue.\n"
           "    count: Maximum number of concurrent tokens.\n",
    .body = does_nothing,
    .line = __LINE__,
};

// Builds TokenSemaphore with Protocol as its only base and returns it wrapped by
// runtime_checkable, so that isinstance tests against it check an object for the three operations.
Ref make_token_semaphore() noexcept {
    Ref protocol = lookup_global(names::Protocol);
    if (!protocol) return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, protocol.get()));
    if (!bases) return {};
    ClassBuilder c("TokenSemaphore",
                   "Admission control for queue capacity.\n"
                   "\n"
                   "Implementations control how many concurrent executions can run per queue: a\n"
                   "counting semaphore per named queue. The runtime uses this to throttle workflow\n"
                   "execution; try_acquire must be atomic, so that a queue never has more tokens held at\n"
                   "once than its capacity.\n"
                   "\n"
                   "Implementations:\n"
                   "    - InMemoryTokenSemaphore: the runtime's default (single-process, thread-safe).\n"
                   "    - RedisTokenSemaphore: production, provided by the infrastructure layer\n"
                   "      (distributed, atomic through Lua scripts run by Redis).\n",
                   std::move(bases));
    c.method<kTryAcquire>();
    c.method<kRelease>();
    c.method<kSetCapacity>();
    Ref cls = c.finish();
    if (!cls) return {};
    return apply(lookup_global(names::runtime_checkable), std::move(cls));
}

// The order is needed: names::init interns the lookup names, and the typing import puts Protocol
// and runtime_checkable in the module before the class is built. A failure in either earlier step
// returns -1 before anything is built.
int module_body(PyObject* module) noexcept {
    if (names::init() < 0) return -1;
    if (import_from(module, "typing", {"Protocol", "runtime_checkable"}) < 0) return -1;
    return set_attribute(module, "TokenSemaphore", make_token_semaphore());
}

constexpr ModuleSpec kModule = {
    .short_name = "tokens",
    .doc = "Token semaphore contract for queue-based admission control.\n"
           "\n"
           "A counting semaphore per named queue decides how many workflow executions may run at\n"
           "the same time on that queue. Only the protocol lives here; implementations satisfy it\n"
           "elsewhere.\n",
    .body = module_body,
};

}  // namespace

// The import entry point; define_module builds the module from kModule and runs module_body on it.
PyMODINIT_FUNC PyInit_tokens(void) { return halvik::define_module(kModule); }
