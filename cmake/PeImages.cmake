# Windows DLL images for tests, built by mingw-w64 without the C runtime
# (entry point DllMain). scripts/install provides the compiler.
#
#   vivireve_pe_import_library(DIR <dir> DEF <file.def>)
#       DIR/lib<stem of the def>.a, an import library made by dlltool
#   vivireve_pe_image(DIR <dir> NAME <file.dll> SOURCES <files...>
#                     [LIBS <import library stems...>] [FLAGS <compiler flags...>])
#       DIR/NAME, linked with DIR/lib<stem>.a for each of LIBS and with base
#       relocations; the image is appended to the global property
#       VIVIREVE_PE_IMAGES_<DIR with / as _>
include_guard(GLOBAL)

find_program(VIVIREVE_MINGW_GCC x86_64-w64-mingw32-gcc)
find_program(VIVIREVE_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool)
if(NOT VIVIREVE_MINGW_GCC OR NOT VIVIREVE_MINGW_DLLTOOL)
  message(FATAL_ERROR "x86_64-w64-mingw32-gcc and -dlltool build the test DLL images: "
                      "run scripts/install")
endif()
# A cache entry: the functions below run in other directories' scopes.
set(VIVIREVE_MINGW_FLAGS -O2 -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
    -nostdlib -shared -e DllMain CACHE INTERNAL "")

# Every image holds one absolute address, so that the linker gives it base
# relocations and the loader may move it when its preferred base is taken
# (under the sanitizers, whose shadow memory covers the bases the linker
# picks): an image without relocations is refused there. An image whose
# linker script discards .reloc has none all the same.
set(VIVIREVE_PE_RELOCATION_ANCHOR ${CMAKE_BINARY_DIR}/pe_relocation_anchor.c CACHE INTERNAL "")
file(CONFIGURE OUTPUT ${VIVIREVE_PE_RELOCATION_ANCHOR} @ONLY
     CONTENT "__attribute__((used)) static const void* const relocation_anchor = &relocation_anchor;\n")

function(vivireve_pe_import_library)
  cmake_parse_arguments(PARSE_ARGV 0 PE "" "DIR;DEF" "")
  get_filename_component(stem ${PE_DEF} NAME_WE)
  add_custom_command(
    OUTPUT ${PE_DIR}/lib${stem}.a
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PE_DIR}
    COMMAND ${VIVIREVE_MINGW_DLLTOOL} -d ${PE_DEF} -l ${PE_DIR}/lib${stem}.a
    DEPENDS ${PE_DEF} VERBATIM)
endfunction()

function(vivireve_pe_image)
  cmake_parse_arguments(PARSE_ARGV 0 PE "" "DIR;NAME" "SOURCES;LIBS;FLAGS")
  list(TRANSFORM PE_LIBS PREPEND ${PE_DIR}/lib)
  list(TRANSFORM PE_LIBS APPEND .a)
  add_custom_command(
    OUTPUT ${PE_DIR}/${PE_NAME}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PE_DIR}
    COMMAND ${VIVIREVE_MINGW_GCC} ${VIVIREVE_MINGW_FLAGS} ${PE_FLAGS} -o ${PE_DIR}/${PE_NAME}
            ${PE_SOURCES} ${VIVIREVE_PE_RELOCATION_ANCHOR} ${PE_LIBS}
    DEPENDS ${PE_SOURCES} ${VIVIREVE_PE_RELOCATION_ANCHOR} ${PE_LIBS}
    COMMENT "Building the test image ${PE_NAME}" VERBATIM)
  string(REPLACE "/" "_" key "${PE_DIR}")
  set_property(GLOBAL APPEND PROPERTY VIVIREVE_PE_IMAGES_${key} ${PE_DIR}/${PE_NAME})
endfunction()

# The images built into `dir` so far.
function(vivireve_pe_images_in dir out)
  string(REPLACE "/" "_" key "${dir}")
  get_property(images GLOBAL PROPERTY VIVIREVE_PE_IMAGES_${key})
  set(${out} ${images} PARENT_SCOPE)
endfunction()
