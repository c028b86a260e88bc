// Raw bytes into the blob parser: reading every record, and skimming them and
// reading each again by its location, must agree.
#include <cstddef>
#include <cstdint>

#include "packed_checks.h"
#include "packed_resources/parser.h"

using namespace vivireve::packed;
using fuzzing::require;

namespace {

// Skims the whole blob: the same records, each read again alone, or the same
// first error as reading `records` in order met (`read_failed`).
void require_skim_agrees(ByteView input, const std::vector<PackedResource>& records,
                         bool read_failed) {
  auto reader = open_resources_reader(input);
  require(reader.has_value(), "the blob opens once but not twice");
  std::vector<SectionStart> starts;
  std::vector<RecordLocation> locations;
  for (;;) {
    auto next = skim_next_resource(*reader, starts);
    if (!next) {
      require(read_failed && locations.size() == records.size(), "skimming fails elsewhere");
      break;
    }
    if (!*next) {
      require(!read_failed && locations.size() == records.size(), "skimming ends elsewhere");
      break;
    }
    locations.push_back(**next);
  }
  for (std::size_t i = locations.size(); i-- > 0;) {
    auto again = read_resource_at(*reader, locations[i], starts);
    require(again.has_value() && *again == records[i], "a skimmed record reads differently");
    require(locations[i].name == records[i].name.view(), "a skimmed name differs");
  }
}

} // namespace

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
      require_skim_agrees(input, records, true);
      return 0;
    }
    if (!*next) break;
    fuzzing::require_views_inside(**next, input);
    records.push_back(std::move(**next));
  }
  require(!read_next_resource(*reader).value_or(std::nullopt), "a record after the end");
  require_skim_agrees(input, records, false);
  // Whole parse: copies, written and read back, equal what was read.
  fuzzing::require_round_trip(records, size % 3 == 0   ? std::nullopt
                                       : size % 3 == 1 ? std::optional(SectionPadding::none)
                                                       : std::optional(SectionPadding::nul));
  return 0;
}
