"""Extension modules whose library bytes are damaged or made to hurt: each
case runs in a child test host that imports the module through a finder over
a blob holding the bytes, so a crash or a hang fails the case, not the run.

Run inside the test host with the test host's path, the folder of the ELF
libraries and the folder of the DLL images built for the tests as arguments.
A child is started as "<host> ... -- --case NAME LIBRARIES DLLS" and prints
one JSON line: the import's outcome, and the memory files and mappings it
left behind.
"""
import collections
import concurrent.futures
import ctypes
import gc
import importlib
import json
import os
import random
import resource
import struct
import subprocess
import sys
import threading
import time
import unittest

import hostile_images as craft
from vivireve_deredizi import RavevavoFinder, RavevavoResource

CHILD_TIMEOUT = 120
SMALL_STACK = 64 * 1024


def extension(name, library, dependencies=()):
    record = RavevavoResource()
    record.name = name
    record.is_extension_module = True
    record.in_memory_extension_module_shared_library = library
    if dependencies:
        record.shared_library_dependency_names = list(dependencies)
    return record


def shared_library(name, library):
    record = RavevavoResource()
    record.name = name
    record.is_shared_library = True
    record.in_memory_shared_library = library
    return record


def built(libraries, name):
    with open(os.path.join(libraries, name), "rb") as library:
        return library.read()


# ---------------------------------------------------------------- child side

def leftovers():
    """Memory files open, by name, and mappings an image loaded from memory
    would leave (of memory files, or read-only or executable anonymous ones),
    as counters: memory files of one name are told apart by their number."""
    files = collections.Counter()
    for entry in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{entry}")
        except OSError:
            continue
        if target.startswith("/memfd:"):
            files[target] += 1
    mappings = collections.Counter()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            path = fields[5].strip() if len(fields) == 6 else ""
            if "memfd:" in path or (not path and fields[1] in ("r--p", "r-xp", "--xp", "rwxp")):
                mappings[(fields[0], fields[1], path)] += 1
    return files, mappings


def added(after, before):
    """What `after` holds beyond `before`, sorted (tuples become JSON lists)."""
    return sorted((after - before).elements())


def chain_of(count, make, names, last):
    """Records of an extension module `deep_chain` that needs names[0], each
    library needing the next, and the last made by `last`."""
    records = [extension("deep_chain", make(names[0]))]
    records += [shared_library(name, make(following))
                for name, following in zip(names[:count], names[1:count])]
    records.append(shared_library(names[count - 1], last))
    return records


def try_import(name):
    sys.modules.pop(name, None)
    try:
        importlib.import_module(name)
    except BaseException as error:  # noqa: B902 - the outcome is reported, whatever it is
        return [type(error).__name__, [str(arg) for arg in error.args]]
    return None


def hold_preferred_base(image):
    """Maps inaccessible memory at the image's preferred base for the rest of
    the process, as another library or allocation may hold it."""
    nt_offset, = struct.unpack_from("<I", image, 0x3C)
    base, = struct.unpack_from("<Q", image, nt_offset + 48)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    map_private, map_anonymous, map_fixed_noreplace = 0x02, 0x20, 0x100000
    held = libc.mmap(base, 0x10000, 0, map_private | map_anonymous | map_fixed_noreplace, -1, 0)
    if held != base:
        raise OSError(ctypes.get_errno(), f"cannot hold the address {base:#x}")


