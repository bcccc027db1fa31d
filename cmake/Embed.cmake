# Embedding files into the executables.
#
# tessaline_embed(<target> <symbol> <file>)
#   compiles one file in with the assembler's .incbin (see below).
#
# tessaline_embed_frontend(<target> DIR <dir> [DEPENDS <file-or-target>...])
#   The front-end as the application serves it: creates the static library
#   <target> holding every file below <dir> (which must contain index.html),
#   each Brotli-compressed, plus the table of src/shell/assets.hpp (request path
#   "/<path relative to dir>", sizes, SHA-256 of each script). The packing runs at
#   build time, so <dir> may be produced by the build itself: name what produces it
#   in DEPENDS (a custom target, or its output files); files already in <dir> when
#   CMake runs are dependencies too. The shell serves the files decompressed.
#   src/shell/CMakeLists.txt makes tessaline_frontend (for `tessaline`) and
#   tessaline_frontend_test (for `tessaline-test-app`) from TESSALINE_FRONTEND_DIR /
#   TESSALINE_FRONTEND_DEPENDS and TESSALINE_FRONTEND_TEST_DIR /
#   TESSALINE_FRONTEND_TEST_DEPENDS, and tessaline_frontend_bare (for
#   `tessaline-shell-test-app`, the shell tests' build) from tests/shell/page.

# Compiles <file> into <target> with the assembler's .incbin and exposes
#   extern "C" const unsigned char <symbol>[]; extern "C" const unsigned long long <symbol>_size;
# Much faster than hex-dumping large assets into C sources.
function(tessaline_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  # Per target: two libraries may embed different files under the same symbol
  # (the application's and the test build's front-end packs).
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${target}_${symbol}.S)
  file(WRITE ${out}.in
"    .section .rodata
    .global @SYM@
    .type @SYM@, @object
    .balign 64
@SYM@:
    .incbin \"@FILE@\"
@SYM@_end:
    .byte 0
    .global @SYM@_size
    .type @SYM@_size, @object
    .balign 8
@SYM@_size:
    .quad @SYM@_end - @SYM@
    .section .note.GNU-stack,\"\",@progbits
")
  set(SYM ${symbol})
  set(FILE ${abs})
  configure_file(${out}.in ${out} @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${abs})
  target_sources(${target} PRIVATE ${out})
endfunction()

function(tessaline_embed_frontend target)
  cmake_parse_arguments(ARG "" "DIR" "DEPENDS" ${ARGN})
  if(NOT ARG_DIR)
    message(FATAL_ERROR "tessaline_embed_frontend: DIR is required")
  endif()
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  set(files "")
  # A directory the build makes is tracked through DEPENDS: its hashed file names
  # change with every build, so a list taken when CMake ran would go stale.
  if(IS_DIRECTORY ${dir} AND NOT ARG_DEPENDS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  endif()
  set(pack ${CMAKE_CURRENT_BINARY_DIR}/${target}_pack.bin)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  add_custom_command(
    OUTPUT ${pack} ${table}
    COMMAND tessaline-pack-frontend ${dir} ${pack} ${table}
    DEPENDS tessaline-pack-frontend ${files} ${ARG_DEPENDS}
    COMMENT "Packing the front-end from ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${table} ${pack})
  tessaline_embed(${target} tessaline_frontend_pack ${pack})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
