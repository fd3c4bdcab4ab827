// Turns a source string into local paths: files as given, directories listed, patterns expanded.
#include "read/source.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "error/utf8.hpp"
#include "read/glob.hpp"

namespace brevla {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kRemotePrefixes = {"root://", "http://", "https://",
                                                             "s3://",   "gs://",   "file://"};

HipoError not_found(std::string_view source) {
    return err::Io{ENOENT, fmt::format("no such file or directory: {}", source)};
}

bool has_hipo_extension(const fs::path& name) {
    const std::string& s = name.native();
    if (s == "..") return false;
    const size_t dot = s.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(s).substr(dot + 1);
    constexpr std::string_view kHipo = "hipo";
    if (ext.size() != kHipo.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] + 32) : ext[i];
        if (c != kHipo[i]) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<fs::path>> list_hipo_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(io_error_from_errno(ec.value()));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path name = it->path().filename();
        if (has_hipo_extension(name)) out.push_back(dir / name);
    }
    sort_paths(out);
    return out;
}

Result<std::vector<fs::path>> resolve_one(std::string_view source) {
    const fs::path path{std::string(source)};
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::is_directory(status)) return list_hipo_files(path);
    // Anything else that exists, or that cannot be looked at (a directory on the way that may not
    // be searched), is named as a file: opening it gives the reason, which says more than "no
    // such file" would.
    const bool absent = ec ? ec.value() == ENOENT || ec.value() == ENOTDIR : !fs::exists(status);
    if (!absent) return std::vector<fs::path>{path};

    if (!is_valid_utf8(source)) return fail(not_found(source));
    for (std::string_view prefix : kRemotePrefixes) {
        if (source.starts_with(prefix)) {
            return fail(
                err::Io{ENOTSUP, fmt::format("{} is a URL: the native chain reads local paths, and "
                                             "brevla.open reads URLs by ranges",
                                             source)});
        }
    }
    if (source.find_first_of("*?[") == std::string_view::npos) return fail(not_found(source));

    BREVLA_ASSIGN_OR_RETURN(const GlobPattern pattern, GlobPattern::compile(source));
    return pattern.expand();
}

}  // namespace brevla
