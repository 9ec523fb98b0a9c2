// TONWICK.COM: the startup code (crt0.S) calls dos_main, and exits to DOS
// with the status it returns.
#include "platform/dos/dos_console.h"
#include "tone/program.h"

extern "C" int dos_main() {
    dos::console_open();
    const int status = tone::run();
    dos::console_close();
    return status;
}
