// The client's side of the speaker socket: connect and greet, then port
// accesses and status queries, each with its time limit.
#include "platform/speaker/link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/clock.h"
#include "platform/speaker/peer.h"

namespace speaker {

namespace {

// A full queue of new connections refuses at once; it is tried again this
// often until the reply time is up.
constexpr int kConnectRetryMs = 10;

constexpr const char* kBusyText = "the speaker service is busy: it has no room for another client";

bool fill_address(const std::string& path, sockaddr_un* address) {
    if (path.size() > max_socket_path()) {
        return false;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string no_answer_from(const Place& place) {
    // The pid is what the service wrote into the file it holds locked; it
    // is only for people, so a missing or odd one just goes unsaid.
    char text[32] = "";
    const int fd = ::open(place.pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const ssize_t n = read(fd, text, sizeof text - 1);
        ::close(fd);
        text[n > 0 ? n : 0] = '\0';
    }
    char* end = nullptr;
    const long pid = strtol(text, &end, 10);
    if (end == text || pid <= 0) {
        return "the speaker service does not answer";
    }
    return "the speaker service (pid " + std::to_string(pid) + ") does not answer";
}

Link::Opened Link::open(const Place& place, std::string* why) {
    return open_asking(place, why, nullptr, 0, nullptr);
}

Link::Opened Link::open_asking(const Place& place, std::string* why, SpeakerState* state,
                               uint16_t port, uint8_t* value) {
    close();
    sockaddr_un address;
    if (!fill_address(place.socket, &address)) {
        *why = "the speaker socket path is too long: " + place.socket;
        return Opened::kFailed;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return Opened::kFailed;
    }
    // A Unix socket connects at once or not at all: EAGAIN means the
    // service's queue of new connections is full, which a service that has
    // stopped taking them shows.
    const int64_t deadline = posix::monotonic_ms() + reply_ms_;
    int rc;
    for (;;) {
        rc = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (errno == EAGAIN) {
            if (posix::monotonic_ms() >= deadline) {
                close();
                *why = no_answer_from(place);
                return Opened::kNoAnswer;
            }
            posix::sleep_ms(kConnectRetryMs);
        }
    }
    if (rc != 0) {
        const int error = errno;
        close();
        if (error == ENOENT || error == ECONNREFUSED) {
            *why = "no speaker service is running";
            return Opened::kNoService;
        }
        *why = "cannot reach the speaker service at " + place.socket + ": " + strerror(error);
        return Opened::kFailed;
    }
    // The directory is the user's own, but a service of another user at the
    // socket would hear everything this program does: make sure.
    if (!peer_is_this_user(fd_)) {
        close();
        *why = "the speaker socket " + place.socket + " is not served by this user";
        return Opened::kFailed;
    }
    Message hello;
    hello.type = MessageType::kHello;
    hello.holds = role_ == Role::kProgram;
    Message greeting;
    // A full service says busy and closes at once, perhaps before the hello
    // reaches it: its answer is read whether or not the hello went. What the
    // caller asks for goes with the hello, and the service answers it after
    // its greeting.
    send(hello, true);
    if (state != nullptr) {
        Message query;
        query.type = MessageType::kStatus;
        send(query, true);
    }
    if (value != nullptr) {
        Message read;
        read.type = MessageType::kIn;
        read.port = port;
        send(read, true);
    }
    if (!receive(MessageType::kWelcome, &greeting)) {
        if (timed_out_) {
            *why = no_answer_from(place);
            return Opened::kNoAnswer;
        }
        // A service that was ending as this client came: as good as none.
        *why = "no speaker service is running";
        return Opened::kNoService;
    }
    if (greeting.type == MessageType::kBusy) {
        close();
        *why = kBusyText;
        return Opened::kBusy;
    }
    service_pid_ = greeting.pid;
    Message reply;
    if ((state != nullptr && !receive_state(state)) ||
        (value != nullptr && !receive(MessageType::kValue, &reply))) {
        *why = timed_out_ ? no_answer_from(place) : "no speaker service is running";
        return timed_out_ ? Opened::kNoAnswer : Opened::kNoService;
    }
    if (value != nullptr) {
        *value = reply.value;
    }
    return Opened::kConnected;
}

void Link::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    decoder_ = Decoder(From::kService);
}

bool Link::wait_for(short events, int64_t deadline) {
    const posix::Waited waited = posix::wait_until(fd_, events, deadline);
    timed_out_ = waited == posix::Waited::kTimedOut;
    return waited == posix::Waited::kReady;
}

bool Link::send(const Message& message, bool keep_open) {
    timed_out_ = false;
    if (fd_ < 0) {
        return false;
    }
    uint8_t bytes[kMaxMessageSize];
    const size_t size = encode(message, bytes);
    const int64_t deadline = posix::monotonic_ms() + reply_ms_;
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL: a service that is gone must not kill tonwick with SIGPIPE.
        const ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN && wait_for(POLLOUT, deadline)) {
            continue;
        }
        if (n <= 0) {
            if (!keep_open) {
                close();
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Link::receive(MessageType expected, Message* reply) {
    // The service only ever answers, so the next bytes are the answer and
    // no more: read its header, then the rest of its length, never what
    // might follow. A greeting may be welcome or, shorter, busy.
    uint8_t bytes[kMaxMessageSize];
    size_t size = 2;
    size_t got = 0;
    const int64_t deadline = posix::monotonic_ms() + reply_ms_;
    while (got < size) {
        if (fd_ < 0 || !wait_for(POLLIN, deadline)) {
            close();
            return false;
        }
        const ssize_t n = recv(fd_, bytes + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            close();
            return false;
        }
        got += static_cast<size_t>(n);
        if (got == 2) {
            const auto type = static_cast<MessageType>(bytes[1]);
            const bool greeting_ok =
                expected == MessageType::kWelcome && type == MessageType::kBusy;
            if (type != expected && !greeting_ok) {
                close();
                return false;
            }
            size = message_size(type);
        }
    }
    for (size_t i = 0; i < size; ++i) {
        const Decoder::Result result = decoder_.feed(bytes[i], reply);
        const bool last = i + 1 == size;
        if (result == Decoder::Result::kError || (result == Decoder::Result::kMessage) != last) {
            close();
            return false;
        }
    }
    return true;
}

bool Link::out(uint16_t port, uint8_t value) {
    Message m;
    m.type = MessageType::kOut;
    m.port = port;
    m.value = value;
    return send(m);
}

bool Link::in(uint16_t port, uint8_t* value) {
    Message m;
    m.type = MessageType::kIn;
    m.port = port;
    Message reply;
    if (!send(m) || !receive(MessageType::kValue, &reply)) {
        return false;
    }
    *value = reply.value;
    return true;
}

bool Link::status(SpeakerState* state) {
    Message m;
    m.type = MessageType::kStatus;
    return send(m) && receive_state(state);
}

bool Link::receive_state(SpeakerState* state) {
    Message reply;
    if (!receive(MessageType::kState, &reply)) {
        return false;
    }
    state->sounding = reply.sounding;
    state->divisor = reply.divisor;
    state->port61 = reply.port61;
    state->pid = reply.pid;
    state->playing = reply.playing;
    return true;
}

}  // namespace speaker
