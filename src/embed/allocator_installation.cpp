#include "embed/interpreter_parts.h"

namespace vivireve {
namespace {

constexpr std::array<PyMemAllocatorDomain, 3> kDomains = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                          PYMEM_DOMAIN_OBJ};
constexpr std::array<const char*, 3> kDomainNames = {"raw", "mem", "obj"};

// What the tracking allocator serves in this process. CPython keeps blocks
// across Py_FinalizeEx (pymalloc's arenas, some runtime state), so a block must
// find the allocator that made it in every later interpreter: once installed,
// the first tracking hooks serve their domains until the process ends, and
// every later construction asking for tracking shares their registry.
// Touched only by the holder of the interpreter guard.
struct ProcessAllocators {
  std::optional<AllocatorHooks> tracking;
  std::array<bool, 3> tracked_domains{};
  bool tracked_arena = false;
  // Some construction initialised CPython's core: from then on blocks of the
  // allocators in place may be alive, and a domain can no longer change hands.
  bool cpython_has_run = false;
};

ProcessAllocators& process_allocators() {
  static NoDestroy<ProcessAllocators> allocators;
  return *allocators;
}

Status refuse_takeover(const char* domain) {
  return fail(std::string("the tracking allocator cannot take over the `") + domain +
              "` domain after CPython has run in this process with another allocator there");
}

} // namespace

Status install_allocator_hooks(AllocatorHooks hooks, const LaunchConfig& launch) {
  if (!hooks.memory_allocator()) return {}; // CPython keeps its own allocators

  // pymalloc carves its arenas into blocks for the MEM and OBJ domains; our
  // arenas under someone else's domain allocator (or the reverse) would mix
  // two heaps, so refuse before anything is installed.
  if (launch.install_as_arena_allocator &&
      (launch.install_for_mem_domain || launch.install_for_obj_domain)) {
    return fail("A custom pymalloc arena allocator cannot be used with custom `mem` or `obj` "
                "domain allocators");
  }

  ProcessAllocators& process = process_allocators();
  const std::array<bool, 3> wanted = {launch.install_for_raw_domain, launch.install_for_mem_domain,
                                      launch.install_for_obj_domain};
  // Blocks made by CPython's allocators in an earlier run would reach ours and
  // be refused as unknown: check every switch before touching anything.
  if (process.cpython_has_run) {
    for (std::size_t i = 0; i < kDomains.size(); ++i) {
      if (wanted[i] && !process.tracked_domains[i]) return refuse_takeover(kDomainNames[i]);
    }
    if (launch.install_as_arena_allocator && !process.tracked_arena) {
      return refuse_takeover("arena");
    }
  }
  if (!process.tracking) process.tracking = std::move(hooks);

  // PyMem_SetAllocator copies the record, so a local copy is enough.
  PyMemAllocatorEx memory = *process.tracking->memory_allocator();
  for (std::size_t i = 0; i < kDomains.size(); ++i) {
    if (!wanted[i] || process.tracked_domains[i]) continue;
    PyMem_SetAllocator(kDomains[i], &memory);
    process.tracked_domains[i] = true;
  }
  if (launch.install_as_arena_allocator && !process.tracked_arena) {
    PyObjectArenaAllocator arena = *process.tracking->arena_allocator();
    PyObject_SetArenaAllocator(&arena);
    process.tracked_arena = true;
  }
  return {};
}

void note_cpython_started() {
  process_allocators().cpython_has_run = true;
}

} // namespace vivireve
