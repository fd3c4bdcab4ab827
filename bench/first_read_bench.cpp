// The floor of a first read in a fresh process, for bench/script_bench.py: the bare pread and LZ4
// calls over exactly the stored bytes a read of some columns needs, into buffers allocated for the
// run, timed by the wall clock inside the process, then the same again.
//
// Usage: first_read_bench FILE BANK [COLUMN ...]   (every column of BANK without COLUMN)
// Prints one line: {"first": seconds, "second": seconds, "bytes": decompressed bytes}.
//
// What a read needs, found before the clock starts: a standard or by-bank record's whole payload;
// a per-column record's head, its directory (one LZ4 block) and the stored streams of the columns.
// Opening the file (header, index, dictionary) is not timed; a script's open is timed apart by the
// driver.
#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "compress/compression.hpp"
#include "read/chain.hpp"
#include "read/inner.hpp"
#include "wire/columnar.hpp"
#include "wire/per_column.hpp"
#include "wire/record.hpp"

namespace {

using namespace brevla;

// One stored block: where it lies in the file, and its decoded length (0: read only).
struct Block {
    uint64_t offset;
    uint64_t stored;
    uint64_t decoded;
};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "first_read_bench: %s\n", what);
    std::exit(1);
}

std::vector<Block> blocks_of(const Chain& chain, const Schema& schema,
                             const std::vector<uint16_t>& columns) {
    const FileInner& inner = *chain.files().front();
    std::vector<Block> out;
    ByteBuffer scratch;
    for (const IndexedRecord& record : inner.index.records) {
        auto header = read_record_header(*inner.reader, inner.file_size, record.offset);
        if (!header) die("a record header does not parse");
        auto codec = code_codec(header->compression_code);
        auto layout = code_layout(header->compression_code);
        if (!codec || *codec != Codec::Lz4 || !layout) die("records must be LZ4");
        if (*layout != Layout::PerColumn) {
            out.push_back({record.offset + header->header_length,
                           header->compressed_length - header->compressed_padding,
                           header->uncompressed_length()});
            continue;
        }
        auto parsed =
            PerColumnRecord::read_from(inner.reader, inner.file_size, record.offset, scratch);
        if (!parsed) die("a per-column record does not parse");
        // The record's head, then its directory: one LZ4 block after the section head, whose
        // fields at 12 and 16 give its stored and decoded lengths.
        const uint32_t start = header->header_length;
        ByteBuffer head(start + ColumnarRecord::kSectionHeadSize);
        if (!inner.reader->read_exact_at(head.data(), head.size(), record.offset)) die("short");
        out.push_back({record.offset, head.size(), 0});
        out.push_back(
            {record.offset + head.size(), read_u32(head, start + 12), read_u32(head, start + 16)});
        const auto bank = parsed->find_bank(schema.group(), schema.item());
        if (!bank) continue;
        for (const uint16_t column : columns) {
            const auto range = parsed->stored_range(*bank, column);
            if (!range || range->length == 0) continue;
            const uint32_t stream = parsed->stream_table()[*bank] + column;
            out.push_back({range->offset, range->length, parsed->stream_length(stream)});
        }
    }
    return out;
}

// Reads and decodes every block, each into one buffer allocated for this run (as a read decodes
// each record into a buffer it reuses); returns the bytes decoded.
uint64_t read_blocks(int fd, const std::vector<Block>& blocks) {
    uint64_t stored = 0;
    uint64_t decoded = 0;
    for (const Block& b : blocks) {
        stored = std::max(stored, b.stored);
        decoded = std::max(decoded, b.decoded);
    }
    std::unique_ptr<char[]> in(new char[stored]);
    std::unique_ptr<char[]> out(new char[decoded + 1]);
    uint64_t total = 0;
    for (const Block& b : blocks) {
        if (pread(fd, in.get(), b.stored, static_cast<off_t>(b.offset)) !=
            static_cast<ssize_t>(b.stored)) {
            die("short read");
        }
        if (b.decoded == 0) continue;
        const int n = LZ4_decompress_safe(in.get(), out.get(), static_cast<int>(b.stored),
                                          static_cast<int>(b.decoded));
        if (n != static_cast<int>(b.decoded)) die("a block does not decode");
        total += b.decoded;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: first_read_bench FILE BANK [COLUMN ...]");
    const std::filesystem::path path = argv[1];
    auto chain = Chain::from_paths(std::span(&path, 1));
    if (!chain) die("the file does not open");
    const Schema* schema = chain->dictionary().get(argv[2]);
    if (schema == nullptr) die("no such bank");
    std::vector<uint16_t> columns;
    for (int a = 3; a < argc; ++a) {
        const auto column = schema->find_column(argv[a]);
        if (!column) die("no such column");
        columns.push_back(*column);
    }
    if (columns.empty()) {
        for (size_t c = 0; c < schema->column_count(); ++c)
            columns.push_back(static_cast<uint16_t>(c));
    }
    const std::vector<Block> blocks = blocks_of(*chain, *schema, columns);
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) die("the file does not open");
    double seconds[2];
    uint64_t decoded = 0;
    for (double& s : seconds) {
        const auto start = std::chrono::steady_clock::now();
        decoded = read_blocks(fd, blocks);
        s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("{\"first\": %.6f, \"second\": %.6f, \"bytes\": %llu}\n", seconds[0], seconds[1],
                static_cast<unsigned long long>(decoded));
    return 0;
}
