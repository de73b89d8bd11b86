"""The pytest plugin: the kit's command-line options and the fixtures its checks use.

Registered as a `pytest11` entry point, so it is active wherever the distribution is installed; it only
adds options and fixtures (all named `contract_*` or after a protocol), and the checks themselves run
only when collected with `--pyargs halvik_contracts`."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest

from ._support import Caller, Settings, load

_SETTINGS = pytest.StashKey[Settings]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("halvik contracts", "halvik contracts: conformance checks of the runtime's "
                            "contracts (run with: python3 -m pytest --pyargs halvik_contracts OPTIONS)")
    group.addoption("--token-semaphore", metavar="MODULE:FACTORY", default=None,
                    help="a callable returning a fresh, empty TokenSemaphore; its checks are skipped "
                         "when not given")
    group.addoption("--waiter-registry", metavar="MODULE:FACTORY", default=None,
                    help="a callable returning a fresh, empty WaiterRegistry; its checks are skipped "
                         "when not given")
    group.addoption("--spawn-dispatcher", metavar="MODULE:FACTORY", default=None,
                    help="a callable returning a fresh, empty SpawnDispatcher whose children succeed "
                         "(a non-None output); its checks are skipped when not given")
    group.addoption("--contract-prefix", metavar="TEXT", default="halvik-contracts-",
                    help="prefix of every queue name, run id and signal name the checks make (each "
                         "check adds a random part, so state left by earlier checks or runs is never "
                         "seen); default: %(default)s")
    group.addoption("--contract-clock", metavar="MODULE:CALLABLE", default="time:time",
                    help="the clock the waiter registry's timer sweep compares due times with, as Unix "
                         "seconds; due and future timers are made relative to it; default: %(default)s")
    group.addoption("--contract-shared-state", action="store_true", default=False,
                    help="instances made by the factories in different processes share their state "
                         "(as a Redis-backed implementation does): run the cross-process checks; "
                         "without it they are skipped")
    group.addoption("--contract-thread-safe", action="store_true", default=False,
                    help="one instance may be called from several threads at once: the thread checks "
                         "call it concurrently; without it the kit serialises the calls with a lock of "
                         "its own (the in-memory defaults are not safe for threads), so the threads' "
                         "calls interleave but never overlap")
    group.addoption("--contract-no-concurrency", action="store_true", default=False,
                    help="skip every thread and process check (for slow, instrumented interpreters)")
    group.addoption("--contract-threads", metavar="N", type=int, default=4,
                    help="threads in each thread check; default: %(default)s")
    group.addoption("--contract-processes", metavar="N", type=int, default=3,
                    help="processes in each cross-process check (forkserver start method, each "
                         "process calling the factory by name); default: %(default)s")
    group.addoption("--contract-rounds", metavar="N", type=int, default=30,
                    help="rounds of each contention check (a token semaphore's workers make 10 times as "
                         "many attempts); default: %(default)s")
    group.addoption("--contract-child-spec", metavar="MODULE:CALLABLE", default=None,
                    help="called with an agent name, returns the child spec the spawn checks enqueue; "
                         "default: a spec of the kit's own with `agent`, `inputs` and `to_dict()`")
    group.addoption("--contract-before-collect", metavar="MODULE:CALLABLE", default=None,
                    help="called as f(dispatcher, parent_run_id, resume_key) (and awaited when it returns "
                         "an awaitable) before each collect_results, for a dispatcher whose children "
                         "finish after enqueue_children returns: it returns once the parent would be "
                         "resumed; default: nothing, results are collected at once")


def pytest_configure(config: pytest.Config) -> None:
    option = config.getoption
    config.stash[_SETTINGS] = Settings(
        token_semaphore=option("token_semaphore"),
        waiter_registry=option("waiter_registry"),
        spawn_dispatcher=option("spawn_dispatcher"),
        prefix=option("contract_prefix"),
        clock=option("contract_clock"),
        shared_state=option("contract_shared_state"),
        thread_safe=option("contract_thread_safe"),
        concurrency=not option("contract_no_concurrency"),
        threads=max(2, option("contract_threads")),
        processes=max(2, option("contract_processes")),
        rounds=max(1, option("contract_rounds")),
        child_spec=option("contract_child_spec"),
        before_collect=option("contract_before_collect"),
    )


def pytest_report_header(config: pytest.Config) -> list[str] | None:
    settings = config.stash.get(_SETTINGS, None)
    if settings is None:
        return None
    named = [f"{flag}={spec}" for flag, spec in (("--token-semaphore", settings.token_semaphore),
                                                  ("--waiter-registry", settings.waiter_registry),
                                                  ("--spawn-dispatcher", settings.spawn_dispatcher)) if spec]
    if not named:
        return None
    return ["halvik contracts: " + " ".join(named)
            + f" (shared state: {'yes' if settings.shared_state else 'no'}, thread-safe: "
            f"{'yes' if settings.thread_safe else 'no'}, concurrency checks: "
            f"{'yes' if settings.concurrency else 'no'})"]


@pytest.fixture(scope="session")
def contract_settings(request: pytest.FixtureRequest) -> Settings:
    return request.config.stash[_SETTINGS]


def _factory(settings: Settings, option: str) -> str:
    spec = getattr(settings, option.lstrip("-").replace("-", "_"))
    if not spec:
        pytest.skip(f"{option} not given")
    try:
        load(spec, option)
    except Exception as exc:
        pytest.fail(f"{option} {spec}: cannot load it: {type(exc).__name__}: {exc}", pytrace=False)
    return spec


def _make(spec: str, option: str) -> Any:
    impl = load(spec, option)()
    if impl is None:
        pytest.fail(f"{option} {spec} returned None, not an implementation", pytrace=False)
    return impl


def _protocol_fixtures(option: str) -> tuple[Any, Any]:
    """The two fixtures of one protocol: the factory's "MODULE:FACTORY" text (the check is skipped when
    the option is not given) and a fresh instance from it."""
    name = option.lstrip("-").replace("-", "_")

    @pytest.fixture(name=f"{name}_factory")
    def factory(contract_settings: Settings) -> str:
        return _factory(contract_settings, option)

    @pytest.fixture(name=name)
    def instance(request: pytest.FixtureRequest) -> Any:
        return _make(request.getfixturevalue(f"{name}_factory"), option)

    return factory, instance


# pytest finds fixtures among a plugin's module attributes, so each gets a name of its own.
_token_semaphore_factory, _token_semaphore = _protocol_fixtures("--token-semaphore")
_waiter_registry_factory, _waiter_registry = _protocol_fixtures("--waiter-registry")
_spawn_dispatcher_factory, _spawn_dispatcher = _protocol_fixtures("--spawn-dispatcher")


_REPORT = "halvik-contracts"


@pytest.fixture
def contract_report(request: pytest.FixtureRequest) -> Any:
    """Notes a figure of a passing contention check (workers, operations, what was observed); the run's
    summary lists them under "halvik contracts"."""

    def report(text: str) -> None:
        request.node.user_properties.append((_REPORT, text))

    return report


def pytest_terminal_summary(terminalreporter: Any) -> None:
    figures = [value for report in terminalreporter.stats.get("passed", ())
               for key, value in getattr(report, "user_properties", ()) if key == _REPORT]
    if figures:
        terminalreporter.section("halvik contracts: contention")
        for line in figures:
            terminalreporter.write_line(line)


@pytest.fixture
def contract_caller() -> Iterator[Caller]:
    """Calls from the test's own thread: coroutines run on one event loop for the whole check."""
    caller = Caller()
    yield caller
    caller.close()


@pytest.fixture(params=["threads", "processes"])
def contract_mode(request: pytest.FixtureRequest, contract_settings: Settings) -> str:
    """The two ways of contending: threads sharing one instance, processes with one instance each."""
    if not contract_settings.concurrency:
        pytest.skip("--contract-no-concurrency given")
    if request.param == "processes" and not contract_settings.shared_state:
        pytest.skip("cross-process checks need --contract-shared-state")
    return request.param
