"""`parse_duration` written as the plain Python it describes: the benchmarks' pure-Python side,
and the reference the tests hold the module's number reading to."""

_DURATION_UNITS = {"s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0}


def parse_duration(value) -> float:
    if isinstance(value, (int, float)):
        return float(value)
    if not isinstance(value, str):
        raise ValueError(f"unsupported duration type: {type(value).__name__}")
    s = value.strip().lower()
    if not s:
        raise ValueError("empty duration string")
    total = 0.0
    num_buf = ""
    for ch in s:
        if ch.isdigit() or ch == ".":
            num_buf += ch
        elif ch in _DURATION_UNITS:
            if not num_buf:
                raise ValueError(f"duration unit {ch!r} with no preceding number in {value!r}")
            total += float(num_buf) * _DURATION_UNITS[ch]
            num_buf = ""
        elif ch.isspace():
            continue
        else:
            raise ValueError(f"unrecognized character {ch!r} in duration {value!r}")
    if num_buf:
        total += float(num_buf)
    if total <= 0:
        raise ValueError(f"duration must be positive: {value!r}")
    return total
