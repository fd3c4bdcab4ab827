// Tag name validation, insertion and the "name=bit" line form of the tag registry.
#include "tag/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bytes/text.hpp"
#include "error/utf8.hpp"

namespace brevla {

// The checks run in order, and the first failing one is reported. Each refused character is one
// the "name=bit" line form could not read back unchanged: '=' splits the line, a line break ends
// it, surrounding spaces are trimmed, and NUL ends the stored text.
std::optional<std::string_view> TagRegistry::name_refusal(std::string_view name) {
    if (name.empty()) return "a tag name cannot be empty";
    if (name.find('=') != std::string_view::npos) {
        return "a tag name cannot contain '=' \u2014 it separates the name from the bit";
    }
    if (name.find_first_of("\n\r") != std::string_view::npos) {
        return "a tag name cannot contain a line break \u2014 one entry is one line";
    }
    if (trim_space(name) != name) {
        return "a tag name cannot start or end with whitespace \u2014 it is trimmed when read";
    }
    if (name.find('\0') != std::string_view::npos) {
        return "a tag name cannot contain a NUL character \u2014 the stored text ends at the first "
               "NUL";
    }
    if (!is_valid_utf8(name)) {
        return "a tag name must be valid UTF-8 \u2014 the registry is stored as text";
    }
    return std::nullopt;
}

// An existing name keeps its position and only its bit changes; a new name is appended. For
// example, inserting a=1, b=2 and then a=5 gives [a=5, b=2].
Status TagRegistry::insert(std::string_view name, uint32_t bit) {
    if (const auto reason = name_refusal(name)) {
        return fail(err::InvalidTagName{std::string(name), *reason});
    }
    if (const auto it = positions_.find(name); it != positions_.end()) {
        entries_[it->second].bit = bit;
    } else {
        // The index recorded here is the entries_ size before the push, which is exactly the slot
        // the new entry takes.
        positions_.emplace(std::string(name), entries_.size());
        entries_.push_back(TagEntry{std::string(name), bit});
    }
    return {};
}

std::optional<uint32_t> TagRegistry::bit(std::string_view name) const {
    const auto it = positions_.find(name);
    if (it == positions_.end()) return std::nullopt;
    return entries_[it->second].bit;
}

std::string TagRegistry::to_text() const {
    std::string out;
    for (const TagEntry& e : entries_)
        fmt::format_to(std::back_inserter(out), "{}={}\n", e.name, e.bit);
    return out;
}

// A line is skipped if it has no '=', if its name is empty, or if its bit does not parse as a
// 32-bit decimal. The line is split at the first '=', so "x=1=2" fails on the bit text "1=2". When
// a name repeats, the later bit wins but the earlier position is kept.
TagRegistry TagRegistry::parse_text(std::string_view text) {
    TagRegistry registry;
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = std::min(text.find('\n', start), text.size());
        // Trimming also removes the carriage return of a CR LF line break.
        const std::string_view line = trim_space(text.substr(start, newline - start));
        start = newline + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trim_space(line.substr(0, eq));
        const auto bit = parse_decimal(trim_space(line.substr(eq + 1)), 0xFFFFFFFF);
        if (name.empty() || !bit) continue;
        // A refused name drops its line like any other malformed line.
        (void)registry.insert(name, static_cast<uint32_t>(*bit));
    }
    return registry;
}

}  // namespace brevla
