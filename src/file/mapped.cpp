// Mapped reads and the SIGBUS handler that turns a read past the end of a file cut short while
// mapped into an error: the handler maps zeros over the rest of the guarded bytes, marks the
// thread's guard, and returns, so that the read runs to its end as ordinary code and no frame is
// skipped.
#include "file/mapped.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace brevla {

namespace {

// The calling thread's innermost guard. The initial-exec model lets the signal handler read it
// without the allocation a first access to dynamic thread-local storage may make.
__thread detail::BusGuard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction g_previous;
uintptr_t g_page = 4096;

uintptr_t page_floor(uintptr_t at) {
    return at & ~(g_page - 1);
}

// Hands a signal that is not a guarded read's to the handler installed before ours.
void pass_on(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
        // The default action: a fault repeats when the handler returns, a signal sent is sent
        // again.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        if (info->si_code <= 0) raise(signal);
        return;
    }
    g_previous.sa_handler(signal);
}

void on_bus(int signal, siginfo_t* info, void* context) {
    detail::BusGuard* guard = t_guard;
    if (guard != nullptr) {
        const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
        const auto begin = reinterpret_cast<uintptr_t>(guard->begin);
        const auto end = reinterpret_cast<uintptr_t>(guard->end);
        // A fault in the guarded bytes, or one raised again by a handler installed after ours,
        // which carries no address: zeros from the faulting page on, or over all of the bytes.
        const bool in_bytes = info->si_code > 0 && at >= begin && at < end;
        if (in_bytes || info->si_code <= 0) {
            const uintptr_t from = page_floor(in_bytes ? at : begin);
            const uintptr_t to = page_floor(end + g_page - 1);
            const int saved = errno;
            void* zeros = mmap(reinterpret_cast<void*>(from), to - from, PROT_READ,
                               MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            errno = saved;
            if (zeros != MAP_FAILED) {
                guard->fault = 1;
                return;
            }
        }
    }
    pass_on(signal, info, context);
}

// Installs the handler once, keeping the one before it for signals that are not ours; false if
// the system refused it.
bool install_handler() {
    static const bool installed = [] {
        g_page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction action = {};
        action.sa_sigaction = on_bus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &g_previous) == 0;
    }();
    return installed;
}

}  // namespace

std::optional<MappedBytes> MappedBytes::map(int fd, uint64_t offset, size_t length) {
    // Without the handler, a file cut short would end the process.
    if (!install_handler() || length == 0 ||
        offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::nullopt;
    }
    const uint64_t base = page_floor(offset);
    const size_t mapped = static_cast<size_t>(offset - base) + length;
    void* at = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
    if (at == MAP_FAILED) return std::nullopt;
    MappedBytes bytes;
    bytes.base_ = at;
    bytes.mapped_ = mapped;
    bytes.data_ = static_cast<const uint8_t*>(at) + (offset - base);
    bytes.length_ = length;
    // The pages are read in at once rather than fault by fault, and bytes past the file's end fail
    // here (EFAULT) rather than in a read. Kernels before 5.14 lack the advice and only read ahead.
#ifdef MADV_POPULATE_READ
    if (madvise(at, mapped, MADV_POPULATE_READ) == 0) return bytes;
    if (errno != EINVAL) return std::nullopt;
#endif
    (void)madvise(at, mapped, MADV_WILLNEED);
    return bytes;
}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(mapped_, other.mapped_);
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    return *this;
}

MappedBytes::~MappedBytes() {
    if (base_ != nullptr) munmap(base_, mapped_);
}

namespace detail {

BusGuard::BusGuard(Bytes bytes)
    : begin(bytes.data()), end(bytes.data() + bytes.size()), outer(t_guard) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_guard = this;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

BusGuard::~BusGuard() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_guard = outer;
}

bool BusGuard::faulted() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return fault != 0;
}

}  // namespace detail

}  // namespace brevla
