// Where tonwick finds its speaker service.
#pragma once

#include <string>

namespace speaker {

// The service program, looked for from the directory of the running
// program (/proc/self/exe), in this order:
//
//   1. at the installed layout's relative place (../libexec/tonwick/ from
//      bin/), so that an installed tree keeps working wherever it is
//      copied or unpacked;
//   2. beside the running program, as in the build tree;
//   3. at the place the build was configured to install it.
//
// Never looked up in PATH. Empty when none of them is there.
std::string service_program();

// The place of 3.
extern const char* const kInstalledServiceProgram;

}  // namespace speaker
