#include "packed_resources/format.h"

namespace vivireve::packed {

Result<IndexFieldCode> field_code_from_byte(std::uint8_t byte) {
  bool valid = byte == 0x00 || byte == 0x01 || (byte >= 0x03 && byte <= 0x1e) || byte == 0xff;
  if (!valid) return fail("invalid field type");
  return static_cast<IndexFieldCode>(byte);
}

} // namespace vivireve::packed
