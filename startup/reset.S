/*
 * Reset routine and run-time start.
 *
 * Entered by the core through word 1 of the vector table. In this order:
 *   1. main stack pointer := word 0 of the vector table (top of CSTACK);
 *   2. system-memory check (Startup_SystemMemoryCheck, startup.cpp);
 *   ApplicationStart:
 *   3. SystemInit: clock set-up, registers and stack only;
 *   4. run-time start: zero .bss, copy .data from flash, call main;
 *   5. should main return: the semihosting exit request, for ever.
 * No global variable is read or written before step 4.
 */
    .syntax unified
    .cpu cortex-m0
    .thumb

/* Semihosting: operation SYS_EXIT in r0, reason ADP_Stopped_ApplicationExit in r1. */
#define SEMIHOSTING_SYS_EXIT          0x18
#define ADP_STOPPED_APPLICATION_EXIT  0x20026

    .section .text.Reset_Handler, "ax", %progbits
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    /* 1. Main stack pointer from word 0 of the vector table. */
    ldr   r0, =__vector_table
    ldr   r0, [r0]
    msr   msp, r0

    /* 2. System-memory check. */
    bl    Startup_SystemMemoryCheck

    .global ApplicationStart
ApplicationStart:
    /* 3. Clock set-up, before any RAM initialisation. */
    bl    SystemInit

    /* 4. Run-time start. Zero .bss, word by word. */
    ldr   r0, =__bss_start__
    ldr   r1, =__bss_end__
    movs  r2, #0
    b     2f
1:  stmia r0!, {r2}
2:  cmp   r0, r1
    blo   1b

    /* Copy .data from its load address in flash, word by word. */
    ldr   r0, =__data_start__
    ldr   r1, =__data_end__
    ldr   r2, =__data_load__
    b     4f
3:  ldmia r2!, {r3}
    stmia r0!, {r3}
4:  cmp   r0, r1
    blo   3b

    bl    main

    /* 5. main returned: ask the debugger to end the program, for ever. */
5:  movs  r0, #SEMIHOSTING_SYS_EXIT
    ldr   r1, =ADP_STOPPED_APPLICATION_EXIT
    bkpt  0xAB
    b     5b

    .ltorg
    .size Reset_Handler, . - Reset_Handler
