// The dictionary: the bank schemas of a file, chain or writer, found by name or by (group, item).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "containers/name_map.hpp"
#include "error/error.hpp"
#include "schema/types.hpp"

namespace brevla {

class Dict {
  public:
    // A schema id is a u16, so this many schemas at most.
    static constexpr size_t kMaxSchemas = 65536;

    // Adds a schema, or replaces the one of the same name (keeping its id). Returns the stored
    // schema, valid until the next `try_add`; `SchemaParse` when a new name would exceed
    // `kMaxSchemas`, leaving the dictionary unchanged.
    Result<const Schema*> try_add(Schema schema);

    const Schema* get(std::string_view name) const;
    // Like `get`, or `UnknownSchema`.
    Result<const Schema*> require(std::string_view name) const;
    std::optional<uint16_t> id_of(std::string_view name) const;

    // The schema a bank (group, item) is decoded with; key = group × 256 + item.
    const Schema* find(uint16_t group, uint8_t item) const {
        return find_key(uint32_t{group} * 256 + item);
    }
    const Schema* find_key(uint32_t key) const;

    // Schemas in id order.
    std::span<const Schema> schemas() const { return schemas_; }
    const Schema& schema(uint16_t id) const { return schemas_[id]; }
    size_t size() const { return schemas_.size(); }
    bool empty() const { return schemas_.empty(); }
    auto begin() const { return schemas_.begin(); }
    auto end() const { return schemas_.end(); }

  private:
    void point_key_at(uint32_t key, uint16_t id);

    std::vector<Schema> schemas_;
    // Keyed by group × 256 + item. A map rather than a table indexed by key: keys reach 2^24, and
    // a dense table would cost megabytes per opened file for banks with large group numbers.
    std::unordered_map<uint32_t, uint16_t> ids_by_key_;
    NameMap<uint16_t> ids_by_name_;
};

}  // namespace brevla
