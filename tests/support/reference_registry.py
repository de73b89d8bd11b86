"""The in-memory registry's scans written as the plain Python loops they are: a for statement over
the list, survivors and results appended one by one. Tests run the registry and this reference
through the same operations, with code running in the middle of the scans, and want the same
answers and the same lists."""


def reference_matches(match, payload):
    """A signal waiter's predicate as the plain loop: every key of `match` equal in `payload`."""
    for k, v in match.items():
        if payload.get(k) != v:
            return False
    return True


class ReferenceScans:
    def __init__(self, *, clock):
        self._clock = clock
        self._signal_waiters = []
        self._timers = []

    async def register_signal_waiter(self, waiter):
        self._signal_waiters.append(waiter)

    async def register_timer(self, waiter):
        self._timers.append(waiter)

    async def resolve_signal(self, *, signal_name, payload):
        remaining, matched = [], []
        for w in self._signal_waiters:
            if w.matches(signal_name, payload):
                matched.append((w.parent_run_id, w.resume_key, dict(payload)))
            else:
                remaining.append(w)
        self._signal_waiters = remaining
        return matched

    async def sweep_expired_timers(self):
        now = self._clock()
        expired, remaining = [], []
        for w in self._timers:
            if w.resume_at_unix <= now:
                expired.append((w.parent_run_id, w.resume_key))
            else:
                remaining.append(w)
        self._timers = remaining
        return expired

    def signal_waiter_count(self):
        return len(self._signal_waiters)

    def timer_count(self):
        return len(self._timers)
