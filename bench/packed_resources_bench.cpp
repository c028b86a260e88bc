// Indexing and writing a synthetic blob of the application's shape: 2,948
// records, about 117 MB, sections for codes 0x03, 0x06, 0x07, 0x0b, 0x0c,
// 0x0e, 0x0f, 0x10, 0x13 and 0x14, records in bytewise name order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

#include "packed_resources/parser.h"
#include "packed_resources/writer.h"

namespace {

using namespace vivireve::packed;

constexpr int kRecords = 2948;

Bytes filler(std::mt19937& random, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes)
    byte = static_cast<std::uint8_t>(random());
  return Bytes(std::move(bytes));
}

Text text(std::string value) {
  return Text(std::move(value));
}

// Mostly modules held in memory (source and bytecode); some packages with
// data files and distribution metadata; files of packages kept beside the
// executable by relative path; extension modules with the DLLs they need.
std::vector<PackedResource> application_records() {
  std::mt19937 random(2948);
  std::vector<std::string> names;
  for (int i = 0; i < kRecords; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "package%03d.module_%05d", i / 25, (i * 7919) % 100000);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<PackedResource> records(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    PackedResource& r = records[i];
    r.name = text(names[i]);
    r.is_module = true;
    if (i % 10 == 9) { // a package's files beside the executable
      r.relative_path_module_source = RelativePath::from_utf8("lib\\wx\\" + names[i] + ".py");
      r.relative_path_module_bytecode = RelativePath::from_utf8("lib\\wx\\" + names[i] + ".pyc");
    } else {
      std::size_t source = 6'000 + random() % 30'000;
      r.in_memory_source = filler(random, source);
      r.in_memory_bytecode = filler(random, source + source / 8);
    }
    if (i % 40 == 0) {
      r.is_package = true;
      r.in_memory_package_resources.emplace();
      r.in_memory_package_resources->insert_or_assign(text("data.json"), filler(random, 3'000));
      r.in_memory_package_resources->insert_or_assign(text("py.typed"), Bytes());
    }
    if (i % 250 == 0) {
      r.in_memory_distribution_resources.emplace();
      for (const char* file : {"METADATA", "RECORD", "WHEEL", "top_level.txt", "INSTALLER"})
        r.in_memory_distribution_resources->insert_or_assign(text(file), filler(random, 2'000));
    }
    if (i % 300 == 1) {
      r.relative_path_package_resources.emplace();
      for (int item = 0; item < 20; ++item)
        r.relative_path_package_resources->insert_or_assign(
            text("icons/icon" + std::to_string(item) + ".png"),
            RelativePath::from_utf8("lib\\wx\\icons\\icon" + std::to_string(item) + ".png"));
    }
    if (i % 50 == 7) {
      r.is_extension_module = true;
      r.relative_path_extension_module_shared_library =
          RelativePath::from_utf8("lib\\" + names[i] + ".pyd");
      r.shared_library_dependency_names = {text("python310.dll"), text("VCRUNTIME140.dll")};
    }
  }
  return records;
}

const std::vector<PackedResource>& records() {
  static const auto built = application_records();
  return built;
}

const std::vector<std::uint8_t>& blob() {
  static const auto written = *write_resources_blob(records());
  return written;
}

std::size_t index_blob(ByteView bytes) {
  auto reader = open_resources_reader(bytes);
  if (!reader) std::abort();
  std::vector<PackedResource> indexed;
  indexed.reserve(advertised_resource_count(*reader));
  for (;;) {
    auto next = read_next_resource(*reader);
    if (!next) std::abort();
    if (!*next) break;
    indexed.push_back(std::move(**next));
  }
  benchmark::DoNotOptimize(indexed.data());
  return indexed.size();
}

void BM_IndexBlob(benchmark::State& state) {
  const auto& bytes = blob();
  std::size_t count = 0;
  for (auto _ : state)
    count = index_blob(bytes);
  state.counters["records"] = static_cast<double>(count);
  state.counters["blob_mb"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_IndexBlob)->Unit(benchmark::kMillisecond);

void BM_WriteBlob(benchmark::State& state) {
  std::size_t written = 0;
  for (auto _ : state) {
    auto out = write_resources_blob(records());
    if (!out) std::abort();
    written = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteBlob)->Unit(benchmark::kMillisecond);

// Pages touched while indexing: the blob lies in pages that are unreadable
// until first touched; each first touch is counted and opened for reading.
std::uint8_t* g_pages = nullptr;
std::size_t g_page_size = 0;
std::size_t g_page_count = 0;
std::vector<bool>* g_touched = nullptr;

void on_fault(int, siginfo_t* info, void*) {
  auto* at = static_cast<std::uint8_t*>(info->si_addr);
  if (at < g_pages || at >= g_pages + g_page_count * g_page_size) std::abort();
  std::size_t page = static_cast<std::size_t>(at - g_pages) / g_page_size;
  (*g_touched)[page] = true;
  mprotect(g_pages + page * g_page_size, g_page_size, PROT_READ);
}

void BM_IndexPagesTouched(benchmark::State& state) {
  const auto& bytes = blob();
  g_page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  g_page_count = (bytes.size() + g_page_size - 1) / g_page_size;
  void* mapping = mmap(nullptr, g_page_count * g_page_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) std::abort();
  g_pages = static_cast<std::uint8_t*>(mapping);
  std::memcpy(g_pages, bytes.data(), bytes.size());
  std::vector<bool> touched(g_page_count);
  g_touched = &touched;
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  struct sigaction previous {};
  sigaction(SIGSEGV, &action, &previous);
  for (auto _ : state) {
    std::fill(touched.begin(), touched.end(), false);
    mprotect(g_pages, g_page_count * g_page_size, PROT_NONE);
    index_blob(ByteView(g_pages, bytes.size()));
  }
  sigaction(SIGSEGV, &previous, nullptr);
  munmap(mapping, g_page_count * g_page_size);
  const auto count = static_cast<double>(std::count(touched.begin(), touched.end(), true));
  state.counters["pages_touched"] = count;
  state.counters["pages"] = static_cast<double>(g_page_count);
  state.counters["pages_touched_pct"] = 100.0 * count / static_cast<double>(g_page_count);
}
BENCHMARK(BM_IndexPagesTouched)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
