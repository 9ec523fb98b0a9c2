// Code page 437, the PC's character set, as seen from Unicode.
#pragma once

#include <stdint.h>

namespace posix {

// The code page 437 character (80h-FFh) that shows `code_point`, or 0 when
// the upper half of the code page has none. The glyphs the PC shows for the
// control codes 01h-1Fh and 7Fh are left out on purpose: a typed smiley or
// note must not arrive as a control character such as ENTER.
uint8_t cp437_from_unicode(uint32_t code_point);

}  // namespace posix
