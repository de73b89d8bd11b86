"""tokens: the token-semaphore contract."""

import inspect
import typing

import pytest

from halvik_runtime.core.runtime import tokens
from halvik_runtime.core.runtime.tokens import TokenSemaphore


class Str(str):
    pass


class Semaphore(TokenSemaphore):
    """Derives from the protocol and overrides nothing."""


class Duck:
    def try_acquire(self, queue):
        return True

    def release(self, queue):
        pass

    def set_capacity(self, queue, count):
        pass


def test_module_attributes():
    assert tokens.Protocol is typing.Protocol
    assert tokens.runtime_checkable is typing.runtime_checkable
    assert TokenSemaphore.__module__ == "halvik_runtime.core.runtime.tokens"
    assert TokenSemaphore.__bases__ == (typing.Protocol,)
    for name in ("InMemoryTokenSemaphore", "RedisTokenSemaphore", "throttle"):
        assert name in TokenSemaphore.__doc__


@pytest.mark.parametrize(
    "obj, expected",
    [
        (Duck(), True),
        (Semaphore(), True),
        (type("NoRelease", (), {"try_acquire": Duck.try_acquire, "set_capacity": Duck.set_capacity})(), False),
        (type("NoAcquire", (), {"release": Duck.release, "set_capacity": Duck.set_capacity})(), False),
        (object(), False),
    ],
)
def test_isinstance(obj, expected):
    assert isinstance(obj, TokenSemaphore) is expected


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.try_acquire("default"),
        lambda s: s.try_acquire(queue="default"),
        lambda s: s.release("heavy"),
        lambda s: s.set_capacity("default", 4),
        lambda s: s.set_capacity(count=2.9, queue="default"),
        lambda s: s.set_capacity("default", True),
        lambda s: s.set_capacity("default", 10**30),
    ],
)
def test_protocol_operations_return_none(call):
    assert call(Semaphore()) is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.set_capacity("q", "5"), TypeError, "Argument 'count' has incorrect type (expected int, got str)"),
        (lambda s: s.set_capacity("q", None), TypeError, "Argument 'count' has incorrect type (expected int, got NoneType)"),
        (lambda s: s.set_capacity("q", [1]), TypeError, "Argument 'count' has incorrect type (expected int, got list)"),
        (lambda s: s.set_capacity(None, None), TypeError, "Argument 'count' has incorrect type (expected int, got NoneType)"),
        (lambda s: s.set_capacity(None, 1), TypeError, "Argument 'queue' has incorrect type (expected str, got NoneType)"),
        (lambda s: s.set_capacity("q", float("nan")), ValueError, "cannot convert float NaN to integer"),
        (lambda s: s.set_capacity("q", float("inf")), OverflowError, "cannot convert float infinity to integer"),
        (lambda s: s.set_capacity("q", 1j), TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
        (lambda s: s.try_acquire(None), TypeError, "Argument 'queue' has incorrect type (expected str, got NoneType)"),
        (lambda s: s.try_acquire(b"q"), TypeError, "Argument 'queue' has incorrect type (expected str, got bytes)"),
        (lambda s: s.release(Str("q")), TypeError, "Argument 'queue' has incorrect type (expected str, got Str)"),
        (lambda s: s.try_acquire(), TypeError, "try_acquire() takes exactly 2 positional arguments (1 given)"),
        (lambda s: s.release("a", "b"), TypeError, "release() takes exactly 2 positional arguments (3 given)"),
        (lambda s: s.set_capacity("q"), TypeError, "set_capacity() takes exactly 3 positional arguments (2 given)"),
        (lambda s: s.set_capacity("q", 1, size=2), TypeError, "set_capacity() got an unexpected keyword argument 'size'"),
        (lambda s: s.release("q", queue="q"), TypeError, "release() got multiple values for keyword argument 'queue'"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call(Semaphore())
    assert str(info.value) == message
    # only a subclass of a builtin type earns the note
    assert bool(getattr(info.value, "__notes__", None)) == ("got Str" in message)


def test_operations_are_plain_methods_with_their_contract():
    expected = {
        "try_acquire": "(self, queue: 'str') -> 'bool'",
        "release": "(self, queue: 'str') -> 'None'",
        "set_capacity": "(self, queue: 'str', count: 'int') -> 'None'",
    }
    for name, signature in expected.items():
        method = getattr(TokenSemaphore, name)
        assert str(inspect.signature(method)) == signature
        assert not inspect.iscoroutinefunction(method)
        assert method.__qualname__ == f"TokenSemaphore.{name}"
        assert method.__doc__
    assert "True" in TokenSemaphore.try_acquire.__doc__ and "False" in TokenSemaphore.try_acquire.__doc__
