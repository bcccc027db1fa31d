# tessaline_embed(<target> <symbol> <file>)
# Compiles <file> into <target> with the assembler's .incbin and exposes
#   extern "C" const unsigned char <symbol>[]; extern "C" const unsigned long long <symbol>_size;
# Much faster than hex-dumping large assets into C sources.
function(tessaline_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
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
