// A slot that threads fill at most once without a lock: each builds its own value, one wins.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "error/error.hpp"

namespace brevla {

// Holds nothing or one heap value of type `T` (an array type `U[]` holds a `U` array). The value
// is published whole by one compare-exchange, so a reader either sees nothing or a finished value,
// and never a different one later. Building runs outside any lock: threads that race may all
// build, the first to publish wins and the others free what they built.
template <typename T>
class OnceCell {
  public:
    using Element = std::remove_extent_t<T>;

    OnceCell() = default;
    ~OnceCell() { std::default_delete<T>{}(value_.load(std::memory_order_acquire)); }

    // Moves are for records still owned by one thread (parsing hands them back by value).
    OnceCell(OnceCell&& other) noexcept
        : value_(other.value_.exchange(nullptr, std::memory_order_acq_rel)) {}
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;
    OnceCell& operator=(OnceCell&&) = delete;

    // The published value, or null.
    const Element* get() const { return value_.load(std::memory_order_acquire); }

    // Publishes `value` unless a value is already there; returns the one that stays.
    const Element* publish(std::unique_ptr<T> value) {
        Element* current = nullptr;
        if (value_.compare_exchange_strong(current, value.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return value.release();
        }
        return current;
    }

    // The published value, building it with `build() -> Result<std::unique_ptr<T>>` first if
    // there is none. A failed build publishes nothing, so a later call tries again.
    template <typename Build>
    Result<const Element*> get_or_try_build(Build&& build) {
        if (const Element* value = get()) return value;
        BREVLA_ASSIGN_OR_RETURN(std::unique_ptr<T> built, std::forward<Build>(build)());
        return publish(std::move(built));
    }

    // As `get_or_try_build` for a `build() -> std::unique_ptr<T>` that cannot fail.
    template <typename Build>
    const Element* get_or_build(Build&& build) {
        if (const Element* value = get()) return value;
        return publish(std::forward<Build>(build)());
    }

  private:
    std::atomic<Element*> value_{nullptr};
};

}  // namespace brevla
