"""How many examples a hypothesis test runs.

The normal run takes them all. Under the sanitizer and the debug interpreter each example costs
several (ASan) to a hundred (the debug allocator, references counted, the collector at every
allocation) times as much, and there the property tests re-check memory rather than arithmetic:
`./dev sanitize` runs a third of them and `./dev debug` a tenth (HALVIK_EXAMPLES_DIVISOR). So does
`./dev arm64-ci`, CI's arm64 step, where every instruction is emulated (a tenth); `./dev installed
--arch arm64` runs them all on arm64 too.
"""

import os

_DIVISOR = int(os.environ.get("HALVIK_EXAMPLES_DIVISOR", "1"))


def examples(n: int) -> int:
    return max(10, n // _DIVISOR) if _DIVISOR > 1 else n
