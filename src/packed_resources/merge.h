// Combining two records of one name, and copying a record out of its blob.
#pragma once

#include "packed_resources/resource.h"
#include "support/error.h"

namespace vivireve::packed {

// Merges `other` into `target`: flags are ORed, and every field that `other`
// has (even empty) replaces the target's whole value. Fails, leaving the
// target unchanged, when the names differ.
Status merge_resource_into(PackedResource& target, PackedResource&& other);

// A copy of `source` that owns every value and so outlives any blob.
PackedResource deep_copy_resource(const PackedResource& source);

} // namespace vivireve::packed
