#pragma once
// The one error type of every store operation, and the single mapping from database-client failures.
#include <expected>
#include <string>

#include "pg/error.hpp"

namespace models {

class DbError {
public:
    enum class Kind {
        NotFound,
        Constraint,
        UserInactive,
        UserNotStaff,
        Password,
        ApiTokenNotFound,
        ApiTokenInactive,
        ApiTokenExpired,
        Driver,
    };

    static DbError not_found() { return DbError(Kind::NotFound); }
    // Also used by stores that refuse a write for a rule of their own (reserved names, event scopes).
    static DbError constraint(std::string name);
    static DbError driver(pg::Error error);
    explicit DbError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // The constraint name for Constraint, else empty.
    const std::string& constraint_name() const { return constraint_; }
    // The client error for Driver.
    const pg::Error& driver_error() const { return driver_; }

    // Display text: "not found", "constraint violated: <name>", ..., or the client's own message for Driver.
    std::string message() const;
    // The underlying cause: for Driver the client error's own cause (may be empty), else empty.
    std::string cause() const;
    // The variant name, with the payload for Constraint and Driver: Constraint("unique_user_username").
    std::string debug() const;

    friend bool operator==(const DbError& a, const DbError& b) {
        return a.kind_ == b.kind_ && a.constraint_ == b.constraint_ && a.driver_.message == b.driver_.message;
    }

private:
    Kind kind_;
    std::string constraint_;
    pg::Error driver_;
};

// The mapping every store applies to a failed client call: no row where one was required is NotFound, a
// server error naming a constraint is Constraint with that name, everything else is Driver.
DbError db_error(pg::Error error);

template <class T>
using DbResult = std::expected<T, DbError>;

// Shorthand for `std::unexpected(db_error(e))` in store code.
inline std::unexpected<DbError> db_fail(pg::Error error) { return std::unexpected(db_error(std::move(error))); }

}  // namespace models
