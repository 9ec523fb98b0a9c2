// DOS file handles (INT 21h), for the test helpers.
#pragma once

#include <stdint.h>

namespace dos {

constexpr uint16_t kNoFile = 0xFFFF;

// Creates or truncates `path`; returns the handle or kNoFile.
inline uint16_t create_file(const char* path) {
    uint16_t ax = 0x3C00;  // AH=3Ch: create file, CX=0: normal attributes
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "c"(uint16_t{0}), "d"(path) : "memory");
    return failed ? kNoFile : ax;
}

inline uint16_t open_file(const char* path) {
    uint16_t ax = 0x3D00;  // AH=3Dh: open file, AL=0: read only
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(path) : "memory");
    return failed ? kNoFile : ax;
}

// Reads up to `size` bytes; returns how many came.
inline uint16_t read_file(uint16_t handle, void* buffer, uint16_t size) {
    uint16_t ax = 0x3F00;  // AH=3Fh: read from file
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(ax), "=@ccc"(failed)
                 : "b"(handle), "c"(size), "d"(buffer)
                 : "memory");
    return failed ? 0 : ax;
}

// Writes `size` bytes from segment:offset, which may lie outside the
// program's segment (text memory).
inline void write_file_far(uint16_t handle, uint16_t segment, uint16_t offset, uint16_t size) {
    uint16_t ax = 0x4000;  // AH=40h: write to file from DS:DX
    asm volatile("pushw %%ds\n\tmovw %w4, %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(ax)
                 : "b"(handle), "c"(size), "d"(offset), "r"(segment)
                 : "cc", "memory");
}

inline uint16_t data_segment() {
    uint16_t ds;
    asm("movw %%ds, %0" : "=r"(ds));
    return ds;
}

inline void write_file(uint16_t handle, const void* data, uint16_t size) {
    write_file_far(handle, data_segment(), static_cast<uint16_t>(reinterpret_cast<uintptr_t>(data)),
                   size);
}

inline void close_file(uint16_t handle) {
    uint16_t ax = 0x3E00;  // AH=3Eh: close file
    asm volatile("int $0x21" : "+a"(ax) : "b"(handle) : "cc", "memory");
}

}  // namespace dos
