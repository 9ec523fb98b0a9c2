/* Startup code of a DOS .COM program.
 *
 * DOS enters at CS:0100h with CS = DS = ES = SS = the program segment and SP
 * near the top of the segment. The C++ code is 16-bit code that uses 32-bit
 * registers, so the upper halves must be in a known state before it runs. */
    .code16
    .section .text.startup_entry, "ax"
    .globl _start
_start:
    /* The upper half of ESP still holds whatever the previous program left
     * there, and the compiled code addresses the stack through ESP. */
    movzwl  %sp, %esp
    /* The compiler expects the direction flag clear. */
    cld
    /* DOS does not clear the memory behind the image: .bss holds garbage
     * until it is zeroed here. ES = DS already. */
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb
    /* The program's entry returns the exit status in AL. */
    calll   dos_main
    movb    $0x4c, %ah          /* DOS: terminate with return code AL */
    int     $0x21

    /* No executable stack is asked for. */
    .section .note.GNU-stack, "", @progbits
