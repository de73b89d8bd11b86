"""The contract kit (contracts/): it passes against the in-memory defaults, a thread-safe in-memory
token semaphore and the Redis examples, and names the broken property of variants that are not atomic.

The kit runs as its users run it, in a pytest of its own in a subprocess. Under ./dev sanitize and
./dev debug (HALVIK_SKIP_HEAVY=1) only its functional checks of the in-memory defaults run: no threads,
no processes, no Redis."""

import importlib.metadata
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
ROOT = TESTS.parent
SUPPORT = TESTS / "support"
# In the checkout the kit is imported from its source folder; ./dev installed installs it instead.
CONTRACTS = ROOT / "contracts"
EXAMPLES = ROOT / "examples" / "redis"
if CONTRACTS.is_dir() and str(CONTRACTS) not in sys.path:
    sys.path.append(str(CONTRACTS))
LIGHT = os.environ.get("HALVIK_SKIP_HEAVY") == "1"
heavy = pytest.mark.skipif(LIGHT, reason="threads, processes and Redis are skipped under ./dev sanitize and debug")

PLUGIN = "halvik_contracts.plugin"
DEFAULTS = ["--waiter-registry", "halvik_runtime.core.runtime.waiters:InMemoryWaiterRegistry",
            "--spawn-dispatcher", "halvik_runtime.core.runtime.spawn:InMemorySpawnDispatcher"]
THREAD_SAFE_SEMAPHORE = ["--token-semaphore", "contract_kit_memory:ThreadSafeTokenSemaphore",
                         "--contract-thread-safe"]
REDIS_EXAMPLES = ["--token-semaphore", "redis_token_semaphore:RedisTokenSemaphore.from_env",
                  "--waiter-registry", "redis_waiter_registry:RedisWaiterRegistry.from_env",
                  "--contract-shared-state", "--contract-thread-safe"]
BROKEN = ["--token-semaphore", "contract_kit_broken:ReadThenWriteTokenSemaphore.from_env",
          "--waiter-registry", "contract_kit_broken:DoubleHandingWaiterRegistry.from_env",
          "--contract-shared-state", "--contract-thread-safe"]

SEMAPHORE_CHECKS = {"test_is_a_token_semaphore_with_the_protocol_signatures",
                    "test_capacity_is_honoured_and_a_release_admits_one_more[1]",
                    "test_capacity_is_honoured_and_a_release_admits_one_more[3]",
                    "test_queues_are_independent",
                    "test_try_acquire_on_a_full_queue_returns_false_at_once"}
REGISTRY_CHECKS = {"test_is_a_waiter_registry_with_the_protocol_signatures",
                   "test_a_registry_hands_out_nothing_it_was_not_given",
                   "test_a_signal_resolves_exactly_the_waiters_that_match_it_once",
                   "test_a_user_input_waiter_is_resolved_by_its_run_and_resume_key_once",
                   "test_timers_are_swept_once_when_due_by_the_registry_clock"}
DISPATCHER_CHECKS = {"test_is_a_spawn_dispatcher_with_the_protocol_signatures",
                     "test_every_child_started_is_collected_once_under_all[0]",
                     "test_every_child_started_is_collected_once_under_all[1]",
                     "test_every_child_started_is_collected_once_under_all[3]",
                     "test_any_and_first_success_collect_at_least_one_result[any]",
                     "test_any_and_first_success_collect_at_least_one_result[first_success]",
                     "test_results_are_kept_apart_by_parent_and_resume_key"}
SEMAPHORE_CONTENTION = "test_tokens_held_at_once_never_exceed_the_capacity[{}]"
REGISTRY_CONTENTION = "test_each_waiter_is_handed_out_once_to_concurrent_resolvers_and_sweepers[{}]"


def installed_plugin():
    return any(ep.name == PLUGIN for ep in importlib.metadata.entry_points(group="pytest11"))


