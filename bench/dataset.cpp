// The dataset's banks and values, generated event by event, and the benchmarks' clocks.
#include "dataset.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace brevla::bench {

using testing::Buffer;

namespace {

// A small, fast generator, seeded per event so that both layouts get the same events.
struct Random {
    // This is the generator's whole state. Each next() adds a fixed odd constant to it and returns
    // a shift-and-multiply mix of the new value, so the same seed replays the same sequence.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) on an even grid.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double gauss() {
        // Box–Muller from two uniforms gives mean 0 and deviation 1. 1 - unit() lies in (0, 1], so
        // log never sees 0.
        return std::sqrt(-2.0 * std::log(1.0 - unit())) * std::cos(6.283185307 * unit());
    }
    // Reduces next() modulo n into 0..n-1, so n must be positive; below(10) gives 0 to 9.
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// How a column's values are drawn: from a list, uniformly, from a normal or an exponential law.
enum class Law { Choice, Uniform, Normal, Exponential, RowIndex };

// a and b are read by law: Uniform draws in [a, b), Normal has mean a and deviation b, and
// Exponential has mean a and ignores b. Choice picks one entry of choices, each with equal chance,
// and RowIndex writes the row number.
struct ColumnSpec {
    const char* name;
    char type;  // B S I F
    Law law;
    double a;
    double b;
    std::vector<int> choices = {};
};

// One generated bank. Each event draws 0 to max_rows rows for it, and its columns are written in
// the listed order.
struct BankSpec {
    const char* name;
    uint16_t group;
    uint8_t item;
    int max_rows;
    std::vector<ColumnSpec> columns;
};

// Repeated values weight a choice list, e.g. 211 and 22 twice in pid, or 0 twice in the
// calorimeter status. Integer Uniform columns give b one past the top, so sector 1 to 7 yields 1
// to 6 after flooring.
const std::vector<BankSpec> kBanks = {
    {"REC::Particle",
     300,
     1,
     20,
     {{"pid", 'I', Law::Choice, 0, 0, {11, -11, 211, -211, 211, 321, 2212, 2112, 22, 22, 0, 45}},
      {"px", 'F', Law::Normal, 0, 0.45},
      {"py", 'F', Law::Normal, 0, 0.45},
      {"pz", 'F', Law::Exponential, 1.8, 0},
      {"vx", 'F', Law::Normal, 0, 0.02},
      {"vy", 'F', Law::Normal, 0, 0.02},
      {"vz", 'F', Law::Normal, -3, 2.5},
      {"vt", 'F', Law::Normal, 124.25, 0.6},
      {"charge", 'B', Law::Choice, 0, 0, {-1, 0, 1, 1}},
      {"beta", 'F', Law::Uniform, 0.25, 1.0},
      {"chi2pid", 'F', Law::Normal, 0, 2},
      {"status", 'S', Law::Choice, 0, 0, {2000, 2100, 2110, 4000, 4100, 1000}}}},
    {"REC::Calorimeter",
     300,
     2,
     20,
     {{"index", 'S', Law::RowIndex, 0, 0},
      {"pindex", 'S', Law::Uniform, 0, 12},
      {"detector", 'B', Law::Choice, 0, 0, {7}},
      {"sector", 'B', Law::Uniform, 1, 7},
      {"layer", 'B', Law::Choice, 0, 0, {1, 4, 7}},
      {"energy", 'F', Law::Exponential, 0.25, 0},
      {"time", 'F', Law::Normal, 150, 25},
      {"path", 'F', Law::Normal, 720, 15},
      {"chi2", 'F', Law::Exponential, 1.5, 0},
      {"x", 'F', Law::Normal, 0, 180},
      {"y", 'F', Law::Normal, 0, 180},
      {"z", 'F', Law::Normal, 700, 40},
      {"hx", 'F', Law::Normal, 0, 180},
      {"hy", 'F', Law::Normal, 0, 180},
      {"hz", 'F', Law::Normal, 700, 40},
      {"lu", 'F', Law::Uniform, 0, 420},
      {"lv", 'F', Law::Uniform, 0, 420},
      {"lw", 'F', Law::Uniform, 0, 420},
      {"du", 'F', Law::Uniform, 4, 40},
      {"dv", 'F', Law::Uniform, 4, 40},
      {"dw", 'F', Law::Uniform, 4, 40},
      {"m2u", 'F', Law::Exponential, 20, 0},
      {"m2v", 'F', Law::Exponential, 20, 0},
      {"m2w", 'F', Law::Exponential, 20, 0},
      {"status", 'S', Law::Choice, 0, 0, {0, 0, 1, 16}}}},
    {"REC::Track",
     300,
     3,
     6,
     {{"index", 'S', Law::RowIndex, 0, 0},
      {"pindex", 'S', Law::Uniform, 0, 12},
      {"detector", 'B', Law::Choice, 0, 0, {6}},
      {"sector", 'B', Law::Uniform, 1, 7},
      {"status", 'S', Law::Choice, 0, 0, {-1, 1, 100, 101}},
      {"q", 'B', Law::Choice, 0, 0, {-1, 1}},
      {"chi2", 'F', Law::Exponential, 30, 0},
      {"NDF", 'S', Law::Uniform, 10, 40},
      {"px_nomm", 'F', Law::Normal, 0, 0.45},
      {"py_nomm", 'F', Law::Normal, 0, 0.45},
      {"pz_nomm", 'F', Law::Exponential, 1.8, 0},
      {"vx_nomm", 'F', Law::Normal, 0, 0.02},
      {"vy_nomm", 'F', Law::Normal, 0, 0.02},
      {"vz_nomm", 'F', Law::Normal, -3, 2.5}}},
};

// 'B' is one byte, 'S' two, and any other letter, here 'I' and 'F', four.
uint32_t width_of(char type) {
    return type == 'B' ? 1 : type == 'S' ? 2 : 4;
}

// Builds e.g. "{REC::Track/300/3}{index/S,pindex/S,...}": name, group and item, then name/type for
// each column in order.
std::string schema_text(const BankSpec& bank) {
    std::string text = std::string("{") + bank.name + "/" + std::to_string(bank.group) + "/" +
                       std::to_string(bank.item) + "}{";
    for (size_t c = 0; c < bank.columns.size(); ++c) {
        if (c > 0) text += ",";
        text += std::string(bank.columns[c].name) + "/" + bank.columns[c].type;
    }
    return text + "}";
}

void put(Buffer& out, const ColumnSpec& column, double value) {
    uint8_t bytes[4];
    if (column.type == 'F') {
        // Reconstructed quantities carry the few significant digits their detectors resolve, not
        // a random mantissa.
        const float f = static_cast<float>(std::round(value * 1e3) / 1e3);
        std::memcpy(bytes, &f, 4);
    } else {
        // Integer types are rounded to nearest and stored as int32. Only the first width bytes are
        // kept, which are the low-order bytes on a little-endian host, so -1 in a 'B' column
        // becomes 0xFF.
        const auto v = static_cast<int32_t>(std::lround(value));
        std::memcpy(bytes, &v, 4);
    }
    out.insert(out.end(), bytes, bytes + width_of(column.type));
}

// Event `e`: each bank with 0 to its maximum rows, absent when it has none; column-major data.
}  // namespace

