# Debian's g++ as a compiler for DOS: 16-bit real-mode code for the 386
# (g++ -m16 emits 32-bit operations with size prefixes), freestanding, with no
# C or C++ runtime. Programs link into .COM images with dos.ld.
set(CMAKE_SYSTEM_NAME DOS)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)

# The compiler checks cannot link a program without this project's startup
# code; a static library proves the compiler works just as well.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -march=i386: anything newer (i686 is Debian's default) brings cmov and
# friends, which a 386 does not have. -mno-80387: a 386 may have no
# coprocessor, so floating point must never reach the code.
# -mpreferred-stack-boundary=2: nothing here needs a 16-byte aligned stack,
# and the realignment would only cost bytes. Debian builds PIE by default:
# -fno-pic. CET instructions (endbr32) do not exist on a 386.
set(TONWICK_DOS_FLAGS
    "-m16 -march=i386 -mno-80387 -mpreferred-stack-boundary=2 -ffreestanding \
-fno-pic -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector \
-fcf-protection=none -fno-builtin -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${TONWICK_DOS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${TONWICK_DOS_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "-m16")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-m16 -nostdlib -static -no-pie -Wl,--gc-sections -Wl,--build-id=none \
-Wl,--no-warn-rwx-segments")

# Headers and libraries come from the host's compiler only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
