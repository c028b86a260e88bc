// The PE image loader over DLLs built by mingw-w64 (images/), loaded from
// memory with dependencies served by the test's own callbacks.
#include "pe_loader/pe_loader.h"
#include "platform/answer_in_child.h"
#include "platform/child_process.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vivireve::pe {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes image_bytes(const std::string& name) {
  std::ifstream file(std::string(VIVIREVE_PE_IMAGES) + "/" + name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// Functions of the images follow the Windows x64 calling convention.
using IntFunction = int(__attribute__((ms_abi)) *)();
using IntAtFunction = int(__attribute__((ms_abi)) *)(int);
using PointerFunction = int*(__attribute__((ms_abi)) *)();

template <class F> F function(LoadedImage* image, const char* name) {
  return reinterpret_cast<F>(find_image_export(image, name));
}

// The dependencies an image may import, served from memory, with a count of
// every load and release and a log of the symbols asked for.
struct Libraries {
  std::map<std::string, Bytes> images;
  std::map<std::string, int> loads;
  std::map<std::string, int> frees;
  std::map<ModuleHandle, std::string> names;
  std::vector<std::string> symbols;
};

void* allocate(void* address, std::size_t size, std::uint32_t type, std::uint32_t protect, void*) {
  return win::VirtualAlloc(address, size, type, protect);
}

int release(void* address, std::size_t size, std::uint32_t type, void*) {
  return win::VirtualFree(address, size, type);
}

LoadedImage* load(const Bytes& bytes, Libraries& libraries);

ModuleHandle load_library(const char* name, void* user_data) {
  auto& libraries = *static_cast<Libraries*>(user_data);
  auto found = libraries.images.find(name);
  if (found == libraries.images.end()) return nullptr;
  LoadedImage* image = load(found->second, libraries);
  if (image == nullptr) return nullptr;
  ++libraries.loads[name];
  libraries.names[image] = name;
  return image;
}

void* get_symbol(ModuleHandle module, const char* symbol, void* user_data) {
  auto& libraries = *static_cast<Libraries*>(user_data);
  libraries.symbols.push_back(win::is_ordinal(symbol)
                                  ? "#" + std::to_string(reinterpret_cast<std::uintptr_t>(symbol))
                                  : std::string(symbol));
  return find_image_export(static_cast<LoadedImage*>(module), symbol);
}

void free_library(ModuleHandle module, void* user_data) {
  auto& libraries = *static_cast<Libraries*>(user_data);
  ++libraries.frees[libraries.names[module]];
  free_memory_image(static_cast<LoadedImage*>(module));
}

LoadedImage* load(const Bytes& bytes, Libraries& libraries) {
  return load_image_from_memory(bytes.data(), bytes.size(), allocate, release, load_library,
                                get_symbol, free_library, &libraries);
}

// Regions and heap blocks live before a test, compared after it.
struct Balance {
  std::size_t regions = win::live_region_count();
  std::size_t blocks = win::live_heap_block_count();
  bool balanced() const {
    return win::live_region_count() == regions && win::live_heap_block_count() == blocks;
  }
  void expect_balanced() const {
    EXPECT_EQ(win::live_region_count(), regions);
    EXPECT_EQ(win::live_heap_block_count(), blocks);
  }
};

// ---------------------------------------------------------------- header faults

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  std::memcpy(b.data() + at, &v, 8);
}

// Offsets of the fields the faults below damage.
struct Layout {
  explicit Layout(const Bytes& b) : bytes(b), nt(u32_at(b, 0x3c)) {}
  const Bytes& bytes;
  std::size_t nt;
  std::size_t machine() const { return nt + 4; }
  std::size_t section_count() const { return nt + 6; }
  std::size_t characteristics() const { return nt + 22; }
  std::size_t image_base() const { return nt + 48; }
  std::size_t section_alignment() const { return nt + 56; }
  std::size_t size_of_image() const { return nt + 80; }
  std::size_t size_of_headers() const { return nt + 84; }
  std::size_t directory(int index) const { return nt + 136 + 8 * static_cast<std::size_t>(index); }
  std::size_t section(int index) const {
    const std::size_t optional_size = bytes[nt + 20] | bytes[nt + 21] << 8;
    return nt + 24 + optional_size + 40 * static_cast<std::size_t>(index);
  }
  // The file offset of an address inside a section's raw data.
  std::size_t file_offset(std::uint32_t rva) const {
    for (int i = 0; i < (bytes[section_count()] | bytes[section_count() + 1] << 8); ++i) {
      const std::uint32_t va = u32_at(bytes, section(i) + 12);
      const std::uint32_t raw = u32_at(bytes, section(i) + 16);
      if (rva >= va && rva < va + raw) return u32_at(bytes, section(i) + 20) + (rva - va);
    }
    ADD_FAILURE() << "no section holds " << rva;
    return 0;
  }
  // The header of the section called `name`.
  std::size_t section_named(const char* name) const {
    for (int i = 0; i < (bytes[section_count()] | bytes[section_count() + 1] << 8); ++i)
      if (std::strncmp(reinterpret_cast<const char*>(bytes.data() + section(i)), name, 8) == 0)
        return section(i);
    ADD_FAILURE() << "no section " << name;
    return section(0);
  }
  std::size_t directory_data(int index) const {
    return file_offset(u32_at(bytes, directory(index)));
  }
};

