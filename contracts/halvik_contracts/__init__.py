"""Conformance checks for implementations of the runtime's distributed contracts.

`TokenSemaphore`, `WaiterRegistry` and `SpawnDispatcher` are where the runtime outgrows one process.
This package checks any implementation of them against what the contracts fix, as a pytest plugin:

    python3 -m pytest --pyargs halvik_contracts --token-semaphore MODULE:FACTORY \
        --waiter-registry MODULE:FACTORY --spawn-dispatcher MODULE:FACTORY

Name at least one (a run with none is a usage error); the checks of a protocol not named are
skipped. `python3 -m pytest --help` lists the other options under "halvik contracts".
"""

__version__ = "0.1.0"
