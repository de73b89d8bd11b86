"""The contract kit (contracts/): it passes against the in-memory defaults, the implementations the
docs show and both Redis examples, and fails each broken variant of tests/support/contract_kit_broken.py
with the property it breaks and a minimised history; a run that would check nothing is a usage error.

The kit runs as its users run it, in a pytest of its own in a subprocess. Under ./dev sanitize and
./dev debug (HALVIK_SKIP_HEAVY=1) only its functional checks of the in-memory defaults run: no
contention, no processes, no Redis. HALVIK_CONTRACT_RUNS=N (./dev contracts: 10) runs each example and
each broken variant N times at the kit's default sizes and prints how often each was caught; the
usual run checks each once, at smaller sizes."""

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
DOCS = ROOT / "docs"
if CONTRACTS.is_dir() and str(CONTRACTS) not in sys.path:
    sys.path.append(str(CONTRACTS))
LIGHT = os.environ.get("HALVIK_SKIP_HEAVY") == "1"
RUNS = int(os.environ.get("HALVIK_CONTRACT_RUNS", "0") or 0)
heavy = pytest.mark.skipif(LIGHT, reason="contention, processes and Redis are skipped under ./dev sanitize and debug")

PLUGIN = "halvik_contracts.plugin"
DEFAULTS = ["--waiter-registry", "halvik_runtime.core.runtime.waiters:InMemoryWaiterRegistry",
            "--spawn-dispatcher", "halvik_runtime.core.runtime.spawn:InMemorySpawnDispatcher"]
THREAD_SAFE_SEMAPHORE = ["--token-semaphore", "contract_kit_memory:ThreadSafeTokenSemaphore",
                         "--contract-thread-safe", "--contract-strict"]
REDIS_EXAMPLE = ["--token-semaphore", "redis_token_semaphore:RedisTokenSemaphore.from_env",
                 "--waiter-registry", "redis_waiter_registry:RedisWaiterRegistry.from_env",
                 "--contract-shared-state", "--contract-thread-safe", "--contract-strict"]
ASYNCIO_REDIS_EXAMPLE = ["--waiter-registry", "redis_asyncio_waiter_registry:AsyncRedisWaiterRegistry.from_env",
                         "--contract-shared-state"]

SEMAPHORE_CHECKS = {"test_is_a_token_semaphore_with_the_protocol_signatures",
                    "test_capacity_is_honoured_and_a_release_admits_one_more[1]",
                    "test_capacity_is_honoured_and_a_release_admits_one_more[3]",
                    "test_queues_are_independent",
                    "test_try_acquire_on_a_full_queue_returns_false_at_once"}
STRICT_CHECKS = {"test_a_stray_release_admits_no_extra_token[below zero]",
                 "test_a_stray_release_admits_no_extra_token[never acquired]"}
REGISTRY_CHECKS = {"test_is_a_waiter_registry_with_the_protocol_signatures",
                   "test_a_registry_hands_out_nothing_it_was_not_given",
                   "test_a_signal_resolves_exactly_the_waiters_that_match_it_once",
                   "test_a_user_input_waiter_is_resolved_by_its_run_and_resume_key_once",
                   "test_timers_are_swept_once_when_due_by_the_registry_clock",
                   "test_run_ids_and_resume_keys_whose_concatenations_collide_stay_apart"}
DISPATCHER_CHECKS = {"test_is_a_spawn_dispatcher_with_the_protocol_signatures",
                     "test_every_child_started_is_collected_once_under_all[0]",
                     "test_every_child_started_is_collected_once_under_all[1]",
                     "test_every_child_started_is_collected_once_under_all[3]",
                     "test_any_and_first_success_collect_at_least_one_result[any]",
                     "test_any_and_first_success_collect_at_least_one_result[first_success]",
                     "test_results_are_kept_apart_by_parent_and_resume_key"}
SEMAPHORE_CONTENTION = "test_tokens_held_at_once_never_exceed_the_capacity[{}]"
REGISTRY_CONTENTION = "test_each_waiter_is_handed_out_once_to_concurrent_resolvers_and_sweepers[{}]"


def contention(check, *modes):
    return {check.format(mode) for mode in modes}


def installed_plugin():
    return any(ep.name == PLUGIN for ep in importlib.metadata.entry_points(group="pytest11"))


