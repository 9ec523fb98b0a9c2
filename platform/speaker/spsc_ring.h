// A fixed ring that hands values from one thread to one other thread
// without locks: the socket side pushes port writes, the audio callback pops
// them. Neither side ever waits for the other, so the callback can never be
// held up by the socket side's I/O.
#pragma once

#include <stddef.h>

#include <atomic>

namespace speaker {

template <typename T, size_t Capacity>
class SpscRing {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0,
                  "the capacity is a power of two, so that the indices may wrap");

  public:
    // Producer only. False when the ring is full.
    bool push(const T& value) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == Capacity) {
            return false;
        }
        slots_[head & (Capacity - 1)] = value;
        head_.store(head + 1, std::memory_order_release);  // publishes the slot
        return true;
    }

    // Consumer only. False when the ring is empty.
    bool pop(T* value) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) {
            return false;
        }
        *value = slots_[tail & (Capacity - 1)];
        tail_.store(tail + 1, std::memory_order_release);  // gives the slot back
        return true;
    }

    // Either side; exact when the other side is not running.
    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

    static constexpr size_t capacity() { return Capacity; }

  private:
    T slots_[Capacity] = {};
    // On separate cache lines, so that the two threads do not slow each
    // other down by writing next to each other.
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace speaker
