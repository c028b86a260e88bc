// The product executable's entry point: fill the application's launch
// configuration, construct the embedded interpreter, run the main module and
// end with its status. The standard library and the application come from
// the packed resources blob that the build placed in this executable's
// read-only data (product_blob.S.in).
#include "embed/launch_config.h"
#include "launcher/launch.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
extern const std::byte vivireve_product_blob[];
extern const std::uint64_t vivireve_product_blob_size;
}

namespace {

using namespace vivireve;

// Every field is set here, none left to the record's defaults.
LaunchConfig product_launch_config() {
  LaunchConfig config;
  config.exe = std::nullopt;
  config.origin = std::nullopt;
  config.interpreter_config = InterpreterConfig{};
  config.interpreter_config.base_config = BaseProfile::Isolated;
  config.interpreter_config.configure_locale = true;
  // The isolated profile turns UTF-8 mode and C-locale coercion off, which
  // under an ASCII locale (LANG=C) decodes a UTF-8 file name into surrogates
  // no UTF-8 encoder takes. Python's own profile would coerce the locale
  // there; this mode decodes and encodes names as UTF-8 under any locale.
  config.interpreter_config.utf8_mode = true;
  // `site` would read a pyvenv.cfg beside the executable or in the folder
  // above it and then run .pth files and a sitecustomize from the folders it
  // names: nothing outside the product folder may add to sys.path or run code
  // here. The application needs nothing `site` sets up.
  config.interpreter_config.site_import = false;
  config.interpreter_config.module_search_paths = std::vector<Path>{Path("$ORIGIN/lib")};
  config.interpreter_config.run_module = "portwick";
  config.custom_allocator = AllocatorBackend::Default;
  config.install_for_raw_domain = true;
  config.install_for_mem_domain = false;
  config.install_for_obj_domain = false;
  config.install_as_arena_allocator = false;
  config.install_debug_hooks = false;
  config.default_program_name_and_home = true;
  config.enable_vivireve_deredizi = true;
  config.keep_external_importers = true;
  // A view of the bytes in read-only data; they are never copied. The
  // executable's mapping of them is never written, so their pages can be given
  // back once read.
  config.resource_sources = {InMemoryResources{
      std::span<const std::byte>(vivireve_product_blob, vivireve_product_blob_size), true}};
  config.added_builtin_modules = std::nullopt;
  config.argv = std::nullopt;
  config.set_sys_argvb = false;
  config.dispatch_multiprocessing_child = true;
  config.start_method = StartMethod::Auto;
  config.set_sys_frozen = true;
  config.set_sys_meipass = true;
  config.terminfo_mode = TerminfoDynamic{};
  config.tcl_library_dir = std::nullopt;
  config.loaded_modules_dir_env_var = std::nullopt;
  return config;
}

} // namespace

int main() {
  return vivireve::launch(product_launch_config());
}
