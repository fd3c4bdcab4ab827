// Which Python exception class each core error kind is raised as.
#pragma once

#include "error/error.hpp"

namespace brevla::py {

enum class ErrorClass : uint8_t {
    OSError,
    ValueError,
    KeyError,
    TypeError,
    IndexError,
    BrevlaError,
    CorruptFileError,
    // Stopped at the caller's request: the exception the signal handler raised, else
    // KeyboardInterrupt.
    Interrupted,
};

// The class for `error`, chosen by its kind after peeling every `Path` decoration.
ErrorClass error_class(const HipoError& error);

}  // namespace brevla::py
