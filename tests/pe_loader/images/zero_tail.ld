/* Sections of zero_tail.dll, with the zero-fill .bss last. */
SECTIONS
{
  .text __image_base__ + __section_alignment__ : { *(.text) *(.text.*) }
  .rdata BLOCK(__section_alignment__) : { *(.rdata) *(.rdata.*) *(.rdata$*) }
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  .bss BLOCK(__section_alignment__) : { *(.bss) *(.bss.*) *(COMMON) }
  /DISCARD/ : { *(.pdata) *(.xdata) *(.comment) *(.data) *(.idata*) }
}
