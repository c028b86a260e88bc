// Invariants the packed resources fuzzers check on every input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "packed_resources/resource.h"
#include "packed_resources/writer.h"

namespace vivireve::packed::fuzzing {

// Stops the process (so the fuzzer keeps the input) when `holds` is false.
void require(bool holds, const char* what);

// Every borrowed value of `record` lies inside `input`.
void require_views_inside(const PackedResource& record, ByteView input);

// Deep copies of `records` own everything, write without error, read back
// equal to `records`, and write again to the same bytes.
void require_round_trip(const std::vector<PackedResource>& records,
                        std::optional<SectionPadding> padding);

} // namespace vivireve::packed::fuzzing
