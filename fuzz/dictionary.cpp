// Fuzz target: what a dictionary record carries. The first byte chooses the form of the rest: a
// whole dictionary record, or one of the texts it stores (schema text, JSON schema, tag lines,
// a column list, a composite format) given to its parser alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bytes/text.hpp"
#include "event/composite.hpp"
#include "read/metadata_records.hpp"
#include "schema/parse.hpp"
#include "tag/registry.hpp"
#include "wire/record.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 6) {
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
    }
    return 0;
}
