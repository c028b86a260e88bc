// The libraries an ELF shared object held in memory needs (its DT_NEEDED
// entries), read before the object is handed to the system's loader so that
// those held in memory too can be loaded first.
//
// The bytes come from a resources blob, not from a trusted file: every offset
// and size is checked, with overflow, against the bytes before it is read.
#pragma once

#include "packed_resources/resource.h"
#include "support/error.h"

#include <string>
#include <vector>

namespace vivireve::importer {

struct ElfDynamicNames {
  std::vector<std::string> needed; // in the order of the dynamic section
};

// The needed libraries of a 64-bit little-endian shared object for this
// machine.
Result<ElfDynamicNames> read_elf_dynamic_names(packed::ByteView bytes);

} // namespace vivireve::importer
