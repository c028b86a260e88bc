"""Time of one call through the class frame, printed as `name: value` lines."""
import os
import timeit

import _vivireve_binding_testing as t

tag = os.environ.get("VIVIREVE_BENCH_TAG", "py")
probe = t.Probe("bench")
cases = {
    "method_positional": lambda: probe.get_code("x"),
    "method_keyword": lambda: probe.find_spec("x", path=None),
    "getter": lambda: probe.label,
    "module_function": lambda: t.new_probe("x"),
}
for name, call in cases.items():
    number = 200_000
    best = min(timeit.repeat(call, number=number, repeat=5))
    print(f"binding_{name}_{tag}_ns: {best / number * 1e9:.1f}")
