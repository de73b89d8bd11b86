"""classify_failure: the four labels, their precedence, the signal prefix, the memory reading's
conversion and the errors that leave the function. Binding, the exact-dict test and traceback
entries are in test_frame.py."""

import copy
import decimal
import fractions

import pytest

from halvik_runtime.core.runtime import ruinsort
from halvik_runtime.core.runtime.ruinsort import classify_failure

SIGNAL, OOM, ABNORMAL, UNKNOWN = "terminated_by_signal", "suspected_oom", "abnormal_exit", "unknown"


@pytest.mark.parametrize(
    "envelope, label",
    [
        ({}, UNKNOWN),
        ({"last_event": "signal_SIGTERM", "memory_rss_mb": 4096}, SIGNAL),
        ({"last_event": "signal_SIGKILL"}, SIGNAL),
        ({"last_event": "signal_"}, SIGNAL),
        ({"last_event": "step_completed", "memory_rss_mb": 1}, OOM),
        ({"memory_rss_mb": 8192}, OOM),
        ({"last_event": "step_completed", "memory_rss_mb": 0}, ABNORMAL),
        ({"last_event": "step_completed", "memory_rss_mb": -3}, ABNORMAL),
        ({"last_event": "step_completed"}, ABNORMAL),
        ({"last_event": ""}, ABNORMAL),
        ({"memory_mb": 10**9}, ABNORMAL),  # not a key the function reads
        ({"status": "failed", "exit_code": 137}, ABNORMAL),
        ({"last_event": "step_completed", "memory_rss_mb": None}, ABNORMAL),
        # Precedence: the memory reading is never looked at once the event is a signal event.
        ({"last_event": "signal_SIGTERM", "memory_rss_mb": float("inf")}, SIGNAL),
        ({"last_event": "signal_SIGTERM", "memory_rss_mb": "not a number"}, SIGNAL),
    ],
)
def test_labels(envelope, label):
    before = copy.deepcopy(envelope)
    assert classify_failure(envelope) == label
    assert classify_failure(envelope_data=envelope) == label
    assert envelope == before  # the function changes nothing


@pytest.mark.parametrize(
    "event, is_signal",
    [
        ("signal_SIGTERM", True),
        ("signal_", True),
        ("signal_ with trailing text", True),
        ("SIGNAL_SIGTERM", False),
        ("Signal_SIGTERM", False),
        (" signal_SIGTERM", False),
        ("terminated_by_signal", False),
        ("signal", False),
        ("signal-SIGTERM", False),
        ("received signal_SIGTERM", False),
    ],
)
def test_signal_prefix(event, is_signal):
    # A positive reading shows that a non-matching event falls through to the memory test.
    assert classify_failure({"last_event": event, "memory_rss_mb": 5}) == (SIGNAL if is_signal else OOM)


class Startswith:
    """An event value whose own `startswith` answers."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def startswith(self, *args):
        self.calls.append(args)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Falsy:
    def __bool__(self):
        return False


class BoolRaises:
    def __bool__(self):
        raise ValueError("no truth value")


class MyStr(str):
    def startswith(self, prefix, *rest):
        return prefix == "signal_" and "SIG" in self


@pytest.mark.parametrize(
    "answer, label",
    [(True, SIGNAL), ("yes", SIGNAL), (1, SIGNAL), (False, OOM), (0, OOM), ([], OOM), (Falsy(), OOM)],
)
def test_event_values_own_startswith_decides(answer, label):
    event = Startswith(answer)
    assert classify_failure({"last_event": event, "memory_rss_mb": 5}) == label
    assert event.calls == [("signal_",)]


def test_str_subclass_event_uses_its_own_startswith():
    assert classify_failure({"last_event": MyStr("got SIGTERM"), "memory_rss_mb": 5}) == SIGNAL
    assert classify_failure({"last_event": MyStr("signal_none"), "memory_rss_mb": 5}) == OOM


class IntOf:
    """A number-like object whose integer conversion returns `value` (or raises it)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class IndexOf:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntWithOwnInt(int):
    def __int__(self):
        return 0


class OwnValueError(ValueError):
    pass