def run_kit(tmp_path, *args, env=None, path=()):
    """`python3 -m pytest --pyargs halvik_contracts ARGS`, from an empty folder; returns the process
    and each check's outcome by its name."""
    path = [str(p) for p in (CONTRACTS, SUPPORT, EXAMPLES, *path) if p.is_dir()]
    path += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    # Where the distribution is installed, its entry point loads the plugin: the one-command form.
    plugin = [] if installed_plugin() else ["-p", PLUGIN]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *plugin,
                           "--pyargs", "halvik_contracts", "-v", *args],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(path), **(env or {})))
    outcomes = {m.group(1): m.group(2) for m in
                re.finditer(r"::(.+?) (PASSED|FAILED|SKIPPED|ERROR)", proc.stdout)}
    return proc, outcomes


def passed(outcomes):
    return {name for name, outcome in outcomes.items() if outcome == "PASSED"}


def skipped(outcomes):
    return {name for name, outcome in outcomes.items() if outcome == "SKIPPED"}


# A page's ```python blocks that define an implementation of a contract: each is run by the kit.
DOC_BLOCK = re.compile(r"```python\n(.*?)```", re.S)
DOC_CLASS = re.compile(r"^class (\w+)\((TokenSemaphore|WaiterRegistry|SpawnDispatcher)\):", re.M)
OPTION_OF = {"TokenSemaphore": "--token-semaphore", "WaiterRegistry": "--waiter-registry",
             "SpawnDispatcher": "--spawn-dispatcher"}


def doc_implementations(folder):
    """Writes each docs block that defines an implementation as a module into `folder`; returns the
    kit's options naming them."""
    args = []
    for page in sorted(DOCS.glob("*.md")):
        for n, block in enumerate(DOC_BLOCK.findall(page.read_text()), 1):
            for name, protocol in DOC_CLASS.findall(block):
                module = f"docs_{page.stem}_{n}"
                (folder / f"{module}.py").write_text(block)
                args += [OPTION_OF[protocol], f"{module}:{name}"]
    return args


def repeat(what, run):
    """Runs `run()` once, or HALVIK_CONTRACT_RUNS times, and prints how often it held."""
    runs = RUNS or 1
    held = sum(bool(run()) for _ in range(runs))
    if RUNS:
        print(f"\n{what}: {held}/{runs}")
    return held, runs


IN_MEMORY = [
    pytest.param(DEFAULTS, REGISTRY_CHECKS | DISPATCHER_CHECKS | {REGISTRY_CONTENTION.format("asyncio")},
                 id="in-memory defaults"),
    pytest.param(THREAD_SAFE_SEMAPHORE, SEMAPHORE_CHECKS | STRICT_CHECKS
                 | contention(SEMAPHORE_CONTENTION, "asyncio", "threads"), id="thread-safe in-memory semaphore"),
    pytest.param(None, SEMAPHORE_CHECKS | STRICT_CHECKS | contention(SEMAPHORE_CONTENTION, "asyncio", "threads"),
                 id="the docs' implementations"),
]


@pytest.mark.parametrize("args, checks", IN_MEMORY)
def test_the_kit_passes_against_in_memory_implementations(tmp_path, args, checks):
    path = ()
    if args is None:
        # docs/tokens.md's LocalSemaphore, under a lock, flooring its releases.
        (tmp_path / "docs").mkdir()
        args = [*doc_implementations(tmp_path / "docs"), "--contract-thread-safe", "--contract-strict"]
        assert args[:2] == ["--token-semaphore", "docs_tokens_1:LocalSemaphore"], args
        path = (tmp_path / "docs",)
    if LIGHT:
        args = [*args, "--contract-no-concurrency"]
        checks = {c for c in checks if "concurrent" not in c and "exceed" not in c}

    def passes():
        proc, outcomes = run_kit(tmp_path, *args, path=path)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert passed(outcomes) == checks
        # The rest was not asked for: no thread or process checks without their options.
        assert all(outcome == "SKIPPED" for name, outcome in outcomes.items() if name not in checks)
        return True

    repeat(f"passes: {args[1]}", passes)


