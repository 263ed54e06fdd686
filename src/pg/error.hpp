#pragma once
// The database client's error value. Stores turn it into models::DbError in one place (db/error.hpp);
// nothing above the stores looks at it.
#include <string>

namespace pg {

enum class ErrorKind {
    Config,            // the URL or options could not be used; nothing was contacted
    Connect,           // opening a connection failed (server down, refused, TLS required but absent)
    Connection,        // an open connection broke while a statement was in flight
    Server,            // the server answered a statement with an error
    PoolTimeout,       // no connection became free within the acquire wait
    NoRows,            // a statement that must return one row returned none
    Decode,            // a column could not be read into the asked type
    CommitRolledBack,  // COMMIT was answered with ROLLBACK: an earlier statement had aborted the transaction
    Usage,             // the API was used out of order (statement on a finished transaction, ...)
};

struct Error {
    ErrorKind kind = ErrorKind::Usage;
    std::string message;     // shown to operators and, for Driver errors, as the store error's text
    std::string sqlstate;    // five-character code for Server errors, else empty
    std::string constraint;  // the server's constraint-name field, when it named one
    std::string cause;       // an underlying reason, when the message summarises one

    bool is_server() const { return kind == ErrorKind::Server; }
};

Error make_error(ErrorKind kind, std::string message);

// Short English name of the kind, for logs and test output.
const char* kind_name(ErrorKind kind);

}  // namespace pg
