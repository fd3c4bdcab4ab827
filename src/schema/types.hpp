// Element types of bank columns, the column and schema records, and a schema's text form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/name_map.hpp"
#include "error/error.hpp"

namespace brevla {

// The element type of a column; the value is the HIPO type code stored on disk.
enum class DataType : uint8_t {
    Byte = 1,
    Short = 2,
    Int = 3,
    Float = 4,
    Double = 5,
    Long = 8,
};

inline constexpr DataType kAllDataTypes[] = {DataType::Byte,  DataType::Short,  DataType::Int,
                                             DataType::Float, DataType::Double, DataType::Long};

constexpr uint8_t type_code(DataType type) {
    return static_cast<uint8_t>(type);
}

// Element width in bytes.
constexpr uint32_t type_width(DataType type) {
    switch (type) {
        case DataType::Byte:
            return 1;
        case DataType::Short:
            return 2;
        case DataType::Int:
            return 4;
        case DataType::Float:
            return 4;
        case DataType::Double:
            return 8;
        case DataType::Long:
            return 8;
    }
    return 0;
}

// The name used in messages ("byte", "short", ...); static text.
constexpr std::string_view type_name(DataType type) {
    switch (type) {
        case DataType::Byte:
            return "byte";
        case DataType::Short:
            return "short";
        case DataType::Int:
            return "int";
        case DataType::Float:
            return "float";
        case DataType::Double:
            return "double";
        case DataType::Long:
            return "long";
    }
    return "";
}

// The NumPy dtype name of an element type ("int8", ..., "float64"), as the readers name column
// types; a static, NUL-terminated text.
constexpr const char* array_type_name(DataType type) {
    switch (type) {
        case DataType::Byte:
            return "int8";
        case DataType::Short:
            return "int16";
        case DataType::Int:
            return "int32";
        case DataType::Long:
            return "int64";
        case DataType::Float:
            return "float32";
        case DataType::Double:
            return "float64";
    }
    return "";
}

// The letter of the text and JSON forms (B, S, I, F, D, L).
constexpr char type_letter(DataType type) {
    switch (type) {
        case DataType::Byte:
            return 'B';
        case DataType::Short:
            return 'S';
        case DataType::Int:
            return 'I';
        case DataType::Float:
            return 'F';
        case DataType::Double:
            return 'D';
        case DataType::Long:
            return 'L';
    }
    return '?';
}

// The type with this on-disk code; none for 0, 6, 7 and codes above 8.
constexpr std::optional<DataType> data_type_from_code(uint32_t code) {
    switch (code) {
        case 1:
            return DataType::Byte;
        case 2:
            return DataType::Short;
        case 3:
            return DataType::Int;
        case 4:
            return DataType::Float;
        case 5:
            return DataType::Double;
        case 8:
            return DataType::Long;
        default:
            return std::nullopt;
    }
}

// The type with this letter, case-sensitively; none for any other character.
constexpr std::optional<DataType> data_type_from_letter(char letter) {
    switch (letter) {
        case 'B':
            return DataType::Byte;
        case 'S':
            return DataType::Short;
        case 'I':
            return DataType::Int;
        case 'F':
            return DataType::Float;
        case 'D':
            return DataType::Double;
        case 'L':
            return DataType::Long;
        default:
            return std::nullopt;
    }
}

// One column as given to `Schema::from_columns`.
struct ColumnSpec {
    std::string name;
    DataType type;
    uint32_t count;  // elements per row; 0 is taken as 1

    bool operator==(const ColumnSpec&) const = default;
};

// One column of a schema.
struct SchemaEntry {
    std::string name;
    uint32_t offset;  // bytes per row of all earlier columns, saturating at 0xFFFFFFFF
    uint32_t count;   // elements per row, at least 1
    DataType type;

    // Bytes per row of this column: element width × count (exact, at most 8 × 0xFFFFFFFF).
    uint64_t width() const { return uint64_t{type_width(type)} * count; }

    bool operator==(const SchemaEntry&) const = default;
};

// One bank schema: name, identity (group, item) and ordered columns.
class Schema {
  public:
    static constexpr size_t kMaxColumns = 65536;

    Schema() = default;

    // Builds a schema; never fails. Columns past `kMaxColumns` are dropped; a repeated column
    // name indexes its last column; sizes saturate at 0xFFFFFFFF.
    static Schema from_columns(std::string name, uint16_t group, uint8_t item,
                               std::span<const ColumnSpec> columns);

    // Parses the text form "{name/group/item}{col/T,col/T#n,...}" (defined in schema/parse.cpp).
    static Result<Schema> parse_text(std::string_view text);
    // Parses the JSON form {"name","group","item","entries"} (defined in schema/parse.cpp).
    static Result<Schema> parse_json(std::string_view text);

    const std::string& name() const { return name_; }
    uint16_t group() const { return group_; }
    uint8_t item() const { return item_; }
    // group × 256 + item, the key banks are found by.
    uint32_t key() const { return uint32_t{group_} * 256 + item_; }
    // Bytes per row over all columns, saturating at 0xFFFFFFFF.
    uint32_t row_size() const { return row_size_; }

    std::span<const SchemaEntry> entries() const { return entries_; }
    size_t column_count() const { return entries_.size(); }
    const SchemaEntry& entry(size_t position) const { return entries_[position]; }

    // The position of the (last) column of that name.
    std::optional<uint16_t> find_column(std::string_view column) const;
    // Like `find_column`, or `UnknownColumn` naming this schema.
    Result<uint16_t> require_column(std::string_view column) const;

    // "{name/group/item}{col/T,col/T#n}", without spaces.
    std::string to_text() const;

    bool operator==(const Schema& other) const {
        return name_ == other.name_ && group_ == other.group_ && item_ == other.item_ &&
               entries_ == other.entries_;
    }

  private:
    std::string name_;
    std::vector<SchemaEntry> entries_;
    NameMap<uint16_t> index_;
    uint32_t row_size_ = 0;
    uint16_t group_ = 0;
    uint8_t item_ = 0;
};

}  // namespace brevla