@heavy
def test_a_contention_check_that_never_filled_the_queue_fails_instead_of_passing(tmp_path):
    proc, outcomes = run_kit(tmp_path, "--token-semaphore", "contract_kit_memory:SlowTokenSemaphore",
                             "--contract-tasks", "2", "--contract-contention-seconds", "0.002", "-k", "exceed")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert outcomes[SEMAPHORE_CONTENTION.format("asyncio")] == "FAILED" and not passed(outcomes)
    # Both tries, the second with holds eight times as long, with their figures.
    assert re.search(r"contention not exercised: the queue \S+ \(capacity 2\) was never surely full with 2 "
                     r"tasks contending, for a call latency of [\d.]+ ms; holds of [\d.]+-[\d.]+ ms: \d+ calls in "
                     r"[\d.]+ s, at most 1 tokens surely held at once; then holds of [\d.]+-[\d.]+ ms: \d+ calls "
                     r"in [\d.]+ s, at most 1 tokens surely held at once \(replay with --contract-seed \d+ "
                     r"\(asyncio mode\)\)", proc.stdout), proc.stdout


def test_the_kit_refuses_to_check_nothing_and_names_a_factory_it_cannot_load_once(tmp_path):
    proc, outcomes = run_kit(tmp_path)
    assert proc.returncode == 4 and not outcomes, proc.stdout + proc.stderr
    assert proc.stderr.strip().splitlines() == [
        "ERROR: halvik contracts: nothing to check: name an implementation with --token-semaphore, "
        "--waiter-registry or --spawn-dispatcher MODULE:FACTORY"]
    proc, outcomes = run_kit(tmp_path, "--token-semaphore", "contract_kit_memory:NoSuchSemaphore",
                             "--waiter-registry", "halvik_runtime.core.runtime.waiters:InMemoryWaiterRegistry")
    assert proc.returncode == 4 and not outcomes, proc.stdout + proc.stderr
    assert proc.stderr.strip().splitlines() == [
        "ERROR: halvik contracts: --token-semaphore contract_kit_memory:NoSuchSemaphore: cannot load it: "
        "AttributeError: module 'contract_kit_memory' has no attribute 'NoSuchSemaphore'"]


def test_the_plugin_is_silent_in_other_runs(tmp_path):
    """Loaded where it is installed, the plugin adds nothing to a run of other tests: no header, no
    usage error, no summary."""
    (tmp_path / "test_other.py").write_text("def test_one():\n    assert True\n")
    plugin = [] if installed_plugin() else ["-p", PLUGIN]
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *plugin, "test_other.py"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [str(CONTRACTS)] + os.environ.get("PYTHONPATH", "").split(os.pathsep))))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 passed" in proc.stdout
    # (pytest's own header lists the installed distribution among its plugins; that is pytest's line.)
    assert "halvik contracts" not in proc.stdout + proc.stderr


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
                   "--contract-no-concurrency", "--contract-child-spec", "--contract-before-collect",
                   "--contract-clock-skew", "--contract-strict", "--contract-timeout", "--contract-seed",
                   "--contract-tasks", "--contract-contention", "--contract-contention-seconds"]:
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
@pytest.mark.parametrize("args, checks", [
    pytest.param(REDIS_EXAMPLE, SEMAPHORE_CHECKS | STRICT_CHECKS | REGISTRY_CHECKS
                 | contention(SEMAPHORE_CONTENTION, "asyncio", "threads", "processes")
                 | contention(REGISTRY_CONTENTION, "asyncio", "threads", "processes"), id="redis"),
    pytest.param(ASYNCIO_REDIS_EXAMPLE, REGISTRY_CHECKS | contention(REGISTRY_CONTENTION, "asyncio", "processes"),
                 id="redis.asyncio"),
])
def test_the_kit_passes_against_the_redis_examples(tmp_path, redis_env, args, checks):
    # The usual run is smaller than the defaults, which ./dev contracts runs.
    rounds, smaller = (30, []) if RUNS else (10, ["--contract-rounds", "10", "--contract-contention", "100"])

    def passes():
        proc, outcomes = run_kit(tmp_path, *args, *smaller, env=dict(redis_env, HALVIK_REDIS_PREFIX="examples"))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert passed(outcomes) == checks
        # The summary gives the figures of each contention check.
        for mode in ("asyncio", "processes"):
            assert re.search(rf"WaiterRegistry, \d+ {'tasks' if mode == 'asyncio' else mode} registering, "
                             rf"resolving and sweeping at once, {rounds} rounds: \d+ calls, {22 * rounds} "
                             rf"registrations, \d+ waiters handed out; each of the {22 * rounds} waiters' histories "
                             "is linearizable",
                             proc.stdout), proc.stdout
        return True

    repeat(f"passes: {args[1]}", passes)


