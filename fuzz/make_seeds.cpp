// Writes the seed corpus of every fuzz target: files, records, dictionaries, trailers and codec
// blocks laid out byte by byte by the test builders, in both byte orders and all three layouts,
// plus the sample files and the pieces cut from them.
//
// Usage: make_seeds OUT_DIR [SAMPLE_FILE...]; each target's seeds go to OUT_DIR/<target>/.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "schemas.hpp"
#include "support/file_bytes.hpp"
#include "support/layouts.hpp"
#include "support/pack.hpp"

namespace {

using namespace brevla::testing;
namespace fs = std::filesystem;

// Writes each seed as a file under one directory per fuzz target below the output root, creating
// that directory on first use.
class Corpus {
  public:
    explicit Corpus(fs::path root) : root_(std::move(root)) {}

    // Opening with trunc means a second add with the same target and name replaces the first seed
    // rather than appending to it.
    void add(const std::string& target, const std::string& name, const Buffer& bytes) {
        const fs::path dir = root_ / target;
        fs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

  private:
    fs::path root_;
};

// Returns owned copies of the six shared schema texts, in their order, so the seeds are written
// with the same banks that the record target decodes by.
std::vector<std::string> schema_texts() {
    return {brevla::fuzz::kSchemaTexts.begin(), brevla::fuzz::kSchemaTexts.end()};
}

// Small events over the seed schemas: hits in most, tracks in some, a composite in a few, and one
// event with no bank at all.
std::vector<Event> seed_events() {
    std::vector<Event> events;
    // Traced over e = 0..5: hits (300/1) go to e = 0, 1, 3 and 4, with 1, 2, 4 and 1 rows; tracks
    // (300/2) go to the odd e; the composite goes to e = 3 and 4; e = 2 gets no bank.
    for (int e = 0; e < 6; ++e) {
        std::vector<Block> blocks;
        if (e % 3 != 2) {
            const int rows = e % 4 + 1;
            std::vector<int32_t> id;
            std::vector<float> energy;
            std::vector<int8_t> flag;
            for (int r = 0; r < rows; ++r) {
                id.push_back(100 * e + r);
                energy.push_back(static_cast<float>(e + 0.5 * r));
                flag.push_back(static_cast<int8_t>(r - e));
            }
            // The three columns follow the order of the fz::hits schema: id as I, e as F and flag
            // as B.
            blocks.push_back(bank(300, 1, {id, energy, flag}));
        }
        if (e % 2 == 1) {
            std::vector<double> p = {e * 1.5};
            std::vector<int16_t> n = {static_cast<int16_t>(-e)};
            // Shifting e left by 33 puts the value above the low 32 bits (e = 1 gives 8589934592),
            // so the L column carries bits that no 32-bit value holds.
            std::vector<int64_t> mask = {int64_t{e} << 33};
            // The one row gets three floats, matching xyz/F#3.
            std::vector<float> xyz = {1.0f * e, 2.0f, -3.0f};
            blocks.push_back(bank(300, 2, {p, n, mask, xyz}));
        }
        if (e == 3 || e == 4) {
            // "bif" with six values makes two rows, each of a byte, an int and a float.
            blocks.push_back(composite(300, 9, "bif",
                                       {Value(int8_t{1}), Value(int32_t{-7}), Value(2.5f),
                                        Value(int8_t{2}), Value(int32_t{8}), Value(-1.0f)}));
        }
        // The tag is e % 3, with 4 or'd in for e = 5, which gives the tags 0, 1, 2, 0, 1, 6.
        events.emplace_back(std::move(blocks), static_cast<uint32_t>(e % 3 | (e == 5 ? 4 : 0)));
    }
    return events;
}

// The numbers equal the byte sizes of each seed bank's columns: 4, 4, 1 for I, F, B and 8, 2, 8,
// 12 for D, S, L and three floats.
const std::vector<ColumnSplit> kSplits = {{300, 1, {4, 4, 1}}, {300, 2, {8, 2, 8, 12}}};

// For example, code 3 in big-endian order gives "code3_be".
std::string code_name(uint8_t code, Endian order) {
    return "code" + std::to_string(code) + (order == Endian::Big ? "_be" : "_le");
}

// Builds two data records of three events each after a dictionary record that holds the seed
// schemas, two tag lines and one configuration entry; the trailer flag decides whether the file
// carries a trailer.
File seed_file(uint8_t code, Endian order, bool trailer) {
    File file;
    file.order = order;
    file.dictionary =
        dictionary_record(schema_texts(), "calib=0\nrandom=2\n", {{"fz::key", "{\"run\":7}"}});
    const std::vector<Event> events = seed_events();
    // Events 0..2 go to the first record and events 3..5 to the second; the last layout_record
    // argument is 1 for the first record and 2 for the second.
    const std::vector<Event> first(events.begin(), events.begin() + 3);
    const std::vector<Event> second(events.begin() + 3, events.end());
    file.records = {layout_record(first, code, kSplits, 1),
                    layout_record(second, code, kSplits, 2)};
    file.trailer = trailer;
    return file;
}

// Files with the trailer damage readers must report or see through: rows that miscount their
// records' events, a file cut before its trailer, and trailer positions that send opening to a scan
// that meets the trailer record.
std::vector<std::pair<std::string, Buffer>> damaged_trailer_files(uint8_t code) {
    std::vector<std::pair<std::string, Buffer>> out;
    // Each seed record holds three events, so 0 and 2 on row 0 count too few and 4 on row 1 counts
    // too many.
    const auto miscounted = [&](const char* name, size_t row, int32_t entries) {
        File file = seed_file(code, Endian::Little, true);
        file.patch_index = [row, entries](std::vector<IndexRow>& rows) {
            rows[row].entries = entries;
        };
        out.emplace_back(name, file.bytes());
    };
    miscounted("row_without_events", 0, 0);
    miscounted("row_with_fewer_events", 0, 2);
    miscounted("row_with_more_events", 1, 4);

    // The offsets come from an unpatched little-endian file with a trailer, and each cut below is
    // a prefix of its bytes.
    const FileImage image = seed_file(code, Endian::Little, true).image();
    const auto cut = [&](const char* name, uint64_t keep) {
        out.emplace_back(
            name, Buffer(image.bytes.begin(), image.bytes.begin() + static_cast<ptrdiff_t>(keep)));
    };
    // Cuts midway between the second record's start and the trailer, so the last record is cut
    // short.
    cut("cut_in_last_record", (image.record_offsets[1] + image.trailer_position) / 2);
    cut("cut_at_trailer", image.trailer_position);
    cut("cut_in_trailer", image.trailer_position + 60);

    const auto moved = [&](const char* name, uint64_t position) {
        File file = seed_file(code, Endian::Little, true);
        // A position of zero also clears the trailer flag, so that case reads as a file without a
        // trailer.
        file.patch = [position](RawFileHeader& h) {
            h.trailer_position = position;
            h.trailer = position != 0;
        };
        out.emplace_back(name, file.bytes());
    };
    moved("trailer_position_zero", 0);
    // Points eight bytes into the second record, where no record starts.
    moved("trailer_position_in_record", image.record_offsets[1] + 8);
    moved("trailer_position_past_end", image.bytes.size() + 4096);
    return out;
}

// The codec seed: selector byte, declared size (u32, little-endian), compressed block.
Buffer codec_seed(uint8_t code, const Buffer& plain) {
    // For example, code 2 with 3000 plain bytes gives 02, then B8 0B 00 00, then the packed block;
    // the empty seed declares size 0.
    const Buffer packed = compress_block(code, plain);
    ByteWriter w;
    w.u8(code).u32(static_cast<uint32_t>(plain.size())).bytes(packed);
    return w.take();
}

// A path that cannot be opened yields an empty buffer rather than an error.
Buffer read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Buffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns 0 when fewer than four bytes remain at `at`; the bytes 01 02 03 04 read as 0x01020304
// big-endian and as 0x04030201 otherwise.
uint32_t load_u32(const Buffer& b, size_t at, bool big) {
    if (at + 4 > b.size()) return 0;
    return big ? uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
                     b[at + 3]
               : uint32_t{b[at + 3]} << 24 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 1]} << 8 |
                     b[at];
}

