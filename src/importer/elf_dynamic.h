// The libraries an ELF shared object held in memory needs (its DT_NEEDED
// entries), read before the object is handed to the system's loader so that
// those held in memory too can be loaded first.
//
// The bytes come from a resources blob, not from a trusted file: every offset
// and size is checked, with overflow, against the bytes before it is read.
#pragma once

#include "packed_resources/resource.h"
#include "support/error.h"

#include <optional>
#include <string>
#include <vector>

namespace vivireve::importer {

struct ElfDynamicNames {
  std::vector<std::string> needed; // in the order of the dynamic section
  std::optional<std::string> soname;
};

// The needed libraries and the soname of a 64-bit little-endian shared object
// for this machine. Refused: a loadable or dynamic segment whose file range
// runs past the bytes (the system's loader would map it and fault on the
// missing pages), and a name longer than a path can be. Entries naming one
// string-table offset are read once.
Result<ElfDynamicNames> read_elf_dynamic_names(packed::ByteView bytes);

} // namespace vivireve::importer
