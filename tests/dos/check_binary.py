#!/usr/bin/env python3
"""Checks on TONWICK.COM as linked: no undefined symbols, no instruction that
a 386 does not have, the startup code at 100h, a size that leaves the stack
its room in the segment.

    check_binary.py --elf tonwick.elf --com TONWICK.COM CHECK
    check_binary.py --self-test     (the instruction scan on known code)

CHECK is one of: symbols, instructions, layout.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Mnemonics of instructions that came after the 386, by the processor that
# brought them, and registers that a 386 does not have.
POST_386 = {
    "486": r"bswap|cmpxchg|xadd|invd|wbinvd|invlpg",
    "Pentium": r"cpuid|rdtsc|rdmsr|wrmsr|cmpxchg8b|rsm",
    "Pentium Pro": r"cmov\w*|fcmov\w*|fcomip?|fucomip?|rdpmc|sysenter|sysexit|ud2|nop[wl]",
    "later": r"movbe|popcnt|lzcnt|tzcnt|crc32|rdrand|rdseed|endbr32|endbr64|sfence|lfence|"
             r"mfence|clflush|prefetch\w*|emms|movnti",
}
# A 386 may have no coprocessor at all: no x87 instruction either.
X87 = r"f\w+"
REGISTERS = r"%x?mm\d+|%ymm\d+|%zmm\d+|%k[0-7]\b"

MNEMONIC_PATTERN = re.compile(
    r"^(?:(?:rep[nz]?e?|lock|data16|data32|addr16|addr32|[cdefgs]s)\s+)*(?P<m>\w+)")
POST_386_PATTERN = re.compile(
    "^(?:" + "|".join(f"(?:{p})" for p in POST_386.values()) + "|" + X87 + ")$")
REGISTER_PATTERN = re.compile(REGISTERS)


def disassemble(objdump, elf):
    """(address, instruction text) for every instruction of the code
    sections, decoded as 16-bit code."""
    out = subprocess.run([objdump, "-d", "-m", "i8086", "--no-show-raw-insn", elf],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s+(.*\S)\s*$", line)
        if match:
            yield int(match.group(1), 16), match.group(2)


def foreign_instructions(listing):
    """The instructions of `listing` that a 386 without a coprocessor cannot run."""
    found = []
    for address, text in listing:
        match = MNEMONIC_PATTERN.match(text)
        mnemonic = match.group("m") if match else ""
        if POST_386_PATTERN.match(mnemonic) or REGISTER_PATTERN.search(text) or \
                mnemonic == "(bad)":
            found.append((address, text))
    return found


def check_symbols(args):
    # The link already fails on a missing strong symbol; a weak one would
    # link as address 0 and crash the program when called.
    out = subprocess.run([args.nm, "-u", args.elf], capture_output=True, text=True,
                         check=True).stdout.split()
    if out:
        print("undefined symbols: " + ", ".join(out))
        return 1
    print(f"{os.path.basename(args.elf)}: no undefined symbols")
    return 0


def check_instructions(args):
    listing = list(disassemble(args.objdump, args.elf))
    if not listing:
        print("no instructions found: is this the linked program?")
        return 1
    found = foreign_instructions(listing)
    for address, text in found:
        print(f"not a 386 instruction at {address:04x}: {text}")
    if found:
        return 1
    print(f"{os.path.basename(args.elf)}: {len(listing)} instructions, all of the 386")
    return 0


# movzwl %sp,%esp: the first instruction of crt0.S.
STARTUP_BYTES = bytes.fromhex("660fb7e4")
# DOS loads a .COM at 100h in one 64 KiB segment; the stack needs room above
# the program's data.
SEGMENT = 0x10000
STACK_ROOM = 0x1000


def check_layout(args):
    with open(args.com, "rb") as f:
        image = f.read()
    out = subprocess.run([args.nm, args.elf], capture_output=True, text=True,
                         check=True).stdout
    symbols = {m.group(2): int(m.group(1), 16)
               for m in re.finditer(r"^([0-9a-f]+) \w (\S+)$", out, re.M)}
    failures = []
    if not image.startswith(STARTUP_BYTES):
        failures.append(f"the image starts with {image[:4].hex()}, not the startup code")
    if symbols.get("_start") != 0x100:
        failures.append(f"_start at {symbols.get('_start')}, not 100h")
    end = symbols.get("__bss_end", 0)
    if end > SEGMENT - STACK_ROOM:
        failures.append(f"data ends at {end:#x}: no room for the stack")
    if 0x100 + len(image) > symbols.get("__bss_start", 0):
        failures.append("the image runs into .bss")
    print(f"{os.path.basename(args.com)}: {len(image)} bytes "
          f"(code and data {0x100:#x}-{0x100 + len(image):#x}, "
          f".bss to {end:#x}, stack above)")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


# Known code for the scan: every line of FOREIGN must be caught, no line of
# NATIVE may be.
FOREIGN = """cmovne %ax, %bx
bswap %eax
cmpxchg %bx, %cx
xadd %ax, %bx
cpuid
rdtsc
nopw 0(%eax,%eax,1)
movd %eax, %mm0
movdqa %xmm0, %xmm1
fldz
endbr32
ud2
movbe (%bx), %ax
popcnt %ax, %bx
"""
NATIVE = """movzwl %sp, %esp
movsbl %al, %eax
bsf %eax, %ebx
shldl $3, %eax, %ebx
setne %al
lssl (%bx), %esp
imull $10, %eax, %eax
rep stosb
movw %fs:(%eax), %ax
lcallw *%cs:(%bx)
lretw $2
pushal
iret
outb %al, $0x61
nop
xchg %ax, %ax
"""


def self_test(args):
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, code, expect_foreign in (("foreign", FOREIGN, True), ("native", NATIVE, False)):
            source = os.path.join(folder, name + ".s")
            obj = os.path.join(folder, name + ".o")
            with open(source, "w") as f:
                f.write(".code16\n.text\n" + code)
            subprocess.run([args.assembler, "--32", "-o", obj, source], check=True)
            listing = list(disassemble(args.objdump, obj))
            lines = [line for line in code.splitlines() if line.strip()]
            if len(listing) != len(lines):
                print(f"{name}: {len(listing)} instructions decoded from {len(lines)} lines")
                failures += 1
            found = {address for address, _ in foreign_instructions(listing)}
            for address, text in listing:
                if (address in found) != expect_foreign:
                    print(f"{name}: {'missed' if expect_foreign else 'wrongly caught'}: {text}")
                    failures += 1
    print("instruction scan: " + ("ok" if not failures else f"{failures} failures"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--elf")
    parser.add_argument("--com")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--assembler", default="as")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("check", nargs="?", choices=("symbols", "instructions", "layout"))
    args = parser.parse_args()
    if args.self_test:
        return self_test(args)
    return {"symbols": check_symbols, "instructions": check_instructions,
            "layout": check_layout}[args.check](args)


if __name__ == "__main__":
    sys.exit(main())
