// The schemas of a file being written: declared one at a time, numbered, and checked so that every
// bank keeps an identity of its own and can be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "error/error.hpp"
#include "schema/declare.hpp"
#include "schema/dict.hpp"

namespace brevla::ops {

class Declarations {
  public:
    Declarations() = default;
    // Starts from the dictionary of a decorate source: its banks keep their identities, new
    // banks take neither their names nor their (group, item), and automatic items start above
    // its largest.
    explicit Declarations(const Dict& source);

    // Declares a bank; declaring it again is accepted only as the same declaration (an omitted
    // `item` standing for the first one's). Without `item` the next automatic one is taken;
    // either way the item is used up before the columns are checked, as a numbering that does
    // not depend on which calls failed. `SchemaParse` for a name or type the dictionary cannot
    // hold; `InvalidArgument` for an identity another bank has, or another declaration of a
    // bank declared already.
    Status declare(std::string_view name, uint16_t group, std::optional<uint8_t> item,
                   std::span<const ColumnDeclaration> columns);

    const Dict& dictionary() const { return dictionary_; }
    // Whether the bank of that key or name came with the decorate source.
    bool from_source(uint32_t key) const { return source_keys_.contains(key); }
    bool from_source(std::string_view name) const;

  private:
    Dict dictionary_;
    uint8_t next_item_ = 1;
    std::set<uint32_t> source_keys_;
};

}  // namespace brevla::ops