std::vector<std::string> dataset_schemas() {
    std::vector<std::string> out;
    for (const BankSpec& bank : kBanks)
        out.push_back(schema_text(bank));
    return out;
}

std::vector<testing::ColumnSplit> dataset_splits() {
    std::vector<testing::ColumnSplit> out;
    for (const BankSpec& bank : kBanks) {
        std::vector<uint32_t> widths;
        // Widths follow the column order of kBanks, the order in which make_event writes the
        // column-major data, so each split falls on a bank's column boundaries.
        for (const ColumnSpec& column : bank.columns)
            widths.push_back(width_of(column.type));
        out.push_back({bank.group, bank.item, widths});
    }
    return out;
}

testing::EventBanks make_event(uint64_t e) {
    // The seed depends only on e, so an event comes out the same however often, and in whatever
    // order, events are made.
    Random rng{e * 0x2545F4914F6CDD1DULL + 7};
    // The tag is 1 when below(10) draws 0, about one event in ten, and 0 otherwise.
    testing::EventBanks event{rng.below(10) == 0 ? 1u : 0u, {}};
    for (const BankSpec& bank : kBanks) {
        // Rows lie in 0..max_rows inclusive; a bank that draws zero rows is left out of the event
        // entirely.
        const int rows = rng.below(bank.max_rows + 1);
        if (rows == 0) continue;
        Buffer data;
        // Columns form the outer loop and rows the inner one, so a bank's bytes are every row of
        // the first column, then every row of the next. A REC::Track row spans 39 bytes, so 6 rows
        // make 234 bytes.
        for (const ColumnSpec& column : bank.columns) {
            for (int r = 0; r < rows; ++r) {
                double v = 0;
                switch (column.law) {
                    case Law::Choice:
                        v = column.choices[static_cast<size_t>(
                            rng.below(static_cast<int>(column.choices.size())))];
                        break;
                    case Law::Uniform:
                        v = column.a + (column.b - column.a) * rng.unit();
                        // Integer types are floored here, before put rounds them, so pindex in [0,
                        // 12) yields 0..11 rather than rounding 11.7 up to 12.
                        if (column.type != 'F') v = std::floor(v);
                        break;
                    case Law::Normal:
                        v = column.a + column.b * rng.gauss();
                        break;
                    case Law::Exponential:
                        // Inverts the exponential distribution with mean a; 1 - unit() stays in
                        // (0, 1], so the log stays finite.
                        v = -column.a * std::log(1.0 - rng.unit());
                        break;
                    case Law::RowIndex:
                        v = r;
                        break;
                }
                put(data, column, v);
            }
        }
        event.banks.push_back({bank.group, bank.item, testing::kBankType, 0, std::move(data)});
    }
    return event;
}

