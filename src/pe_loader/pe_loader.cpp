#include "pe_loader/pe_loader.h"
#include "support/string_hash.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vivireve::pe {
namespace {

using namespace vivireve::win;

// ---------------------------------------------------------------- layouts
// The PE/COFF structures this loader reads, with their published field names.

struct ImageFileHeader {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};

struct ImageDataDirectory {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};

struct OptionalHeader64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  ImageDataDirectory DataDirectory[16];
};

struct NtHeaders64 {
  std::uint32_t Signature;
  ImageFileHeader FileHeader;
  OptionalHeader64 OptionalHeader;
};

struct SectionHeader {
  char Name[8];
  std::uint32_t VirtualSize; // Misc
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};

struct ImportDescriptor {
  std::uint32_t OriginalFirstThunk;
  std::uint32_t TimeDateStamp;
  std::uint32_t ForwarderChain;
  std::uint32_t Name;
  std::uint32_t FirstThunk;
};

struct ExportDirectory {
  std::uint32_t Characteristics;
  std::uint32_t TimeDateStamp;
  std::uint16_t MajorVersion;
  std::uint16_t MinorVersion;
  std::uint32_t Name;
  std::uint32_t Base;
  std::uint32_t NumberOfFunctions;
  std::uint32_t NumberOfNames;
  std::uint32_t AddressOfFunctions;
  std::uint32_t AddressOfNames;
  std::uint32_t AddressOfNameOrdinals;
};

struct TlsDirectory64 {
  std::uint64_t StartAddressOfRawData;
  std::uint64_t EndAddressOfRawData;
  std::uint64_t AddressOfIndex;
  std::uint64_t AddressOfCallBacks;
  std::uint32_t SizeOfZeroFill;
  std::uint32_t Characteristics;
};

static_assert(sizeof(ImageFileHeader) == 20 && sizeof(OptionalHeader64) == 240);
static_assert(sizeof(NtHeaders64) == 264 && sizeof(SectionHeader) == 40);
static_assert(sizeof(ImportDescriptor) == 20 && sizeof(ExportDirectory) == 40);
static_assert(sizeof(TlsDirectory64) == 40);

constexpr std::uint64_t kDosHeaderSize = 64;
constexpr std::uint64_t kLfanewOffset = 0x3c;
constexpr std::uint16_t kDosMagic = 0x5A4D;        // "MZ"
constexpr std::uint32_t kNtSignature = 0x00004550; // "PE\0\0"
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint64_t kSectionTableOffset = 24; // signature and file header
constexpr std::size_t kExportDirectoryIndex = 0;
constexpr std::size_t kImportDirectoryIndex = 1;
constexpr std::size_t kBaseRelocationDirectoryIndex = 5;
constexpr std::size_t kTlsDirectoryIndex = 9;

constexpr std::uint32_t kScnCntInitializedData = 0x00000040;
constexpr std::uint32_t kScnCntUninitializedData = 0x00000080;
constexpr std::uint32_t kScnMemNotCached = 0x04000000;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kScnMemRead = 0x40000000;
constexpr std::uint32_t kScnMemWrite = 0x80000000;

constexpr std::uint16_t kRelBasedHighLow = 3;
constexpr std::uint16_t kRelBasedDir64 = 10;
constexpr std::uint64_t kOrdinalFlag64 = 0x8000000000000000ULL;
constexpr std::uint32_t kDllProcessDetach = 0;
constexpr std::uint32_t kDllProcessAttach = 1;
constexpr std::uint64_t kFourGiB = 0x100000000ULL;
// Reservations set aside for crossing a 4 GiB boundary before the load gives up.
constexpr int kMaxSetAsideBlocks = 32;
// Export ordinals are 16-bit: a larger name table cannot be meaningful.
constexpr std::uint32_t kMaxExportNames = 0x10000;

// Entry points of the image follow the Windows x64 calling convention.
using DllEntryProc = int(__attribute__((ms_abi)) *)(void* instance, std::uint32_t reason,
                                                    void* reserved);
using TlsCallback = void(__attribute__((ms_abi)) *)(void* instance, std::uint32_t reason,
                                                    void* reserved);

template <class T> T read_at(const void* base, std::uint64_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof(T));
  return value;
}

template <class T> void write_at(void* base, std::uint64_t offset, T value) {
  std::memcpy(static_cast<std::uint8_t*>(base) + offset, &value, sizeof(T));
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// ---------------------------------------------------------------- the mapped image

bool fits(const LoadedImage& image, std::uint64_t offset, std::uint64_t length) {
  return offset <= image.image_size && length <= image.image_size - offset;
}

// The loader's own copy of the NT headers, followed by the section table: a
// section sharing the headers' page may take read access from the mapped copy.
static_assert(sizeof(NtHeaders64) % alignof(SectionHeader) == 0);

NtHeaders64& nt_headers(const LoadedImage& image) {
  return *static_cast<NtHeaders64*>(image.header_copy);
}

ImageDataDirectory directory(const LoadedImage& image, std::size_t index) {
  const OptionalHeader64& optional = nt_headers(image).OptionalHeader;
  if (index >= optional.NumberOfRvaAndSizes) return {0, 0};
  return optional.DataDirectory[index];
}

SectionHeader* first_section(const LoadedImage& image) {
  return reinterpret_cast<SectionHeader*>(static_cast<std::uint8_t*>(image.header_copy) +
                                          sizeof(NtHeaders64));
}

// Whether [offset, offset + length) lies inside the image and can be read:
// once protected, sections may be inaccessible.
bool readable(const LoadedImage& image, std::uint64_t offset, std::uint64_t length) {
  return fits(image, offset, length) && !IsBadReadPtr(image.image_base + offset, length);
}

// The length of the NUL-terminated string at `offset` when its NUL lies
// within `limit` bytes; `limit` when that many bytes hold no NUL; nothing
// when the image ends, or a page cannot be read, before either. Read page by
// page, never past a page that cannot be.
std::optional<std::uint64_t> bounded_string_length(const LoadedImage& image, std::uint64_t offset,
                                                   std::uint64_t limit) {
  if (offset > image.image_size) return std::nullopt;
  const std::uint64_t end = offset + std::min(limit, image.image_size - offset);
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t page_end = std::min(end, (at / image.page_size + 1) * image.page_size);
    if (IsBadReadPtr(image.image_base + at, page_end - at)) return std::nullopt;
    if (const void* nul = std::memchr(image.image_base + at, 0, page_end - at)) {
      return static_cast<const std::uint8_t*>(nul) - (image.image_base + offset);
    }
    at = page_end;
  }
  if (end - offset == limit) return limit;
  return std::nullopt; // the image ends first
}

