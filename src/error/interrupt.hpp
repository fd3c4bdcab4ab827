// Stopping long work early: an `Interrupt` that its caller makes current on one thread, asked
// between records (or events) by whatever thread does the work.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace brevla {

class Interrupt {
  public:
    // `poll` says whether the caller wants the work to stop (a signal arrived, a cancel button);
    // it is called only on the thread that made this object, at most every `kPollEvery`.
    explicit Interrupt(std::function<bool()> poll) : poll_(std::move(poll)) {}
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    static constexpr std::chrono::milliseconds kPollEvery{20};

    // Whether to stop: polls when asked on the owner thread and the time has come; once true,
    // true for every thread.
    bool requested();

    // Whether some thread was told to stop.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // The interrupt made current on this thread by an `InterruptScope`, or null.
    static Interrupt* current();

  private:
    std::function<bool()> poll_;
    std::thread::id owner_ = std::this_thread::get_id();
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::atomic<bool> stopped_{false};
};

// Makes an interrupt current on this thread for its lifetime.
class InterruptScope {
  public:
    explicit InterruptScope(Interrupt& interrupt);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    Interrupt* previous_;
};

// Whether the current interrupt of this thread, if any, asks to stop.
inline bool interrupted() {
    Interrupt* interrupt = Interrupt::current();
    return interrupt != nullptr && interrupt->requested();
}

}  // namespace brevla
