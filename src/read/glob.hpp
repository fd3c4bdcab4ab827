// Glob patterns over the file system: "*", "?", "[...]" within a path component, "**" across
// any number of directories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace brevla {

class GlobPattern {
  public:
    // Checks the syntax; errors are `InvalidGlob` with a reason naming the character position.
    static Result<GlobPattern> compile(std::string_view pattern);

    // Every existing path the pattern matches, files or not, sorted component by component.
    // Directories that cannot be read while expanding are skipped.
    std::vector<std::filesystem::path> expand() const;

  private:
    struct Component {
        std::string text;
        bool recursive = false;  // "**"
        bool literal = true;     // no wildcard: matched by lookup, not by listing
    };
    bool absolute_ = false;
    std::vector<Component> components_;
};

// True when `name` matches one component pattern (no "/"); leading dots are not special.
bool glob_match_component(std::string_view pattern, std::string_view name);

// Sorts paths ascending, comparing component by component and each component by its bytes.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace brevla