testing::Event standard_event(const testing::EventBanks& banks) {
    testing::Event event;
    event.tag = banks.tag;
    // Each bank becomes a block with its group and item and a single data entry holding its bytes,
    // and the tag is carried over.
    for (const testing::BankBytes& bank : banks.banks) {
        testing::Block block(bank.group, bank.item);
        block.data.emplace_back(bank.data);
        event.blocks.push_back(std::move(block));
    }
    return event;
}

Status append_events(Writer& writer, const Events& events) {
    // at walks events.bytes by each length in turn, so each slice starts where the previous event
    // ended; the lengths must sum to no more than bytes.size().
    size_t at = 0;
    for (const uint32_t length : events.lengths) {
        BREVLA_TRY(writer.append_raw(Bytes(events.bytes.data() + at, length)));
        at += length;
    }
    return {};
}

Events make_events(uint64_t count) {
    Events out;
    for (uint64_t e = 0; e < count; ++e) {
        // Events are serialized little-endian and concatenated, and each length is recorded so
        // append_events can cut them apart again.
        const Buffer event = standard_event(make_event(e)).bytes(testing::Endian::Little);
        out.bytes.insert(out.bytes.end(), event.begin(), event.end());
        out.lengths.push_back(static_cast<uint32_t>(event.size()));
    }
    return out;
}

Dict dataset_dict() {
    Dict dict;
    for (const std::string& text : dataset_schemas()) {
        // Aborts the process if try_add reports false for any schema.
        if (!dict.try_add(*Schema::parse_text(text))) std::abort();
    }
    return dict;
}

std::vector<std::string> sample_schemas() {
    // D and L are not among width_of's letters; append_sample_event writes those columns as 8-byte
    // double and int64 values.
    return {"{bench::hits/200/2}{id/I,sector/B,layer/S,energy/F,time/D,mask/L}",
            "{bench::tracks/200/3}{pid/I,charge/B,px/F,py/F,pz/F,chi2/D}"};
}

Dict sample_dict() {
    Dict dict;
    for (const std::string& text : sample_schemas()) {
        if (!dict.try_add(*Schema::parse_text(text))) std::abort();
    }
    return dict;
}

