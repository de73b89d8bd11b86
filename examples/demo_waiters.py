"""waiters: a run waits for approval, sleeps and asks a question; the infrastructure resolves them."""

from halvik_runtime.core.runtime.waiters import (
    InMemoryWaiterRegistry,
    SignalWaiter,
    TimerWaiter,
    UserInputWaiter,
    parse_duration,
)


def complete(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("suspended")


def main():
    for spec in ["30s", "2h30m", "1h 30m 15s", "1d", 90]:
        print(f"parse_duration({spec!r}) = {parse_duration(spec)}")
    try:
        parse_duration("5 min")
    except ValueError as error:
        print(f"parse_duration('5 min') -> ValueError: {error}")

    now = 1_700_000_000.0
    registry = InMemoryWaiterRegistry(clock=lambda: now)
    complete(registry.register_signal_waiter(SignalWaiter("run-1", "approve", "approval", {"request_id": 7})))
    complete(registry.register_signal_waiter(SignalWaiter("run-2", "approve", "approval", {"request_id": 8})))
    complete(registry.register_timer(TimerWaiter("run-3", "wake", now + parse_duration("5m"))))
    complete(registry.register_timer(TimerWaiter("run-4", "wake", now - 1)))
    complete(registry.register_user_input_waiter(UserInputWaiter("run-5", "ask", "Deploy?", ["yes", "no"])))

    resumed = complete(registry.resolve_signal(signal_name="approval", payload={"request_id": 7, "by": "ops"}))
    print(f"resolve_signal(approval, request 7) -> {resumed}; {registry.signal_waiter_count()} still waiting")
    print(f"sweep_expired_timers() -> {complete(registry.sweep_expired_timers())}; {registry.timer_count()} pending")
    answered = complete(registry.resolve_user_input(parent_run_id="run-5", resume_key="ask", response="yes"))
    print(f"resolve_user_input(run-5, ask) -> {answered}; {registry.user_input_waiter_count()} questions open")


if __name__ == "__main__":
    main()
