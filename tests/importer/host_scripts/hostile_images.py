"""Library images made by hand for the tests of extension modules held in
memory: minimal 64-bit ELF shared objects and Windows DLLs, each small
enough to read in full, with exactly the damage a test needs.

Nothing here is loaded by this module; the bytes go into a blob's records.
"""
import struct

# ---------------------------------------------------------------- ELF

ELF_HEADER_SIZE = 64
PROGRAM_HEADER_SIZE = 56
PT_LOAD, PT_DYNAMIC = 1, 2
DT_NULL, DT_NEEDED, DT_STRTAB, DT_STRSZ, DT_SONAME = 0, 1, 5, 10, 14


def elf_object(needed_offsets=(), strings=b"\0", soname_offset=None):
    """A shared object for x86-64: one loadable segment holding everything,
    and a dynamic section naming `needed_offsets` (offsets into `strings`)."""
    entries = [(DT_NEEDED, offset) for offset in needed_offsets]
    if soname_offset is not None:
        entries.append((DT_SONAME, soname_offset))
    dynamic_offset = ELF_HEADER_SIZE + 2 * PROGRAM_HEADER_SIZE
    dynamic_size = 16 * (len(entries) + 3)
    strings_offset = dynamic_offset + dynamic_size
    entries += [(DT_STRTAB, strings_offset), (DT_STRSZ, len(strings)), (DT_NULL, 0)]
    total = strings_offset + len(strings)
    header = (b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
              + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, ELF_HEADER_SIZE, 0, 0,
                            ELF_HEADER_SIZE, PROGRAM_HEADER_SIZE, 2, 64, 0, 0))
    load = struct.pack("<IIQQQQQQ", PT_LOAD, 6, 0, 0, 0, total, total, 0x1000)
    dynamic = struct.pack("<IIQQQQQQ", PT_DYNAMIC, 6, dynamic_offset, dynamic_offset,
                          dynamic_offset, dynamic_size, dynamic_size, 8)
    body = b"".join(struct.pack("<qQ", tag, value) for tag, value in entries)
    return header + load + dynamic + body + strings


def elf_needing(*names, soname=None):
    """A shared object whose DT_NEEDED entries name `names`, in order."""
    strings = b"\0"
    offsets = []
    for name in names:
        offsets.append(len(strings))
        strings += name.encode() + b"\0"
    soname_offset = None
    if soname is not None:
        soname_offset = len(strings)
        strings += soname.encode() + b"\0"
    return elf_object(offsets, strings, soname_offset)


def cut_after_dynamic_section(library):
    """A real shared object cut just after its dynamic section: the dynamic
    section and its strings are whole, the last loadable segment is not."""
    phoff, = struct.unpack_from("<Q", library, 32)
    count, = struct.unpack_from("<H", library, 56)
    for index in range(count):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", library,
                                                         phoff + PROGRAM_HEADER_SIZE * index)
        if kind == PT_DYNAMIC:
            return library[:offset + size]
    raise ValueError("no dynamic section")


# ---------------------------------------------------------------- PE

FILE_ALIGNMENT = 0x200
SECTION_RVA = 0x1000
HEADERS_SIZE = 0x200
NT_OFFSET = 0x40


def _align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def dll_image(payload, exports=(0, 0), imports=(0, 0)):
    """A 64-bit DLL with one readable, writable section at SECTION_RVA holding
    `payload`; `exports` and `imports` are (rva, size) data directories. A
    base relocation block with nothing to patch ends the section: every image
    made here has one preferred base, and may be moved."""
    payload += bytes(-len(payload) % 4)
    relocations = (SECTION_RVA + len(payload), 12)
    payload += struct.pack("<IIHH", SECTION_RVA, 12, 0, 0)  # two entries of padding
    raw_size = _align(len(payload), FILE_ALIGNMENT)
    image_size = SECTION_RVA + _align(raw_size, 0x1000)
    directories = [exports, imports, (0, 0), (0, 0), (0, 0), relocations] + [(0, 0)] * 10
    optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 0, 0, 0, 0, 0, 0, 0,
                           0x180000000, 0x1000, FILE_ALIGNMENT, 6, 0, 0, 0, 6, 0, 0,
                           image_size, HEADERS_SIZE, 0, 2, 0, 0x100000, 0x1000, 0x100000, 0x1000,
                           0, 16)
    optional += b"".join(struct.pack("<II", *entry) for entry in directories)
    file_header = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, len(optional), 0x2022)
    section = struct.pack("<8sIIIIIIHHI", b".data", len(payload), SECTION_RVA, raw_size,
                          HEADERS_SIZE, 0, 0, 0, 0, 0xC0000040)
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", NT_OFFSET)
    headers = dos + b"PE\0\0" + file_header + optional + section
    return headers.ljust(HEADERS_SIZE, b"\0") + payload.ljust(raw_size, b"\0")


class Payload:
    """The section's bytes, built by appending; offsets are returned as RVAs."""

    def __init__(self):
        self.data = bytearray()

    def add(self, data, alignment=8):
        self.data += bytes(-len(self.data) % alignment)
        rva = SECTION_RVA + len(self.data)
        self.data += data
        return rva

    def string(self, text):
        return self.add(text.encode() + b"\0", 1)