// Whether a NUL-terminated string starts at `offset` and ends in readable
// memory of the image.
bool string_fits(const LoadedImage& image, std::uint64_t offset) {
  return bounded_string_length(image, offset, image.image_size + 1).has_value();
}

// ---------------------------------------------------------------- header checks

struct Headers {
  NtHeaders64 nt;
  std::uint64_t nt_offset;
  std::uint64_t mapped_size; // SizeOfImage rounded up to the page size
};

// The sections in the input, as read before mapping. Requires checked headers.
SectionHeader section_in_input(const std::uint8_t* data, const Headers& headers, std::uint32_t i) {
  const std::uint64_t table =
      headers.nt_offset + kSectionTableOffset + headers.nt.FileHeader.SizeOfOptionalHeader;
  return read_at<SectionHeader>(data, table + std::uint64_t{i} * sizeof(SectionHeader));
}

std::uint32_t check_headers(const std::uint8_t* data, std::uint64_t size, std::uint32_t page,
                            Headers& headers) {
  if (size < kDosHeaderSize) return ERROR_INVALID_DATA;
  if (read_at<std::uint16_t>(data, 0) != kDosMagic) return ERROR_BAD_EXE_FORMAT;
  // e_lfanew is an unsigned offset: a "negative" one points far past the data.
  headers.nt_offset = read_at<std::uint32_t>(data, kLfanewOffset);
  if (size < headers.nt_offset + sizeof(NtHeaders64)) return ERROR_INVALID_DATA;
  headers.nt = read_at<NtHeaders64>(data, headers.nt_offset);
  const NtHeaders64& nt = headers.nt;
  const OptionalHeader64& optional = nt.OptionalHeader;
  if (nt.Signature != kNtSignature || nt.FileHeader.Machine != kMachineAmd64) {
    return ERROR_BAD_EXE_FORMAT;
  }
  if (optional.SectionAlignment == 0 || optional.SectionAlignment % 2 != 0) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const std::uint64_t table_end =
      headers.nt_offset + kSectionTableOffset + nt.FileHeader.SizeOfOptionalHeader +
      std::uint64_t{nt.FileHeader.NumberOfSections} * sizeof(SectionHeader);
  if (size < table_end) return ERROR_INVALID_DATA;
  if (size < optional.SizeOfHeaders) return ERROR_INVALID_DATA;
  // The mapped headers must hold the NT headers (the load writes the actual
  // base into their copy) and the section table, and the image must hold the
  // headers.
  if (headers.nt_offset + sizeof(NtHeaders64) > optional.SizeOfHeaders ||
      table_end > optional.SizeOfHeaders || optional.SizeOfHeaders > optional.SizeOfImage) {
    return ERROR_BAD_EXE_FORMAT;
  }

  // Sections lie after the headers, in ascending order without overlap, and
  // end where the image ends. A section's extent is the larger of its virtual
  // and raw sizes, so an all zero-fill last section counts in full.
  std::uint64_t end = optional.SizeOfHeaders;
  for (std::uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    const SectionHeader section = section_in_input(data, headers, i);
    const std::uint64_t extent = std::max(section.VirtualSize, section.SizeOfRawData);
    if (extent == 0) continue;
    if (section.VirtualAddress < end) return ERROR_BAD_EXE_FORMAT;
    end = std::uint64_t{section.VirtualAddress} + extent;
  }
  headers.mapped_size = round_up(optional.SizeOfImage, page);
  if (round_up(end, page) != headers.mapped_size) return ERROR_BAD_EXE_FORMAT;
  return ERROR_SUCCESS;
}

