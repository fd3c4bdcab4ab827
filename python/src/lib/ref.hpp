// Small RAII helpers over the CPython C API: an owning reference and a scope without the GIL.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

#include "error/error.hpp"
#include "error/interrupt.hpp"

namespace brevla::py {

// Owns one strong reference; releases it on destruction.
class Ref {
  public:
    Ref() = default;
    // Takes over a new reference (may be null, e.g. after a failed API call).
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller (e.g. as a return value to the interpreter).
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its lifetime; the lock is taken back before any exception or
// Python object is made.
class GilRelease {
  public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

  private:
    PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its result.
template <typename Work>
auto without_gil(Work&& work) {
    GilRelease scope;
    return std::forward<Work>(work)();
}

// Whether a signal that arrived meanwhile had its Python handler raise (KeyboardInterrupt for
// Ctrl-C); taken with the lock, as that handler runs Python code. Only the main thread handles
// signals, elsewhere it is false.
bool signal_raised();

// As `without_gil`, stoppable: between records the work asks whether to stop, which is when a
// signal handler raised (its exception then stands) or `cancel` was set.
template <typename Work>
auto interruptible(Work&& work, const std::atomic<bool>* cancel = nullptr) {
    Interrupt interrupt([cancel] {
        return (cancel != nullptr && cancel->load(std::memory_order_relaxed)) || signal_raised();
    });
    InterruptScope current(interrupt);
    auto result = without_gil(std::forward<Work>(work));
    // Once asked to stop, the call is interrupted, whatever the work made of it on its way out: a
    // read stopped between its parts can fail as a damaged one would, or finish.
    if (interrupt.stopped() &&
        (result || result.error().without_paths().kind() != ErrorKind::Interrupted)) {
        return decltype(result)(std::unexpected(HipoError(err::Interrupted{})));
    }
    return result;
}

}  // namespace brevla::py
