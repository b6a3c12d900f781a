/*
 * Probe image for the virtual board's own tests: small functions that make one
 * bus access of a chosen width, fault on purpose, or never return.
 */
    .syntax unified
    .cpu cortex-m0
    .thumb

    .section .isr_vector, "a"
    .global __vector_table
__vector_table:
    .word __initial_sp
    .word Reset_Handler
    .space 46 * 4

    .text

    .macro probe name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm

/* uint32_t probe_add4(a, b, c, d): a + b + c + d */
probe probe_add4
    adds r0, r0, r1
    adds r0, r0, r2
    adds r0, r0, r3
    bx lr
    .size probe_add4, . - probe_add4

/* uint32_t probe_read8/16/32(address) */
probe probe_read8
    ldrb r0, [r0]
    bx lr
    .size probe_read8, . - probe_read8
probe probe_read16
    ldrh r0, [r0]
    bx lr
    .size probe_read16, . - probe_read16
probe probe_read32
    ldr r0, [r0]
    bx lr
    .size probe_read32, . - probe_read32

/* void probe_write8/16/32(address, value) */
probe probe_write8
    strb r1, [r0]
    bx lr
    .size probe_write8, . - probe_write8
probe probe_write16
    strh r1, [r0]
    bx lr
    .size probe_write16, . - probe_write16
probe probe_write32
    str r1, [r0]
    bx lr
    .size probe_write32, . - probe_write32

/* uint32_t probe_count(n): n turns of a counting loop, returns n */
probe probe_count
    movs r1, #0
1:  cmp r1, r0
    beq 2f
    adds r1, r1, #1
    b 1b
2:  movs r0, r1
    bx lr
    .size probe_count, . - probe_count

/* Faults: an undefined instruction, an unaligned word load. */
probe probe_udf
    udf #0
    bx lr
    .size probe_udf, . - probe_udf
probe probe_unaligned
    adds r0, r0, #1
    ldr r0, [r0]
    bx lr
    .size probe_unaligned, . - probe_unaligned

/* Never returns. */
probe probe_spin
1:  b 1b
    .size probe_spin, . - probe_spin

/* Semihosting exit with reason r0. */
probe probe_exit
    movs r1, r0
    movs r0, #0x18
    bkpt 0xAB
    b probe_exit
    .size probe_exit, . - probe_exit

/* Reset: count into a RAM word for ever (a taken conditional branch each turn). */
probe Reset_Handler
    ldr r0, =probe_counter
    movs r1, #0
1:  adds r1, r1, #1
    str r1, [r0]
    cmp r1, #0
    bne 1b
    b Reset_Handler
    .size Reset_Handler, . - Reset_Handler
    .ltorg

    .bss
    .align 2
    .global probe_counter
    .type probe_counter, %object
probe_counter:
    .space 4
    .size probe_counter, 4
