// The current interrupt of each thread, and polling at most every few milliseconds.
#include "error/interrupt.hpp"

namespace brevla {

namespace {

thread_local Interrupt* current_interrupt = nullptr;

}  // namespace

bool Interrupt::requested() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != owner_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kPollEvery) return false;
    last_ = now;
    if (!poll_()) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
}

Interrupt* Interrupt::current() {
    return current_interrupt;
}

InterruptScope::InterruptScope(Interrupt& interrupt) : previous_(current_interrupt) {
    current_interrupt = &interrupt;
}

InterruptScope::~InterruptScope() {
    current_interrupt = previous_;
}

}  // namespace brevla