@heavy
@pytest.mark.skipif(not RUNS, reason="a backend whose calls take longer: ./dev contracts runs it")
def test_the_kit_passes_a_sqlite_semaphore_with_the_contention_proven_in_every_mode(tmp_path):
    def passes():
        proc, outcomes = run_kit(tmp_path, "--token-semaphore", "contract_kit_sqlite:SQLiteTokenSemaphore.from_env",
                                 "--contract-shared-state", "--contract-thread-safe", "--contract-strict",
                                 env={"HALVIK_SQLITE_PATH": str(tmp_path / "tokens.db")})
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert passed(outcomes) == SEMAPHORE_CHECKS | STRICT_CHECKS | contention(
            SEMAPHORE_CONTENTION, "asyncio", "threads", "processes")
        for workers in ("8 tasks", "4 threads", "3 processes"):
            assert re.search(rf"TokenSemaphore, {workers}: \d+ calls, \d+ tokens acquired and released, the queue "
                             r"surely full [1-9]\d* times, at most 2 held at once \(capacity 2\)", proc.stdout)
        return True

    repeat("passes: contract_kit_sqlite:SQLiteTokenSemaphore.from_env", passes)


# A minimised history: one call per line, who made it, when (ms), what it was and what it gave.
HISTORY = r"\n  (task|thread|process|kit) ?\d* +[\d.]+ \.\. +[\d.]+ ms  \w+\(.*\) -> "
ALL_MODES = ("asyncio", "threads", "processes")
RACES = ("threads", "processes")  # a synchronous operation's calls overlap in these only


def variant(name, factory, checks, message):
    return (name, factory, checks, message)


RMW_REGISTRATION = variant("racy read-modify-write registration",
                           "contract_kit_broken:ReadModifyWriteWaiterRegistry.from_env",
                           contention(REGISTRY_CONTENTION, *ALL_MODES),
                           r"signal waiter \('\S+', '\S+'\) not handed out: a call that began after its registration "
                           r"had completed")
EARLY_SWEEP = variant("early-firing sweep", "contract_kit_broken:EarlySweepWaiterRegistry.from_env",
                      {"test_timers_are_swept_once_when_due_by_the_registry_clock"}
                      | contention(REGISTRY_CONTENTION, *ALL_MODES), r"handed out before it was due")
JOINED_KEY = variant("separator-less user-input key", "contract_kit_broken:JoinedKeyWaiterRegistry.from_env",
                     {"test_run_ids_and_resume_keys_whose_concatenations_collide_stay_apart"}
                     | contention(REGISTRY_CONTENTION, *ALL_MODES),
                     r"(waiters whose run id and resume key join to the same text mixed up|user-input waiter "
                     r"\('\S+-u\d+-10', '-ask'\) handed out without being registered)")
FLOORLESS = variant("release with no floor (--contract-strict)", "contract_kit_broken:FloorlessTokenSemaphore.from_env",
                    STRICT_CHECKS, r"release below zero \(--contract-strict\): (a release with no token held|a "
                                   r"release of a queue never acquired) admitted an extra token")
OVER_ADMISSION = (r"(capacity exceeded: a try_acquire returned True while all 2 tokens were held|a token refused "
                  r"while one was free)")
READ_THEN_WRITE = variant("racy read-then-write semaphore (Redis)",
                          "contract_kit_broken:ReadThenWriteTokenSemaphore.from_env",
                          contention(SEMAPHORE_CONTENTION, *RACES), OVER_ADMISSION)
READ_THEN_WRITE_SQLITE = variant("racy read-then-write semaphore (SQLite)",
                                 "contract_kit_broken:ReadThenWriteSQLiteTokenSemaphore.from_env",
                                 contention(SEMAPHORE_CONTENTION, *RACES), OVER_ADMISSION)
CHECK_THEN_POP = variant("racy asyncio registry (redis.asyncio)",
                         "contract_kit_broken:CheckThenPopAsyncWaiterRegistry.from_env",
                         contention(REGISTRY_CONTENTION, "asyncio", "processes"),
                         r"user-input waiter \('\S+', '\S+'\) handed out \d+ times but registered \d+ times")
DOUBLE_HANDING = variant("resolver handing out what it did not claim",
                         "contract_kit_broken:DoubleHandingWaiterRegistry.from_env",
                         contention(REGISTRY_CONTENTION, *ALL_MODES),
                         r"signal waiter \('\S+', '\S+'\) handed out [2-9] times but registered 1 times")

