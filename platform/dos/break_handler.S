/* The Ctrl-Break handler (INT 1Bh).
 *
 * The BIOS keyboard interrupt calls INT 1Bh when Ctrl-Break is pressed, in
 * the middle of whatever the program is doing and with the program's DS not
 * guaranteed. The handler only leaves a mark, addressed through CS, which is
 * the program's segment in a .COM file; the console acts on it at the end of
 * the read or write in progress. */
    .code16
    .section .text.dos_break_handler, "ax"
    .globl dos_break_handler
dos_break_handler:
    movb    $1, %cs:dos_break_mark
    iret

    .section .bss.dos_break_mark, "aw", @nobits
    .globl dos_break_mark
dos_break_mark:
    .byte   0

    /* No executable stack is asked for. */
    .section .note.GNU-stack, "", @progbits
