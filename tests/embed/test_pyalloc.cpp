#include "embed/pyalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Under ASan, an impossible request must come back as NULL (CPython's contract)
// rather than stopping the test run.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace vivireve {
namespace {

constexpr std::size_t kImpossible = SIZE_MAX / 2;

bool aligned16(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 16 == 0;
}

std::string address_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return text;
}

class Tracking : public ::testing::Test {
protected:
  AllocatorHooks hooks = make_allocator_hooks(AllocatorBackend::Tracking);
  void* ctx() const { return hooks.registry(); }
  AllocationRegistry& registry() const { return *hooks.registry(); }
};

TEST(AllocatorHooksTest, DefaultBackendInstallsNothing) {
  AllocatorHooks hooks = make_allocator_hooks(AllocatorBackend::Default);
  EXPECT_FALSE(hooks.backend());
  EXPECT_FALSE(hooks.memory_allocator());
  EXPECT_FALSE(hooks.arena_allocator());
  EXPECT_EQ(hooks.registry(), nullptr);
}

TEST(AllocatorHooksTest, TrackingRecordsPointAtTheRegistryAcrossMoves) {
  AllocatorHooks built = make_allocator_hooks(AllocatorBackend::Tracking);
  AllocationRegistry* registry = built.registry();
  AllocatorHooks hooks = std::move(built);
  EXPECT_FALSE(built.memory_allocator()); // the moved-from hooks give up their records

  ASSERT_EQ(hooks.backend(), AllocatorBackend::Tracking);
  ASSERT_EQ(hooks.registry(), registry);
  const PyMemAllocatorEx& mem = *hooks.memory_allocator();
  const PyObjectArenaAllocator& arena = *hooks.arena_allocator();
  EXPECT_EQ(mem.ctx, registry);
  EXPECT_EQ(arena.ctx, registry);

  void* block = mem.malloc(mem.ctx, 40);
  void* arena_block = arena.alloc(arena.ctx, 256 * 1024);
  EXPECT_EQ(registry->lookup(block), (BlockLayout{40, 16}));
  EXPECT_EQ(registry->lookup(arena_block), (BlockLayout{256 * 1024, 16}));
  mem.free(mem.ctx, block);
  arena.free(arena.ctx, arena_block, 12345); // the size given back is ignored
  EXPECT_EQ(registry->live_blocks(), 0u);
}

TEST_F(Tracking, ZeroSizedRequestsGetDistinctOneByteBlocks) {
  std::vector<void*> blocks = {
      tracking_malloc(ctx(), 0),
      tracking_calloc(ctx(), 0, 8),
      tracking_calloc(ctx(), 8, 0),
      tracking_realloc(ctx(), nullptr, 0),
  };
  for (void* block : blocks) {
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(registry().lookup(block), (BlockLayout{1, 16}));
  }
  std::vector<void*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

  for (void* block : blocks)
    tracking_free(ctx(), block);
  tracking_free(ctx(), nullptr); // no effect
  EXPECT_EQ(registry().live_blocks(), 0u);
}

TEST_F(Tracking, CallocZeroFillsAndRefusesAnOverflowingProduct) {
  auto* block = static_cast<unsigned char*>(tracking_calloc(ctx(), 100, 8));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::all_of(block, block + 800, [](unsigned char b) { return b == 0; }));
  tracking_free(ctx(), block);

  EXPECT_EQ(tracking_calloc(ctx(), SIZE_MAX / 2 + 1, 2), nullptr);
  EXPECT_EQ(tracking_calloc(ctx(), SIZE_MAX, SIZE_MAX), nullptr);
  EXPECT_EQ(registry().live_blocks(), 0u);
}

TEST_F(Tracking, ReallocForms) {
  // NULL behaves as malloc.
  void* fresh = tracking_realloc(ctx(), nullptr, 64);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(registry().lookup(fresh), (BlockLayout{64, 16}));

  // Growing keeps the contents and moves the record with the block.
  std::memset(fresh, 0xAB, 64);
  auto* grown = static_cast<unsigned char*>(tracking_realloc(ctx(), fresh, 1 << 20));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(std::all_of(grown, grown + 64, [](unsigned char b) { return b == 0xAB; }));
  EXPECT_EQ(registry().lookup(grown), (BlockLayout{1 << 20, 16}));
  if (grown != fresh) {
    EXPECT_FALSE(registry().lookup(fresh));
  }

  // A new size of 0 gives a 1-byte block.
  void* shrunk = tracking_realloc(ctx(), grown, 0);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(registry().lookup(shrunk), (BlockLayout{1, 16}));
  EXPECT_EQ(registry().live_blocks(), 1u);
  tracking_free(ctx(), shrunk);
  EXPECT_EQ(registry().live_blocks(), 0u);
}

TEST_F(Tracking, OutOfMemoryReturnsNullAndKeepsExistingBlocks) {
  EXPECT_EQ(tracking_malloc(ctx(), kImpossible), nullptr);
  EXPECT_EQ(tracking_realloc(ctx(), nullptr, kImpossible), nullptr);
  EXPECT_EQ(registry().live_blocks(), 0u);

  auto* block = static_cast<unsigned char*>(tracking_malloc(ctx(), 32));
  std::memset(block, 0x5A, 32);
  EXPECT_EQ(tracking_realloc(ctx(), block, kImpossible), nullptr);
  EXPECT_EQ(registry().lookup(block), (BlockLayout{32, 16}));
  EXPECT_TRUE(std::all_of(block, block + 32, [](unsigned char b) { return b == 0x5A; }));
  tracking_free(ctx(), block);
}

