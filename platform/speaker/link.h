// A client's connection to the user's speaker service, and starting the
// service when none runs.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/speaker/place.h"
#include "platform/speaker/protocol.h"

namespace speaker {

// What the service says about the speaker.
struct SpeakerState {
    bool sounding = false;
    uint32_t divisor = 0;
    uint8_t port61 = 0;
    uint32_t pid = 0;
};

class Link {
  public:
    enum class Opened : uint8_t {
        kConnected,
        kNoService,  // nothing listens at the socket (missing, or left by a service that died)
        kFailed,
    };

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { close(); }

    // Connects to the service at `place` and greets it. Never starts one.
    Opened open(const Place& place, std::string* why);

    // Port accesses and the status query. False once the connection is lost
    // (the service ended, or did not answer within a few seconds); the
    // link is closed then.
    bool out(uint16_t port, uint8_t value);
    bool in(uint16_t port, uint8_t* value);
    bool status(SpeakerState* state);

    bool is_open() const { return fd_ >= 0; }
    uint32_t service_pid() const { return service_pid_; }
    void close();

  private:
    bool send(const Message& message);
    bool receive(MessageType expected, Message* reply);

    int fd_ = -1;
    uint32_t service_pid_ = 0;
    Decoder decoder_{From::kService};
};

// Connects to the user's service, starting one first when none runs. Of
// many clients that start at once, one starts the service and the others
// wait for it. On failure `*why` names the cause in one line.
bool connect_or_start(Link* link, std::string* why);

// Refuses to work in a process that runs with other ids than the user's
// (setuid or setgid, or a secure-execution start): the service must only
// ever belong to the user who runs it.
bool check_plain_ids(std::string* why);

}  // namespace speaker
