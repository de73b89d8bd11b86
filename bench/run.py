"""Benchmark pairs: each operation of a module against an idiomatic pure-Python equivalent.

Every `bench/bench_*.py` file defines `PAIRS`, a list of `Speedup` and `Floor` entries. Both sides
of a pair run in this one process, interleaved, each timed as the best of several rounds, so the
ratio is meaningful on a shared, noisy machine even where the absolute times are not. Each side is
a zero-argument callable; what the harness itself spends to call one (measured on an empty function
in the same rounds) is taken off both sides, so the figures are those of the operations.

    ./dev bench                        all pairs, timed
    ./dev bench costbook               only the files whose name contains "costbook"
    ./dev bench --instructions [...]   instructions per call instead of time, counted by callgrind

Instruction counts do not depend on what else the machine is doing, so they repeat exactly from run
to run; they are a proxy for time (a cache miss counts as one instruction), and the timed figures
remain the measure of speed.
"""

from __future__ import annotations

import dataclasses
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import timeit
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent


@dataclasses.dataclass
class Speedup:
    """`ours` should be at least `target` times faster than `python`."""

    name: str
    ours: Callable[[], object]
    python: Callable[[], object]
    target: float


@dataclasses.dataclass
class Floor:
    """`ours` should cost at most `target` times what `floor` (a builtin call) costs."""

    name: str
    ours: Callable[[], object]
    floor: Callable[[], object]
    target: float


def best_time(fn: Callable[[], object], number: int) -> float:
    return timeit.Timer(fn).timeit(number=number) / number


def measure_time(a: Callable[[], object], b: Callable[[], object], rounds: int = 11) -> tuple[float, float]:
    number, _ = timeit.Timer(a).autorange()
    number = max(number, 1000)
    ta = tb = base = float("inf")
    for _ in range(rounds):  # interleaved, so drift in machine load hits both sides alike
        ta = min(ta, best_time(a, number))
        tb = min(tb, best_time(b, number))
        base = min(base, best_time(nothing, number))
    return net(ta, base), net(tb, base)


def net(cost: float, baseline: float) -> float:
    """A side's cost less the harness's own cost of calling it (never below a tenth of the cost)."""
    return max(cost - baseline, cost / 10)


def count_instructions(path: pathlib.Path, index: int, side: str, fn: Callable[[], object]) -> float:
    """Instructions per call of one side of one pair: callgrind's totals for n and 3n calls, differenced."""

    def total(calls: int) -> int:
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
                   __file__, "--calls", str(path), str(index), side, str(calls)]
        # A fixed hash seed: the two runs must lay out their dicts and sets alike.
        env = dict(os.environ, PYTHONHASHSEED="0")
        out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stderr
        return int(re.search(r"refs:\s+([\d,]+)", out).group(1).replace(",", ""))

    # About 5 ms of calls at full speed: enough to drown the start-up, little enough for callgrind.
    seconds = timeit.Timer(fn).timeit(number=20) / 20
    n = max(5, min(2000, int(0.005 / max(seconds, 1e-9))))
    return (total(3 * n) - total(n)) / (2 * n)


_baseline_instructions: float | None = None


def measure_instructions(path: pathlib.Path, index: int, pair: Speedup | Floor) -> tuple[float, float]:
    global _baseline_instructions
    if _baseline_instructions is None:
        _baseline_instructions = count_instructions(pathlib.Path("baseline"), 0, "ours", nothing)
    base = _baseline_instructions
    return (net(count_instructions(path, index, "ours", pair.ours), base),
            net(count_instructions(path, index, "other", other_side(pair)), base))


def other_side(pair: Speedup | Floor) -> Callable[[], object]:
    return pair.python if isinstance(pair, Speedup) else pair.floor


def load(path: pathlib.Path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def nothing() -> None:
    """The baseline: what calling a side costs the harness, whatever the side does."""


def run_calls(path: str, index: str, side: str, calls: str) -> int:
    """The child of a counted run: one side of one pair, called `calls` times (after a warm-up)."""
    if path == "baseline":
        fn = nothing
    else:
        pair = load(pathlib.Path(path)).PAIRS[int(index)]
        fn = pair.ours if side == "ours" else other_side(pair)
    for _ in range(50):
        fn()
    for _ in range(int(calls)):
        fn()
    return 0


def main(argv: list[str]) -> int:
    sys.path.insert(0, str(HERE))
    # Benchmark files import Speedup and Floor from `run`: let them find this very module.
    sys.modules.setdefault("run", sys.modules[__name__])
    if argv[:1] == ["--calls"]:
        return run_calls(*argv[1:])
    if argv[:1] == ["e2e"]:  # the end-to-end program (e2e.py), not a pair file
        import e2e
        return e2e.main(argv[1:])
    instructions = argv[:1] == ["--instructions"]
    if instructions:
        argv = argv[1:]
    files = sorted(HERE.glob("bench_*.py"))
    if argv:
        files = [f for f in files if any(a in f.stem for a in argv)]
    missed = 0
    unit = "instr" if instructions else "ns"
    print(f"{'pair':58} {'ours':>10} {'other':>10} {'ratio':>8}  target")
    for path in files:
        for index, pair in enumerate(load(path).PAIRS):
            if instructions:
                ours, other = measure_instructions(path, index, pair)
            else:
                ours, other = (t * 1e9 for t in measure_time(pair.ours, other_side(pair)))
            if isinstance(pair, Speedup):
                ratio = other / ours
                ok = ratio >= pair.target
                goal = f">= {pair.target}x faster than Python"
            else:
                ratio = ours / other
                ok = ratio <= pair.target
                goal = f"<= {pair.target}x the floor"
            missed += not ok
            mark = "" if ok else "  (missed)"
            print(f"{pair.name:58} {ours:8.0f}{unit:<2} {other:8.0f}{unit:<2} {ratio:7.2f}x  {goal}{mark}", flush=True)
    print(f"{missed} target(s) missed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