// The input bytes an address of the image holds before it is mapped: from
// `rva` to the end of the headers or of the section's copied raw data that
// hold it, or nothing when neither does. Requires checked headers.
std::optional<std::pair<const std::uint8_t*, std::uint64_t>>
input_bytes_at(const std::uint8_t* data, std::uint64_t size, const Headers& headers,
               std::uint64_t rva) {
  const std::uint64_t header_size = headers.nt.OptionalHeader.SizeOfHeaders;
  if (rva < header_size) return std::pair{data + rva, header_size - rva};
  for (std::uint32_t i = 0; i < headers.nt.FileHeader.NumberOfSections; ++i) {
    const SectionHeader section = section_in_input(data, headers, i);
    // As copy_image_sections copies it: raw data past the virtual size is not the section's.
    const std::uint64_t copied = section.VirtualSize != 0
                                     ? std::min(section.VirtualSize, section.SizeOfRawData)
                                     : section.SizeOfRawData;
    if (rva < section.VirtualAddress || rva - section.VirtualAddress >= copied) continue;
    if (size < std::uint64_t{section.PointerToRawData} + copied) return std::nullopt;
    const std::uint64_t into = rva - section.VirtualAddress;
    return std::pair{data + section.PointerToRawData + into, copied - into};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- reservation

void free_blocked_regions(SetAsideBlock* block, ReleaseCallback release, void* user_data) {
  while (block != nullptr) {
    SetAsideBlock* next = block->next;
    release(block->address, 0, MEM_RELEASE, user_data);
    HeapFree(block);
    block = next;
  }
}

bool crosses_4gib(const void* address, std::uint64_t size) {
  const auto first = reinterpret_cast<std::uintptr_t>(address);
  return first / kFourGiB != (first + size - 1) / kFourGiB;
}

// Reserves and commits the image's region, preferably at its ImageBase, and
// never across a 4 GiB boundary. NULL with the error code in `error`.
void* reserve_image(const Headers& headers, AllocateCallback allocate, ReleaseCallback release,
                    void* user_data, SetAsideBlock*& set_aside, std::uint32_t& error) {
  const std::uint64_t size = headers.mapped_size;
  auto* preferred = reinterpret_cast<void*>(headers.nt.OptionalHeader.ImageBase);
  void* region = allocate(preferred, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, user_data);
  if (region == nullptr) {
    region = allocate(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, user_data);
  }
  int kept = 0;
  while (region != nullptr && crosses_4gib(region, size)) {
    auto* block = static_cast<SetAsideBlock*>(HeapAlloc(sizeof(SetAsideBlock)));
    if (block == nullptr || kept == kMaxSetAsideBlocks) {
      HeapFree(block);
      release(region, 0, MEM_RELEASE, user_data);
      region = nullptr;
      break;
    }
    *block = SetAsideBlock{set_aside, region};
    set_aside = block;
    ++kept;
    region = allocate(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, user_data);
  }
  if (region == nullptr) {
    free_blocked_regions(set_aside, release, user_data);
    set_aside = nullptr;
    error = ERROR_OUTOFMEMORY;
  }
  return region;
}

// ---------------------------------------------------------------- load steps

std::uint32_t map_headers(LoadedImage& image, const std::uint8_t* data, const Headers& headers) {
  const std::uint32_t count = headers.nt.FileHeader.NumberOfSections;
  image.header_copy = HeapAlloc(sizeof(NtHeaders64) + std::uint64_t{count} * sizeof(SectionHeader));
  if (image.header_copy == nullptr) return ERROR_OUTOFMEMORY;
  nt_headers(image) = headers.nt;
  SectionHeader* sections = first_section(image);
  for (std::uint32_t i = 0; i < count; ++i)
    sections[i] = section_in_input(data, headers, i);

  const std::uint32_t size = headers.nt.OptionalHeader.SizeOfHeaders;
  if (image.allocate(image.image_base, size, MEM_COMMIT, PAGE_READWRITE, image.user_data) ==
      nullptr) {
    return GetLastError();
  }
  std::memcpy(image.image_base, data, size);
  image.nt_headers = image.image_base + headers.nt_offset;
  const auto base = reinterpret_cast<std::uintptr_t>(image.image_base);
  // The mapped headers start wherever e_lfanew puts them, aligned or not.
  const std::uint64_t mapped_base = base;
  std::memcpy(static_cast<std::uint8_t*>(image.nt_headers) + offsetof(NtHeaders64, OptionalHeader) +
                  offsetof(OptionalHeader64, ImageBase),
              &mapped_base, sizeof mapped_base);
  nt_headers(image).OptionalHeader.ImageBase = base;
  return ERROR_SUCCESS;
}

std::uint32_t copy_image_sections(LoadedImage& image, const std::uint8_t* data,
                                  std::uint64_t size) {
  const NtHeaders64& nt = nt_headers(image);
  SectionHeader* section = first_section(image);
  for (std::uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i, ++section) {
    std::uint64_t length = section->SizeOfRawData;
    if (length != 0 && size < std::uint64_t{section->PointerToRawData} + length) {
      return ERROR_INVALID_DATA;
    }
    if (length == 0) length = nt.OptionalHeader.SectionAlignment;
    // The header checks keep every section inside the image; a zero-fill
    // section's alignment-sized commit is cut at the image's end.
    length = std::min(length, image.image_size - std::min<std::uint64_t>(section->VirtualAddress,
                                                                         image.image_size));
    std::uint8_t* address = image.image_base + section->VirtualAddress;
    if (length != 0 &&
        image.allocate(address, length, MEM_COMMIT, PAGE_READWRITE, image.user_data) == nullptr) {
      return GetLastError();
    }
    // Zero-fill sections, and what lies past a section's virtual size, need
    // no clearing: a fresh region reads as zeros and sections never overlap.
    // Raw data past the virtual size (file alignment) is not the section's.
    const std::uint64_t copied = section->VirtualSize != 0
                                     ? std::min(section->VirtualSize, section->SizeOfRawData)
                                     : section->SizeOfRawData;
    if (copied != 0) std::memcpy(address, data + section->PointerToRawData, copied);
  }
  return ERROR_SUCCESS;
}

// Applies the base relocations for `delta`. The walk covers the whole
// directory: page 0 is a real page (sections aligned below a page put data
// there), so only an all-zero block header, padding, ends it early. The
// walk stays inside the directory, and each patched value inside the image.
std::uint32_t relocate(LoadedImage& image, std::uint64_t delta) {
  if (delta == 0) return ERROR_SUCCESS; // at its preferred base: nothing to do
  const ImageDataDirectory relocations = directory(image, kBaseRelocationDirectoryIndex);
  // Moved without relocations, every absolute address the image holds (a
  // pointer table, its TLS callbacks) would lead into whatever lies at its
  // preferred base: refused, before any of its code runs.
  if (relocations.Size == 0 ||
      (nt_headers(image).FileHeader.Characteristics & kFileRelocsStripped) != 0) {
    return ERROR_IMAGE_NOT_AT_BASE;
  }
  if (!fits(image, relocations.VirtualAddress, relocations.Size)) return ERROR_BAD_EXE_FORMAT;
  std::uint64_t block = relocations.VirtualAddress;
  const std::uint64_t end = block + relocations.Size;
  while (end - block >= 8) {
    const auto page = read_at<std::uint32_t>(image.image_base, block);
    const auto block_size = read_at<std::uint32_t>(image.image_base, block + 4);
    if (page == 0 && block_size == 0) break;
    if (block_size < 8 || block_size > end - block) return ERROR_BAD_EXE_FORMAT;
    for (std::uint64_t entry = block + 8; entry + 2 <= block + block_size; entry += 2) {
      const auto value = read_at<std::uint16_t>(image.image_base, entry);
      const std::uint64_t target = std::uint64_t{page} + (value & 0x0fff);
      const std::uint16_t type = value >> 12;
      if (type == kRelBasedDir64) {
        if (!fits(image, target, 8)) return ERROR_BAD_EXE_FORMAT;
        write_at(image.image_base, target,
                 read_at<std::uint64_t>(image.image_base, target) + delta);
      } else if (type == kRelBasedHighLow) {
        if (!fits(image, target, 4)) return ERROR_BAD_EXE_FORMAT;
        write_at(image.image_base, target,
                 static_cast<std::uint32_t>(read_at<std::uint32_t>(image.image_base, target) +
                                            static_cast<std::uint32_t>(delta)));
      }
    }
    block += block_size;
  }
  return ERROR_SUCCESS;
}

// Binds one descriptor's thunks with `module`.
std::uint32_t bind_thunks(LoadedImage& image, const ImportDescriptor& descriptor,
                          ModuleHandle module) {
  const std::uint64_t lookup =
      descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
  const std::uint64_t written = descriptor.FirstThunk;
  for (std::uint64_t i = 0;; ++i) {
    if (!fits(image, lookup + 8 * i, 8) || !fits(image, written + 8 * i, 8)) {
      return ERROR_BAD_EXE_FORMAT;
    }
    const auto entry = read_at<std::uint64_t>(image.image_base, lookup + 8 * i);
    if (entry == 0) return ERROR_SUCCESS;
    const char* symbol = nullptr;
    if ((entry & kOrdinalFlag64) != 0) {
      symbol = ordinal_argument(static_cast<std::uint16_t>(entry & 0xffff));
    } else {
      if (entry > image.image_size || !string_fits(image, entry + 2)) return ERROR_BAD_EXE_FORMAT;
      symbol = reinterpret_cast<const char*>(image.image_base + entry + 2); // after the hint
    }
    void* address = image.get_symbol(module, symbol, image.user_data);
    if (address == nullptr) return ERROR_PROC_NOT_FOUND;
    write_at(image.image_base, written + 8 * i, reinterpret_cast<std::uintptr_t>(address));
  }
}

std::uint32_t bind_image_imports(LoadedImage& image) {
  const ImageDataDirectory imports = directory(image, kImportDirectoryIndex);
  if (imports.Size == 0) return ERROR_SUCCESS;
  // The descriptor list ends at a descriptor without a name, or at one that
  // cannot be read (past the image's end).
  for (std::uint64_t at = imports.VirtualAddress; readable(image, at, sizeof(ImportDescriptor));
       at += sizeof(ImportDescriptor)) {
    const auto descriptor = read_at<ImportDescriptor>(image.image_base, at);
    if (descriptor.Name == 0) break;
    if (!string_fits(image, descriptor.Name)) return ERROR_BAD_EXE_FORMAT;
    ModuleHandle module = image.load_library(
        reinterpret_cast<const char*>(image.image_base + descriptor.Name), image.user_data);
    if (module == nullptr) return ERROR_MOD_NOT_FOUND;
    auto* grown = static_cast<ModuleHandle*>(HeapReAlloc(
        image.imported_modules,
        (static_cast<std::size_t>(image.imported_module_count) + 1) * sizeof(ModuleHandle)));
    if (grown == nullptr) {
      image.free_library(module, image.user_data);
      return ERROR_OUTOFMEMORY;
    }
    image.imported_modules = grown;
    image.imported_modules[image.imported_module_count++] = module;
    // On failure the handle stays listed and is released once, by the unload.
    if (std::uint32_t error = bind_thunks(image, descriptor, module)) return error;
  }
  return ERROR_SUCCESS;
}

std::uint32_t protection_of(std::uint32_t characteristics) {
  // Indexed by [executable][readable][writable].
  static constexpr std::uint32_t table[2][2][2] = {
      {{PAGE_NOACCESS, PAGE_WRITECOPY}, {PAGE_READONLY, PAGE_READWRITE}},
      {{PAGE_EXECUTE, PAGE_EXECUTE_WRITECOPY}, {PAGE_EXECUTE_READ, PAGE_EXECUTE_READWRITE}}};
  std::uint32_t protect =
      table[(characteristics & kScnMemExecute) != 0][(characteristics & kScnMemRead) != 0]
           [(characteristics & kScnMemWrite) != 0];
  if ((characteristics & kScnMemNotCached) != 0) protect |= PAGE_NOCACHE;
  return protect;
}

// A run of neighbouring sections that share pages. Addresses are numbers:
// those of a damaged section table need not point into the image.
struct SectionRun {
  std::uintptr_t address;
  std::uintptr_t aligned_address;
  std::uint64_t size;
  std::uint32_t characteristics;
};

// Discardable sections are protected like any other: an image may read
// them (a pointer table, its relocated data) at any time, and a DLL's
// sections are never taken away while it is loaded.
std::uint32_t protect_image_section(LoadedImage& image, const SectionRun& run) {
  // Runs are cut at the image's end: the size of a zero-fill section comes
  // from whole-image figures of the optional header.
  const std::uint64_t offset = run.address - reinterpret_cast<std::uintptr_t>(image.image_base);
  if (offset >= image.image_size) return ERROR_SUCCESS;
  const std::uint64_t size = std::min(run.size, image.image_size - offset);
  if (size == 0) return ERROR_SUCCESS; // nothing to do
  void* address = image.image_base + offset;
  if (VirtualProtect(address, size, protection_of(run.characteristics)) == 0) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// The bytes a section's protection covers: its whole extent (the larger of
// its virtual and raw sizes, as the header checks place sections), page by
// page, so that no page of a read-only section, past its raw data or past
// its virtual size, stays writable.
std::uint64_t section_size(const NtHeaders64& nt, const SectionHeader& section,
                           std::uint32_t page) {
  const std::uint64_t extent = std::max(section.VirtualSize, section.SizeOfRawData);
  if (extent != 0) return round_up(extent, page);
  if ((section.Characteristics & kScnCntInitializedData) != 0) {
    return nt.OptionalHeader.SizeOfInitializedData;
  }
  if ((section.Characteristics & kScnCntUninitializedData) != 0) {
    return nt.OptionalHeader.SizeOfUninitializedData;
  }
  return 0;
}

std::uint32_t protect_image_sections(LoadedImage& image) {
  const NtHeaders64& nt = nt_headers(image);
  if (nt.FileHeader.NumberOfSections == 0) return ERROR_SUCCESS;
  const auto base = reinterpret_cast<std::uintptr_t>(image.image_base);
  const std::uintptr_t page_mask = ~(std::uintptr_t{image.page_size} - 1);
  auto run_of = [&](const SectionHeader& section) {
    const std::uintptr_t address = base + section.VirtualAddress;
    return SectionRun{address, address & page_mask, section_size(nt, section, image.page_size),
                      section.Characteristics};
  };
  const SectionHeader* section = first_section(image);
  SectionRun run = run_of(*section);
  for (std::uint32_t i = 1; i < nt.FileHeader.NumberOfSections; ++i) {
    const SectionRun next = run_of(*++section);
    if (next.aligned_address == run.aligned_address ||
        next.aligned_address < run.address + run.size) {
      run.characteristics |= next.characteristics;
      run.size = next.address + next.size - run.address;
      continue;
    }
    if (std::uint32_t error = protect_image_section(image, run)) return error;
    run = next;
  }
  return protect_image_section(image, run);
}

// Makes the pages that hold only the mapped headers read-only: nothing
// writes them once the image is prepared. A page the first section shares
// keeps that section's protection.
std::uint32_t protect_headers(LoadedImage& image) {
  const NtHeaders64& nt = nt_headers(image);
  std::uint64_t end = round_up(nt.OptionalHeader.SizeOfHeaders, image.page_size);
  const SectionHeader* section = first_section(image);
  for (std::uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i, ++section) {
    const std::uint64_t first_page = section->VirtualAddress / image.page_size * image.page_size;
    if (std::max(section->VirtualSize, section->SizeOfRawData) != 0)
      end = std::min(end, first_page);
  }
  end = std::min<std::uint64_t>(end, image.image_size);
  if (end == 0) return ERROR_SUCCESS; // the first section shares the headers' page
  if (VirtualProtect(image.image_base, end, PAGE_READONLY) == 0) return GetLastError();
  return ERROR_SUCCESS;
}

// The image's TLS callbacks, as image offsets, in array order. The array and
// every callback lie inside the image.
std::uint32_t run_tls_callbacks(LoadedImage& image) {
  const ImageDataDirectory tls = directory(image, kTlsDirectoryIndex);
  if (tls.VirtualAddress == 0) return ERROR_SUCCESS;
  if (!readable(image, tls.VirtualAddress, sizeof(TlsDirectory64))) return ERROR_BAD_EXE_FORMAT;
  const auto base = reinterpret_cast<std::uintptr_t>(image.image_base);
  const std::uint64_t callbacks =
      read_at<TlsDirectory64>(image.image_base, tls.VirtualAddress).AddressOfCallBacks;
  if (callbacks == 0) return ERROR_SUCCESS;
  for (std::uint64_t at = callbacks - base;; at += 8) {
    if (callbacks < base || !readable(image, at, 8)) return ERROR_BAD_EXE_FORMAT;
    const auto callback = read_at<std::uint64_t>(image.image_base, at);
    if (callback == 0) return ERROR_SUCCESS;
    if (callback < base || callback - base >= image.image_size) return ERROR_BAD_EXE_FORMAT;
    reinterpret_cast<TlsCallback>(callback)(image.image_base, kDllProcessAttach, nullptr);
  }
}

DllEntryProc entry_point(const LoadedImage& image) {
  return reinterpret_cast<DllEntryProc>(image.image_base +
                                        nt_headers(image).OptionalHeader.AddressOfEntryPoint);
}

std::uint32_t attach(LoadedImage& image) {
  const std::uint32_t entry = nt_headers(image).OptionalHeader.AddressOfEntryPoint;
  if (entry == 0 || !image.is_library) return ERROR_SUCCESS;
  if (entry >= image.image_size) return ERROR_BAD_EXE_FORMAT;
  if (!entry_point(image)(image.image_base, kDllProcessAttach, nullptr)) {
    return ERROR_DLL_INIT_FAILED;
  }
  image.attached = 1;
  return ERROR_SUCCESS;
}

// Steps after the record exists; the first failure ends the load.
std::uint32_t prepare_image(LoadedImage& image, const std::uint8_t* data, std::uint64_t size,
                            const Headers& headers) {
  if (std::uint32_t error = map_headers(image, data, headers)) return error;
  if (std::uint32_t error = copy_image_sections(image, data, size)) return error;
  const std::uint64_t delta =
      reinterpret_cast<std::uintptr_t>(image.image_base) - headers.nt.OptionalHeader.ImageBase;
  if (std::uint32_t error = relocate(image, delta)) return error;
  if (std::uint32_t error = bind_image_imports(image)) return error;
  if (std::uint32_t error = protect_image_sections(image)) return error;
  if (std::uint32_t error = protect_headers(image)) return error;
  if (std::uint32_t error = run_tls_callbacks(image)) return error;
  return attach(image);
}

// ---------------------------------------------------------------- exports

// Whether pages of the image can be read, asked once per page: a table of
// 65,536 names would otherwise ask the region table for each name.
class PageReadability {
public:
  explicit PageReadability(const LoadedImage& image)
      : image_(image), known_(static_cast<std::uint8_t*>(HeapAlloc(
                           static_cast<std::size_t>(image.image_size / image.page_size)))) {}
  ~PageReadability() { HeapFree(known_); }
  PageReadability(const PageReadability&) = delete;
  PageReadability& operator=(const PageReadability&) = delete;

  bool ready() const { return known_ != nullptr; }
  bool operator()(std::uint64_t page) {
    enum : std::uint8_t { kUnknown, kReadable, kUnreadable };
    if (known_[page] == kUnknown) {
      known_[page] =
          IsBadReadPtr(image_.image_base + page * image_.page_size, image_.page_size) == 0
              ? kReadable
              : kUnreadable;
    }
    return known_[page] == kReadable;
  }

private:
  const LoadedImage& image_;
  std::uint8_t* known_;
};

// Heap memory for `count` value-initialised values of a type that needs no
// destruction; NULL when out of memory.
template <class T> T* heap_array(std::uint64_t count) {
  static_assert(std::is_trivially_destructible_v<T>);
  auto* block = static_cast<T*>(HeapAlloc(static_cast<std::size_t>(count * sizeof(T))));
  if (block != nullptr) std::uninitialized_value_construct_n(block, count);
  return block;
}

// Where the bytes from `offset` up to `limit` end: at a NUL (its offset, and
// true), or at `limit` (false); nothing when a page before either cannot be
// read. Adds the bytes before that end to `hash`.
std::optional<std::pair<std::uint64_t, bool>> hash_up_to(const LoadedImage& image,
                                                         std::uint64_t offset, std::uint64_t limit,
                                                         PageReadability& page_readable,
                                                         StringHash& hash) {
  for (std::uint64_t at = offset; at < limit;) {
    const std::uint64_t page_end = std::min(limit, (at / image.page_size + 1) * image.page_size);
    if (!page_readable(at / image.page_size)) return std::nullopt;
    const auto* nul =
        static_cast<const std::uint8_t*>(std::memchr(image.image_base + at, 0, page_end - at));
    const std::uint64_t stop =
        nul != nullptr ? static_cast<std::uint64_t>(nul - image.image_base) : page_end;
    for (; at < stop; ++at)
      hash.add(static_cast<char>(image.image_base[at]));
    if (nul != nullptr) return std::pair{stop, true};
  }
  return std::pair{limit, false};
}

// The length of a name that does not end in readable memory of the image.
constexpr std::uint64_t kNoName = ~std::uint64_t{0};

// Gives each name of `table` (sorted by where the names lie, last first)
// its length and hash, reading each byte of the image at most once however
// the names share their bytes: a name that runs into the start of the one
// measured before it is the bytes between followed by that name.
bool measure_export_names(const LoadedImage& image, ExportName* table, std::uint32_t count) {
  PageReadability page_readable(image);
  auto* hashes = heap_array<StringHash>(count);
  if (hashes == nullptr || !page_readable.ready()) {
    HeapFree(hashes);
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    ExportName& entry = table[i];
    entry.length = kNoName;
    const ExportName* after = i > 0 ? &table[i - 1] : nullptr;
    if (after != nullptr && entry.name == after->name) {
      entry.length = after->length;
      hashes[i] = hashes[i - 1];
      continue;
    }
    if (entry.name >= image.image_size) continue;
    const std::uint64_t limit = after != nullptr
                                    ? std::min<std::uint64_t>(after->name, image.image_size)
                                    : image.image_size;
    StringHash hash;
    const auto end = hash_up_to(image, entry.name, limit, page_readable, hash);
    if (!end) continue;
    if (end->second) {
      entry.length = end->first - entry.name;
    } else if (after != nullptr && limit == after->name && after->length != kNoName) {
      entry.length = (limit - entry.name) + after->length;
      hash = hash.followed_by(hashes[i - 1]);
    } else {
      continue; // the image ends first, or the name it runs into does not end
    }
    hashes[i] = hash;
  }
  for (std::uint32_t i = 0; i < count; ++i)
    table[i].hash = hashes[i].value();
  HeapFree(hashes);
  return true;
}

// The order of the name table: by length, then hash, then where the names
// lie. Not the order of the names' bytes, which a sort would read to their
// ends as often as it compares them.
bool export_name_before(const ExportName& a, const ExportName& b) {
  if (a.length != b.length) return a.length < b.length;
  if (a.hash != b.hash) return a.hash < b.hash;
  return a.name < b.name;
}

// Builds the image's export name table: every name that ends in readable
// memory, with its length and hash, in export_name_before order. Reads each
// byte of the image at most once, so neither long nor shared names make it
// slow.
std::uint32_t build_export_name_table(LoadedImage& image, const ExportDirectory& exports) {
  const std::uint64_t count = std::min(exports.NumberOfNames, kMaxExportNames);
  const bool tables_readable = readable(image, exports.AddressOfNames, count * 4) &&
                               readable(image, exports.AddressOfNameOrdinals, count * 2);
  auto* table = heap_array<ExportName>(count);
  if (table == nullptr) return ERROR_OUTOFMEMORY;
  std::uint32_t read = 0;
  for (std::uint64_t i = 0; tables_readable && i < count; ++i) {
    table[read++] = ExportName{
        read_at<std::uint32_t>(image.image_base, exports.AddressOfNames + 4 * i),
        read_at<std::uint16_t>(image.image_base, exports.AddressOfNameOrdinals + 2 * i), 0, 0};
  }
  std::sort(table, table + read,
            [](const ExportName& a, const ExportName& b) { return a.name > b.name; });
  if (!measure_export_names(image, table, read)) {
    HeapFree(table);
    return ERROR_OUTOFMEMORY;
  }
  // One bad name leaves the others findable.
  const ExportName* kept_end = std::remove_if(
      table, table + read, [](const ExportName& entry) { return entry.length == kNoName; });
  const auto kept = static_cast<std::uint32_t>(kept_end - table);
  std::sort(table, table + kept, export_name_before);
  image.export_name_table = table;
  image.export_name_count = kept;
  return ERROR_SUCCESS;
}

// The function-table index of the export `wanted`, found by bisection over
// the image's name table by the wanted name's length and hash. Only names
// of that length and hash are compared, each read once: the wanted name
// itself, or names that happen to share its hash. Nothing when absent.
std::optional<std::uint64_t> find_export_index(const LoadedImage& image, const char* wanted) {
  const std::string_view wanted_name(wanted);
  const ExportName probe{0, 0, wanted_name.size(), StringHash::of(wanted_name).value()};
  const ExportName* first = image.export_name_table;
  const ExportName* last = first + image.export_name_count;
  for (const ExportName* found = std::lower_bound(first, last, probe, export_name_before);
       found != last && found->length == probe.length && found->hash == probe.hash; ++found) {
    // Read as the pages are now: the image's code may have changed them.
    if (readable(image, found->name, found->length) &&
        std::memcmp(image.image_base + found->name, wanted, found->length) == 0) {
      return found->index;
    }
  }
  return std::nullopt;
}

// Where the function table puts an export. For a forwarder (an address
// inside the export directory, "python311.PyInit_x" naming another library's
// export) `forwarder_limit` is the number of bytes from there to the
// directory's end; 0 for anything else.
struct ExportAddress {
  std::uint64_t rva;
  std::uint64_t forwarder_limit;
};

// The export by name or ordinal: ERROR_SUCCESS with `found`, or the error.
std::uint32_t export_address(LoadedImage& image, const char* name_or_ordinal,
                             ExportAddress& found) {
  const ImageDataDirectory directory_entry = directory(image, kExportDirectoryIndex);
  if (directory_entry.Size == 0 ||
      !readable(image, directory_entry.VirtualAddress, sizeof(ExportDirectory))) {
    return ERROR_PROC_NOT_FOUND;
  }
  const auto exports = read_at<ExportDirectory>(image.image_base, directory_entry.VirtualAddress);
  if (exports.NumberOfNames == 0 || exports.NumberOfFunctions == 0) {
    return ERROR_PROC_NOT_FOUND; // without named exports an image exports nothing
  }
  std::uint64_t index = 0;
  if (is_ordinal(name_or_ordinal)) {
    const auto ordinal = reinterpret_cast<std::uintptr_t>(name_or_ordinal);
    if (ordinal < exports.Base) return ERROR_PROC_NOT_FOUND;
    index = ordinal - exports.Base;
  } else {
    if (image.export_name_table == nullptr) {
      if (const std::uint32_t error = build_export_name_table(image, exports)) return error;
    }
    const std::optional<std::uint64_t> named = find_export_index(image, name_or_ordinal);
    if (!named) return ERROR_PROC_NOT_FOUND;
    index = *named;
  }
  if (index >= exports.NumberOfFunctions ||
      !readable(image, exports.AddressOfFunctions + 4 * index, 4)) {
    return ERROR_PROC_NOT_FOUND;
  }
  found.rva = read_at<std::uint32_t>(image.image_base, exports.AddressOfFunctions + 4 * index);
  const std::uint64_t directory_end =
      std::uint64_t{directory_entry.VirtualAddress} + directory_entry.Size;
  const bool forwarder = found.rva >= directory_entry.VirtualAddress && found.rva < directory_end;
  found.forwarder_limit = forwarder ? directory_end - found.rva : 0;
  return ERROR_SUCCESS;
}

} // namespace

LoadedImage* load_image_from_memory(const void* data, std::size_t size, AllocateCallback allocate,
                                    ReleaseCallback release, LoadLibraryCallback load_library,
                                    GetSymbolCallback get_symbol, FreeLibraryCallback free_library,
                                    void* user_data) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint32_t page = page_size();
  Headers headers{};
  if (std::uint32_t error = check_headers(bytes, size, page, headers)) {
    SetLastError(error);
    return nullptr;
  }
  SetAsideBlock* set_aside = nullptr;
  std::uint32_t error = ERROR_SUCCESS;
  void* region = reserve_image(headers, allocate, release, user_data, set_aside, error);
  if (region == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  auto* image = static_cast<LoadedImage*>(HeapAlloc(sizeof(LoadedImage)));
  if (image == nullptr) {
    release(region, 0, MEM_RELEASE, user_data);
    free_blocked_regions(set_aside, release, user_data);
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  image->image_base = static_cast<std::uint8_t*>(region);
  image->image_size = headers.mapped_size;
  image->is_library = (headers.nt.FileHeader.Characteristics & kFileDll) != 0;
  image->allocate = allocate;
  image->release = release;
  image->load_library = load_library;
  image->get_symbol = get_symbol;
  image->free_library = free_library;
  image->user_data = user_data;
  image->page_size = page;
  image->set_aside_blocks = set_aside;
  if ((error = prepare_image(*image, bytes, size, headers)) != ERROR_SUCCESS) {
    free_memory_image(image);
    SetLastError(error);
    return nullptr;
  }
  return image;
}

void list_imported_libraries(const void* data, std::size_t size, ImportedLibraryVisitor visit,
                             void* user_data) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  Headers headers{};
  if (check_headers(bytes, size, page_size(), headers) != ERROR_SUCCESS) return;
  const OptionalHeader64& optional = headers.nt.OptionalHeader;
  if (kImportDirectoryIndex >= optional.NumberOfRvaAndSizes) return;
  const ImageDataDirectory imports = optional.DataDirectory[kImportDirectoryIndex];
  if (imports.Size == 0) return;
  // Read as bind_image_imports reads the mapped copy, at no greater cost: a
  // name skipped here would cost one more load of the whole image.
  for (std::uint64_t at = imports.VirtualAddress;; at += sizeof(ImportDescriptor)) {
    const auto held = input_bytes_at(bytes, size, headers, at);
    if (!held || held->second < sizeof(ImportDescriptor)) return;
    const auto descriptor = read_at<ImportDescriptor>(held->first, 0);
    if (descriptor.Name == 0) return;
    const auto name = input_bytes_at(bytes, size, headers, descriptor.Name);
    if (!name || std::memchr(name->first, 0, name->second) == nullptr) return;
    visit(reinterpret_cast<const char*>(name->first), user_data);
  }
}

void* find_image_export(LoadedImage* image, const char* name_or_ordinal) {
  ExportAddress found{};
  std::uint32_t error = export_address(*image, name_or_ordinal, found);
  // An ordinal without a function (a gap in the table) exports nothing, nor
  // does a forwarder, which is text, not code: it is not followed.
  if (error == ERROR_SUCCESS &&
      (found.rva == 0 || found.rva >= image->image_size || found.forwarder_limit != 0)) {
    error = ERROR_PROC_NOT_FOUND;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return image->image_base + found.rva;
}

const char* find_image_forwarder(LoadedImage* image, const char* name_or_ordinal) {
  ExportAddress found{};
  std::uint32_t error = export_address(*image, name_or_ordinal, found);
  if (error == ERROR_SUCCESS && found.forwarder_limit == 0) error = ERROR_PROC_NOT_FOUND;
  if (error == ERROR_SUCCESS) {
    // The text must end inside the export directory that holds it.
    const auto length = bounded_string_length(*image, found.rva, found.forwarder_limit);
    if (length && *length < found.forwarder_limit) {
      return reinterpret_cast<const char*>(image->image_base + found.rva);
    }
    error = ERROR_PROC_NOT_FOUND;
  }
  SetLastError(error);
  return nullptr;
}

void free_memory_image(LoadedImage* image) {
  if (image == nullptr) return;
  if (image->attached) entry_point (*image)(image->image_base, kDllProcessDetach, nullptr);
  HeapFree(image->header_copy);
  HeapFree(image->export_name_table);
  for (std::int32_t i = 0; i < image->imported_module_count; ++i) {
    if (image->imported_modules[i] != nullptr) {
      image->free_library(image->imported_modules[i], image->user_data);
    }
  }
  HeapFree(image->imported_modules);
  image->release(image->image_base, 0, MEM_RELEASE, image->user_data);
  free_blocked_regions(image->set_aside_blocks, image->release, image->user_data);
  HeapFree(image);
}

} // namespace vivireve::pe