# Each kit run checks a broken semaphore and a broken registry at once, with only the checks aimed
# at their faults selected; the registry rounds are fewer than the defaults but for
# HALVIK_CONTRACT_RUNS (./dev contracts), which measures the kit as users run it.
BROKEN = [
    pytest.param([READ_THEN_WRITE, RMW_REGISTRATION], ["-k", "exceed and not asyncio or concurrent"], id="rtw-rmw"),
    pytest.param([READ_THEN_WRITE_SQLITE, DOUBLE_HANDING], ["-k", "exceed and not asyncio or concurrent"],
                 id="sqlite-double"),
    pytest.param([FLOORLESS, EARLY_SWEEP], ["--contract-strict", "-k", "stray or swept_once or concurrent"],
                 id="floorless-early"),
    pytest.param([JOINED_KEY], ["-k", "collide or concurrent"], id="joined"),
    pytest.param([CHECK_THEN_POP], ["-k", "concurrent and not threads"], id="asyncio-race"),
]


def failure_reports(stdout):
    """Each failed check's report, by the check's name."""
    section = stdout.split(" FAILURES ")[-1].split("short test summary")[0]
    parts = re.split(r"^_+ (\S.*?) _+$", section, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


@heavy
@pytest.mark.parametrize("variants, args", BROKEN)
def test_the_kit_fails_each_broken_variant_with_the_property_and_a_minimised_history(
        tmp_path, redis_env, variants, args):
    options = [a for _name, factory, _checks, _message in variants
               for a in ("--token-semaphore" if "Semaphore" in factory else "--waiter-registry", factory)]
    smaller = [] if RUNS else ["--contract-rounds", "5"]
    caught = {name: 0 for name, *_ in variants}
    for _ in range(RUNS or 1):
        proc, outcomes = run_kit(tmp_path, *options, *args, *smaller, "--contract-shared-state", "--contract-thread-safe",
                                 env=dict(redis_env, HALVIK_REDIS_PREFIX="broken",
                                          HALVIK_SQLITE_PATH=str(tmp_path / "tokens.db")))
        assert proc.returncode in (0, 1), proc.stdout + proc.stderr
        failed = {name for name, outcome in outcomes.items() if outcome == "FAILED"}
        reports = failure_reports(proc.stdout)
        # Only the checks aimed at a fault fail (a race may show in some modes and not in others);
        # each failure names the property, then shows the calls that break it.
        assert failed <= set().union(*(checks for _n, _f, checks, _m in variants)), proc.stdout
        for name, _factory, checks, message in variants:
            mine = failed & checks
            caught[name] += bool(mine) and all(re.search(message + r".*:" + HISTORY, reports.get(check, ""))
                                               for check in mine)
    if RUNS:
        for name, n in caught.items():
            print(f"\ncaught: {name}: {n}/{RUNS}")
    assert caught == {name: RUNS or 1 for name in caught}, proc.stdout


@heavy
def test_an_instance_bound_to_its_event_loop_gets_a_one_line_verdict_in_the_thread_checks(tmp_path, redis_env):
    proc, outcomes = run_kit(tmp_path, *ASYNCIO_REDIS_EXAMPLE, "--contract-thread-safe", "--contract-rounds", "1",
                             "-k", "concurrent and threads",
                             env=dict(redis_env, HALVIK_REDIS_PREFIX="examples"))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert outcomes == {REGISTRY_CONTENTION.format("threads"): "FAILED"}
    verdict = [line for line in proc.stdout.splitlines() if line.startswith("bound to another event loop: ")]
    assert len(verdict) == 1 and "RuntimeError" in verdict[0], proc.stdout


def ops_of(*calls):
    """Op records from (worker, name, result, start, end) tuples, the acquire's `arg` unused."""
    from halvik_contracts._history import Op

    return [Op(worker, f"{name}()", name, 2 if name == "set_capacity" else None, result, start, end)
            for worker, name, result, start, end in calls]


SET = ("kit", "set_capacity", None, 0.0, 0.5)


@pytest.mark.parametrize("calls, failing", [
    # Three holds overlap at capacity 2: whichever acquire takes effect last finds both tokens held.
    ([SET, ("a", "acquire", True, 1, 2), ("b", "acquire", True, 1, 2), ("c", "acquire", True, 3, 4),
      ("a", "release", None, 5, 6), ("b", "release", None, 5, 6), ("c", "release", None, 5, 6)], "c"),
    # c's acquire overlaps b's release, so it can take effect after it: no violation.
    ([SET, ("a", "acquire", True, 1, 2), ("b", "acquire", True, 1, 2), ("b", "release", None, 3, 3.5),
      ("c", "acquire", True, 3.2, 4), ("a", "release", None, 5, 6), ("c", "release", None, 5, 6)], None),
    # A refusal that overlaps a release may take effect before it: no violation.
    ([SET, ("a", "acquire", True, 1, 2), ("b", "acquire", True, 1, 2), ("c", "acquire", False, 2.5, 4),
      ("a", "release", None, 3, 5), ("b", "release", None, 5, 6)], None),
    # Every token was back before the refusal began: a token was lost.
    ([SET, ("a", "acquire", True, 1, 2), ("a", "release", None, 3, 4), ("b", "acquire", False, 5, 6)], "b"),
    # Concurrent acquires, each alone legal, cannot both take effect below the capacity of 2 while a holds.
    ([SET, ("a", "acquire", True, 1, 2), ("b", "acquire", True, 3, 5), ("c", "acquire", True, 4, 6),
      ("b", "release", None, 7, 8), ("c", "release", None, 7, 8), ("a", "release", None, 9, 10)], "b|c"),
])
def test_the_history_check_is_exact_on_small_semaphore_histories(calls, failing):
    from halvik_contracts._history import first_violation
    from halvik_contracts._models import semaphore_step

    found = first_violation(ops_of(*calls), semaphore_step, (0, 0))
    assert (found and found.worker) == failing or (failing and found.worker in failing.split("|"))


def test_minimising_keeps_what_shows_the_violation_and_drops_only_what_cannot_hide_one():
    """Many holds and refusals around one over-admission: what is left is the set_capacity and the
    three holds that overlap; and a lost token keeps the holds that overlap its refusal, since
    dropping them could make a legal refusal look wrong."""
    from halvik_contracts._history import first_violation, minimise
    from halvik_contracts._models import semaphore_step, semaphore_units

    calls = [SET]
    for i in range(40):  # two workers taking turns at capacity 2, a third refused while both hold
        t = 10.0 * i + 1
        calls += [("a", "acquire", True, t, t + 1), ("b", "acquire", True, t, t + 1),
                  ("c", "acquire", False, t + 2, t + 3), ("a", "release", None, t + 4, t + 5),
                  ("b", "release", None, t + 4, t + 5)]
    calls += [("a", "acquire", True, 500, 501), ("b", "acquire", True, 500, 501), ("c", "acquire", True, 502, 503),
              ("a", "release", None, 504, 505), ("b", "release", None, 504, 505), ("c", "release", None, 504, 505)]
    ops = ops_of(*calls)
    shown = minimise(semaphore_units(ops), semaphore_step, (0, 0))
    assert [(op.worker, op.name, op.start) for op in shown] == [
        ("kit", "set_capacity", 0.0), ("a", "acquire", 500), ("b", "acquire", 500), ("c", "acquire", 502),
        ("a", "release", 504), ("b", "release", 504), ("c", "release", 504)]
    assert first_violation(shown, semaphore_step, (0, 0)).worker == "c"

    lost = ops_of(SET, ("a", "acquire", True, 1, 2), ("b", "acquire", True, 1, 2), ("b", "release", None, 3, 4),
                  ("c", "acquire", False, 10, 11), ("a", "release", None, 29, 30))
    shown = minimise(semaphore_units(lost), semaphore_step, (0, 0))
    assert [(op.worker, op.name) for op in shown] == [("kit", "set_capacity"), ("a", "acquire"), ("c", "acquire"),
                                                      ("a", "release")]


@pytest.mark.parametrize("due, clock, handed, legal", [
    (100.0, (110.0, 110.1), 1, True),    # due long before the sweep: handed out
    (100.0, (110.0, 110.1), 0, False),   # ... and must be
    (111.0, (110.0, 110.1), 0, True),    # due within the skew of the sweep's clock: either
    (111.0, (110.0, 110.1), 1, True),
    (113.0, (110.0, 110.1), 1, False),   # due after the clock and the skew: a sweep that fires early
])
def test_the_timer_model_leaves_the_instant_open_within_the_clock_skew(due, clock, handed, legal):
    from halvik_contracts._history import Op, first_violation
    from halvik_contracts._models import registry_step

    ops = [Op("a", "register_timer()", "register", due, None, 0, 1),
           Op("b", "sweep_expired_timers()", "sweep", clock, handed, 2, 3)]
    assert (first_violation(ops, registry_step("timer", 2.0), ()) is None) == legal
