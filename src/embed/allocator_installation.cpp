#include "embed/interpreter_parts.h"

namespace vivireve {
namespace {

constexpr std::array<PyMemAllocatorDomain, 3> kDomains = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                          PYMEM_DOMAIN_OBJ};

} // namespace

Result<ReplacedAllocators> ReplacedAllocators::install(const AllocatorHooks& hooks,
                                                       const LaunchConfig& launch) {
  ReplacedAllocators replaced;
  if (!hooks.memory_allocator()) return replaced; // CPython keeps its own allocators

  // pymalloc carves its arenas into blocks for the MEM and OBJ domains; our
  // arenas under someone else's domain allocator (or the reverse) would mix
  // two heaps, so refuse before anything is installed.
  if (launch.install_as_arena_allocator &&
      (launch.install_for_mem_domain || launch.install_for_obj_domain)) {
    return fail("A custom pymalloc arena allocator cannot be used with custom `mem` or `obj` "
                "domain allocators");
  }

  const std::array<bool, 3> wanted = {launch.install_for_raw_domain, launch.install_for_mem_domain,
                                      launch.install_for_obj_domain};
  // PyMem_SetAllocator copies the record, so a local copy is enough.
  PyMemAllocatorEx memory = *hooks.memory_allocator();
  for (std::size_t i = 0; i < kDomains.size(); ++i) {
    if (!wanted[i]) continue;
    PyMemAllocatorEx previous{};
    PyMem_GetAllocator(kDomains[i], &previous);
    replaced.domains_[i] = previous;
    PyMem_SetAllocator(kDomains[i], &memory);
  }
  if (launch.install_as_arena_allocator && hooks.arena_allocator()) {
    PyObjectArenaAllocator previous{};
    PyObject_GetArenaAllocator(&previous);
    replaced.arena_ = previous;
    PyObjectArenaAllocator arena = *hooks.arena_allocator();
    PyObject_SetArenaAllocator(&arena);
  }
  return replaced;
}

void ReplacedAllocators::restore() {
  if (arena_) PyObject_SetArenaAllocator(&*arena_);
  arena_.reset();
  // The reverse of the installation order.
  for (std::size_t i = kDomains.size(); i-- > 0;) {
    if (domains_[i]) PyMem_SetAllocator(kDomains[i], &*domains_[i]);
    domains_[i].reset();
  }
}

} // namespace vivireve
