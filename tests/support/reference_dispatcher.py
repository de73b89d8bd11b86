"""The in-memory dispatcher's `enqueue_children` and `collect_results` written as the plain Python
they describe: the children one after another, each result labelled or turned into an error result,
the stop rules, then the results stored with set-default semantics. Tests run the dispatcher and
this reference through the same calls, with specs and policies whose reads run code, and want the
same answers and the same stored results."""

from halvik_runtime.core.runtime.spawn import ChildResult


class ReferenceDispatcher:
    # What a failed child's result is made of; the benchmarks' pure-Python side uses a dict subclass
    # of its own.
    result_class = ChildResult

    def __init__(self, *, child_runner):
        self._child_runner = child_runner
        self._pending = {}

    async def enqueue_children(self, *, parent_run_id, parent_resume_key, specs, return_when, timeout_seconds,
                               group_key=None, tenant_id=None, parent_trace_id=None, parent_span_id=None,
                               parent_sub_user_identity=None):
        results, ids = {}, []
        for i, spec in enumerate(specs):
            child_run_id = f"inmem-{parent_run_id}-{parent_resume_key}-{i}"
            ids.append(child_run_id)
            try:
                result = await self._child_runner(spec)
                result["child_run_id"] = child_run_id
                result["spec"] = spec.to_dict()
            except Exception as e:
                result = self.result_class(child_run_id=child_run_id, spec=spec.to_dict(), output=None, error=str(e),
                                           cost_usd=0.0, tokens=0, duration_ms=0.0)
            results[child_run_id] = result
            if return_when == "first_success" and result.get("output") is not None:
                break
            if return_when == "any":
                break
        self._pending.setdefault(parent_run_id, {})[parent_resume_key] = results
        return ids

    async def collect_results(self, *, parent_run_id, resume_key):
        return self._pending.get(parent_run_id, {}).pop(resume_key, {})
