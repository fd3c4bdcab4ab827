// Adding, replacing and looking up schemas by name and by (group, item).
#include "schema/dict.hpp"

#include <fmt/format.h>

namespace brevla {

void Dict::point_key_at(uint32_t key, uint16_t id) {
    ids_by_key_[key] = id;
}

// A new name gets the next id, its key and its name entry; a known name keeps its id and name
// entry, and only the stored schema and the key entry change.
Result<const Schema*> Dict::try_add(Schema schema) {
    if (const auto existing = id_of(schema.name())) {
        // The old key, if it differs, keeps pointing at this id.
        point_key_at(schema.key(), *existing);
        schemas_[*existing] = std::move(schema);
        return &schemas_[*existing];
    }
    // Only new names reach this check, so replacing a schema never fails; with 65536 schemas ids 0
    // to 65535 are all taken.
    if (schemas_.size() >= kMaxSchemas) {
        return fail(err::SchemaParse{fmt::format(
            "dictionary exceeds {} schemas: a schema id is a u16, so there is none left to "
            "assign to {}",
            kMaxSchemas, quote_text(schema.name()))});
    }
    // The id is the position in `schemas_`, so `schema(id)` indexes it directly; the size is below
    // 65536 here, so the cast keeps the value.
    const auto id = static_cast<uint16_t>(schemas_.size());
    // If another schema already used this key, the key now finds the newly added one.
    point_key_at(schema.key(), id);
    ids_by_name_.emplace(schema.name(), id);
    // `emplace_back` may reallocate, which moves every schema and is why earlier returned pointers
    // last only until the next call.
    return &schemas_.emplace_back(std::move(schema));
}

std::optional<uint16_t> Dict::id_of(std::string_view name) const {
    const auto it = ids_by_name_.find(name);
    if (it == ids_by_name_.end()) return std::nullopt;
    return it->second;
}

const Schema* Dict::get(std::string_view name) const {
    const auto id = id_of(name);
    return id ? &schemas_[*id] : nullptr;
}

Result<const Schema*> Dict::require(std::string_view name) const {
    if (const Schema* schema = get(name)) return schema;
    return fail(err::UnknownSchema{std::string(name)});
}

const Schema* Dict::find_key(uint32_t key) const {
    const auto it = ids_by_key_.find(key);
    return it == ids_by_key_.end() ? nullptr : &schemas_[it->second];
}

}  // namespace brevla
