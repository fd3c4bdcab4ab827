// Parsing composite formats and locating a composite's rows.
#include "event/composite.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "error/utf8.hpp"

namespace brevla {

namespace {

std::optional<DataType> field_type(char c) {
    switch (c) {
        case 'b':
            return DataType::Byte;
        case 's':
            return DataType::Short;
        case 'i':
            return DataType::Int;
        case 'f':
            return DataType::Float;
        case 'd':
            return DataType::Double;
        case 'l':
            return DataType::Long;
        default:
            return std::nullopt;
    }
}

}  // namespace

Result<CompositeFormat> CompositeFormat::parse(std::string_view text) {
    // Field letters are ASCII and never occur inside a multi-byte UTF-8 sequence, so a byte scan
    // sees the same fields as a scan by characters.
    CompositeFormat format;
    uint64_t row_size = 0;
    for (const char c : text) {
        const auto type = field_type(c);
        if (!type) continue;
        // Only an absurdly long text could saturate; a stored format has at most 255 characters.
        format.fields.push_back(CompositeField{static_cast<uint32_t>(row_size), *type});
        row_size = std::min<uint64_t>(row_size + type_width(*type), 0xFFFFFFFF);
    }
    if (format.fields.empty()) {
        return fail(
            err::SchemaParse{fmt::format("composite format {} has no fields", quote_text(text))});
    }
    format.row_size = static_cast<uint32_t>(row_size);
    return format;
}

std::optional<CompositeFormat> CompositeFormat::from_stored(Bytes text) {
    std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
    if (!is_valid_utf8(s)) return std::nullopt;
    const size_t end = s.find_last_not_of('\0');
    s = s.substr(0, end == std::string_view::npos ? 0 : end + 1);
    auto format = parse(s);
    if (!format) return std::nullopt;
    return *std::move(format);
}

std::optional<CompositeView> composite_view(const Structure& structure) {
    const size_t text_length = structure.format_length;
    if (text_length == 0 || structure.data.size() < text_length) return std::nullopt;
    auto format = CompositeFormat::from_stored(structure.data.first(text_length));
    if (!format) return std::nullopt;
    const Bytes rows = structure.data.subspan(text_length);
    if (rows.size() % format->row_size != 0) return std::nullopt;
    const auto count = static_cast<uint32_t>(rows.size() / format->row_size);
    return CompositeView{*std::move(format), count, rows};
}

std::optional<CompositeView> composite_by_id(Bytes event, uint16_t group, uint8_t item) {
    for (const Structure& structure : StructureIter(event)) {
        if (structure.group != group || structure.item != item || structure.format_length == 0) {
            continue;
        }
        // Only the first candidate counts, well formed or not.
        return composite_view(structure);
    }
    return std::nullopt;
}

}  // namespace brevla
