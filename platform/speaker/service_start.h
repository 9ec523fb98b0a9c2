// How a client starts the speaker service and learns that it is ready.
//
// The client runs the service program beside tonwick-speaker as
// `tonwick-speaker-service --serve --ready-fd 3` (or, when it is not there,
// `tonwick-speaker --serve --ready-fd 3`, which runs it), with the write end
// of a pipe on fd 3. The service writes one report and closes the pipe:
//   'R'            ready: it holds its place, listens and has its audio device
//   'B'            another service holds the place: connect to that one
//   'E' <message>  it cannot serve; the message names the cause in one line
// The pipe closing with no report means the service died before it was ready.
#pragma once

#include <string>

#include "platform/speaker/link.h"

namespace speaker {

// The service program, beside tonwick-speaker: it alone links the audio
// libraries. tonwick-speaker --serve runs it with the same arguments.
constexpr const char* kServiceProgram = "tonwick-speaker-service";

constexpr int kReadyFd = 3;
constexpr const char* kServeFlag = "--serve";
constexpr const char* kReadyFdFlag = "--ready-fd";

constexpr char kReadyOk = 'R';
constexpr char kReadyBusy = 'B';
constexpr char kReadyFailed = 'E';

// Connects to the user's service, starting one first when none runs. Of
// many clients that start at once, one starts the service and the others
// wait for it. On failure `*why` names the cause in one line.
bool connect_or_start(Link* link, std::string* why);

}  // namespace speaker
