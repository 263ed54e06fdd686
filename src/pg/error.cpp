/*
 * Builds error values from a kind and a message, and maps each kind to a fixed string literal.
 */
#include "pg/error.hpp"

namespace pg {

// Leaves `sqlstate`, `constraint` and `cause` empty; a caller that has them sets them on the
// returned value.
Error make_error(ErrorKind kind, std::string message) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Config: return "config";
        case ErrorKind::Connect: return "connect";
        case ErrorKind::Connection: return "connection";
        case ErrorKind::Server: return "server";
        case ErrorKind::PoolTimeout: return "pool-timeout";
        case ErrorKind::NoRows: return "no-rows";
        case ErrorKind::Decode: return "decode";
        case ErrorKind::CommitRolledBack: return "commit-rolled-back";
        case ErrorKind::Usage: return "usage";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; without a
    // `default`, compilers can warn about a new kind that lacks a case.
    return "unknown";
}

}  // namespace pg
