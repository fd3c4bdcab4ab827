// Asking the kernel to back a large buffer with huge pages, where it offers them on request.
#pragma once

#include <cstddef>

namespace brevla {

// Advises huge pages for the whole 2 MiB pages inside [data, data + size), before the buffer is
// first written: a fresh page of a large result is then faulted in and zeroed 2 MiB at a time
// rather than 4 KiB at a time, which costs a read as much as decompressing its bytes. Only a hint:
// a kernel without them, or a buffer too small to hold a whole huge page, is left as it is.
void advise_huge_pages(void* data, size_t size);

}  // namespace brevla
