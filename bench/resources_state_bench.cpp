// The host's indexing of the standard library's blob into its resources
// state, against parsing every record of the same blob into a vector. The
// blob's path comes from VIVIREVE_STDLIB_BLOB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "importer/python_resources.h"
#include "packed_resources/parser.h"

namespace {

using namespace vivireve;

const std::vector<std::uint8_t>& stdlib_blob() {
  static const std::vector<std::uint8_t> blob = [] {
    const char* path = std::getenv("VIVIREVE_STDLIB_BLOB");
    std::ifstream file(path ? path : "", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
  }();
  return blob;
}

void BM_ResourcesStateIndex(benchmark::State& state) {
  const auto& blob = stdlib_blob();
  std::size_t records = 0;
  for (auto _ : state) {
    importer::PythonResourcesState resources;
    if (!resources.index_packed_blob(blob)) state.SkipWithError("the blob does not index");
    records = resources.resources().size();
    benchmark::DoNotOptimize(resources);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ResourcesStateIndex)->Unit(benchmark::kMicrosecond);

void BM_ParseIntoVector(benchmark::State& state) {
  const auto& blob = stdlib_blob();
  std::size_t records = 0;
  for (auto _ : state) {
    auto reader = packed::open_resources_reader(blob);
    std::vector<packed::PackedResource> parsed;
    parsed.reserve(packed::advertised_resource_count(*reader));
    while (auto next = packed::read_next_resource(*reader)) {
      if (!*next) break;
      parsed.push_back(std::move(**next));
    }
    records = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ParseIntoVector)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
