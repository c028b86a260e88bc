// Which allocator serves CPython's memory domains.
#pragma once

namespace vivireve {

// Default installs nothing (CPython's own allocators). Tracking serves every
// request from the host heap and verifies each release. The other three are
// names only: this build does not include them.
enum class AllocatorBackend { Default, Tracking, Jemalloc, Mimalloc, Snmalloc };

} // namespace vivireve