@pytest.mark.parametrize(
    "reading, label",
    [
        pytest.param(1, OOM, id="int-1"),
        pytest.param(10**30, OOM, id="int-huge"),
        pytest.param(-(10**30), ABNORMAL, id="int-huge-negative"),
        pytest.param("2048", OOM, id="str-digits"),
        pytest.param(" 42\n", OOM, id="str-whitespace"),
        pytest.param("+7", OOM, id="str-plus"),
        pytest.param("1_000", OOM, id="str-underscore"),
        pytest.param("-5", ABNORMAL, id="str-negative"),
        pytest.param("0", ABNORMAL, id="str-zero"),
        pytest.param("12.5", ABNORMAL, id="str-decimal-point"),
        pytest.param("1e3", ABNORMAL, id="str-exponent"),
        pytest.param("lots", ABNORMAL, id="str-letters"),
        pytest.param("", ABNORMAL, id="str-empty"),
        pytest.param("0x10", ABNORMAL, id="str-hex"),
        pytest.param(12.9, OOM, id="float-truncated"),
        pytest.param(0.9, ABNORMAL, id="float-below-1"),
        pytest.param(-0.5, ABNORMAL, id="float-negative-to-0"),
        pytest.param(float("nan"), ABNORMAL, id="float-nan"),
        pytest.param(True, OOM, id="true"),
        pytest.param(False, ABNORMAL, id="false"),
        pytest.param(b"2048", OOM, id="bytes-digits"),
        pytest.param(b"lots", ABNORMAL, id="bytes-letters"),
        pytest.param(b"\xff", ABNORMAL, id="bytes-undecodable"),
        pytest.param(bytearray(b"64"), OOM, id="bytearray"),
        pytest.param(decimal.Decimal("3.7"), OOM, id="decimal"),
        pytest.param(fractions.Fraction(1, 2), ABNORMAL, id="fraction"),
        pytest.param(None, ABNORMAL, id="none"),
        pytest.param([2048], ABNORMAL, id="list"),
        pytest.param(object(), ABNORMAL, id="object"),
        pytest.param(3j, ABNORMAL, id="complex"),
        pytest.param(IndexOf(3), OOM, id="index"),
        pytest.param(IntOf(7), OOM, id="int-method"),
        pytest.param(IntOf(0), ABNORMAL, id="int-method-zero"),
        pytest.param(IntOf("7"), ABNORMAL, id="int-method-returns-str"),
        pytest.param(IntOf(OwnValueError("bad")), ABNORMAL, id="int-method-raises-valueerror-subclass"),
        pytest.param(IntOf(TypeError("bad")), ABNORMAL, id="int-method-raises-typeerror"),
        # int() of an int subclass goes through the subclass's own conversion.
        pytest.param(IntWithOwnInt(5), ABNORMAL, id="int-subclass"),
    ],
)
def test_memory_reading(reading, label):
    assert classify_failure({"last_event": "step_completed", "memory_rss_mb": reading}) == label


@pytest.mark.parametrize(
    "envelope, exc_type",
    [
        ({"last_event": None}, AttributeError),
        ({"last_event": 42, "memory_rss_mb": 4096}, AttributeError),
        ({"last_event": ["signal_SIGTERM"]}, AttributeError),
        ({"last_event": b"signal_SIGTERM"}, TypeError),  # bytes.startswith refuses a str prefix
        ({"last_event": Startswith(KeyError("from startswith"))}, KeyError),
        ({"last_event": Startswith(BoolRaises())}, ValueError),  # the signal step is not guarded
        ({"memory_rss_mb": float("inf")}, OverflowError),
        ({"memory_rss_mb": float("-inf")}, OverflowError),
        ({"memory_rss_mb": IntOf(OverflowError("too big"))}, OverflowError),
        ({"memory_rss_mb": IntOf(KeyError("passed on"))}, KeyError),
        ({"memory_rss_mb": IntOf(ZeroDivisionError("passed on"))}, ZeroDivisionError),
    ],
)
def test_errors_leave_the_function(envelope, exc_type):
    with pytest.raises(exc_type):
        classify_failure(envelope)


def test_error_from_the_conversion_is_passed_on_unchanged():
    error = KeyError("the very one")
    with pytest.raises(KeyError) as info:
        classify_failure({"memory_rss_mb": IntOf(error)})
    assert info.value is error


@pytest.mark.parametrize(
    "envelope",
    [{}, {"last_event": "signal_SIGTERM"}, {"memory_rss_mb": "2048"}, {"last_event": "x"}],
)
def test_result_is_an_exact_str(envelope):
    assert type(classify_failure(envelope)) is str


def test_docstrings():
    module_doc = ruinsort.__doc__
    for text in (
        "Redis",
        "Django",
        "from halvik_runtime.core.runtime.ruinsort import classify_failure",
        "reason = classify_failure(envelope_data)",
    ):
        assert text in module_doc
    function_doc = classify_failure.__doc__
    for text in ("last_event", "memory_rss_mb", SIGNAL, OOM, ABNORMAL, UNKNOWN):
        assert text in function_doc


def test_module_exports_only_the_classifier():
    public = {n for n in vars(ruinsort) if not n.startswith("__")}
    assert public == {"classify_failure"}
