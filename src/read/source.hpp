// Source resolution: one source string (file, directory or glob pattern) to an ordered path list.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace brevla {

// The local files a source names, in the order a chain opens them. URLs are refused, saying that
// the package reads them (by ranges, into fetched files); a pattern that matches nothing gives an
// empty list.
Result<std::vector<std::filesystem::path>> resolve_one(std::string_view source);

// The entries of `dir` whose extension is "hipo" in any case, sorted.
Result<std::vector<std::filesystem::path>> list_hipo_files(const std::filesystem::path& dir);

}  // namespace brevla
