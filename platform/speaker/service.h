// The per-user speaker service.
//
// On a PC the tone lives in the timer and the speaker, so it outlives the
// program that set it. Here this service plays that part: it holds the model
// of timer channel 2 and port 61h, renders the speaker through the audio
// device, and stays while the speaker sounds, so that a later run of tonwick
// can retune or silence the tone.
//
// It listens on the user's socket (see place.h), takes port accesses from
// its clients (see protocol.h) and ends on its own once the speaker is
// silent and no client is connected. A client that goes away, however it
// goes, leaves the speaker as it was. SIGTERM or SIGINT silence the speaker
// and end the service; a socket that is deleted or replaced, so that nobody
// could reach the service any more, does too.
#pragma once

namespace speaker {

// Runs the service and returns its exit status. `ready_fd` (or -1) is the
// pipe that carries the readiness report (see service_start.h).
int serve(int ready_fd);

}  // namespace speaker
