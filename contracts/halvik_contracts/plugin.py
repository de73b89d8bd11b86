"""The pytest plugin: the kit's command-line options and the fixtures its checks use.

Registered as a `pytest11` entry point, so it is active wherever the distribution is installed; it only
adds options and fixtures (all named `contract_*` or after a protocol), and the checks themselves run
only when collected with `--pyargs halvik_contracts`. In any other run it says and does nothing. When
its checks are collected it wants an implementation named, and every factory named loadable, before
any check runs: otherwise the run stops with one line (a usage error), since a run that checked
nothing must not pass."""

from __future__ import annotations

import random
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
    group.addoption("--contract-clock-skew", metavar="SECONDS", type=float, default=2.0,
                    help="how far the registry's clock may be from the kit's: a timer due more than this "
                         "before the kit's clock must be swept, one due more than this after it must "
                         "not be, and the instant in between is left open; the checks make timers due "
                         "a few seconds after it; default: %(default)s")
    group.addoption("--contract-strict", action="store_true", default=False,
                    help="also check what the contract leaves open but every user wants: a release with "
                         "no token held, and a release of a queue never acquired, admit no extra token")
    group.addoption("--contract-shared-state", action="store_true", default=False,
                    help="instances made by the factories in different processes share their state "
                         "(as a Redis-backed implementation does): run the process checks; without it "
                         "they are skipped")
    group.addoption("--contract-thread-safe", action="store_true", default=False,
                    help="one instance may be called from several threads at once, each running its own "
                         "event loop: run the thread checks; without it they are skipped (an instance "
                         "bound to one event loop is checked by the asyncio checks)")
    group.addoption("--contract-no-concurrency", action="store_true", default=False,
                    help="skip every asyncio, thread and process check (for slow, instrumented interpreters)")
    group.addoption("--contract-tasks", metavar="N", type=int, default=8,
                    help="tasks on one event loop in each asyncio check; default: %(default)s")
    group.addoption("--contract-threads", metavar="N", type=int, default=4,
                    help="threads in each thread check; default: %(default)s")
    group.addoption("--contract-processes", metavar="N", type=int, default=3,
                    help="processes in each process check (forkserver start method, each process "
                         "calling the factory by name); default: %(default)s")
    group.addoption("--contract-rounds", metavar="N", type=int, default=30,
                    help="rounds of each waiter registry contention check; default: %(default)s")
    group.addoption("--contract-contention", metavar="N", type=int, default=500,
                    help="how many times the token semaphore contention checks want the queue full "
                         "(its capacity held at once) before they stop; default: %(default)s")
    group.addoption("--contract-contention-seconds", metavar="SECONDS", type=float, default=10.0,
                    help="the longest a token semaphore contention check tries (twice, the second time "
                         "with longer holds) to fill the queue that often; default: %(default)s")
    group.addoption("--contract-timeout", metavar="SECONDS", type=float, default=60.0,
                    help="the longest any one call may take, and the longest the workers of a "
                         "contention check may go without a call returning; default: %(default)s")
    group.addoption("--contract-seed", metavar="N", type=int, default=None,
                    help="the seed of the kit's random choices (hold times, orders), given in every "
                         "failure; default: a new one each run")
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
    seed = option("contract_seed")
    config.stash[_SETTINGS] = Settings(
        token_semaphore=option("token_semaphore"),
        waiter_registry=option("waiter_registry"),
        spawn_dispatcher=option("spawn_dispatcher"),
        prefix=option("contract_prefix"),
        clock=option("contract_clock"),
        clock_skew=max(0.0, option("contract_clock_skew")),
        strict=option("contract_strict"),
        shared_state=option("contract_shared_state"),
        thread_safe=option("contract_thread_safe"),
        concurrency=not option("contract_no_concurrency"),
        tasks=max(2, option("contract_tasks")),
        threads=max(2, option("contract_threads")),
        processes=max(2, option("contract_processes")),
        rounds=max(1, option("contract_rounds")),
        contention=max(1, option("contract_contention")),
        contention_seconds=max(0.001, option("contract_contention_seconds")),
        timeout=max(0.1, option("contract_timeout")),
        seed=random.randrange(10**6) if seed is None else seed,
        child_spec=option("contract_child_spec"),
        before_collect=option("contract_before_collect"),
    )


_OPTIONS = ("--token-semaphore", "--waiter-registry", "--spawn-dispatcher")


def _named(settings: Settings) -> list[tuple[str, str]]:
    return [(flag, spec) for flag in _OPTIONS
            if (spec := getattr(settings, flag.lstrip("-").replace("-", "_")))]


def pytest_collection_modifyitems(session: pytest.Session, config: pytest.Config, items: list[Any]) -> None:
    """Where the kit's own checks were collected: an implementation must be named, and each factory
    named must load. Either failing is one line and a usage error, before anything runs."""
    if not any(getattr(item, "module", None) is not None and item.module.__name__.startswith(__package__)
               for item in items):
        return
    settings = config.stash[_SETTINGS]
    named = _named(settings)
    if not named:
        raise pytest.UsageError("halvik contracts: nothing to check: name an implementation with "
                                "--token-semaphore, --waiter-registry or --spawn-dispatcher MODULE:FACTORY")
    for flag, spec in named:
        try:
            load(spec, flag)
        except Exception as exc:
            raise pytest.UsageError(f"halvik contracts: {flag} {spec}: cannot load it: "
                                    f"{type(exc).__name__}: {exc}") from None


def pytest_report_header(config: pytest.Config) -> list[str] | None:
    settings = config.stash.get(_SETTINGS, None)
    if settings is None:
        return None
    named = [f"{flag}={spec}" for flag, spec in _named(settings)]
    if not named:
        return None
    modes = [m for m, on in (("asyncio", True), ("threads", settings.thread_safe),
                             ("processes", settings.shared_state)) if on and settings.concurrency]
    return ["halvik contracts: " + " ".join(named)
            + f" (contention: {', '.join(modes) or 'none'}; strict: {'yes' if settings.strict else 'no'}; "
            f"seed {settings.seed})"]


@pytest.fixture(scope="session")
def contract_settings(request: pytest.FixtureRequest) -> Settings:
    return request.config.stash[_SETTINGS]


def _factory(settings: Settings, option: str) -> str:
    spec = getattr(settings, option.lstrip("-").replace("-", "_"))
    if not spec:
        pytest.skip(f"{option} not given")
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
def contract_caller(contract_settings: Settings) -> Iterator[Caller]:
    """Calls from the test's own thread: coroutines run on one event loop for the whole check, the
    asyncio contention included."""
    caller = Caller(contract_settings.timeout)
    yield caller
    caller.close()


@pytest.fixture(params=["asyncio", "threads", "processes"])
def contract_mode(request: pytest.FixtureRequest, contract_settings: Settings) -> str:
    """The ways of contending: tasks on one event loop sharing one instance; threads sharing one
    instance (with --contract-thread-safe); processes with one instance each (with
    --contract-shared-state)."""
    if not contract_settings.concurrency:
        pytest.skip("--contract-no-concurrency given")
    if request.param == "threads" and not contract_settings.thread_safe:
        pytest.skip("thread checks need --contract-thread-safe")
    if request.param == "processes" and not contract_settings.shared_state:
        pytest.skip("process checks need --contract-shared-state")
    return request.param