// Cuts the records out of a sample: the first after the file header is its dictionary record;
// the last, when the header flags a trailer, its trailer.
void add_sample(Corpus& corpus, const fs::path& path) {
    const Buffer bytes = read_file(path);
    const std::string stem = path.stem().string();
    corpus.add("whole_file", stem, bytes);
    corpus.add("tag_patch", stem, bytes);
    // Smaller files are still kept whole under whole_file and tag_patch, but they are not cut.
    if (bytes.size() < 56) return;
    // Words are read big-endian only when byte 28 holds 0xC0; any other value reads them
    // little-endian.
    const bool big = bytes[28] == 0xC0;
    // The word at byte 8 counts 4-byte words, so a value of 14 starts the cutting at byte 56.
    uint64_t at = uint64_t{load_u32(bytes, 8, big)} * 4;
    // Each record's first word gives its length in 4-byte words; a length under 56, or one that
    // runs past the end, stops the cutting, which also keeps `at` moving forward so the loop ends.
    for (int n = 0; at + 56 <= bytes.size(); ++n) {
        const uint64_t length = uint64_t{load_u32(bytes, at, big)} * 4;
        if (length < 56 || at + length > bytes.size()) break;
        const Buffer record(bytes.begin() + static_cast<ptrdiff_t>(at),
                            bytes.begin() + static_cast<ptrdiff_t>(at + length));
        const std::string name = stem + "_record" + std::to_string(n);
        corpus.add("record", name, record);
        // Only the first record becomes a dictionary seed, behind a form byte of 0 so the
        // dictionary target reads it as a whole record.
        if (n == 0) {
            Buffer seed{0};
            seed.insert(seed.end(), record.begin(), record.end());
            corpus.add("dictionary", name, seed);
        }
        // Every cut record, not only the last one, also becomes a trailer seed.
        corpus.add("trailer", name, record);
        at += length;
    }
}