TEST_F(Tracking, EveryBlockIsSixteenByteAligned) {
  std::vector<void*> blocks;
  for (std::size_t size = 1; size <= 4096; size = size * 3 / 2 + 1) {
    blocks.push_back(tracking_malloc(ctx(), size));
    blocks.push_back(tracking_calloc(ctx(), size, 3));
    void* resized = tracking_malloc(ctx(), 8);
    resized = tracking_realloc(ctx(), resized, size);
    blocks.push_back(tracking_realloc(ctx(), resized, size / 2 + 1));
  }
  for (void* block : blocks) {
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(aligned16(block)) << block;
    tracking_free(ctx(), block);
  }
  EXPECT_EQ(registry().live_blocks(), 0u);
}

// Many threads allocating, resizing and releasing at once; every record must
// end where it belongs, leaving the registry empty.
TEST_F(Tracking, ConcurrentUseLeavesAnEmptyRegistry) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<void*> live;
      for (int round = 0; round < kRounds; ++round) {
        std::size_t size = random() % 512;
        switch (random() % 4) {
        case 0:
          live.push_back(tracking_malloc(ctx(), size));
          break;
        case 1:
          live.push_back(tracking_calloc(ctx(), size, 2));
          break;
        case 2:
          if (!live.empty()) live.back() = tracking_realloc(ctx(), live.back(), size);
          break;
        default:
          if (!live.empty()) {
            tracking_free(ctx(), live.back());
            live.pop_back();
          }
        }
      }
      for (void* block : live)
        tracking_arena_free(ctx(), block, 0);
    });
  }
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_EQ(registry().live_blocks(), 0u);
}

// CPython's RAW domain, which is usable before initialisation, goes through the
// registry once the hooks are installed for it.
TEST_F(Tracking, CPythonRawDomainGoesThroughTheRegistry) {
  PyMemAllocatorEx previous{};
  PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &previous);
  PyMemAllocatorEx ours = *hooks.memory_allocator();
  PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &ours);

  void* block = PyMem_RawMalloc(24);
  bool recorded = registry().lookup(block).has_value();
  PyMem_RawFree(block);
  std::size_t after_free = registry().live_blocks();

  PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &previous);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(after_free, 0u);
}

using TrackingDeathTest = Tracking;

TEST_F(TrackingDeathTest, NullContextStops) {
  EXPECT_DEATH(tracking_malloc(nullptr, 8), "^must not pass NULL pointer\n");
  EXPECT_DEATH(tracking_calloc(nullptr, 1, 8), "^must not pass NULL pointer\n");
  EXPECT_DEATH(tracking_realloc(nullptr, nullptr, 8), "^must not pass NULL pointer\n");
  EXPECT_DEATH(tracking_free(nullptr, nullptr), "^must not pass NULL pointer\n");
  EXPECT_DEATH(tracking_arena_free(nullptr, nullptr, 0), "^must not pass NULL pointer\n");
}

TEST_F(TrackingDeathTest, ReleasingAnUnknownBlockStopsWithItsAddress) {
  void* block = tracking_malloc(ctx(), 16);
  tracking_free(ctx(), block);
  std::string expected = "^could not find allocated memory record: " + address_text(block) + "\n";
  EXPECT_DEATH(tracking_free(ctx(), block), expected);
  EXPECT_DEATH(tracking_arena_free(ctx(), block, 16), expected);
}

TEST_F(TrackingDeathTest, ResizingAnUnknownBlockStops) {
  alignas(16) static char not_ours[16];
  EXPECT_DEATH(tracking_realloc(ctx(), not_ours, 32), "^memory address not tracked\n");
}

TEST(AllocatorHooksDeathTest, BackendsOutsideTheBuildStop) {
  const std::pair<AllocatorBackend, const char*> cases[] = {
      {AllocatorBackend::Jemalloc, "jemalloc"},
      {AllocatorBackend::Mimalloc, "mimalloc"},
      {AllocatorBackend::Snmalloc, "snmalloc"},
  };
  for (auto [backend, name] : cases) {
    std::string expected = std::string("^") + name +
                           " allocator requested but it isn't compiled into this build "
                           "configuration; ";
    EXPECT_DEATH(make_allocator_hooks(backend), expected) << name;
  }
}

// A fatal stop inside the registry leaves it broken: code that runs while the
// process goes down (here an abort handler) and touches the registry stops too
// instead of reading the map.
AllocationRegistry* registry_seen_by_abort_handler = nullptr;

TEST_F(TrackingDeathTest, RegistryBrokenByAFatalStopStopsItsNextUser) {
  EXPECT_DEATH(
      {
        registry_seen_by_abort_handler = &registry();
        struct sigaction action {};
        action.sa_handler = [](int) { registry_seen_by_abort_handler->lookup(nullptr); };
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGABRT, &action, nullptr);
        tracking_free(ctx(), &action);
      },
      "could not find allocated memory record: 0x[0-9a-f]+\n"
      "allocation registry used after a fatal stop broke its lock\n");
}

} // namespace
} // namespace vivireve
