// Fuzz target: batches of columns and skim options. The bytes choose a layout, the events' rows,
// which columns are given and of which type, tags and `skip_empty`; whatever the write session
// accepts must read back as given, and a skim of it with the banks and tags the bytes choose must
// read back as the written file does (or be refused, leaving no file).
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ops/skim.hpp"
#include "ops/write_session.hpp"
#include "read/chain.hpp"

namespace {

using namespace brevla;
namespace fs = std::filesystem;

// Reads the input a byte at a time; past its end, zeros.
struct Bytes_ {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

struct BankSpec {
    const char* name;
    uint8_t item;
    std::vector<ColumnDeclaration> columns;
    std::vector<DataType> types;
    std::vector<uint32_t> counts;
};

const std::vector<BankSpec> kBanks = {
    {"t::a", 1, {{"i", "I"}, {"x", "F#2"}}, {DataType::Int, DataType::Float}, {1, 2}},
    {"t::b", 2, {{"s", "S"}, {"d", "D"}}, {DataType::Short, DataType::Double}, {1, 1}},
};

fs::path scratch(const char* name) {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("brevla_fuzz_batch_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir / name;
}

// One bank as given: offsets and, per column given, its type and bytes.
struct Given {
    std::vector<int64_t> offsets{0};
    std::vector<std::pair<size_t, std::vector<uint8_t>>> columns;  // schema column, values
    std::vector<DataType> types;
};

std::vector<uint8_t> column_bytes(const Chain& chain, const std::string& bank, size_t column,
                                  std::vector<int64_t>& offsets) {
    auto read = chain.read_columns({{bank, {kBanks[bank == "t::a" ? 0 : 1].columns[column].first}}},
                                   std::nullopt, 1);
    if (!read) std::abort();
    offsets = (*read)[0].row_offsets;
    const RawBuffer& bytes = (*read)[0].columns[0].data.bytes;
    return {bytes.begin(), bytes.end()};
}

void check_read(const fs::path& path, const std::vector<Given>& given, uint64_t events) {
    auto chain = Chain::from_paths(std::vector{path});
    if (!chain || chain->event_count() != events) std::abort();
    for (size_t b = 0; b < given.size(); ++b) {
        for (const auto& [column, values] : given[b].columns) {
            std::vector<int64_t> offsets;
            const auto back = column_bytes(*chain, kBanks[b].name, column, offsets);
            if (back != values || offsets.back() != given[b].offsets.back()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes_ in{data, size};
    auto compression = Compression::from_code(in.next() % kCompressionCodeCount);
    if (!compression) return 0;
    const uint32_t events = in.next() % 12;
    const bool skip_empty = in.next() & 1;
    std::vector<Given> given(kBanks.size());
    std::vector<ops::BankInput> banks;
    for (size_t b = 0; b < kBanks.size(); ++b) {
        const uint8_t mode = in.next();
        if (mode % 4 == 0) continue;  // this bank is left out of the batch
        Given& g = given[b];
        for (uint32_t e = 0; e < events; ++e)
            g.offsets.push_back(g.offsets.back() + in.next() % 4);
        if (mode % 9 == 1 && events > 0) g.offsets.pop_back();  // one event short
        for (size_t c = 0; c < kBanks[b].columns.size(); ++c) {
            if (in.next() % 3 == 0) continue;  // left out: written as zeros
            const DataType type = in.next() % 7 == 0 ? DataType::Long : kBanks[b].types[c];
            const uint64_t count = static_cast<uint64_t>(g.offsets.back()) * kBanks[b].counts[c] +
                                   (in.next() % 11 == 0 ? 1 : 0);
            std::vector<uint8_t> values(count * type_width(type));
            for (uint8_t& v : values)
                v = in.next();
            g.columns.emplace_back(c, std::move(values));
            g.types.push_back(type);
        }
    }
    for (size_t b = 0; b < kBanks.size(); ++b) {
        if (given[b].offsets.size() == 1 && given[b].columns.empty() && events != 0) continue;
        ops::BankInput bank{kBanks[b].name, given[b].offsets, {}};
        for (size_t k = 0; k < given[b].columns.size(); ++k) {
            const auto& [column, values] = given[b].columns[k];
            bank.columns.push_back({kBanks[b].columns[column].first, given[b].types[k],
                                    Bytes(values.data(), values.size())});
        }
        banks.push_back(std::move(bank));
    }
    std::vector<uint32_t> tags(events);
    for (uint32_t& t : tags)
        t = in.next();
    ops::BatchOptions options;
    if (in.next() & 1) options.tags = tags;
    options.skip_empty = skip_empty;

    const fs::path path = scratch("batch.hipo");
    fs::remove(path);
    auto session = ops::WriteSession::create(path, *compression, std::nullopt);
    if (!session) std::abort();
    for (const BankSpec& spec : kBanks) {
        if (!session->declare(spec.name, 300, spec.item, spec.columns)) std::abort();
    }
    const Status written = session->extend(banks, options);
    if (!written) {
        // Refused whole: nothing was created.
        if (fs::exists(path)) std::abort();
        return 0;
    }
    auto summary = session->close();
    if (!summary) std::abort();
    const uint64_t written_events = banks.empty() ? 0 : banks[0].offsets.size() - 1;
    if (summary->events != written_events) std::abort();
    check_read(path, given, written_events);

    // A skim of what was written, with banks and tags the bytes choose.
    auto chain = Chain::from_paths(std::vector{path});
    if (!chain) std::abort();
    ops::SkimOptions skim;
    skim.destination = scratch("skim.hipo");
    auto skim_compression = Compression::from_code(in.next() % kCompressionCodeCount);
    if (!skim_compression) return 0;
    skim.compression = *skim_compression;
    const uint8_t choice = in.next();
    if (choice & 1) skim.banks = std::vector<std::string>{kBanks[choice >> 1 & 1].name};
    std::vector<uint32_t> new_tags(written_events + (choice & 4 ? 1 : 0), 7);
    if (choice & 2) skim.tags = new_tags;
    auto skimmed = ops::skim(*chain, skim);
    if (!skimmed) {
        // Only a tag count that differs is refused here, and its output is removed.
        if (!(choice & 2 && choice & 4) || fs::exists(skim.destination)) std::abort();
        return 0;
    }
    if (skimmed->events != written_events) std::abort();
    std::vector<Given> kept = given;
    if (skim.banks) kept[(choice >> 1 & 1) ^ 1].columns.clear();
    check_read(skim.destination, kept, written_events);
    return 0;
}
