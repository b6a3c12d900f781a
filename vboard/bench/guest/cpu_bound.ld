/* The CPU-bound guest: vectors and code in FLASH, zero-filled data in RAM
   (the guest initialises every byte it reads; nothing needs copying). */
SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
  } > FLASH
  .bss (NOLOAD) : {
    KEEP(*(.iterations))
    *(.bss .bss.* COMMON)
    *(.data .data.*)
  } > RAM
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  /DISCARD/ : {
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    *(.iplt) *(.rel.iplt) *(.igot.plt) *(.got) *(.got.plt) *(.rel.dyn)
    *(.ARM.exidx*) *(.ARM.extab*)
  }
  .ARM.attributes 0 : { *(.ARM.attributes) }
  .comment 0 : { *(.comment) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
}
