// The JSON schema form {"name", "group", "item", "entries": [{"name", "type"}, ...]}.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/utf8.hpp"
#include "schema/parse.hpp"
#include "schema/types.hpp"

namespace brevla {

namespace {

using Json = nlohmann::json;

// Nesting beyond this is refused, which also bounds the recursion of freeing the tree.
constexpr size_t kMaxDepth = 128;

// A JSON value and the number of input bytes read when it was complete, so that every refusal
// can name where in the text it happened.
struct Node {
    enum class Kind : uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsigned_value = 0;
    double number = 0;
    std::string text;
    std::vector<Node> items;        // array elements, or object member values
    std::vector<std::string> keys;  // object member keys, parallel to `items`
    size_t end = 0;
};

// Reads the text for the JSON parser and keeps the furthest position any copy has reached.
class TrackingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        ++at_;
        if (at_ > *reached_) *reached_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    const char** reached_;
};

// Renders "<what> at line L, column C" for a position given as bytes read from `text`.
class Locator {
  public:
    explicit Locator(std::string_view text) : text_(text) {}

    std::string at(std::string_view what, size_t position) const {
        const std::string_view before = text_.substr(0, std::min(position, text_.size()));
        const size_t last_newline = before.rfind('\n');
        const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const size_t column = last_newline == std::string_view::npos
                                  ? before.size()
                                  : before.size() - last_newline - 1;
        return fmt::format("{} at line {}, column {}", what, line, column);
    }

  private:
    std::string_view text_;
};

// Builds the `Node` tree from the parser's events; on failure `error` holds the description.
class TreeBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    TreeBuilder(const char* begin, const char* const* reached, const Locator& locator)
        : begin_(begin), reached_(reached), locator_(locator) {}

    bool null() {
        scalar(Node::Kind::Null);
        return true;
    }
    bool boolean(bool value) {
        scalar(Node::Kind::Boolean).boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) {
        scalar(Node::Kind::Integer).integer = value;
        return true;
    }
    bool number_unsigned(number_unsigned_t value) {
        scalar(Node::Kind::Unsigned).unsigned_value = value;
        return true;
    }
    bool number_float(number_float_t value, const string_t&) {
        scalar(Node::Kind::Float).number = value;
        return true;
    }
    bool string(string_t& value) {
        scalar(Node::Kind::String).text = std::move(value);
        return true;
    }
    // Binary values exist only in binary formats, never in JSON text.
    bool binary(binary_t&) { return false; }
    bool start_object(size_t) { return open(Node::Kind::Object); }
    bool key(string_t& value) {
        key_ = std::move(value);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest names the place.
        const std::string_view what = e.what();
        const size_t tag_end = what.find("] ");
        error = std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
        return false;
    }

    Node root;
    std::optional<std::string> error;

  private:
    size_t position() const { return static_cast<size_t>(*reached_ - begin_); }

    Node& add(Node::Kind kind) {
        Node* node = &root;
        if (!open_.empty()) {
            // Only the innermost open container grows, so pointers to the outer ones stay valid.
            Node& parent = *open_.back();
            if (parent.kind == Node::Kind::Object) parent.keys.push_back(std::move(key_));
            node = &parent.items.emplace_back();
        }
        node->kind = kind;
        return *node;
    }
    Node& scalar(Node::Kind kind) {
        Node& node = add(kind);
        node.end = position();
        return node;
    }
    bool open(Node::Kind kind) {
        if (open_.size() >= kMaxDepth) {
            error = locator_.at("recursion limit exceeded", position());
            return false;
        }
        open_.push_back(&add(kind));
        return true;
    }
    bool close() {
        open_.back()->end = position();
        open_.pop_back();
        return true;
    }

    const char* begin_;
    const char* const* reached_;
    const Locator& locator_;
    std::vector<Node*> open_;
    std::string key_;
};

template <typename T>
using Checked = std::expected<T, std::string>;

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Boolean:
            return fmt::format("boolean `{}`", node.boolean);
        case Node::Kind::Integer:
            return fmt::format("integer `{}`", node.integer);
        case Node::Kind::Unsigned:
            return fmt::format("integer `{}`", node.unsigned_value);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", node.number);
        case Node::Kind::String:
            return fmt::format("string {}", quote_text(node.text));
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

std::unexpected<std::string> invalid_type(const Locator& loc, const Node& node,
                                          std::string_view expected) {
    return std::unexpected(
        loc.at(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.end));
}

Checked<std::string> as_string(const Locator& loc, const Node& node) {
    if (node.kind != Node::Kind::String) return invalid_type(loc, node, "a string");
    return node.text;
}

Checked<uint64_t> as_unsigned(const Locator& loc, const Node& node, uint64_t max,
                              std::string_view type) {
    if (node.kind == Node::Kind::Unsigned && node.unsigned_value <= max) {
        return node.unsigned_value;
    }
    if (node.kind == Node::Kind::Unsigned || node.kind == Node::Kind::Integer) {
        return std::unexpected(
            loc.at(fmt::format("invalid value: {}, expected {}", describe(node), type), node.end));
    }
    return invalid_type(loc, node, type);
}

