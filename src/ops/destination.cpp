// A destination is compared with every input by device and inode, so that another spelling of
// the same path is caught too.
#include "ops/destination.hpp"

#include <fmt/format.h>

#include "file/local_file.hpp"

namespace brevla::ops {

Status check_destination(const Chain& chain, const std::filesystem::path& destination,
                         std::string_view operation, std::string_view input) {
    for (const auto& file : chain.files()) {
        if (same_file(destination, file->path)) {
            return fail(err::InvalidArgument{fmt::format(
                "{} destination {} is the {} file {}; writing it would destroy the events still "
                "to be copied",
                operation, quote_path(destination), input, quote_path(file->path))});
        }
    }
    return {};
}

}  // namespace brevla::ops
