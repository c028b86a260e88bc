#include "importer/elf_dynamic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <elf.h>
#include <limits.h>

namespace vivireve::importer {
namespace {

// A minimal shared object: header, one loaded segment covering the file, a
// dynamic section naming two needed libraries and a soname, a string table.
struct ElfLayout {
  Elf64_Ehdr header{};
  Elf64_Phdr load{};
  Elf64_Phdr dynamic{};
  std::vector<Elf64_Dyn> entries;
  std::string strings = std::string("\0libself.so\0liba.so\0libb.so\0", 28);
};

constexpr std::uint64_t kPhdrOffset = sizeof(Elf64_Ehdr);
constexpr std::uint64_t kDynamicOffset = kPhdrOffset + 2 * sizeof(Elf64_Phdr);
constexpr std::uint64_t kDynamicSize = 6 * sizeof(Elf64_Dyn);
constexpr std::uint64_t kStringsOffset = kDynamicOffset + kDynamicSize;

ElfLayout valid_layout() {
  ElfLayout elf;
  std::memcpy(elf.header.e_ident, ELFMAG, SELFMAG);
  elf.header.e_ident[EI_CLASS] = ELFCLASS64;
  elf.header.e_ident[EI_DATA] = ELFDATA2LSB;
  elf.header.e_type = ET_DYN;
  elf.header.e_machine = EM_X86_64;
  elf.header.e_phoff = kPhdrOffset;
  elf.header.e_phentsize = sizeof(Elf64_Phdr);
  elf.header.e_phnum = 2;
  const std::uint64_t total = kStringsOffset + elf.strings.size();
  elf.load = {PT_LOAD, PF_R, 0, 0x1000, 0x1000, total, total, 0x1000};
  elf.dynamic = {PT_DYNAMIC,
                 PF_R,
                 kDynamicOffset,
                 0x1000 + kDynamicOffset,
                 0x1000 + kDynamicOffset,
                 kDynamicSize,
                 kDynamicSize,
                 8};
  elf.entries = {{DT_NEEDED, {12}}, {DT_NEEDED, {20}},
                 {DT_SONAME, {1}},  {DT_STRTAB, {0x1000 + kStringsOffset}},
                 {DT_STRSZ, {28}},  {DT_NULL, {0}}};
  return elf;
}

std::vector<std::uint8_t> bytes_of(const ElfLayout& elf) {
  std::vector<std::uint8_t> bytes(kStringsOffset + elf.strings.size());
  std::memcpy(bytes.data(), &elf.header, sizeof elf.header);
  std::memcpy(bytes.data() + kPhdrOffset, &elf.load, sizeof elf.load);
  std::memcpy(bytes.data() + kPhdrOffset + sizeof(Elf64_Phdr), &elf.dynamic, sizeof elf.dynamic);
  std::memcpy(bytes.data() + kDynamicOffset, elf.entries.data(),
              std::min<std::size_t>(kDynamicSize, elf.entries.size() * sizeof(Elf64_Dyn)));
  std::memcpy(bytes.data() + kStringsOffset, elf.strings.data(), elf.strings.size());
  return bytes;
}

TEST(ElfDynamicNames, ValidObjectNamesItsNeededLibrariesInOrder) {
  auto names = read_elf_dynamic_names(bytes_of(valid_layout()));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->needed, (std::vector<std::string>{"liba.so", "libb.so"}));
  EXPECT_EQ(names->soname, "libself.so");
}

TEST(ElfDynamicNames, AnOffsetNamedAgainIsReadOnce) {
  ElfLayout elf = valid_layout();
  elf.entries = {{DT_NEEDED, {12}}, {DT_NEEDED, {20}},
                 {DT_NEEDED, {12}}, {DT_STRTAB, {0x1000 + kStringsOffset}},
                 {DT_STRSZ, {28}},  {DT_NULL, {0}}};
  auto names = read_elf_dynamic_names(bytes_of(elf));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->needed, (std::vector<std::string>{"liba.so", "libb.so"}));
}

TEST(ElfDynamicNames, ANameLongerThanAPathIsRefused) {
  for (const std::size_t length : {std::size_t{PATH_MAX - 1}, std::size_t{PATH_MAX}}) {
    ElfLayout elf = valid_layout();
    // liba.so becomes a name of `length` bytes at the end of the table.
    elf.strings.resize(12);
    elf.strings += std::string(length, 'n') + '\0';
    elf.entries[1] = {DT_NEEDED, {12}};
    elf.entries[4] = {DT_STRSZ, {elf.strings.size()}};
    elf.load.p_filesz = elf.load.p_memsz = kStringsOffset + elf.strings.size();
    auto names = read_elf_dynamic_names(bytes_of(elf));
    if (length < PATH_MAX) {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(names->needed.front().size(), length);
    } else {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().message(), "ELF dynamic string is longer than a path can be");
    }
  }
}

