// madvise over the page-aligned part of a buffer; below a huge page there is nothing to gain.
#include "bytes/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace brevla {

void advise_huge_pages(MutableBytes buffer) {
#ifdef MADV_HUGEPAGE
    constexpr size_t kHugePage = size_t{2} << 20;
    if (buffer.size() < kHugePage) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = (begin + buffer.size()) / page * page;
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)buffer;
#endif
}

}  // namespace brevla
