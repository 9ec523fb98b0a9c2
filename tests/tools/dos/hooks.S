/* Entry points of the runner's INT 16h and INT 10h hooks, and the EXEC call.
 *
 * A hook is entered from the program under test, on that program's stack and
 * with its segment registers. The entry moves to a stack of the runner's
 * own, so that the C++ handler runs with CS = DS = ES = SS, as compiled code
 * expects, and hands it the saved registers. The handler's answer says what
 * happens next:
 *   0  the call goes on to the BIOS, registers as they came;
 *   1  return to the caller with the handler's registers and ZF clear;
 *   2  the same with ZF set.
 * Like the BIOS's own keyboard code, a return uses RETF 2 after STI, so that
 * ZF reaches the caller. A call that arrives while a handler runs (the
 * handler's own BIOS calls) goes straight on to the BIOS. */
    .code16

    .macro HOOK name, handler, old_vector
    .section .text.\name, "ax"
    .globl \name
\name:
    cmpb    $0, %cs:hook_busy
    jne     1f
    movb    $1, %cs:hook_busy
    movw    %ss, %cs:caller_stack + 4
    movl    %esp, %cs:caller_stack
    lssl    %cs:hook_stack, %esp
    sti                         /* the keyboard must go on while a handler waits */
    pushal
    pushw   %ds
    pushw   %es
    pushw   %cs
    popw    %ds
    pushw   %cs
    popw    %es
    movl    %esp, %eax
    pushl   %eax                /* struct HookRegisters* */
    calll   \handler
    addl    $4, %esp
    movb    %al, hook_answer
    popw    %es
    popw    %ds
    popal
    cli
    lssl    %cs:caller_stack, %esp
    movb    $0, %cs:hook_busy
    cmpb    $0, %cs:hook_answer
    je      1f
    sti
    cmpb    $2, %cs:hook_answer /* ZF set for answer 2 */
    lretw   $2
1:  ljmpw   *%cs:\old_vector
    .endm

    HOOK runner_int16_entry, runner_int16, runner_old_int16
    HOOK runner_int10_entry, runner_int10, runner_old_int10

/* uint16_t runner_exec(const char* path, void* parameter_block)
 * DOS function 4B00h: load and run a program. DOS 2 keeps no registers but
 * CS:IP across it, so everything the caller needs is saved here, the stack
 * pointer in full. Returns 0, or DOS's error code. */
    .section .text.runner_exec, "ax"
    .globl runner_exec
runner_exec:
    pushl   %ebp
    movl    %esp, %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushw   %ds
    pushw   %es
    movl    8(%ebp), %edx       /* DS:DX: the program's path */
    movl    12(%ebp), %ebx      /* ES:BX: the parameter block */
    movw    %ss, %cs:exec_stack + 4
    movl    %esp, %cs:exec_stack
    /* A program starts with the upper register halves that the one before
     * it left: make them garbage, as a real run of programs would. Real-mode
     * code, DOS's included, only uses SP. */
    orl     $0xa5a50000, %esp
    movw    $0x4b00, %ax        /* DOS: load and execute */
    int     $0x21
    lssl    %cs:exec_stack, %esp
    popw    %es
    popw    %ds
    jc      2f
    xorw    %ax, %ax
2:  movzwl  %ax, %eax
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    retl

    .section .data.hooks, "aw"
    .globl hook_stack
hook_stack:
    .long   hook_stack_top      /* ESP, then SS (set by the runner) */
    .globl  hook_stack_segment
hook_stack_segment:
    .word   0

    .section .bss.hooks, "aw", @nobits
    .globl runner_old_int16, runner_old_int10
runner_old_int16:
    .long   0
runner_old_int10:
    .long   0
caller_stack:
    .long   0
    .word   0
exec_stack:
    .long   0
    .word   0
hook_busy:
    .byte   0
hook_answer:
    .byte   0
    .balign 4
    .space  2048
hook_stack_top:

    .section .note.GNU-stack, "", @progbits