def run_kit(tmp_path, *args, env=None):
    """`python3 -m pytest --pyargs halvik_contracts ARGS`, from an empty folder; returns the process
    and each check's outcome by its name."""
    path = [str(p) for p in (CONTRACTS, SUPPORT, EXAMPLES) if p.is_dir()]
    path += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    # Where the distribution is installed, its entry point loads the plugin: the one-command form.
    plugin = [] if installed_plugin() else ["-p", PLUGIN]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *plugin,
                           "--pyargs", "halvik_contracts", "-v", *args],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(path), **(env or {})))
    outcomes = {m.group(1): m.group(2) for m in
                re.finditer(r"::(\S+) (PASSED|FAILED|SKIPPED|ERROR)", proc.stdout)}
    return proc, outcomes


def passed(outcomes):
    return {name for name, outcome in outcomes.items() if outcome == "PASSED"}


@pytest.mark.parametrize("args, checks", [
    pytest.param(DEFAULTS, REGISTRY_CHECKS | DISPATCHER_CHECKS | {REGISTRY_CONTENTION.format("threads")},
                 id="in-memory defaults"),
    pytest.param(THREAD_SAFE_SEMAPHORE, SEMAPHORE_CHECKS | {SEMAPHORE_CONTENTION.format("threads")},
                 id="thread-safe in-memory semaphore"),
])
def test_the_kit_passes_against_in_memory_implementations(tmp_path, args, checks):
    if LIGHT:
        args, checks = [*args, "--contract-no-concurrency"], {c for c in checks if "[threads]" not in c}
    proc, outcomes = run_kit(tmp_path, *args)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert passed(outcomes) == checks
    # Without shared state there is nothing to check across processes; the rest was not asked for.
    assert all(outcome == "SKIPPED" for name, outcome in outcomes.items() if name not in checks)


def test_the_kit_names_a_dispatcher_that_hands_results_out_twice(tmp_path):
    proc, outcomes = run_kit(tmp_path, "--spawn-dispatcher", "contract_kit_memory:results_twice_dispatcher")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    # The checks that collect a group with children twice; the others collect each group once.
    twice = {"test_every_child_started_is_collected_once_under_all[1]",
             "test_every_child_started_is_collected_once_under_all[3]",
             "test_any_and_first_success_collect_at_least_one_result[any]",
             "test_any_and_first_success_collect_at_least_one_result[first_success]"}
    assert {name for name, outcome in outcomes.items() if outcome == "FAILED"} == twice
    assert passed(outcomes) == DISPATCHER_CHECKS - twice
    assert re.search(r"results handed out twice: a second collect_results for parent \S+, key 'resume' "
                     r"handed out \['\S+'(, '\S+')*\] again", proc.stdout)


def test_the_kit_fails_a_wrong_implementation_with_the_broken_property_named():
    from halvik_contracts._support import check_protocol
    from halvik_runtime.core.runtime.tokens import TokenSemaphore

    class Wrong:
        def try_acquire(self, queue, wait):
            return True

        def release(self, *, queue):
            pass

        async def set_capacity(self, queue, count=1):
            pass

    with pytest.raises(pytest.fail.Exception) as failed:
        check_protocol(Wrong(), TokenSemaphore)
    assert str(failed.value) == (
        "signature mismatch: Wrong.release: parameter 'queue' is keyword-only, TokenSemaphore.release "
        "has it positional-or-keyword; Wrong.set_capacity is a coroutine function; "
        "TokenSemaphore.set_capacity is synchronous; Wrong.try_acquire: parameter 'wait' is required, "
        "TokenSemaphore.try_acquire has no such parameter")

    class Partial:
        def try_acquire(self, queue):
            return True

    with pytest.raises(pytest.fail.Exception, match=r"^not a TokenSemaphore: .* \(missing operations: "
                                                    r"release, set_capacity\)$"):
        check_protocol(Partial(), TokenSemaphore)


