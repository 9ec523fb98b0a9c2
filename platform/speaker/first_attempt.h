// A sound server output's first connection, which open() waits for while the
// output's own thread makes it. A refused connection (or a missing socket)
// ends it at once. A server that has not even answered within kAnswerMs (a
// stopped one takes the connection and says nothing) counts as none; one
// that has answered gets kStreamMs more to take the stream, as a busy
// machine may need. Later losses are the output's own to recover from.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace speaker {

class FirstAttempt {
  public:
    static constexpr int kAnswerMs = 1000;
    static constexpr int kStreamMs = 3000;
    // The longest wait() waits.
    static constexpr int kLongestMs = kAnswerMs + kStreamMs;

    // A new attempt, under way.
    void start() {
        std::lock_guard<std::mutex> hold(mutex_);
        state_ = State::kPending;
        answered_ = false;
        why_.clear();
    }

    // The server has answered the connection.
    void answered() {
        std::lock_guard<std::mutex> hold(mutex_);
        answered_ = true;
        done_.notify_all();
    }

    // The stream is up, or on its way: the attempt succeeded.
    void succeed() { finish(State::kUp, ""); }

    // Ends the attempt under way in failure. False when none is under way:
    // the loss came later, and open() has long returned.
    bool fail(const std::string& why) { return finish(State::kFailed, why); }

    // Waits for the attempt's end. True when it succeeded; else `*why`
    // says "no sound server: " and the reason.
    bool wait(std::string* why) {
        std::unique_lock<std::mutex> hold(mutex_);
        done_.wait_for(hold, std::chrono::milliseconds(kAnswerMs),
                       [this] { return state_ != State::kPending || answered_; });
        if (state_ == State::kPending && answered_) {
            done_.wait_for(hold, std::chrono::milliseconds(kStreamMs),
                           [this] { return state_ != State::kPending; });
        }
        if (state_ == State::kUp) {
            return true;
        }
        *why = "no sound server: " + (state_ == State::kFailed ? why_
                                      : answered_ ? std::string("it did not take the stream")
                                                  : std::string("it did not answer"));
        return false;
    }

  private:
    enum class State : uint8_t { kPending, kUp, kFailed };

    bool finish(State state, const std::string& why) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (state_ != State::kPending) {
            return false;
        }
        state_ = state;
        why_ = why;
        done_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable done_;
    State state_ = State::kPending;
    bool answered_ = false;
    std::string why_;
};

}  // namespace speaker
