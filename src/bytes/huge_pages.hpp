// Large buffers backed by huge pages where the kernel offers them on request.
#pragma once

#include "bytes/bytes.hpp"

namespace brevla {

// Asks the kernel to back the whole pages of `buffer` with huge pages (Linux's transparent huge
// pages in their "madvise" mode), before anything is written to it: filling 100 MB then faults
// some fifty times rather than 25,000. A hint only: nothing changes where it is refused.
void advise_huge_pages(MutableBytes buffer);

}  // namespace brevla