// The dictionary target reads its first byte as the form the rest is in.
Buffer text_seed(uint8_t form, std::string_view text) {
    // For example, form 1 and "ab" give the bytes 01 'a' 'b'; the target takes the form byte
    // modulo 7.
    Buffer b{form};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

}  // namespace

// Exits with status 2 when no output directory is given.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR [SAMPLE_FILE...]\n");
        return 2;
    }
    Corpus corpus(argv[1]);
    const std::vector<Event> events = seed_events();

    for (Endian order : {Endian::Little, Endian::Big}) {
        // Covers codes 0..14 in little-endian order and, because of the check below, codes 0..4 in
        // big-endian order.
        for (uint8_t code = 0; code <= 14; ++code) {
            // Columnar records are little-endian only.
            if (code > 4 && order == Endian::Big) continue;
            const std::string name = code_name(code, order);
            // Each record seed holds all six events in one record.
            corpus.add("record", name, layout_record(events, code, kSplits, 3).bytes(order));
            for (bool trailer : {true, false}) {
                const std::string file_name = name + (trailer ? "_trailer" : "_scan");
                const Buffer bytes = seed_file(code, order, trailer).bytes();
                corpus.add("whole_file", file_name, bytes);
                // Only codes 0, 5 and 7 also seed the tag patch target.
                if (code == 0 || code == 5 || code == 7) corpus.add("tag_patch", file_name, bytes);
            }
        }
        // In these three rows each first field equals the previous row's first field plus its
        // second: 56 + 120 = 176 and 176 + 96 = 272.
        std::vector<IndexRow> rows = {{56, 120, 3, 1, 0}, {176, 96, 2, 0, 7}, {272, 64, 1, 0, 0}};
        const std::string suffix = order == Endian::Big ? "_be" : "_le";
        corpus.add("trailer", "trailer" + suffix, trailer_record(rows).bytes(order));
        Record compressed = trailer_record(rows);
        // The same rows again, with the record's compression code set to 1.
        compressed.code = 1;
        corpus.add("trailer", "trailer_lz4" + suffix, compressed.bytes(order));
        Buffer scan;
        // Puts four records of different codes back to back, with no file header before them.
        for (uint8_t code : {0, 1, 5, 8}) {
            const Buffer r = layout_record(events, code, kSplits).bytes(order);
            scan.insert(scan.end(), r.begin(), r.end());
        }
        corpus.add("trailer", "scan" + suffix, scan);
        // A scan that meets the trailer after the records, as one with no trailer position does.
        const Buffer trailer = trailer_record(rows).bytes(order);
        scan.insert(scan.end(), trailer.begin(), trailer.end());
        corpus.add("trailer", "scan_to_trailer" + suffix, scan);

        // Form byte 0 sends the record to the dictionary target's whole-record path.
        Buffer dict{0};
        const Buffer record =
            dictionary_record(schema_texts(), "a=1\nb=31\n", {{"k", "v"}}).bytes(order);
        dict.insert(dict.end(), record.begin(), record.end());
        corpus.add("dictionary", "record" + suffix, dict);
    }

    // Damaged files come in little-endian order only, for codes 0 and 10, with names such as
    // "cut_at_trailer_code0_le".
    for (uint8_t code : {0, 10}) {
        for (const auto& [name, bytes] : damaged_trailer_files(code)) {
            const std::string seed = name + "_" + code_name(code, Endian::Little);
            corpus.add("whole_file", seed, bytes);
            if (code == 0) corpus.add("tag_patch", seed, bytes);
        }
    }

    // A dictionary record whose schema comes as JSON rather than text, written in the default byte
    // order of bytes().
    Record json_dict({json_schema_event(R"({"name":"fz::json","group":301,"item":4,)"
                                        R"("entries":[{"name":"a","type":"I"},)"
                                        R"({"name":"b","type":"F"}]})"),
                      tag_event("x=0\ny=5\n"), config_event("key", "value")});
    Buffer json_seed{0};
    const Buffer json_bytes = json_dict.bytes();
    json_seed.insert(json_seed.end(), json_bytes.begin(), json_bytes.end());
    corpus.add("dictionary", "json_record", json_seed);
    for (size_t i = 0; i < brevla::fuzz::kSchemaTexts.size(); ++i)
        corpus.add("dictionary", "text" + std::to_string(i),
                   text_seed(1, brevla::fuzz::kSchemaTexts[i]));
    corpus.add("dictionary", "json",
               text_seed(2, R"({"name":"a::b","group":1,"item":2,"entries":[)"
                            R"({"name":"x","type":"D"},{"name":"y","type":"S#4"}]})"));
    // The line " bad name=3" carries a blank inside its name.
    corpus.add("dictionary", "tags", text_seed(3, "one=0\ntwo=1\n bad name=3\nthree=31\n"));
    // The empty item between ",," and the count 16777216 go to the column parser as given.
    corpus.add("dictionary", "columns", text_seed(4, "a/I, b/F#3, c/L,, d/B#16777216"));
    corpus.add("dictionary", "composite", text_seed(5, "3b2fisl"));
    // "\x01" and "beam" are separate literals because a hex escape takes every hex digit after it,
    // so "\x01beam" would not give 01 followed by "beam"; run is set twice, the last config line
    // has an empty name and value, and the final newline leaves an empty line that the target
    // reads as a column.
    corpus.add("dictionary", "declaration",
               text_seed(6,
                         "REC::Particle\npid\tI\npx\tF\nxyz\t F # 3\nlabel\tB#16\n"
                         "\x01run\t6234\n\x01"
                         "beam\t10.6\n\x01run\t6235\n\x01\t\n"));

    // Batches: a layout, events, skip_empty, then per bank its mode, rows and columns.
    for (uint8_t code : {0, 1, 7, 10, 13}) {
        Buffer batch{code, 5, 1, 1, 2, 0, 3, 1, 2, 1, 1, 2, 3, 3, 1, 0, 2, 1, 1, 2, 3};
        // Pads the seed with 400 bytes of 0x41 after the laid-out fields.
        batch.resize(batch.size() + 400, 0x41);
        corpus.add("batch", "code" + std::to_string(code), batch);
    }

    Buffer plain = pattern_bytes(3000, 11);
    // Each of codes 0..4 gets one seed of the 3000 pattern bytes and one seed of no bytes.
    for (uint8_t code = 0; code <= 4; ++code) {
        corpus.add("codecs", "codec" + std::to_string(code), codec_seed(code, plain));
        corpus.add("codecs", "codec" + std::to_string(code) + "_empty", codec_seed(code, {}));
    }

    // Arguments after the output directory are sample files; each is kept whole and cut into
    // records.
    for (int i = 2; i < argc; ++i)
        add_sample(corpus, argv[i]);
    return 0;
}
