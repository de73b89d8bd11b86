"""Benchmark pairs: each operation of a module against an idiomatic pure-Python equivalent.

Every `bench/bench_*.py` file defines `PAIRS`, a list of `Speedup` and `Floor` entries. Both sides
of a pair run in this one process, interleaved, each timed as the best of several rounds, so the
ratio is meaningful on a shared, noisy machine even where the absolute times are not.

    ./dev bench               all pairs
    ./dev bench costbook      only the files whose name contains "costbook"
"""

from __future__ import annotations

import dataclasses
import importlib.util
import pathlib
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


def best_time(fn: Callable[[], object], number: int, rounds: int) -> float:
    timer = timeit.Timer(fn)
    return min(timer.repeat(repeat=rounds, number=number)) / number


def measure(a: Callable[[], object], b: Callable[[], object], rounds: int = 7) -> tuple[float, float]:
    number, _ = timeit.Timer(a).autorange()
    number = max(number, 1000)
    ta = tb = float("inf")
    for _ in range(rounds):  # interleaved, so drift in machine load hits both sides alike
        ta = min(ta, best_time(a, number, 1))
        tb = min(tb, best_time(b, number, 1))
    return ta, tb


def load(path: pathlib.Path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv: list[str]) -> int:
    sys.path.insert(0, str(HERE))
    # Benchmark files import Speedup and Floor from `run`: let them find this very module.
    sys.modules.setdefault("run", sys.modules[__name__])
    files = sorted(HERE.glob("bench_*.py"))
    if argv:
        files = [f for f in files if any(a in f.stem for a in argv)]
    missed = 0
    print(f"{'pair':58} {'ours':>10} {'other':>10} {'ratio':>8}  target")
    for path in files:
        for pair in load(path).PAIRS:
            if isinstance(pair, Speedup):
                ours, other = measure(pair.ours, pair.python)
                ratio = other / ours
                ok = ratio >= pair.target
                goal = f">= {pair.target}x faster than Python"
                shown = f"{ratio:7.2f}x"
            else:
                ours, other = measure(pair.ours, pair.floor)
                ratio = ours / other
                ok = ratio <= pair.target
                goal = f"<= {pair.target}x the floor"
                shown = f"{ratio:7.2f}x"
            missed += not ok
            mark = "" if ok else "  (missed)"
            print(f"{pair.name:58} {ours * 1e9:8.0f}ns {other * 1e9:8.0f}ns {shown}  {goal}{mark}")
    print(f"{missed} target(s) missed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