namespace {

// A bank's column-major data is written one column at a time, `rows` values each.
template <typename T, typename F>
uint8_t* put_column(uint8_t* p, uint64_t rows, F&& value) {
    for (uint64_t r = 0; r < rows; ++r) {
        const T v = static_cast<T>(value(r));
        // memcpy stores each value at p without needing p to be aligned for T.
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    return p;
}

// Writes an 8-byte bank header: a 2-byte group, the item, kBankType, then a 4-byte data size, with
// multi-byte fields in host order.
uint8_t* put_bank_header(uint8_t* p, uint16_t group, uint8_t item, uint32_t size) {
    std::memcpy(p, &group, 2);
    p[2] = item;
    p[3] = testing::kBankType;
    std::memcpy(p + 4, &size, 4);
    return p + 8;
}

}  // namespace

void append_sample_event(uint64_t e, std::vector<uint8_t>& out) {
    // hits ranges over 1..13 and tracks over 0..3; e = 2 gives 1 + 14 % 13 = 2 hits and 2 tracks.
    const uint64_t hits = 1 + (7 * e) % 13;
    const uint64_t tracks = e % 4;
    // A hit row takes 27 bytes, 4 + 1 + 2 + 4 + 8 + 8 for its int32, int8, int16, float, double
    // and int64 columns. A track row takes 4 + 1 + 4 + 4 + 4 + 8 = 25.
    const uint32_t hits_size = static_cast<uint32_t>(27 * hits);
    const uint32_t tracks_size = static_cast<uint32_t>(25 * tracks);
    // The length counts the 16-byte event head, the hits bank header and data, and the tracks bank
    // only when it has rows; e = 2 gives 16 + 8 + 54 + 8 + 50 = 136.
    const uint32_t length = 16 + 8 + hits_size + (tracks > 0 ? 8 + tracks_size : 0);
    const size_t at = out.size();
    out.resize(at + length);
    // The pointer is taken after resize, which may move the storage, so every write lands inside
    // the new space.
    uint8_t* p = out.data() + at;
    // The event head is four 32-bit words in host order: a fixed marker, the total length
    // including this head, then two zero words.
    const uint32_t head[4] = {0x544E5645, length, 0, 0};
    std::memcpy(p, head, 16);
    p = put_bank_header(p + 16, 200, 2, hits_size);
    const auto i = static_cast<int64_t>(e);
    p = put_column<int32_t>(p, hits, [&](uint64_t r) { return 100 * i + static_cast<int64_t>(r); });
    // Values are offset so each fits its type; (e + r) % 256 - 128 lies in -128..127.
    p = put_column<int8_t>(p, hits,
                           [&](uint64_t r) { return static_cast<int64_t>((e + r) % 256) - 128; });
    p = put_column<int16_t>(p, hits, [&](uint64_t r) {
        return static_cast<int64_t>((31 * e + 17 * r) % 65536) - 32768;
    });
    p = put_column<float>(p, hits, [&](uint64_t r) { return 0.25 * static_cast<double>(e) + r; });
    p = put_column<double>(p, hits,
                           [&](uint64_t r) { return 0.5 * static_cast<double>(e) + 0.125 * r; });
    p = put_column<int64_t>(p, hits,
                            [&](uint64_t r) { return (i << 32) + static_cast<int64_t>(r); });
    // An event with no tracks ends after the hits bank, and length has already left the tracks
    // bank out.
    if (tracks == 0) return;
    p = put_bank_header(p, 200, 3, tracks_size);
    p = put_column<int32_t>(p, tracks, [&](uint64_t r) {
        return static_cast<int64_t>(e % 1000) - 500 + static_cast<int64_t>(r);
    });
    p = put_column<int8_t>(p, tracks, [](uint64_t r) { return r % 2 == 0 ? -1 : 1; });
    p = put_column<float>(p, tracks, [](uint64_t r) { return static_cast<double>(r) + 0.5; });
    p = put_column<float>(p, tracks,
                          [&](uint64_t) { return -0.25 * static_cast<double>(e % 100); });
    p = put_column<float>(p, tracks, [&](uint64_t) { return 0.125 * static_cast<double>(e); });
    put_column<double>(
        p, tracks, [&](uint64_t r) { return static_cast<double>(e) / 8 + static_cast<double>(r); });
}

// Uses the monotonic steady clock, whose epoch is arbitrary, so only differences between readings
// mean anything.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double thread_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts CPU time of all threads of the process, where thread_now counts the calling thread alone.
double process_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes v by value, so the caller's order is untouched. For an even count it returns the upper
// middle value, e.g. index 2 of 4.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

uint64_t event_size(const testing::EventBanks& event) {
    // The size counts 16 bytes of event head, then 8 header bytes plus the data of each bank, the
    // same framing append_sample_event writes.
    uint64_t n = 16;
    for (const auto& bank : event.banks)
        n += 8 + bank.data.size();
    return n;
}

}  // namespace brevla::bench
