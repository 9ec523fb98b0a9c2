// A client's connection to the user's speaker service.
//
// Every exchange has a time limit, connecting included, so that a service
// that has stopped answering (stopped by a signal, or with its queue of new
// connections full) costs a client a fraction of a second, never a hang.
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
    Playing playing = Playing::kNothing;
};

// How long a program at the keys waits for an answer: short, because a key
// must never wait a second. A command run by hand can wait longer, and so
// can a program that has not shown its title yet.
constexpr int kProgramReplyMs = 400;
constexpr int kCommandReplyMs = 1000;
constexpr int kStartingReplyMs = 2000;

class Link {
  public:
    enum class Opened : uint8_t {
        kConnected,
        kNoService,  // nothing listens at the socket (missing, or left by a service that died)
        kBusy,       // the service has no room for another client
        kNoAnswer,   // a service is there but does not answer in time
        kFailed,
    };

    // Who the client is: a program at the keys holds the service (it stays
    // while the program is connected, even with the speaker silent); a
    // command only looks or silences.
    enum class Role : uint8_t { kProgram, kCommand };

    explicit Link(Role role = Role::kProgram)
        : role_(role), reply_ms_(role == Role::kProgram ? kProgramReplyMs : kCommandReplyMs) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { close(); }

    // Connects to the service at `place` and greets it. Never starts one.
    // On anything but kConnected `*why` says what happened, in one line.
    Opened open(const Place& place, std::string* why);

    // Connects as open() does, and asks in the same exchange as the greeting
    // for the state and, with `value`, port `port`: the service answers them
    // after its greeting, so that a command's first look costs no exchange
    // of its own. On kConnected the answers are in.
    Opened open_asking(const Place& place, std::string* why, SpeakerState* state, uint16_t port,
                       uint8_t* value);

    // Port accesses and the status query. False once the connection is lost
    // (the service ended, or did not answer in time); the link is closed
    // then, and timed_out() tells which.
    bool out(uint16_t port, uint8_t value);
    bool in(uint16_t port, uint8_t* value);
    bool status(SpeakerState* state);

    // How long an answer may take from now on.
    void set_reply_ms(int ms) { reply_ms_ = ms; }

    bool is_open() const { return fd_ >= 0; }
    bool timed_out() const { return timed_out_; }
    uint32_t service_pid() const { return service_pid_; }
    void close();

  private:
    // Sends `message`. A failure closes the link, unless `keep_open` asks
    // that what the service said before it closed can still be read.
    bool send(const Message& message, bool keep_open = false);
    bool receive(MessageType expected, Message* reply);
    bool receive_state(SpeakerState* state);
    bool wait_for(short events, int64_t deadline);

    Role role_;
    int reply_ms_;
    int fd_ = -1;
    bool timed_out_ = false;
    uint32_t service_pid_ = 0;
    Decoder decoder_{From::kService};
};

// "the speaker service (pid N) does not answer", with the pid the running
// service recorded in its place, when there is one.
std::string no_answer_from(const Place& place);

}  // namespace speaker