# Each case: the records of its blob, and the imports to make in order.
def case_records(case, libraries, dlls):
    if case == "nt_headers_past_the_header_page":
        return [extension("pe_bad_headers", craft.nt_headers_past_the_header_page())], \
            ["pe_bad_headers"]
    if case == "init_function_is_a_forwarder":
        image = craft.dll_exporting(["PyInit_pe_forwarder"], forwarded=["PyInit_pe_forwarder"])
        return [extension("pe_forwarder", image)], ["pe_forwarder"]
    if case == "dependency_export_is_a_forwarder":
        return [extension("pe_needs_forwarder", craft.dll_importing("fwd.dll", ["thing"])),
                shared_library("fwd.dll", craft.dll_exporting(["thing"], forwarded=["thing"]))], \
            ["pe_needs_forwarder"]
    if case in ("moved_without_relocations", "moved_with_an_empty_relocation_directory",
                "at_its_base_without_relocations"):
        # Linked without base relocations (IMAGE_FILE_RELOCS_STRIPPED set);
        # its DllMain reads through a table of absolute addresses.
        image = bytearray(built(dlls, "pe_pointer_table.dll"))
        if case == "moved_with_an_empty_relocation_directory":
            nt_offset, = struct.unpack_from("<I", image, 0x3C)
            image[nt_offset + 22] &= ~1  # only the directory says so
        if case != "at_its_base_without_relocations":
            hold_preferred_base(image)
        return [extension("pe_pointer_table", bytes(image))], ["pe_pointer_table"]
    if case in ("unsorted_names", "unsorted_names_without_the_symbol"):
        # 16,384 names in no order, two of them longer than a sort key and
        # alike in all but their last byte.
        long_prefix = "long_" * 60
        names = [f"name{number:05d}" for number in range(16384)]
        names += ["zeta", "alpha", long_prefix + "a", long_prefix + "b"]
        random.Random(7).shuffle(names)
        wanted = ["zeta", long_prefix + "b", "alpha"]
        if case == "unsorted_names_without_the_symbol":
            wanted.append(long_prefix)
        return [extension("pe_unsorted", craft.dll_importing("unsorted.dll", wanted)),
                shared_library("unsorted.dll", craft.dll_exporting(names, keep_order=True))], \
            ["pe_unsorted"]
    if case == "dependency_nowhere":
        return [extension("pe_needs_nothing_there", craft.dll_importing("nowhere.dll", ["x"]))], \
            ["pe_needs_nothing_there"]
    if case == "segment_cut_short":
        library = craft.cut_after_dynamic_section(built(libraries, "memext_plain.so"))
        return [extension("memext_plain", library)], ["memext_plain"]
    if case == "many_names_sharing_one_string":
        image = craft.dll_with_shared_names(65535, 256 * 1024)
        return [extension("pe_many_names", image)], ["pe_many_names"]
    if case == "library_importing_many_in_memory":
        # A library of 32 MiB that imports 200 others from memory, none of
        # them loaded yet: mapped once per missing import, it took seconds.
        names = [f"fan{index}.dll" for index in range(200)]
        records = [extension("pe_fan", craft.dll_importing("big.dll")),
                   shared_library("big.dll", craft.dll_importing_many(names, "thing", 32 << 20))]
        records += [shared_library(name, craft.dll_exporting(["thing"])) for name in names]
        return records, ["pe_fan"]
    if case == "long_names_overlapping_in_one_run":
        # 65,535 names of about 4 MiB, alike in every byte they share: a
        # name longer than a sort key was compared whole with each of them.
        run = 4 << 20
        wanted = ["p" * (run - at) for at in (65534, 32767, 0)]
        return [extension("pe_overlapping", craft.dll_importing("overlap.dll", wanted)),
                shared_library("overlap.dll", craft.dll_with_overlapping_names(65535, run))], \
            ["pe_overlapping"]
    if case == "needed_name_longer_than_a_path":
        strings = b"\0" + b"n" * 65536 + b"\0"
        return [extension("elf_long_needed", craft.elf_object([1] * 4096, strings))], \
            ["elf_long_needed"]
    if case == "one_needed_name_many_times":
        strings = b"\0" + b"libabsent_" + b"n" * 4000 + b".so\0"
        return [extension("elf_repeated_needed", craft.elf_object([1] * 4096, strings))], \
            ["elf_repeated_needed"]
    if case in ("deep_elf_chain", "deep_dll_chain"):
        depth = 10000
        if case == "deep_elf_chain":
            names = [f"libdeep{level}.so" for level in range(depth)]
            make = craft.elf_needing
        else:
            names = [f"deep{level}.dll" for level in range(depth)]
            make = craft.dll_importing
        return chain_of(depth, make, names, make("absent_at_the_end")), ["deep_chain"]
    # 40 levels: within the limit of nesting, beyond what a small stack held.
    if case == "elf_chain_in_a_small_stack":
        names = [f"libdeep{level}.so" for level in range(40)]
        return chain_of(40, craft.elf_needing, names, b"no library"), ["deep_chain"]
    if case == "dll_chain_in_a_small_stack":
        # The whole chain loads (and is unloaded again: no init function).
        names = [f"deep{level}.dll" for level in range(40)]
        return chain_of(40, craft.dll_importing, names, craft.dll_exporting(["thing"])), \
            ["deep_chain"]
    if case in ("failing_init_many_times", "failing_init_many_times_nodelete"):
        name = "memext_fails" + case[len("failing_init_many_times"):]
        return [extension(name, built(libraries, name + ".so"))], [name] * 50
    if case == "elf_module_needs_a_dll_image":
        return [extension("elf_needs_dll", craft.elf_needing("vdll.dll")),
                shared_library("vdll.dll", craft.dll_exporting(["thing"]))], ["elf_needs_dll"]
    if case == "elf_library_needs_a_dll_image":
        return [extension("elf_needs_dll", craft.elf_needing("libmid.so")),
                shared_library("libmid.so", craft.elf_needing("vdll.dll")),
                shared_library("vdll.dll", craft.dll_exporting(["thing"]))], ["elf_needs_dll"]
    if case == "shared_library_from_many_threads":
        # Eight modules that need vslow.dll, whose start-up lets other
        # threads run: they ask for it while it is being loaded.
        modules = [f"pe_slow_{index}" for index in range(8)]
        records = [extension(name, built(dlls, name + ".dll")) for name in modules]
        records.append(shared_library("vslow.dll", built(dlls, "vslow.dll")))
        return records, modules
    if case == "soname_held_by_another_library":
        # libalias.so is libvvchain_b.so under another name.
        records = [
            extension("memext_chain", built(libraries, "memext_chain.so")),
            shared_library("libvvchain_a.so", built(libraries, "libvvchain_a.so")),
            shared_library("libvvchain_b.so", built(libraries, "libvvchain_b.so")),
            shared_library("libalias.so", built(libraries, "libvvchain_b.so")),
            extension("memext_plain", built(libraries, "memext_plain.so"), ["libalias.so"]),
        ]
        return records, ["memext_chain", "memext_plain"]
    if case == "reimported_many_times":
        return [extension("memext_plain", built(libraries, "memext_plain.so"))], \
            ["memext_plain"] * 300
    if case == "name_longer_than_a_memfd_label":
        name = "m" * 300
        return [extension(name, built(libraries, "memext_plain.so"))], [name]
    raise ValueError(f"no case {case}")