TEST(ElfDynamicNames, EntriesAfterTheEndMarkerAreNotRead) {
  ElfLayout elf = valid_layout();
  elf.entries = {{DT_STRTAB, {0x1000 + kStringsOffset}},
                 {DT_STRSZ, {28}},
                 {DT_NEEDED, {12}},
                 {DT_NULL, {0}},
                 {DT_NEEDED, {20}},
                 {DT_SONAME, {1}}};
  auto names = read_elf_dynamic_names(bytes_of(elf));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->needed, std::vector<std::string>{"liba.so"});
}

TEST(ElfDynamicNames, MalformedObjectsAreRefusedBeforeAnyOutOfRangeRead) {
  const std::string not_elf = "not a 64-bit ELF shared object for this machine";
  struct Case {
    const char* what;
    std::function<void(ElfLayout&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"32-bit class", [](ElfLayout& e) { e.header.e_ident[EI_CLASS] = ELFCLASS32; }, not_elf},
      {"big endian", [](ElfLayout& e) { e.header.e_ident[EI_DATA] = ELFDATA2MSB; }, not_elf},
      {"executable", [](ElfLayout& e) { e.header.e_type = ET_EXEC; }, not_elf},
      {"other machine", [](ElfLayout& e) { e.header.e_machine = EM_386; }, not_elf},
      {"program header size", [](ElfLayout& e) { e.header.e_phentsize = 32; },
       "unexpected ELF program header size"},
      {"program headers past the end", [](ElfLayout& e) { e.header.e_phoff = 1000; },
       "ELF program headers lie outside the image"},
      {"program header offset wraps", [](ElfLayout& e) { e.header.e_phoff = UINT64_MAX - 8; },
       "ELF program headers lie outside the image"},
      {"too many program headers", [](ElfLayout& e) { e.header.e_phnum = 0xffff; },
       "ELF program headers lie outside the image"},
      {"no dynamic segment", [](ElfLayout& e) { e.dynamic.p_type = PT_NOTE; },
       "ELF image has no dynamic section"},
      {"dynamic segment past the end", [](ElfLayout& e) { e.dynamic.p_filesz = 4096; },
       "ELF dynamic section lies outside the image"},
      {"dynamic offset wraps", [](ElfLayout& e) { e.dynamic.p_offset = UINT64_MAX - 8; },
       "ELF dynamic section lies outside the image"},
      {"no string table",
       [](ElfLayout& e) {
         e.entries[3] = {DT_DEBUG, {0}};
       },
       "ELF dynamic section has no string table"},
      {"string table outside every segment", [](ElfLayout& e) { e.entries[3].d_un.d_ptr = 0x9000; },
       "ELF string table lies outside the image"},
      {"string table size past the segment", [](ElfLayout& e) { e.entries[4].d_un.d_val = 4096; },
       "ELF string table lies outside the image"},
      {"segment reaching past the file",
       [](ElfLayout& e) {
         e.load.p_filesz = 1 << 20;
         e.entries[4].d_un.d_val = 1 << 16;
       },
       "ELF loadable segment runs past the end of the image"},
      {"segment offset wraps",
       [](ElfLayout& e) {
         e.load.p_offset = UINT64_MAX - 100;
         e.load.p_filesz = 1 << 20;
       },
       "ELF loadable segment runs past the end of the image"},
      {"loaded segment one byte past the file",
       [](ElfLayout& e) { e.load.p_filesz = kStringsOffset + e.strings.size() + 1; },
       "ELF loadable segment runs past the end of the image"},
      {"needed name past the table", [](ElfLayout& e) { e.entries[0].d_un.d_val = 28; },
       "ELF dynamic string lies outside the string table"},
      {"unterminated name", [](ElfLayout& e) { e.strings.back() = 'x'; },
       "ELF dynamic string is not terminated"},
  };
  for (const Case& c : cases) {
    ElfLayout elf = valid_layout();
    c.damage(elf);
    auto names = read_elf_dynamic_names(bytes_of(elf));
    ASSERT_FALSE(names) << c.what;
    EXPECT_EQ(names.error().message(), c.error) << c.what;
  }
}

TEST(ElfDynamicNames, EveryTruncationIsRefused) {
  const auto bytes = bytes_of(valid_layout());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    auto names = read_elf_dynamic_names(packed::ByteView(bytes).first(size));
    EXPECT_FALSE(names) << size;
  }
}

} // namespace
} // namespace vivireve::importer
