/* Sections of a DLL without base relocations: the linker's .reloc is
   discarded, and the image says so (IMAGE_FILE_RELOCS_STRIPPED). */
SECTIONS
{
  .text __image_base__ + __section_alignment__ : { *(.text) *(.text.*) }
  .data BLOCK(__section_alignment__) : { *(.data) *(.data.*) }
  .rdata BLOCK(__section_alignment__) : { *(.rdata) *(.rdata.*) *(.rdata$*) }
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  /DISCARD/ : { *(.reloc) *(.pdata) *(.xdata) *(.comment) *(.idata*) }
}
