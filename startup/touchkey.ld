/*
 * Memory layout of the touch-key firmware.
 *
 * Flash: the vector table first (48 words at 0x08000000), then code and
 * constants, then the initial value of the one initialised variable. RAM: the
 * initialised variables, the zero-initialised ones, then CSTACK, the 1 KiB main
 * stack, 8-byte aligned, whose top is the initial stack pointer (word 0 of the
 * vector table). No heap.
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH
  ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start flash")
  ASSERT(SIZEOF(.isr_vector) == 48 * 4, "the vector table is 48 words")

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Constructors would run before main; the firmware has none. */
  .init_array :
  {
    *(.preinit_array .preinit_array.*)
    *(.init_array .init_array.*)
    *(.ctors .ctors.*)
  } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "the firmware must not have global constructors")

  /* Initialised variables: copied word by word from their load address. */
  .data :
  {
    __data_start__ = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end__ = .;
  } > RAM AT > FLASH
  __data_load__ = LOADADDR(.data);

  /* Zero-initialised variables: zeroed word by word. */
  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start__ = .;
    *(SORT_BY_ALIGNMENT(.bss) SORT_BY_ALIGNMENT(.bss.*))
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM

  /* CSTACK stands after the globals, at the place the layout gives it: the
     initialised word and the zero-initialised variables take 404 bytes, rounded
     up to the stack's 8-byte alignment, 408. Its top, the initial stack pointer
     and word 0 of the vector table, is then 0x20000598. */
  __globals_limit__ = ORIGIN(RAM) + 408;
  ASSERT(__bss_end__ <= __globals_limit__, "the globals exceed the 408 bytes before CSTACK")
  CSTACK __globals_limit__ (NOLOAD) :
  {
    . += 1024;
  } > RAM
  __initial_sp = ADDR(CSTACK) + SIZEOF(CSTACK);
  ASSERT(__initial_sp == 0x20000598, "the initial stack pointer must be 0x20000598")

  /* The start-up copies .data a word at a time: both of its addresses are words. */
  ASSERT(__data_start__ % 4 == 0, ".data must start on a word")
  ASSERT(__data_end__ % 4 == 0, ".data must end on a word")
  ASSERT(__data_load__ % 4 == 0, "the load address of .data must be a word")

  /* Sections that no part of the image is made of. Every section the toolchain
     emits is placed above, kept below for the debugger, or discarded here:
     orphans are an error (--orphan-handling=error). */
  /DISCARD/ :
  {
    *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*)
    *(.fini_array*) *(.dtors*) *(.comment)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    *(.iplt) *(.rel.iplt) *(.igot.plt) *(.got) *(.got.plt) *(.rel.dyn)
  }

  /* Not loaded: build attributes and debug information. */
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_macro 0 : { *(.debug_macro) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
}