// The members named `names` of a struct: an object holding each exactly once (other keys are
// ignored), or an array of exactly those values in that order.
template <size_t N>
Checked<std::array<const Node*, N>> struct_fields(const Locator& loc, const Node& node,
                                                  const std::array<std::string_view, N>& names,
                                                  std::string_view struct_name) {
    std::array<const Node*, N> fields{};
    if (node.kind == Node::Kind::Array) {
        if (node.items.size() != N) {
            return std::unexpected(
                loc.at(fmt::format("invalid length {}, expected {} with {} elements",
                                   node.items.size(), struct_name, N),
                       node.end));
        }
        for (size_t i = 0; i < N; ++i)
            fields[i] = &node.items[i];
        return fields;
    }
    if (node.kind != Node::Kind::Object) return invalid_type(loc, node, struct_name);
    for (size_t m = 0; m < node.keys.size(); ++m) {
        for (size_t i = 0; i < N; ++i) {
            if (node.keys[m] != names[i]) continue;
            if (fields[i]) {
                return std::unexpected(
                    loc.at(fmt::format("duplicate field `{}`", names[i]), node.items[m].end));
            }
            fields[i] = &node.items[m];
        }
    }
    for (size_t i = 0; i < N; ++i) {
        if (!fields[i]) {
            return std::unexpected(loc.at(fmt::format("missing field `{}`", names[i]), node.end));
        }
    }
    return fields;
}

struct JsonEntry {
    std::string name;
    std::string type;
};

struct JsonSchema {
    std::string name;
    uint16_t group;
    uint8_t item;
    std::vector<JsonEntry> entries;
};

Checked<JsonSchema> to_json_schema(const Locator& loc, const Node& root) {
    static constexpr std::array<std::string_view, 4> kSchemaKeys = {"name", "group", "item",
                                                                    "entries"};
    static constexpr std::array<std::string_view, 2> kEntryKeys = {"name", "type"};

    BREVLA_ASSIGN_OR_RETURN(const auto fields,
                            struct_fields(loc, root, kSchemaKeys, "struct JsonSchema"));
    JsonSchema schema;
    BREVLA_ASSIGN_OR_RETURN(schema.name, as_string(loc, *fields[0]));
    BREVLA_ASSIGN_OR_RETURN(const uint64_t group, as_unsigned(loc, *fields[1], 0xFFFF, "u16"));
    BREVLA_ASSIGN_OR_RETURN(const uint64_t item, as_unsigned(loc, *fields[2], 0xFF, "u8"));
    schema.group = static_cast<uint16_t>(group);
    schema.item = static_cast<uint8_t>(item);

    const Node& entries = *fields[3];
    if (entries.kind != Node::Kind::Array) return invalid_type(loc, entries, "a sequence");
    schema.entries.reserve(entries.items.size());
    for (const Node& e : entries.items) {
        BREVLA_ASSIGN_OR_RETURN(const auto entry,
                                struct_fields(loc, e, kEntryKeys, "struct JsonEntry"));
        JsonEntry& out = schema.entries.emplace_back();
        BREVLA_ASSIGN_OR_RETURN(out.name, as_string(loc, *entry[0]));
        BREVLA_ASSIGN_OR_RETURN(out.type, as_string(loc, *entry[1]));
    }
    return schema;
}

// The reader's descriptions quote the input, which may hold bytes that are not UTF-8; they are
// shown as "\xNN" so that the message stays valid text.
HipoError invalid_json(std::string_view description) {
    std::string message = "invalid schema JSON: ";
    for (size_t i = 0; i < description.size();) {
        const size_t length = utf8_sequence_length(description, i);
        if (length == 0) {
            fmt::format_to(std::back_inserter(message), "\\x{:02x}",
                           static_cast<uint8_t>(description[i]));
            i += 1;
        } else {
            message.append(description.substr(i, length));
            i += length;
        }
    }
    return err::SchemaParse{std::move(message)};
}

}  // namespace

Result<Schema> Schema::parse_json(std::string_view text) {
    // Versions of the JSON library word an empty text differently; it is refused here as the
    // reader refuses a text of white space only.
    if (text.empty()) {
        return fail(
            invalid_json("parse error at line 1, column 1: syntax error while parsing value "
                         "- unexpected end of input; expected '[', '{', or a literal"));
    }
    const Locator locator(text);
    const char* reached = text.data();
    TreeBuilder builder(text.data(), &reached, locator);
    // Every refusal of the reader reaches `builder.error`: syntax errors through `parse_error`,
    // and the builder's own refusals are the only other way the parse stops early.
    Json::sax_parse(TrackingIterator(text.data(), &reached),
                    TrackingIterator(text.data() + text.size(), &reached), &builder);
    if (builder.error) return fail(invalid_json(*builder.error));

    auto json_schema = to_json_schema(locator, builder.root);
    if (!json_schema) return fail(invalid_json(json_schema.error()));

    // Every JSON-level fault is reported before any type string is parsed.
    std::vector<ColumnSpec> columns;
    columns.reserve(json_schema->entries.size());
    for (JsonEntry& e : json_schema->entries) {
        BREVLA_ASSIGN_OR_RETURN(const TypeSpec parsed_type, parse_type(e.type));
        columns.push_back(ColumnSpec{std::move(e.name), parsed_type.type, parsed_type.count});
    }
    return from_columns(std::move(json_schema->name), json_schema->group, json_schema->item,
                        columns);
}

}  // namespace brevla
