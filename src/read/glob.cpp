// Our own glob matcher: syntax checked up front with character positions, matching done per
// path component by fnmatch(3), "**" expanded by a recursive directory walk.
#include "read/glob.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <system_error>

namespace brevla {

namespace fs = std::filesystem;

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Position in characters (not bytes) of byte `at` of a UTF-8 string.
size_t char_position(std::string_view s, size_t at) {
    size_t pos = 0;
    for (size_t i = 0; i < at && i < s.size(); ++i)
        pos += is_continuation(s[i]) ? 0 : 1;
    return pos;
}

HipoError syntax_error(std::string_view pattern, size_t at, std::string_view what) {
    return err::InvalidGlob{
        std::string(pattern),
        fmt::format("Pattern syntax error near position {}: {}", char_position(pattern, at), what)};
}

// Length of the character class starting at `s[at] == '['`, or 0 if it is not closed.
// "[]...]" and "[!]...]" take the first "]" as a member, as fnmatch does.
size_t class_length(std::string_view s, size_t at) {
    size_t i = at + 1;
    if (i < s.size() && s[i] == '!') ++i;
    if (i < s.size() && s[i] == ']') ++i;
    while (i < s.size() && s[i] != ']') {
        if (s[i] == '/') return 0;
        ++i;
    }
    return i < s.size() ? i - at + 1 : 0;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    GlobPattern glob;
    glob.absolute_ = !pattern.empty() && pattern.front() == '/';
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        const std::string_view text = pattern.substr(start, end - start);
        if (!text.empty()) {
            Component c{std::string(text)};
            for (size_t i = 0; i < text.size(); ++i) {
                const char ch = text[i];
                if (ch == '*' && i + 1 < text.size() && text[i + 1] == '*') {
                    if (text.size() != 2) {
                        return fail(syntax_error(pattern, start + i,
                                                 "recursive wildcards must form a single path "
                                                 "component, as in a/**/b"));
                    }
                    c.recursive = true;
                    break;
                }
                if (ch == '*' || ch == '?') c.literal = false;
                if (ch == '[') {
                    const size_t len = class_length(text, i);
                    if (len == 0) {
                        return fail(syntax_error(pattern, start + i, "unclosed character class"));
                    }
                    c.literal = false;
                    i += len - 1;
                } else if (ch == ']') {
                    return fail(syntax_error(pattern, start + i, "unmatched ']'"));
                }
            }
            if (c.recursive) c.literal = false;
            glob.components_.push_back(std::move(c));
        }
        start = end + 1;
    }
    return glob;
}

bool glob_match_component(std::string_view pattern, std::string_view name) {
    // Backslash is an ordinary character in our syntax, as in file names.
    return fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_NOESCAPE) == 0;
}

namespace {

bool exists_no_error(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool is_directory_no_error(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

fs::path join(const fs::path& base, const fs::path& name) {
    return base.empty() ? name : base / name;
}

// `base` itself and every directory below it; unreadable directories are skipped, and symbolic
// links are not followed so a link cycle cannot loop.
std::vector<fs::path> directories_below(const fs::path& base) {
    std::vector<fs::path> out{base};
    std::error_code ec;
    fs::recursive_directory_iterator it(base.empty() ? fs::path(".") : base,
                                        fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            out.push_back(join(base, fs::relative(it->path(), base.empty() ? "." : base, ec)));
        }
    }
    return out;
}

}  // namespace

std::vector<fs::path> GlobPattern::expand() const {
    std::vector<fs::path> current{absolute_ ? fs::path("/") : fs::path()};
    for (size_t k = 0; k < components_.size(); ++k) {
        const Component& c = components_[k];
        const bool last = k + 1 == components_.size();
        std::vector<fs::path> next;
        for (const fs::path& base : current) {
            if (c.recursive) {
                for (fs::path& d : directories_below(base))
                    next.push_back(std::move(d));
                continue;
            }
            if (c.literal) {
                fs::path p = join(base, c.text);
                if (last ? exists_no_error(p) : is_directory_no_error(p)) next.push_back(p);
                continue;
            }
            std::error_code ec;
            fs::directory_iterator it(base.empty() ? fs::path(".") : base, ec);
            if (ec) continue;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().native();
                if (!glob_match_component(c.text, name)) continue;
                fs::path p = join(base, name);
                if (last || is_directory_no_error(p)) next.push_back(std::move(p));
            }
        }
        current = std::move(next);
    }
    // A trailing "**" names the directories themselves; the base of a relative pattern is not a
    // match of its own.
    std::erase_if(current, [](const fs::path& p) { return p.empty(); });
    sort_paths(current);
    current.erase(std::unique(current.begin(), current.end()), current.end());
    return current;
}

void sort_paths(std::vector<fs::path>& paths) {
    std::sort(paths.begin(), paths.end());  // path comparison is per component, bytewise
}

}  // namespace brevla