def export_directory(payload, names, name_rvas=None, function_rvas=None, extra=b""):
    """Adds an export directory of `names` (sorted as the format wants), each
    the function of the same index; `extra` follows the directory inside it
    (a forwarder's text). Returns the directory's (rva, size)."""
    count = len(names) if name_rvas is None else len(name_rvas)
    directory_rva = SECTION_RVA + _align(len(payload.data), 8)
    size = 40 + len(extra)
    payload.add(bytes(size))
    start = directory_rva - SECTION_RVA
    payload.data[start + 40:start + size] = extra
    if name_rvas is None:
        name_rvas = [payload.string(name) for name in names]
    if function_rvas is None:
        function_rvas = [directory_rva] * count
    functions = payload.add(b"".join(struct.pack("<I", rva) for rva in function_rvas), 4)
    name_table = payload.add(b"".join(struct.pack("<I", rva) for rva in name_rvas), 4)
    ordinals = payload.add(b"".join(struct.pack("<H", min(i, len(function_rvas) - 1))
                                    for i in range(count)), 2)
    struct.pack_into("<IIHHIIIIIII", payload.data, start, 0, 0, 0, 0, 0, 1,
                     len(function_rvas), count, functions, name_table, ordinals)
    return directory_rva, size


def import_directory(payload, libraries):
    """Adds import descriptors for `libraries`, a list of (name, [symbol
    names]). Returns the directory's (rva, size)."""
    descriptors = []
    for library, symbols in libraries:
        name = payload.string(library)
        hints = [payload.add(b"\0\0" + symbol.encode() + b"\0", 2) for symbol in symbols]
        thunks = payload.add(b"".join(struct.pack("<Q", rva) for rva in hints + [0]), 8)
        descriptors.append(struct.pack("<IIIII", thunks, 0, 0, name, thunks))
    table = b"".join(descriptors) + bytes(20)
    return payload.add(table, 4), len(table)


def dll_exporting(names, forwarded=(), keep_order=False):
    """A DLL exporting `names`; those in `forwarded` are forwarders to
    "other.<name>", the others point at bytes never called. The name table is
    sorted as the format wants unless `keep_order` is set."""
    payload = Payload()
    code = payload.add(b"\xc3" * 16)
    if not keep_order:
        names = sorted(names, key=str.encode)
    directory_rva = SECTION_RVA + _align(len(payload.data), 8)
    extra = b""
    function_rvas = []
    for name in names:
        if name in forwarded:
            function_rvas.append(directory_rva + 40 + len(extra))
            extra += b"other." + name.encode() + b"\0"
        else:
            function_rvas.append(code)
    exports = export_directory(payload, names, function_rvas=function_rvas, extra=extra)
    return dll_image(bytes(payload.data), exports=exports)


def dll_importing(library, symbols=()):
    """A DLL whose one import descriptor names `library` and `symbols`."""
    payload = Payload()
    imports = import_directory(payload, [(library, list(symbols))])
    return dll_image(bytes(payload.data), imports=imports)


def dll_importing_many(libraries, symbol, padding):
    """A DLL importing `symbol` from each of `libraries`, its section made
    `padding` bytes longer: an image costly to map."""
    payload = Payload()
    imports = import_directory(payload, [(library, [symbol]) for library in libraries])
    payload.add(bytes(padding))
    return dll_image(bytes(payload.data), imports=imports)


def dll_with_shared_names(count, name_length):
    """A DLL whose `count` export names all point at one string of
    `name_length` bytes: a name table as costly to sort as it can be."""
    payload = Payload()
    shared = payload.add(b"a" * name_length + b"\0", 1)
    exports = export_directory(payload, None, name_rvas=[shared] * count,
                               function_rvas=[SECTION_RVA])
    return dll_image(bytes(payload.data), exports=exports)


def dll_with_overlapping_names(count, run_length):
    """A DLL whose `count` export names start at each of the first `count`
    bytes of one run of `run_length` bytes: every name the end of another."""
    payload = Payload()
    run = payload.add(b"p" * run_length + b"\0", 1)
    exports = export_directory(payload, None, name_rvas=[run + at for at in range(count)],
                               function_rvas=[SECTION_RVA])
    return dll_image(bytes(payload.data), exports=exports)


def nt_headers_past_the_header_page():
    """NT headers starting inside SizeOfHeaders but ending past it, and past
    the one page mapped."""
    data = bytearray(0xFE6 + 264)
    struct.pack_into("<H", data, 0, 0x5A4D)
    struct.pack_into("<I", data, 0x3C, 0xFE6)
    struct.pack_into("<IH", data, 0xFE6, 0x4550, 0x8664)
    struct.pack_into("<H", data, 0xFE6 + 22, 0x2000)
    struct.pack_into("<I", data, 0xFE6 + 24 + 32, 0x1000)  # SectionAlignment
    struct.pack_into("<II", data, 0xFE6 + 24 + 56, 0xFFE, 0xFFE)  # SizeOfImage, SizeOfHeaders
    return bytes(data)