struct HeaderFault {
  const char* what;
  const char* image;
  std::function<void(Bytes&, const Layout&)> damage;
  std::uint32_t error;
};

// An ImageBase the reservation refuses (not page-aligned), so the image is
// relocated and its relocation table read.
void force_relocation(Bytes& b, const Layout& at) {
  put64(b, at.image_base(), 0x10001234);
}

// Makes the image's relocations of addresses in [first, end) no-ops
// (IMAGE_REL_BASED_ABSOLUTE), so that bytes a test put there stay its own
// when the image is moved.
void relocate_nothing_in(Bytes& b, const Layout& at, std::uint32_t first, std::uint32_t end) {
  std::size_t block = at.directory_data(5);
  const std::size_t blocks_end = block + u32_at(b, at.directory(5) + 4);
  while (block + 8 <= blocks_end) {
    const std::uint32_t page = u32_at(b, block);
    const std::uint32_t size = u32_at(b, block + 4);
    if (size < 8) break;
    for (std::size_t entry = block + 8; entry + 2 <= block + size; entry += 2) {
      const std::uint32_t target = page + ((b[entry] | b[entry + 1] << 8) & 0xfff);
      if (target >= first && target < end) put16(b, entry, 0);
    }
    block += size;
  }
}

const HeaderFault header_faults[] = {
    {"shorter than a DOS header", "exports.dll", [](Bytes& b, const Layout&) { b.resize(63); },
     win::ERROR_INVALID_DATA},
    {"no MZ", "exports.dll", [](Bytes& b, const Layout&) { b[0] = 'Z'; },
     win::ERROR_BAD_EXE_FORMAT},
    {"e_lfanew past the end", "exports.dll",
     [](Bytes& b, const Layout&) { put32(b, 0x3c, 0x7ffffff0); }, win::ERROR_INVALID_DATA},
    {"e_lfanew negative as a signed value", "exports.dll",
     [](Bytes& b, const Layout&) { put32(b, 0x3c, 0xfffffff0); }, win::ERROR_INVALID_DATA},
    {"no PE signature", "exports.dll", [](Bytes& b, const Layout& at) { b[at.nt] = 'X'; },
     win::ERROR_BAD_EXE_FORMAT},
    {"x86 machine", "exports.dll",
     [](Bytes& b, const Layout& at) { put16(b, at.machine(), 0x014c); }, win::ERROR_BAD_EXE_FORMAT},
    {"odd SectionAlignment", "exports.dll",
     [](Bytes& b, const Layout& at) { put32(b, at.section_alignment(), 0x1001); },
     win::ERROR_BAD_EXE_FORMAT},
    {"SectionAlignment 0", "exports.dll",
     [](Bytes& b, const Layout& at) { put32(b, at.section_alignment(), 0); },
     win::ERROR_BAD_EXE_FORMAT},
    {"section table past the data", "exports.dll",
     [](Bytes& b, const Layout& at) { put16(b, at.section_count(), 0xffff); },
     win::ERROR_INVALID_DATA},
    {"section table past SizeOfHeaders", "exports.dll",
     [](Bytes& b, const Layout& at) {
       put32(b, at.size_of_headers(), static_cast<std::uint32_t>(at.section(1)));
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"SizeOfHeaders past the data", "exports.dll",
     [](Bytes& b, const Layout& at) {
       put32(b, at.size_of_headers(), static_cast<std::uint32_t>(b.size() + 1));
     },
     win::ERROR_INVALID_DATA},
    {"SizeOfHeaders past SizeOfImage", "exports.dll",
     [](Bytes& b, const Layout& at) { put32(b, at.size_of_image(), 0x200); },
     win::ERROR_BAD_EXE_FORMAT},
    {"SizeOfImage beyond the sections", "exports.dll",
     [](Bytes& b, const Layout& at) {
       put32(b, at.size_of_image(), u32_at(b, at.size_of_image()) + 0x10000);
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"overlapping sections", "exports.dll",
     [](Bytes& b, const Layout& at) {
       put32(b, at.section(1) + 12, u32_at(b, at.section(0) + 12));
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"section raw data past the data", "exports.dll",
     [](Bytes& b, const Layout& at) { put32(b, at.section(0) + 20, 0xfffffe00); },
     win::ERROR_INVALID_DATA},
    {"relocation block of size 0", "exports.dll",
     [](Bytes& b, const Layout& at) {
       force_relocation(b, at);
       put32(b, at.directory_data(5) + 4, 0);
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"relocation block past its directory", "exports.dll",
     [](Bytes& b, const Layout& at) {
       force_relocation(b, at);
       put32(b, at.directory_data(5) + 4, 0x7ffffff8);
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"relocation target past the image", "exports.dll",
     [](Bytes& b, const Layout& at) {
       force_relocation(b, at);
       put32(b, at.directory_data(5), 0x7fff0000);
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"import name past the image", "importer.dll",
     [](Bytes& b, const Layout& at) { put32(b, at.directory_data(1) + 12, 0x7fffffff); },
     win::ERROR_BAD_EXE_FORMAT},
    {"import thunks past the image", "importer.dll",
     [](Bytes& b, const Layout& at) {
       put32(b, at.directory_data(1), 0x7ffffff0);
       put32(b, at.directory_data(1) + 16, 0x7ffffff0);
     },
     win::ERROR_BAD_EXE_FORMAT},
    {"TLS callbacks outside the image", "exports.dll",
     [](Bytes& b, const Layout& at) { put64(b, at.directory_data(9) + 24, 0x10); },
     win::ERROR_BAD_EXE_FORMAT},
};

// NT headers that start inside SizeOfHeaders but end past it (and past the
// one page mapped): the load would write the actual base beyond the page.
Bytes nt_headers_past_the_header_page() {
  Bytes bytes(0xfe6 + 264);
  put16(bytes, 0, 0x5a4d);
  put32(bytes, 0x3c, 0xfe6);
  const std::size_t nt = 0xfe6;
  put32(bytes, nt, 0x00004550);
  put16(bytes, nt + 4, 0x8664);
  put16(bytes, nt + 22, 0x2000);      // a DLL
  put32(bytes, nt + 24 + 32, 0x1000); // SectionAlignment
  put32(bytes, nt + 24 + 56, 0xffe);  // SizeOfImage
  put32(bytes, nt + 24 + 60, 0xffe);  // SizeOfHeaders
  return bytes;
}

TEST(PeLoader, NtHeadersPastSizeOfHeadersAreRefused) {
  Balance balance;
  Libraries libraries;
  win::SetLastError(0);
  EXPECT_EQ(load(nt_headers_past_the_header_page(), libraries), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_EXE_FORMAT);
  balance.expect_balanced();
}

TEST(PeLoader, HeaderFaultsFailWithTheirCodeAndReleaseEverything) {
  for (const HeaderFault& fault : header_faults) {
    SCOPED_TRACE(fault.what);
    Bytes bytes = image_bytes(fault.image);
    Layout layout(bytes);
    fault.damage(bytes, layout);
    Libraries libraries;
    libraries.images["exports.dll"] = image_bytes("exports.dll");
    Balance balance;
    win::SetLastError(0);
    EXPECT_EQ(load(bytes, libraries), nullptr);
    EXPECT_EQ(win::GetLastError(), fault.error);
    EXPECT_EQ(libraries.loads, libraries.frees);
    balance.expect_balanced();
  }
}

// ---------------------------------------------------------------- exports

TEST(PeLoader, ExportsByNameAreExactAndCaseSensitive) {
  Libraries libraries;
  LoadedImage* image = load(image_bytes("exports.dll"), libraries);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(function<IntFunction>(image, "Alpha")(), 1);
  EXPECT_EQ(function<IntFunction>(image, "alpha")(), 2);
  EXPECT_EQ(function<IntFunction>(image, "Beta")(), 3);
  for (const char* absent : {"ALPHA", "Alph", "Alphab", "", "hidden"}) {
    win::SetLastError(0);
    EXPECT_EQ(find_image_export(image, absent), nullptr) << absent;
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  }
  free_memory_image(image);
}

// Arrangements of exports.dll's name table (name pointers and their
// ordinal indexes moved together), as (position in the arranged table ->
// position in the linked one); kOutside sends that name outside the image.
constexpr int kOutside = -1;
struct NameTableOrder {
  const char* what;
  std::vector<int> from;
};

TEST(PeLoader, ExportsAreFoundByNameWhateverTheOrderOfTheNameTable) {
  const NameTableOrder orders[] = {
      {"as linked", {0, 1, 2, 3, 4, 5}},
      {"reversed", {5, 4, 3, 2, 1, 0}},
      {"the last name first", {5, 0, 1, 2, 3, 4}},
      {"one name outside the image", {0, 1, kOutside, 3, 4, 5}},
  };
  // exports.def: every named export with its ordinal, as the linker sorts them.
  const std::vector<std::pair<std::string, std::uint16_t>> exported = {
      {"Alpha", 1},           {"Beta", 3},    {"alpha", 2}, {"counter", 6},
      {"counter_address", 4}, {"event_at", 5}};
  for (const NameTableOrder& order : orders) {
    SCOPED_TRACE(order.what);
    Bytes bytes = image_bytes("exports.dll");
    const Layout layout(bytes);
    const std::size_t directory = layout.directory_data(0);
    ASSERT_EQ(u32_at(bytes, directory + 24), exported.size()); // NumberOfNames
    const std::size_t names = layout.file_offset(u32_at(bytes, directory + 32));
    const std::size_t ordinals = layout.file_offset(u32_at(bytes, directory + 36));
    const Bytes linked = bytes;
    for (std::size_t at = 0; at < order.from.size(); ++at) {
      const int from = order.from[at];
      const std::size_t source = from == kOutside ? 0 : static_cast<std::size_t>(from);
      put32(bytes, names + 4 * at,
            from == kOutside ? 0x7fffff00 : u32_at(linked, names + 4 * source));
      std::memcpy(bytes.data() + ordinals + 2 * at, linked.data() + ordinals + 2 * source, 2);
    }
    Libraries libraries;
    LoadedImage* image = load(bytes, libraries);
    ASSERT_NE(image, nullptr);
    for (std::size_t i = 0; i < exported.size(); ++i) {
      const auto& [name, ordinal] = exported[i];
      const bool outside =
          std::find(order.from.begin(), order.from.end(), static_cast<int>(i)) == order.from.end();
      win::SetLastError(0);
      EXPECT_EQ(find_image_export(image, name.c_str()),
                outside ? nullptr : find_image_export(image, win::ordinal_argument(ordinal)))
          << name;
      if (outside) {
        EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
      }
    }
    for (const char* absent : {"ALPHA", "Alph", "Alphab", "", "zeta"})
      EXPECT_EQ(find_image_export(image, absent), nullptr) << absent;
    free_memory_image(image);
  }
}

TEST(PeLoader, AForwarderIsNotReturnedAsCodeButItsTextIsFound) {
  // Beta (ordinal 3) made a forwarder: its address inside the export
  // directory, at text there (the image's own name, where a forwarder's
  // "other.Beta" would be).
  Bytes bytes = image_bytes("exports.dll");
  const Layout layout(bytes);
  const std::uint32_t directory_rva = u32_at(bytes, layout.directory(0));
  const std::uint32_t name_rva = u32_at(bytes, layout.directory_data(0) + 12);
  ASSERT_LT(name_rva - directory_rva, u32_at(bytes, layout.directory(0) + 4));
  const std::size_t functions = layout.file_offset(u32_at(bytes, layout.directory_data(0) + 28));
  put32(bytes, functions + 4 * 2, name_rva);
  Libraries libraries;
  LoadedImage* image = load(bytes, libraries);
  ASSERT_NE(image, nullptr);
  for (const char* symbol : {"Beta", win::ordinal_argument(3)}) {
    win::SetLastError(0);
    EXPECT_EQ(find_image_export(image, symbol), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    const char* forwarder = find_image_forwarder(image, symbol);
    EXPECT_EQ(std::string(forwarder != nullptr ? forwarder : "(none)"), "exports.dll");
  }
  EXPECT_EQ(function<IntFunction>(image, "Alpha")(), 1);
  EXPECT_EQ(find_image_forwarder(image, "Alpha"), nullptr);
  EXPECT_EQ(find_image_forwarder(image, "Gamma"), nullptr);
  free_memory_image(image);
}

TEST(PeLoader, OrdinalsFromBaseToTheLastFunctionAndGapsFindNothing) {
  // exports.def: ordinals 1 to 6, then 9 (named by ordinal only); 7 and 8 are
  // gaps in the function table.
  Libraries libraries;
  LoadedImage* image = load(image_bytes("exports.dll"), libraries);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(function<IntFunction>(image, win::ordinal_argument(1))(), 1);
  EXPECT_EQ(function<IntFunction>(image, win::ordinal_argument(3))(), 3);
  EXPECT_EQ(function<IntFunction>(image, win::ordinal_argument(9))(), 8); // Base + count - 1
  for (const std::uint16_t absent : std::initializer_list<std::uint16_t>{0, 7, 8, 10, 0xffff}) {
    win::SetLastError(0);
    EXPECT_EQ(find_image_export(image, win::ordinal_argument(absent)), nullptr) << absent;
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  }
  free_memory_image(image);
}

TEST(PeLoader, TlsCallbackRunsBeforeDllMain) {
  Libraries libraries;
  LoadedImage* image = load(image_bytes("exports.dll"), libraries);
  ASSERT_NE(image, nullptr);
  auto event_at = function<IntAtFunction>(image, "event_at");
  EXPECT_EQ(event_at(0), 1); // the TLS callback
  EXPECT_EQ(event_at(1), 2); // DllMain(DLL_PROCESS_ATTACH)
  EXPECT_EQ(event_at(2), 0);
  EXPECT_TRUE(image->attached);
  free_memory_image(image);
}

// The permissions ("rwx" letters) of the mapping holding `address`.
std::string protection_at(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
        wanted >= start && wanted < end) {
      return std::string(permissions, 3);
    }
  }
  return "unmapped";
}

TEST(PeLoader, SectionsAreProtectedAndDiscardableOnesStayMapped) {
  const Bytes bytes = image_bytes("exports.dll");
  const Layout layout(bytes);
  auto section_address = [&](const char* name) {
    return u32_at(bytes, layout.section_named(name) + 12);
  };
  Libraries libraries;
  LoadedImage* image = load(bytes, libraries);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(win::IsBadReadPtr(image->image_base + section_address(".text"), 16), 0);
  EXPECT_EQ(win::IsBadReadPtr(image->image_base + section_address(".rdata"), 16), 0);
  // .reloc is discardable: kept, read-only as its flags say.
  EXPECT_EQ(protection_at(image->image_base + section_address(".reloc")), "r--");
  // Nothing writes the headers once the image is prepared; read-only data
  // stays read-only to the end of its virtual size.
  EXPECT_EQ(protection_at(image->image_base), "r--");
  EXPECT_EQ(protection_at(image->image_base + section_address(".rdata")), "r--");
  EXPECT_EQ(protection_at(image->image_base + section_address(".text")), "r-x");
  free_memory_image(image);
}

// The sizes .rdata is given once the .bss entry after it has left the
// table, so that .rdata may span two pages.
struct ReadOnlySpan {
  const char* what;
  std::uint32_t virtual_pages_or_size; // pages when at least 1 page, else bytes
  std::uint32_t raw_pages;             // raw data appended to the file, filled with 0xab
};

TEST(PeLoader, AReadOnlySectionIsReadOnlyOverItsExtentAndHoldsNoRawBytesPastItsVirtualSize) {
  const std::uint32_t page = win::page_size();
  const ReadOnlySpan spans[] = {
      {"virtual size past the raw data", 2 * page, 1},
      {"raw data past the virtual size", 0x10, 2},
  };
  for (const ReadOnlySpan& span : spans) {
    SCOPED_TRACE(span.what);
    // No code runs: the image's data moved under it.
    Bytes bytes = image_bytes("exports.dll");
    const Layout layout(bytes);
    const int count = bytes[layout.section_count()] | bytes[layout.section_count() + 1] << 8;
    int rdata = -1;
    for (int i = 0; i + 1 < count; ++i)
      if (std::strncmp(reinterpret_cast<const char*>(bytes.data() + layout.section(i)), ".rdata",
                       8) == 0)
        rdata = i;
    ASSERT_GE(rdata, 0);
    ASSERT_EQ(std::strncmp(reinterpret_cast<const char*>(bytes.data() + layout.section(rdata + 1)),
                           ".bss", 8),
              0);
    const std::uint32_t rdata_address = u32_at(bytes, layout.section(rdata) + 12);
    ASSERT_EQ(u32_at(bytes, layout.section(rdata + 1) + 12), rdata_address + page);
    std::memmove(bytes.data() + layout.section(rdata + 1), bytes.data() + layout.section(rdata + 2),
                 40 * static_cast<std::size_t>(count - rdata - 2));
    std::memset(bytes.data() + layout.section(count - 1), 0, 40);
    put16(bytes, layout.section_count(), static_cast<std::uint16_t>(count - 1));
    put32(bytes, layout.section(rdata) + 8, span.virtual_pages_or_size); // VirtualSize
    put32(bytes, layout.section(rdata) + 16, span.raw_pages * page);     // SizeOfRawData
    put32(bytes, layout.section(rdata) + 20, static_cast<std::uint32_t>(bytes.size()));
    bytes.resize(bytes.size() + span.raw_pages * page, 0xab);
    put32(bytes, layout.nt + 24 + 16, 0); // no entry point
    put32(bytes, layout.directory(9), 0); // no TLS callbacks
    put32(bytes, layout.directory(9) + 4, 0);
    // Moved, as it is wherever its preferred base is taken (under ASan, say):
    // the relocations of the section's old data leave the new bytes alone.
    force_relocation(bytes, layout);
    relocate_nothing_in(bytes, layout, rdata_address, rdata_address + 2 * page);

    Balance balance;
    Libraries libraries;
    LoadedImage* image = load(bytes, libraries);
    ASSERT_NE(image, nullptr) << win::GetLastError();
    const std::uint8_t* section = image->image_base + rdata_address;
    EXPECT_EQ(protection_at(section), "r--");
    EXPECT_EQ(protection_at(section + page), "r--");
    const std::uint32_t virtual_size = std::min(span.virtual_pages_or_size, 2 * page);
    const std::uint32_t raw_bytes = std::min(virtual_size, span.raw_pages * page);
    EXPECT_EQ(std::count(section, section + raw_bytes, 0xab), raw_bytes);
    EXPECT_EQ(std::count(section + raw_bytes, section + 2 * page, 0), 2 * page - raw_bytes);
    free_memory_image(image);
    balance.expect_balanced();
  }
}

// ---------------------------------------------------------------- relocation

std::uint64_t preferred_base(const Bytes& bytes) {
  std::uint64_t base = 0;
  std::memcpy(&base, bytes.data() + Layout(bytes).image_base(), 8);
  return base;
}

std::uint64_t mapped_image_base(const LoadedImage* image) {
  std::uint64_t base = 0;
  std::memcpy(&base, static_cast<const std::uint8_t*>(image->nt_headers) + 48, 8);
  return base;
}

// Holds an image's preferred base while it lives, so that the image loads
// moved (under the sanitizers the base may be taken already).
class PreferredBaseTaken {
public:
  explicit PreferredBaseTaken(const Bytes& bytes)
      : preferred_(reinterpret_cast<void*>(preferred_base(bytes))),
        occupied_(win::VirtualAlloc(preferred_, 4096, win::MEM_RESERVE, win::PAGE_NOACCESS)) {}
  ~PreferredBaseTaken() {
    if (occupied_ != nullptr) win::VirtualFree(occupied_, 0, win::MEM_RELEASE);
  }
  PreferredBaseTaken(const PreferredBaseTaken&) = delete;
  PreferredBaseTaken& operator=(const PreferredBaseTaken&) = delete;

  const void* address() const { return preferred_; }

private:
  void* preferred_;
  void* occupied_;
};

// What a moved image tells of its relocation: whether it moved, wrote its
// new base, and reads its counter through a pointer that leads to the
// exported counter.
std::string moved_image_answer(const Bytes& bytes) {
  const PreferredBaseTaken taken(bytes);
  Balance balance;
  Libraries libraries;
  LoadedImage* image = load(bytes, libraries);
  if (image == nullptr) return "load failed: " + std::to_string(win::GetLastError());
  std::string answer = image->image_base != taken.address() ? "moved" : "not moved";
  if (mapped_image_base(image) != reinterpret_cast<std::uintptr_t>(image->image_base))
    answer += ", old base in the headers";
  int* counter = function<PointerFunction>(image, "counter_address")();
  if (static_cast<void*>(counter) != find_image_export(image, "counter"))
    answer += ", pointer not relocated";
  answer += ", counter " + std::to_string(*counter);
  free_memory_image(image);
  if (!balance.balanced()) answer += ", unbalanced";
  return answer;
}

// page_zero_relocations.dll, its sections aligned to 512 bytes, has its
// pointer, and its first relocation block, in page 0; its DllMain reads
// through the pointer. Loaded in a child: an unrelocated pointer leads to
// the reserved preferred base and crashes it.
TEST(PeLoader, AnImageWhosePreferredBaseIsTakenIsRelocated) {
  for (const char* name : {"exports.dll", "page_zero_relocations.dll"}) {
    SCOPED_TRACE(name);
    const Bytes bytes = image_bytes(name);
    EXPECT_EQ(vivireve::testing::answer_in_child([&] { return moved_image_answer(bytes); }),
              "moved, counter 41");
  }
}

// The image reads its pointer table, in a section of its own that the test
// marks discardable, in DllMain and in an export. Moved, so that the table
// holds what the relocations made of it; loaded in a child, as a table taken
// away crashes it.
TEST(PeLoader, ADiscardableSectionStaysMappedForTheImageToRead) {
  Bytes bytes = image_bytes("discardable_pointers.dll");
  const std::size_t pointers = Layout(bytes).section_named(".ptrs");
  put32(bytes, pointers + 36, u32_at(bytes, pointers + 36) | 0x02000000); // discardable
  const std::string told = vivireve::testing::answer_in_child([&]() -> std::string {
    const PreferredBaseTaken taken(bytes);
    Balance balance;
    Libraries libraries;
    LoadedImage* image = load(bytes, libraries);
    if (image == nullptr) return "load failed: " + std::to_string(win::GetLastError());
    std::string answer = "sum " + std::to_string(function<IntFunction>(image, "attached_sum")()) +
                         " at attach, " + std::to_string(function<IntFunction>(image, "sum")()) +
                         " later, table " +
                         protection_at(image->image_base + u32_at(bytes, pointers + 12));
    free_memory_image(image);
    return balance.balanced() ? answer : answer + ", unbalanced";
  });
  EXPECT_EQ(told, "sum 42 at attach, 42 later, table r--");
}

TEST(PeLoader, AnImageAtItsPreferredBaseIsNotRelocated) {
  const Bytes bytes = image_bytes("exports.dll");
  Libraries libraries;
  LoadedImage* image = load(bytes, libraries);
  ASSERT_NE(image, nullptr);
  if (reinterpret_cast<std::uintptr_t>(image->image_base) != preferred_base(bytes)) {
    free_memory_image(image);
    GTEST_SKIP() << "the preferred base is taken in this process";
  }
  EXPECT_EQ(mapped_image_base(image), preferred_base(bytes));
  EXPECT_EQ(*function<PointerFunction>(image, "counter_address")(), 41);
  free_memory_image(image);
}

// Moved away from its preferred base, an image without relocations would
// use every absolute address it holds unrelocated: refused, whether its
// relocation directory is empty or its file header says they were
// stripped, and before its TLS callbacks are read (an image with some, as
// every C-runtime image has, failed only by chance, as a bad image). At its
// preferred base it needs none.
TEST(PeLoader, AnImageWithoutRelocationsIsRefusedOnlyWhenMoved) {
  const std::pair<const char*, std::function<void(Bytes&, const Layout&)>> variants[] = {
      {"empty relocation directory",
       [](Bytes& b, const Layout& at) { put32(b, at.directory(5) + 4, 0); }},
      {"relocations stripped", [](Bytes& b, const Layout& at) { b[at.characteristics()] |= 0x01; }},
  };
  for (const auto& [what, strip] : variants) {
    SCOPED_TRACE(what);
    Bytes bytes = image_bytes("exports.dll");
    strip(bytes, Layout(bytes));
    Balance balance;
    Libraries libraries;
    auto* preferred = reinterpret_cast<void*>(preferred_base(bytes));
    // Under the sanitizers the preferred base may be taken already.
    if (void* probe = win::VirtualAlloc(preferred, 4096, win::MEM_RESERVE, win::PAGE_NOACCESS)) {
      win::VirtualFree(probe, 0, win::MEM_RELEASE);
      LoadedImage* image = load(bytes, libraries);
      ASSERT_NE(image, nullptr) << win::GetLastError();
      EXPECT_EQ(*function<PointerFunction>(image, "counter_address")(), 41);
      free_memory_image(image);
    }
    force_relocation(bytes, Layout(bytes));
    win::SetLastError(0);
    EXPECT_EQ(load(bytes, libraries), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_IMAGE_NOT_AT_BASE);
    balance.expect_balanced();
  }
}

// An allocator whose first region for "anywhere" straddles a 4 GiB boundary.
struct StraddlingFirst {
  int anywhere_calls = 0;
};

void* allocate_straddling_first(void* address, std::size_t size, std::uint32_t type,
                                std::uint32_t protect, void* user_data) {
  auto& state = *static_cast<StraddlingFirst*>(user_data);
  if ((type & win::MEM_RESERVE) == 0) return win::VirtualAlloc(address, size, type, protect);
  if (address != nullptr) return nullptr; // never at the preferred base
  if (state.anywhere_calls++ > 0) return win::VirtualAlloc(nullptr, size, type, protect);
  for (std::uintptr_t boundary = 0x500000000000; boundary < 0x600000000000;
       boundary += 1ULL << 32) {
    auto* wanted = reinterpret_cast<void*>(boundary - win::page_size());
    if (void* region = win::VirtualAlloc(wanted, size, type, protect)) return region;
  }
  return nullptr;
}

TEST(PeLoader, ARegionAcrossA4GiBBoundaryIsSetAsideUntilTheImageGoes) {
  const Bytes bytes = image_bytes("exports.dll");
  Balance balance;
  StraddlingFirst state; // exports.dll imports nothing: no library callback runs
  LoadedImage* image =
      load_image_from_memory(bytes.data(), bytes.size(), allocate_straddling_first, release,
                             load_library, get_symbol, free_library, &state);
  ASSERT_NE(image, nullptr) << win::GetLastError();
  ASSERT_NE(image->set_aside_blocks, nullptr);
  const auto first = reinterpret_cast<std::uintptr_t>(image->image_base);
  EXPECT_EQ(first >> 32, (first + image->image_size - 1) >> 32);
  EXPECT_EQ(win::live_region_count(), balance.regions + 2); // the image and the set-aside one
  EXPECT_EQ(*function<PointerFunction>(image, "counter_address")(), 41);
  free_memory_image(image);
  balance.expect_balanced();
}

// ---------------------------------------------------------------- imports

TEST(PeLoader, ImportsByNameAndOrdinalBindToASecondImageFromMemory) {
  Balance balance;
  Libraries libraries;
  libraries.images["exports.dll"] = image_bytes("exports.dll");
  LoadedImage* image = load(image_bytes("importer.dll"), libraries);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(function<IntFunction>(image, "sum_of_imports")(), 18); // Alpha() * 10 + hidden()
  EXPECT_EQ(libraries.symbols, (std::vector<std::string>{"Alpha", "#9"}));
  EXPECT_EQ(image->imported_module_count, 1);
  EXPECT_EQ(libraries.loads["exports.dll"], 1);
  free_memory_image(image);
  EXPECT_EQ(libraries.frees["exports.dll"], 1);
  balance.expect_balanced();
}

struct ImportFailure {
  const char* image;
  std::uint32_t error;
};

TEST(PeLoader, FailedBindingsReleaseEveryLoadedLibraryOnce) {
  const ImportFailure failures[] = {
      {"two_libraries.dll", win::ERROR_MOD_NOT_FOUND}, // unavailable.dll after exports.dll
      {"unresolved.dll", win::ERROR_PROC_NOT_FOUND},   // exports.dll has no Missing
      {"dllmain_false.dll", win::ERROR_DLL_INIT_FAILED},
  };
  for (const ImportFailure& failure : failures) {
    SCOPED_TRACE(failure.image);
    Balance balance;
    Libraries libraries;
    libraries.images["exports.dll"] = image_bytes("exports.dll");
    win::SetLastError(0);
    EXPECT_EQ(load(image_bytes(failure.image), libraries), nullptr);
    EXPECT_EQ(win::GetLastError(), failure.error);
    EXPECT_EQ(libraries.loads["exports.dll"], 1);
    EXPECT_EQ(libraries.frees["exports.dll"], 1);
    balance.expect_balanced();
  }
}

std::vector<std::string> listed_imports(const Bytes& bytes) {
  std::vector<std::string> names;
  list_imported_libraries(
      bytes.data(), bytes.size(),
      [](const char* name, void* user_data) {
        static_cast<std::vector<std::string>*>(user_data)->emplace_back(name);
      },
      &names);
  return names;
}

TEST(PeLoader, ImportedLibrariesAreListedFromTheInputInTheirOrder) {
  const Bytes two = image_bytes("two_libraries.dll");
  EXPECT_EQ(listed_imports(image_bytes("importer.dll")), (std::vector<std::string>{"exports.dll"}));
  EXPECT_EQ(listed_imports(two), (std::vector<std::string>{"exports.dll", "unavailable.dll"}));
  EXPECT_EQ(listed_imports(image_bytes("exports.dll")), std::vector<std::string>{});
  // Cut anywhere, the input gives a list that begins the whole one, and no
  // name is read past its end (ASan).
  for (std::size_t size = 0; size < two.size(); size += 7) {
    const Bytes cut(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(size));
    const std::vector<std::string> names = listed_imports(cut);
    EXPECT_TRUE(names.empty() || names[0] == "exports.dll") << size;
    EXPECT_LE(names.size(), 2u) << size;
  }
}

TEST(PeLoader, ALastSectionOfZeroFillIsMappedWhole) {
  // Its VirtualSize spans three pages while it has no raw data; DllMain
  // fails unless every page is there and reads as zeros.
  Balance balance;
  Libraries libraries;
  LoadedImage* image = load(image_bytes("zero_tail.dll"), libraries);
  ASSERT_NE(image, nullptr) << win::GetLastError();
  free_memory_image(image);
  balance.expect_balanced();
}

// ---------------------------------------------------------------- kernel layer

TEST(KernelLayer, CommitAndProtectActOnlyInsideOwnRegions) {
  const std::uint32_t page = win::page_size();
  auto* region = static_cast<std::uint8_t*>(
      win::VirtualAlloc(nullptr, 2 * page, win::MEM_RESERVE, win::PAGE_NOACCESS));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(win::VirtualAlloc(region + page, page, win::MEM_COMMIT, win::PAGE_READWRITE),
            region + page);
  region[page] = 1;
  EXPECT_EQ(win::VirtualAlloc(region + page, 2 * page, win::MEM_COMMIT, win::PAGE_READWRITE),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_ADDRESS);
  EXPECT_EQ(win::VirtualProtect(region + 2 * page, page, win::PAGE_READONLY), 0);
  EXPECT_EQ(win::VirtualFree(region + page, 0, win::MEM_RELEASE), 0);
  EXPECT_NE(win::VirtualFree(region + page, page, win::MEM_DECOMMIT), 0);
  EXPECT_NE(win::VirtualAlloc(region + page, page, win::MEM_COMMIT, win::PAGE_READWRITE), nullptr);
  EXPECT_EQ(region[page], 0); // decommitted pages come back as zeros
  EXPECT_NE(win::VirtualFree(region, 0, win::MEM_RELEASE), 0);
}

void* resolve_answer(const char* symbol, void* context) {
  return win::is_ordinal(symbol) || std::string(symbol) != "answer" ? nullptr : context;
}

TEST(KernelLayer, SystemLibrariesAreOnlyThoseRegistered) {
  int answer = 42;
  EXPECT_EQ(win::LoadLibraryA("answers.dll"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  ASSERT_TRUE(win::register_system_library("answers.dll", resolve_answer, &answer));
  win::ModuleHandle module = win::LoadLibraryA("ANSWERS.DLL");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(win::GetProcAddress(module, "answer"), &answer);
  EXPECT_EQ(win::GetProcAddress(module, "question"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(win::system_library_load_count("answers.dll"), 1U);
  EXPECT_NE(win::FreeLibrary(module), 0);
  EXPECT_EQ(win::system_library_load_count("answers.dll"), 0U);
  win::unregister_system_library("answers.dll");
  EXPECT_EQ(win::LoadLibraryA("answers.dll"), nullptr);
}

// Builds the locale `name` from its input and charmap into `folder` with
// localedef; false when that fails.
bool make_locale(const std::filesystem::path& folder, const std::string& name) {
  const std::size_t dot = name.find('.');
  auto child = platform::ChildProcess::spawn_piped(
      "localedef", {"-i", name.substr(0, dot), "-f", name.substr(dot + 1), folder / name});
  if (!child) return false;
  child->input().close();
  const auto deadline = platform::Deadline::after(std::chrono::minutes(2));
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) { // its output is not wanted, but must not fill the pipe
    auto got = child->output().read_some(chunk, deadline);
    if (!got || *got == 0) break;
  }
  auto status = child->wait_for(std::chrono::seconds(10));
  return status && *status && WIFEXITED(**status) && WEXITSTATUS(**status) == 0;
}

// The process runs in a locale of `folder` while the scope lasts.
class LocaleScope {
public:
  LocaleScope(const std::filesystem::path& folder, const char* name)
      : saved_(std::setlocale(LC_ALL, nullptr)) {
    ::setenv("LOCPATH", folder.c_str(), 1);
    entered_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() {
    std::setlocale(LC_ALL, saved_.c_str());
    ::unsetenv("LOCPATH");
  }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;
  bool entered() const { return entered_; }

private:
  std::string saved_;
  bool entered_ = false;
};

// DLL names compare by ASCII case alone: under a Turkish locale the C
// library folds "I" to a dotless "ı" (or leaves it), which strcasecmp
// followed, so that ADVAPI32.dll was not advapi32.dll.
TEST(KernelLayer, LibraryNamesCompareByAsciiCaseInATurkishLocale) {
  if (!platform::find_program("localedef")) GTEST_SKIP() << "localedef is not installed";
  const vivireve::testing::TempDir locales;
  const std::pair<const char*, const char*> same[] = {
      {"ADVAPI32.dll", "advapi32.dll"},
      {"iphlpapi.dll", "IPHLPAPI.DLL"},
      {"API-MS-WIN-CRT-RUNTIME-L1-1-0.DLL", "api-ms-win-crt-runtime-l1-1-0.dll"},
  };
  for (const char* locale : {"tr_TR.UTF-8", "tr_TR.ISO-8859-9"}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(make_locale(locales.path(), locale));
    const LocaleScope scope(locales.path(), locale);
    ASSERT_TRUE(scope.entered());
    int answer = 42;
    for (const auto& [registered, asked] : same) {
      ASSERT_TRUE(win::register_system_library(registered, resolve_answer, &answer));
      win::ModuleHandle module = win::LoadLibraryA(asked);
      EXPECT_NE(module, nullptr) << asked;
      if (module != nullptr) win::FreeLibrary(module);
      win::unregister_system_library(asked);
      EXPECT_EQ(win::LoadLibraryA(registered), nullptr) << "unregistered by " << asked;
    }
    // Nor is a dotless "ı" (Latin-5 0xFD) an "I".
    ASSERT_TRUE(win::register_system_library("ADVAPI32.dll", resolve_answer, &answer));
    EXPECT_EQ(win::LoadLibraryA("advap\xfd"
                                "32.dll"),
              nullptr);
    win::unregister_system_library("ADVAPI32.dll");
  }
}

} // namespace
} // namespace vivireve::pe
