// How a client starts the speaker service and learns that it is ready.
//
// The client runs `tonwick-speaker --serve --ready-fd 3` with the write end
// of a pipe on fd 3. The service writes one report and closes the pipe:
//   'R'            ready: it holds its place, listens and has its audio device
//   'B'            another service holds the place: connect to that one
//   'E' <message>  it cannot serve; the message names the cause in one line
// The pipe closing with no report means the service died before it was ready.
#pragma once

namespace speaker {

constexpr int kReadyFd = 3;
constexpr const char* kServeFlag = "--serve";
constexpr const char* kReadyFdFlag = "--ready-fd";

constexpr char kReadyOk = 'R';
constexpr char kReadyBusy = 'B';
constexpr char kReadyFailed = 'E';

}  // namespace speaker
