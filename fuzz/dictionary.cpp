// Fuzz target: what a dictionary record carries. The first byte chooses the form of the rest: a
// whole dictionary record, one of the texts it stores (schema text, JSON schema, tag lines, a
// column list, a composite format) given to its parser alone, or a declaration as a writer takes
// it, which must read back equal once the writer accepts it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <utility>
#include <vector>

#include "bytes/text.hpp"
#include "event/composite.hpp"
#include "read/metadata_records.hpp"
#include "schema/declare.hpp"
#include "schema/parse.hpp"
#include "tag/registry.hpp"
#include "wire/record.hpp"
#include "write/meta.hpp"
#include "write/record.hpp"

namespace {

using namespace brevla;

// Whether the text form can hold `name`: JSON names may carry the text form's delimiters or
// blanks its parser trims, and such schemas read back otherwise by design.
bool text_can_hold(std::string_view name) {
    return name.find_first_of("{}/,") == std::string_view::npos && trim_space(name) == name;
}

// What is written back must read the same: a schema through its text form, tags through lines.
void check_schema(const Schema& schema) {
    if (!text_can_hold(schema.name())) return;
    for (const SchemaEntry& entry : schema.entries()) {
        if (!text_can_hold(entry.name)) return;
    }
    auto again = Schema::parse_text(schema.to_text());
    if (!again || !(*again == schema)) std::abort();
}

void check_tags(const TagRegistry& tags) {
    if (!(TagRegistry::parse_text(tags.to_text()) == tags)) std::abort();
}

void dictionary_record(Bytes bytes) {
    if (bytes.size() < kHeaderSize) return;
    auto header = RecordHeader::parse(bytes);
    if (!header) return;
    Record record;
    if (!record.load_with_header(bytes, *header, nullptr)) return;
    const FileMetadata meta = read_dictionary_record(record);
    for (const Schema& schema : meta.dictionary) {
        if (meta.dictionary.find(schema.group(), schema.item()) == nullptr) std::abort();
        (void)meta.dictionary.id_of(schema.name());
    }
    check_tags(meta.tags);
    for (const auto& [key, value] : meta.configuration.entries())
        (void)(key.size() + value.size());
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// "bank\ncolumn\ttype\n...\n\x01key\tvalue\n...": what the writer accepts of it is written as
// its dictionary record, which must read back as the schema and configuration given.
void declaration(std::string_view text) {
    const std::vector<std::string_view> lines = split(text, '\n');
    const std::string_view bank = lines[0];
    std::vector<ColumnDeclaration> columns;
    std::vector<std::pair<std::string, std::string>> configuration;
    ConfigStore expected;
    for (size_t i = 1; i < lines.size(); ++i) {
        const bool config = !lines[i].empty() && lines[i][0] == '\x01';
        const std::string_view line = config ? lines[i].substr(1) : lines[i];
        const size_t tab = line.find('\t');
        const std::string name(line.substr(0, tab));
        const std::string value(tab == std::string_view::npos ? "" : line.substr(tab + 1));
        if (!config) {
            columns.emplace_back(name, value);
        } else if (check_config_entry(name, value)) {
            configuration.emplace_back(name, value);
            expected.set(name, value);
        }
    }
    if (!check_bank_name(bank)) return;
    auto specs = declared_columns(bank, columns);
    if (!specs) return;
    Dict dictionary;
    const Schema schema = Schema::from_columns(std::string(bank), 7, 3, *specs);
    if (!dictionary.try_add(schema)) std::abort();
    const std::vector<ByteBuffer> events = dictionary_events(dictionary, {}, configuration);
    const std::vector<Bytes> views(events.begin(), events.end());
    BuildScratch scratch;
    auto bytes = build_record_bytes(views, Dict{}, 0, 0, Compression::None, 0, scratch);
    if (!bytes) return;  // a record of 2^30 bytes or more: refused when the writer is built
    auto header = RecordHeader::parse(*bytes);
    Record record;
    if (!header || !record.load_with_header(*bytes, *header, nullptr)) std::abort();
    const FileMetadata meta = read_dictionary_record(record);
    const Schema* back = meta.dictionary.get(bank);
    if (back == nullptr || !(*back == schema) || meta.dictionary.size() != 1) std::abort();
    if (meta.configuration.entries() != expected.entries()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 7) {
        case 0:
            dictionary_record(rest);
            break;
        case 1:
            if (auto schema = Schema::parse_text(text)) check_schema(*schema);
            break;
        case 2:
            if (auto schema = Schema::parse_json(text)) check_schema(*schema);
            break;
        case 3:
            check_tags(TagRegistry::parse_text(text));
            break;
        case 4:
            if (auto columns = parse_columns(text)) (void)columns->size();
            (void)parse_type(text);
            break;
        case 5:
            (void)CompositeFormat::parse(text);
            (void)CompositeFormat::from_stored(rest);
            break;
        case 6:
            declaration(text);
            break;
    }
    return 0;
}
