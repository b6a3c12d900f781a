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

  CSTACK (NOLOAD) : ALIGN(8)
  {
    . += 1024;
  } > RAM
  __initial_sp = ADDR(CSTACK) + SIZEOF(CSTACK);
  /* Globals (.data + .bss) take at most 408 bytes: the stack top is at most 0x20000598. */
  ASSERT(__initial_sp <= ORIGIN(RAM) + 408 + 1024, "globals exceed 408 bytes of RAM")

  /DISCARD/ :
  {
    *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*)
    *(.fini_array*) *(.dtors*) *(.comment)
  }
}
