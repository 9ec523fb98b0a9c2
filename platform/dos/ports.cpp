// The PC's I/O ports, reached with the processor's IN and OUT instructions.
#include "platform/ports.h"

namespace platform {

uint8_t port_in(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_out(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %w1" ::"a"(value), "Nd"(port));
}

}  // namespace platform
