/* A .COM program: one 64 KiB segment shared by code, data and stack, loaded
 * by DOS at offset 100h behind the program segment prefix. The link keeps an
 * ELF image for the checks on the binary; objcopy turns it into the .COM
 * file, which holds everything up to the end of .data. .bss follows the
 * image in memory and is cleared by the startup code. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* What must stay free above the program for the stack (DOS starts SP at
 * FFFEh when the whole segment is available). */
STACK_RESERVE = 0x1000;

SECTIONS
{
    . = 0x100;

    .text : {
        KEEP(*(.text.startup_entry))    /* the first byte DOS runs */
        *(.text .text.*)
    }

    .rodata : {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    }

    .data : {
        *(.data .data.*)
    }

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }

    /* The startup code runs no constructors: the programs have none, and one
     * that appears would otherwise be silently skipped. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "global constructors are not supported on DOS")

    ASSERT(__bss_end <= 0x10000 - STACK_RESERVE, "the program does not fit in one segment")

    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*)
    }
}