def in_thread(function, *args, stack_size=0):
    """function(*args) in a new thread with that stack size (0: the default)."""
    result = []
    previous = threading.stack_size(stack_size)
    try:
        worker = threading.Thread(target=lambda: result.append(function(*args)))
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    return result[0]


def import_all_at_once(names):
    """Outcomes of importing each of `names` in its own thread, all let go at once."""
    barrier = threading.Barrier(len(names))
    outcomes = [None] * len(names)

    def one(index):
        barrier.wait()
        outcomes[index] = try_import(names[index])

    workers = [threading.Thread(target=one, args=(index,)) for index in range(len(names))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return outcomes


def run_case(case, libraries, dlls):
    records, imports = case_records(case, libraries, dlls)
    finder = RavevavoFinder()
    finder.add_resources(records)
    del records
    sys.meta_path.insert(0, finder)
    if case == "shared_library_from_many_threads":
        print(json.dumps({"outcomes": import_all_at_once(imports)}))
        return
    attempt = try_import
    if case.endswith("_in_a_small_stack"):
        def attempt(name):
            return in_thread(try_import, name, stack_size=SMALL_STACK)
    before = leftovers()
    memory_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    outcomes = []
    for name in imports[:-1]:
        outcomes.append(attempt(name))
        gc.collect()
    before_last = leftovers()
    started = time.monotonic()
    outcomes.append(attempt(imports[-1]))
    seconds = time.monotonic() - started
    gc.collect()
    files, mappings = leftovers()
    report = {
        "outcomes": outcomes,
        "seconds": seconds,  # of the last import
        "new_files": added(files, before[0]),
        "new_mappings": added(mappings, before[1]),
        "files_left_by_last": added(files, before_last[0]),
        "mappings_left_by_last": added(mappings, before_last[1]),
        "memory_growth_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - memory_before,
    }
    print(json.dumps(report))


# ---------------------------------------------------------------- parent side

HOST = LIBRARIES = DLLS = None  # set from the arguments


def in_child(case):
    script = os.path.abspath(__file__)
    command = [HOST, "--builtin", "vivireve_deredizi", "--dll-python", "python310.dll",
               "--search-path", os.path.dirname(script), "--run-file", script, "--", "--case", case,
               LIBRARIES, DLLS]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{case}: the import did not end within {CHILD_TIMEOUT} s")
    if done.returncode != 0:
        raise AssertionError(f"{case}: the child host ended with status {done.returncode}\n"
                             f"{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


class HostileImages(unittest.TestCase):
    def expect_import_error(self, case, *fragments, module_name=None):
        report = in_child(case)
        outcome = report["outcomes"][-1]
        self.assertIsNotNone(outcome, f"{case}: the import succeeded")
        kind, args = outcome
        self.assertEqual(kind, "ImportError", f"{case}: {outcome}")
        for fragment in fragments:
            self.assertIn(fragment, args[0], case)
        if module_name is not None:
            self.assertEqual(args[1], module_name)
        # A failed import leaves no memory file and no mapping behind.
        self.assertEqual(report["files_left_by_last"], [], case)
        self.assertEqual(report["mappings_left_by_last"], [], case)
        return report

    def test_damaged_images_end_in_import_error(self):
        load_failed = "unable to load extension module library from memory"
        cases = [
            ("nt_headers_past_the_header_page",
             [load_failed, "not a valid 64-bit DLL image (DLL image loader error 193)"],
             "pe_bad_headers"),
            ("init_function_is_a_forwarder",
             ["dynamic module does not define module export function (PyInit_pe_forwarder)"],
             "pe_forwarder"),
            # The library has the export, as a forwarder, which is not followed.
            ("dependency_export_is_a_forwarder",
             [load_failed, ": symbol thing, imported from fwd.dll, is a forwarder to other.thing, "
                           "which is not followed"],
             "pe_needs_forwarder"),
            ("unsorted_names_without_the_symbol",
             [load_failed, ": undefined symbol: " + "long_" * 60 + ", imported from unsorted.dll"],
             "pe_unsorted"),
            ("dependency_nowhere",
             [load_failed, ": library nowhere.dll is neither in memory nor a system library"],
             "pe_needs_nothing_there"),
            ("segment_cut_short", [load_failed, "ELF loadable segment runs past the end of the image"],
             "memext_plain"),
            ("needed_name_longer_than_a_path", [load_failed, "longer than a path"],
             "elf_long_needed"),
            ("deep_elf_chain", [load_failed, "nest deeper than 64 levels"], "deep_chain"),
            ("deep_dll_chain", [load_failed, "nest deeper than 64 levels"], "deep_chain"),
            # The dynamic linker cannot use a DLL image: say so, not that
            # the library is missing.
            ("elf_module_needs_a_dll_image",
             [load_failed, "library vdll.dll is a DLL image, which the ELF object elf_needs_dll "
                           "cannot use"], "elf_needs_dll"),
            ("elf_library_needs_a_dll_image",
             [load_failed, "library vdll.dll is a DLL image, which the ELF object libmid.so "
                           "cannot use"], "elf_needs_dll"),
        ]
        for case, fragments, module_name in cases:
            with self.subTest(case):
                self.expect_import_error(case, *fragments, module_name=module_name)

    def test_an_image_without_relocations_is_used_only_at_its_preferred_base(self):
        # Moved unrelocated, its DllMain read at the preferred base, which
        # another mapping holds, and the process died of SIGSEGV.
        for case in ("moved_without_relocations", "moved_with_an_empty_relocation_directory"):
            with self.subTest(case):
                self.expect_import_error(
                    case, "unable to load extension module library from memory: the DLL image has "
                          "no base relocations and its preferred base address is taken",
                    module_name="pe_pointer_table")
        # At its preferred base it needs none: DllMain succeeds, and the load
        # ends at the missing init function.
        self.expect_import_error(
            "at_its_base_without_relocations",
            "dynamic module does not define module export function (PyInit_pe_pointer_table)")

    def test_exports_are_found_in_a_name_table_in_no_order(self):
        # Every import resolved: the load ends at the missing init function.
        self.expect_import_error(
            "unsorted_names",
            "dynamic module does not define module export function (PyInit_pe_unsorted)",
            module_name="pe_unsorted")

    def test_export_lookup_time_does_not_grow_with_the_names(self):
        # 65,535 names sharing one 256 KiB string: sorting them took minutes.
        report = self.expect_import_error(
            "many_names_sharing_one_string",
            "dynamic module does not define module export function (PyInit_pe_many_names)")
        self.assertLess(report["seconds"], 2.0)

    def test_a_library_importing_many_from_memory_is_mapped_once(self):
        # Every import bound: the load ends at the missing init function.
        report = self.expect_import_error(
            "library_importing_many_in_memory",
            "dynamic module does not define module export function (PyInit_pe_fan)")
        self.assertLess(report["seconds"], 2.0)

    def test_long_names_sharing_their_bytes_are_found_in_one_reading(self):
        # Every import bound: the load ends at the missing init function.
        report = self.expect_import_error(
            "long_names_overlapping_in_one_run",
            "dynamic module does not define module export function (PyInit_pe_overlapping)")
        self.assertLess(report["seconds"], 2.0)

    def test_a_needed_name_is_read_once_and_the_loader_says_why_it_failed(self):
        # 4,096 entries naming one 4 KB name: read once (copied once each,
        # they took 32 MiB), and the dynamic linker's own text is in the
        # message.
        report = self.expect_import_error("one_needed_name_many_times",
                                          "cannot open shared object file")
        self.assertLess(report["memory_growth_kib"], 8 * 1024)

    def test_a_soname_held_under_another_name_is_refused(self):
        report = self.expect_import_error("soname_held_by_another_library", "libalias.so",
                                          "libvvchain_b.so")
        self.assertIsNone(report["outcomes"][0])  # memext_chain itself imported

    def test_a_reimported_module_reuses_its_library(self):
        report = in_child("reimported_many_times")
        self.assertEqual(report["outcomes"], [None] * 300)
        # One memory file and one copy of the library, whatever the number
        # of imports.
        self.assertEqual(report["new_files"], ["/memfd:memext_plain (deleted)"])
        self.assertEqual(report["mappings_left_by_last"], [])
        self.assertEqual({path for _, _, path in report["new_mappings"]},
                         {"/memfd:memext_plain (deleted)"})

    def test_long_chains_load_in_a_small_stack(self):
        # Imported in a thread of 64 KiB of stack: each library of the chain
        # is tried, the deepest last.
        cases = [
            ("dll_chain_in_a_small_stack",
             "dynamic module does not define module export function (PyInit_deep_chain)"),
            ("elf_chain_in_a_small_stack",
             "library libdeep39.so: bytes of no known library format"),
        ]
        for case, fragment in cases:
            with self.subTest(case):
                self.expect_import_error(case, fragment, module_name="deep_chain")

    def test_a_library_whose_init_failed_stays_and_serves_the_next_attempt(self):
        # Each init makes its module, which lives on after the import fails
        # and is collected after each attempt: its library must still be
        # there, once, however many attempts.
        for case in ("failing_init_many_times", "failing_init_many_times_nodelete"):
            with self.subTest(case):
                report = in_child(case)
                self.assertEqual(report["outcomes"],
                                 [["LookupError", ["refused after making the module"]]] * 50)
                memfd = "/memfd:memext_fails" + case[len("failing_init_many_times"):] + \
                    " (deleted)"
                self.assertEqual(report["new_files"], [memfd])
                self.assertEqual({path for _, _, path in report["new_mappings"]}, {memfd})
                self.assertEqual(report["files_left_by_last"], [])
                self.assertEqual(report["mappings_left_by_last"], [])

    def test_threads_loading_one_library_at_once(self):
        # 100 processes, each with eight threads importing modules that all
        # need one library: none may see another thread's load as a cycle.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            reports = list(pool.map(in_child, ["shared_library_from_many_threads"] * 100))
        for report in reports:
            self.assertEqual(report["outcomes"], [None] * 8)

    def test_a_long_module_name_is_only_cut_as_a_label(self):
        report = in_child("name_longer_than_a_memfd_label")
        kind, args = report["outcomes"][0]
        # The library loaded; it exports the init function of another name.
        self.assertEqual(kind, "ImportError")
        self.assertTrue(args[0].startswith("dynamic module does not define module export"), args)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--case"]:
        run_case(*sys.argv[2:5])
    else:
        HOST, LIBRARIES, DLLS = sys.argv[1:4]
        unittest.main(argv=sys.argv[:1])
