// Raw bytes into the blob parser.
#include <cstddef>
#include <cstdint>

#include "packed_checks.h"
#include "packed_resources/parser.h"

using namespace vivireve::packed;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto reader = open_resources_reader(input);
  if (!reader) return 0;
  require(advertised_resource_count(*reader) <= size, "the advertised count is not capped");
  std::vector<PackedResource> records;
  for (;;) {
    auto next = read_next_resource(*reader);
    if (!next) {
      require(!read_next_resource(*reader).has_value(), "reading goes on after an error");
      return 0;
    }
    if (!*next) break;
    fuzzing::require_views_inside(**next, input);
    records.push_back(std::move(**next));
  }
  require(!read_next_resource(*reader).value_or(std::nullopt), "a record after the end");
  // Whole parse: copies, written and read back, equal what was read.
  fuzzing::require_round_trip(records, size % 3 == 0   ? std::nullopt
                                       : size % 3 == 1 ? std::optional(SectionPadding::none)
                                                       : std::optional(SectionPadding::nul));
  return 0;
}
