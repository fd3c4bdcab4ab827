// Where a copy may write: never over one of the files it reads.
#pragma once

#include <filesystem>

#include "error/error.hpp"
#include "read/chain.hpp"

namespace brevla::ops {

// `InvalidArgument` when `destination` is one of the chain's files: creating it would truncate
// events still to be read. The message names the `operation` ("skim") and what the chain is to
// it ("input").
Status check_destination(const Chain& chain, const std::filesystem::path& destination,
                         std::string_view operation, std::string_view input);

}  // namespace brevla::ops