def test_the_plugin_documents_its_options_in_help(tmp_path):
    proc, _ = run_kit(tmp_path, "--help")
    assert proc.returncode == 0, proc.stderr
    assert "halvik contracts: conformance checks" in proc.stdout
    for option in ["--token-semaphore", "--waiter-registry", "--spawn-dispatcher", "--contract-prefix",
                   "--contract-clock", "--contract-shared-state", "--contract-thread-safe",
                   "--contract-no-concurrency", "--contract-child-spec", "--contract-before-collect"]:
        assert option in proc.stdout


@pytest.mark.skipif(not os.environ.get("HALVIK_WHEEL"), reason="./dev installed installs the kit")
def test_the_installed_kit_registers_its_plugin_as_an_entry_point():
    assert installed_plugin()
    assert importlib.metadata.version("halvik-contracts") == "0.1.0"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def redis_env(tmp_path_factory):
    """A redis-server of its own on a free loopback port, in the foreground, persisting nothing."""
    if LIGHT:
        pytest.skip("Redis is skipped under ./dev sanitize and debug")
    server = shutil.which("redis-server")
    if server is None:
        pytest.skip("no redis-server (Debian's redis-server package)")
    redis = pytest.importorskip("redis")
    folder = tmp_path_factory.mktemp("redis")
    for _attempt in range(5):
        port = free_port()
        with open(folder / "server.log", "w") as log:
            proc = subprocess.Popen([server, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--dir", str(folder), "--daemonize", "no"],
                                    stdout=log, stderr=subprocess.STDOUT)
        client = redis.Redis(host="127.0.0.1", port=port)
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                client.ping()
                break
            except redis.ConnectionError:
                time.sleep(0.05)
        else:
            proc.kill()
            proc.wait()
            continue  # the port was taken in between, most likely; try another
        client.close()
        try:
            yield {"HALVIK_REDIS_URL": f"redis://127.0.0.1:{port}/0"}
        finally:
            proc.terminate()
            proc.wait(30)
        return
    pytest.fail(f"redis-server did not start; its log: {(folder / 'server.log').read_text()}")


@heavy
def test_the_kit_passes_against_the_redis_examples_across_threads_and_processes(tmp_path, redis_env):
    proc, outcomes = run_kit(tmp_path, *REDIS_EXAMPLES, env=dict(redis_env, HALVIK_REDIS_PREFIX="examples"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    contention = {c.format(mode) for c in (SEMAPHORE_CONTENTION, REGISTRY_CONTENTION)
                  for mode in ("threads", "processes")}
    assert passed(outcomes) == SEMAPHORE_CHECKS | REGISTRY_CHECKS | contention
    # The summary gives the figures of each contention check.
    for mode, workers in (("threads", 4), ("processes", 3)):
        assert re.search(rf"TokenSemaphore, {workers} {mode}: \d+ try_acquire calls, [1-9]\d* acquired and "
                         r"released, at most [12] tokens held at once \(capacity 2\)", proc.stdout), proc.stdout
        assert re.search(rf"WaiterRegistry, {workers} {mode} resolving and sweeping at once, 30 rounds: "
                         r"\d+ signal, \d+ timer, \d+ user waiters handed out, each exactly once", proc.stdout)


@heavy
def test_the_kit_names_the_broken_property_of_variants_that_are_not_atomic(tmp_path, redis_env):
    proc, outcomes = run_kit(tmp_path, *BROKEN, env=dict(redis_env, HALVIK_REDIS_PREFIX="broken"))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    # Every check from one thread passes: only calls that race show what is missing.
    assert SEMAPHORE_CHECKS | REGISTRY_CHECKS <= passed(outcomes)
    assert outcomes[SEMAPHORE_CONTENTION.format("threads")] == "FAILED"
    assert outcomes[REGISTRY_CONTENTION.format("threads")] == "FAILED"
    assert re.search(r"capacity exceeded: ([3-9]|\d\d+) tokens held at once on queue "
                     r"\S+-contention-threads-\S+ with capacity 2 \(4 threads contending\)", proc.stdout)
    assert re.search(r"waiters not handed out exactly once: signal waiter \('\S+', 'key-\d'\) handed out "
                     r"[2-4] times by concurrent resolve_signal calls \(4 threads\), not once", proc.stdout)
