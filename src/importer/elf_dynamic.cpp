#include "importer/elf_dynamic.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <elf.h>
#include <limits.h>

namespace vivireve::importer {
namespace {

using packed::ByteView;

#if defined(__x86_64__)
constexpr std::uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kHostMachine = EM_AARCH64;
#else
#error "no ELF machine number for this architecture"
#endif

// A name the system's loader can use is a path; a longer one is refused
// before it is copied.
constexpr std::uint64_t kMaxNameLength = PATH_MAX - 1;
// All the needed names of one object together: far more than any real
// object names, far less than damaged bytes could make the reader copy.
constexpr std::uint64_t kMaxNeededBytes = 1 << 20;

// Whether [offset, offset + size) lies inside `total` bytes, without overflow.
bool within(std::uint64_t total, std::uint64_t offset, std::uint64_t size) {
  return offset <= total && size <= total - offset;
}

// A record of type T at `offset`, copied out (the bytes need not be aligned).
template <class T> std::optional<T> read_at(ByteView bytes, std::uint64_t offset) {
  if (!within(bytes.size(), offset, sizeof(T))) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

struct Segments {
  std::vector<Elf64_Phdr> loads;
  std::optional<Elf64_Phdr> dynamic;
};

Result<Segments> read_segments(ByteView bytes, const Elf64_Ehdr& header) {
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return fail("unexpected ELF program header size");
  const std::uint64_t table_size = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (!within(bytes.size(), header.e_phoff, table_size)) {
    return fail("ELF program headers lie outside the image");
  }
  Segments segments;
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    auto segment = read_at<Elf64_Phdr>(bytes, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (!segment) return fail("ELF program headers lie outside the image");
    // The system's loader maps every loadable segment's file range: past the
    // bytes, its pages would fault when touched.
    const bool held = within(bytes.size(), segment->p_offset, segment->p_filesz);
    if (segment->p_type == PT_LOAD && !held) {
      return fail("ELF loadable segment runs past the end of the image");
    }
    if (segment->p_type == PT_DYNAMIC && !held) {
      return fail("ELF dynamic section lies outside the image");
    }
    if (segment->p_type == PT_LOAD) segments.loads.push_back(*segment);
    if (segment->p_type == PT_DYNAMIC && !segments.dynamic) segments.dynamic = *segment;
  }
  return segments;
}

// The file offset of `size` bytes at virtual address `address`: they must lie
// in the file-backed part of one loaded segment.
std::optional<std::uint64_t> file_offset_of(const Segments& segments, std::uint64_t address,
                                            std::uint64_t size) {
  for (const Elf64_Phdr& load : segments.loads) {
    if (address < load.p_vaddr) continue;
    const std::uint64_t into = address - load.p_vaddr;
    if (!within(load.p_filesz, into, size)) continue;
    if (load.p_offset > UINT64_MAX - into) continue;
    return load.p_offset + into;
  }
  return std::nullopt;
}

struct DynamicEntries {
  std::vector<std::uint64_t> needed; // offsets into the string table, each once
  std::optional<std::uint64_t> soname;
  std::optional<std::uint64_t> string_table;
  std::optional<std::uint64_t> string_table_size;
};

Result<DynamicEntries> read_dynamic_entries(ByteView bytes, const Elf64_Phdr& dynamic) {
  if (!within(bytes.size(), dynamic.p_offset, dynamic.p_filesz)) {
    return fail("ELF dynamic section lies outside the image");
  }
  DynamicEntries entries;
  std::unordered_set<std::uint64_t> seen;
  const std::uint64_t count = dynamic.p_filesz / sizeof(Elf64_Dyn);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = read_at<Elf64_Dyn>(bytes, dynamic.p_offset + i * sizeof(Elf64_Dyn));
    if (!entry || entry->d_tag == DT_NULL) break;
    switch (entry->d_tag) {
    case DT_NEEDED:
      // An offset named again adds nothing: the same library.
      if (seen.insert(entry->d_un.d_val).second) entries.needed.push_back(entry->d_un.d_val);
      break;
    case DT_SONAME:
      entries.soname = entry->d_un.d_val;
      break;
    case DT_STRTAB:
      entries.string_table = entry->d_un.d_ptr;
      break;
    case DT_STRSZ:
      entries.string_table_size = entry->d_un.d_val;
      break;
    default:
      break;
    }
  }
  return entries;
}

// The NUL-terminated string at `offset` of the string table `table`, no
// longer than a path.
Result<std::string> string_at(ByteView table, std::uint64_t offset) {
  if (offset >= table.size()) return fail("ELF dynamic string lies outside the string table");
  auto rest = table.subspan(offset);
  if (rest.size() > kMaxNameLength + 1) rest = rest.first(kMaxNameLength + 1);
  const void* end = std::memchr(rest.data(), 0, rest.size());
  if (end == nullptr && rest.size() > kMaxNameLength) {
    return fail("ELF dynamic string is longer than a path can be");
  }
  if (end == nullptr) return fail("ELF dynamic string is not terminated");
  return std::string(reinterpret_cast<const char*>(rest.data()),
                     static_cast<const std::uint8_t*>(end) - rest.data());
}

bool has_elf_magic(ByteView bytes) {
  return bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

} // namespace

Result<ElfDynamicNames> read_elf_dynamic_names(ByteView bytes) {
  auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (!header || !has_elf_magic(bytes) || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_type != ET_DYN ||
      header->e_machine != kHostMachine) {
    return fail("not a 64-bit ELF shared object for this machine");
  }
  auto segments = read_segments(bytes, *header);
  if (!segments) return std::unexpected(std::move(segments.error()));
  if (!segments->dynamic) return fail("ELF image has no dynamic section");
  auto entries = read_dynamic_entries(bytes, *segments->dynamic);
  if (!entries) return std::unexpected(std::move(entries.error()));

  ElfDynamicNames names;
  if (entries->needed.empty() && !entries->soname) return names;
  if (!entries->string_table || !entries->string_table_size) {
    return fail("ELF dynamic section has no string table");
  }
  auto table_offset =
      file_offset_of(*segments, *entries->string_table, *entries->string_table_size);
  if (!table_offset || !within(bytes.size(), *table_offset, *entries->string_table_size)) {
    return fail("ELF string table lies outside the image");
  }
  ByteView table = bytes.subspan(*table_offset, *entries->string_table_size);
  std::uint64_t needed_bytes = 0;
  for (std::uint64_t offset : entries->needed) {
    auto name = string_at(table, offset);
    if (!name) return std::unexpected(std::move(name.error()));
    needed_bytes += name->size();
    if (needed_bytes > kMaxNeededBytes) return fail("ELF object names too many needed libraries");
    names.needed.push_back(std::move(*name));
  }
  if (entries->soname) {
    auto soname = string_at(table, *entries->soname);
    if (!soname) return std::unexpected(std::move(soname.error()));
    names.soname = std::move(*soname);
  }
  return names;
}

} // namespace vivireve::importer
