"""Time of one call through the class frame, and its ratio to the same call
into a module written straight against the C API, as `name: value` lines."""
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
}
sides = {"ours": (ours, ours.Probe("bench")), "capi": (capi, capi.new_probe("bench"))}
for name, statement in cases.items():
    timers = {side: timeit.Timer(statement, globals={"module": module, "probe": probe})
              for side, (module, probe) in sides.items()}
    best = {side: float("inf") for side in sides}
    for _ in range(ROUNDS):  # alternated, so that both sides meet the same machine
        for side, timer in timers.items():
            best[side] = min(best[side], timer.timeit(NUMBER))
    print(f"binding_{name}_{tag}_ns: {best['ours'] / NUMBER * 1e9:.1f}")
    print(f"binding_{name}_over_capi_{tag}: {best['ours'] / best['capi']:.3f}")
