"""Time of one call through the class frame, and its ratio to the same call
into a module written straight against the C API, as `name: value` lines.

With VIVIREVE_BENCH_CASE, VIVIREVE_BENCH_SIDE ("ours" or "capi") and
VIVIREVE_BENCH_CALLS set, it only makes that many calls of the one case on the
one side, for an instruction counter to measure (call_instructions.sh)."""
import os
import timeit

import _vivireve_binding_testing as ours
import _vivireve_capi_testing as capi

tag = os.environ.get("VIVIREVE_BENCH_TAG", "py")
NUMBER = 200_000
ROUNDS = 9
cases = {
    "method_positional": "probe.get_code('x')",
    "method_keyword": "probe.find_spec('x', path=None)",
    "getter": "probe.label",
    "module_function": "module.new_probe('x')",
    "loop": "probe",  # the timing loop alone, for the instruction counter
}
sides = {"ours": (ours, ours.Probe("bench")), "capi": (capi, capi.new_probe("bench"))}


def timer(case, side):
    module, probe = sides[side]
    return timeit.Timer(cases[case], globals={"module": module, "probe": probe})


if "VIVIREVE_BENCH_CASE" in os.environ:
    timer(os.environ["VIVIREVE_BENCH_CASE"], os.environ["VIVIREVE_BENCH_SIDE"]).timeit(
        int(os.environ["VIVIREVE_BENCH_CALLS"]))
else:
    for name in [case for case in cases if case != "loop"]:
        timers = {side: timer(name, side) for side in sides}
        best = {side: float("inf") for side in sides}
        for _ in range(ROUNDS):  # alternated, so that both sides meet the same machine
            for side, each in timers.items():
                best[side] = min(best[side], each.timeit(NUMBER))
        print(f"binding_{name}_{tag}_ns: {best['ours'] / NUMBER * 1e9:.1f}")
        print(f"binding_{name}_over_capi_{tag}: {best['ours'] / best['capi']:.3f}")
