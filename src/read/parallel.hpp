// The parallel ordered map every multi-file or multi-record read runs on: one task per item,
// results in item order, per-worker scratch state, and the error of the first failing item.
#pragma once

#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "error/interrupt.hpp"

namespace brevla {

// Runs `body` on the process-wide pool (`threads` 0) or on an arena of `threads` workers, at
// most as many as the process may run at once (oneTBB would run no more, and would say so on
// standard error), whose creation may fail.
template <typename Body>
Status run_on_threads(uint64_t threads, Body&& body) {
    if (threads == 0) {
        body();
        return {};
    }
    const auto allowed = static_cast<uint64_t>(
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    try {
        tbb::task_arena arena(static_cast<int>(std::min(threads, allowed)));
        arena.execute(body);
    } catch (const std::bad_alloc&) {
        throw;  // out of memory, as on the shared pool: not a pool that could not be made
    } catch (const std::exception& e) {
        return fail(err::ThreadPool{e.what()});
    }
    return {};
}

// Keeps the error of the lowest failing item, as a run in item order would meet it, whichever
// task fails first in time; items after a failed one are not worth running.
class FirstError {
  public:
    void set(size_t item, HipoError error) {
        std::lock_guard lock(mutex_);
        if (item < item_) {
            error_.emplace(std::move(error));
            item_ = item;
            stop_after_.store(item, std::memory_order_relaxed);
        }
    }
    bool skip(size_t item) const { return item > stop_after_.load(std::memory_order_relaxed); }
    std::optional<HipoError> take() { return std::move(error_); }

  private:
    std::mutex mutex_;
    std::optional<HipoError> error_;
    size_t item_ = std::numeric_limits<size_t>::max();
    std::atomic<size_t> stop_after_{std::numeric_limits<size_t>::max()};
};

// Maps `task(i, state) -> Result<T>` over i in [0, n). `threads` 0 runs on the process-wide pool,
// 1 on the calling thread, k > 1 on a pool of k threads (at most the process may run) made for
// this call. `State` is default-constructed once per worker and reused across that worker's tasks
// (scratch buffers).
// The calling thread's current `Interrupt`, if any, is asked before every task: when it asks to
// stop, the map fails with `Interrupted`.
template <typename T, typename State, typename Task>
Result<std::vector<T>> parallel_map(size_t n, uint64_t threads, Task&& task) {
    std::vector<std::optional<T>> slots(n);
    FirstError first;
    Interrupt* interrupt = Interrupt::current();
    auto run_range = [&](size_t begin, size_t end, State& state) {
        for (size_t i = begin; i < end && !first.skip(i); ++i) {
            if (interrupt != nullptr && interrupt->requested()) {
                first.set(i, err::Interrupted{});
                return;
            }
            Result<T> r = task(i, state);
            if (!r) {
                first.set(i, std::move(r).error());
                return;
            }
            slots[i].emplace(std::move(*r));
        }
    };
    if (threads == 1 || n <= 1) {
        State state{};
        run_range(0, n, state);
    } else {
        tbb::enumerable_thread_specific<State> states;
        auto body = [&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1),
                              [&](const tbb::blocked_range<size_t>& r) {
                                  run_range(r.begin(), r.end(), states.local());
                              });
        };
        BREVLA_TRY(run_on_threads(threads, body));
    }
    if (auto e = first.take()) return fail(std::move(*e));
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots)
        out.push_back(std::move(*s));
    return out;
}

}  // namespace brevla
