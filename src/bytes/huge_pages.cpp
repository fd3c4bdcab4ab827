// Huge-page advice through madvise.
#include "bytes/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace brevla {

void advise_huge_pages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last <= first) return;
    // Failure only means no huge pages: the buffer works the same.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace brevla
