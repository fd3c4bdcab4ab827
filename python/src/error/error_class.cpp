// The kind-to-exception table of the boundary, kept free of Python so it can be tested alone.
#include "error/error_class.hpp"

namespace brevla::py {

ErrorClass error_class(const HipoError& error) {
    switch (error.without_paths().kind()) {
        case ErrorKind::Io:
            return ErrorClass::OSError;
        case ErrorKind::UnknownCompression:
        case ErrorKind::ColumnLengthMismatch:
        case ErrorKind::InPlaceTagUnsupported:
        case ErrorKind::SchemaParse:
        case ErrorKind::InvalidGlob:
        case ErrorKind::InvalidArgument:
        case ErrorKind::BankTooLarge:  // only a batch to write can be too large
            return ErrorClass::ValueError;
        case ErrorKind::UnknownSchema:
        case ErrorKind::UnknownColumn:
            return ErrorClass::KeyError;
        case ErrorKind::TypeMismatch:
            return ErrorClass::TypeError;
        case ErrorKind::EventIndexOutOfRange:
            return ErrorClass::IndexError;
        case ErrorKind::ThreadPool:
            return ErrorClass::BrevlaError;
        case ErrorKind::Interrupted:
            return ErrorClass::Interrupted;
        case ErrorKind::FileTooSmall:
        case ErrorKind::BadMagic:
        case ErrorKind::UnsupportedVersion:
        case ErrorKind::CorruptRecord:
        case ErrorKind::InvalidTagName:
        case ErrorKind::InvalidUsage:
        case ErrorKind::Compression:
        case ErrorKind::DecompressUnderflow:
        case ErrorKind::IndexMismatch:
        case ErrorKind::AtOffset:
        case ErrorKind::Path:  // unreachable after peeling; kept so the switch is total
            return ErrorClass::CorruptFileError;
    }
    return ErrorClass::CorruptFileError;
}

}  // namespace brevla::py
