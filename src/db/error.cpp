/*
 * Turns database-client failures into store errors and renders those errors as text. db_error()
 * sorts a failure into a kind, the factories attach the payload for that kind, and message(),
 * cause() and debug() go by the kind to pick what to show.
 */
#include "db/error.hpp"

#include <fmt/format.h>

namespace models {

DbError DbError::constraint(std::string name) {
    DbError e(Kind::Constraint);
    e.constraint_ = std::move(name);
    return e;
}

DbError DbError::driver(pg::Error error) {
    DbError e(Kind::Driver);
    e.driver_ = std::move(error);
    return e;
}

std::string DbError::message() const {
    // The switch has no default, so a compiler's switch warning can point out a new Kind; the
    // return below covers a value outside the list.
    switch (kind_) {
        case Kind::NotFound: return "not found";
        case Kind::Constraint: return fmt::format("constraint violated: {}", constraint_);
        case Kind::UserInactive: return "user is inactive";
        case Kind::UserNotStaff: return "user is not a staff member";
        case Kind::Password: return "password verification failed";
        case Kind::ApiTokenNotFound: return "API token not found";
        case Kind::ApiTokenInactive: return "API token is inactive";
        case Kind::ApiTokenExpired: return "API token is expired";
        case Kind::Driver: return driver_.message;
    }
    return "unknown database error";
}

std::string DbError::cause() const { return kind_ == Kind::Driver ? driver_.cause : std::string(); }

std::string DbError::debug() const {
    switch (kind_) {
        case Kind::NotFound: return "NotFound";
        case Kind::Constraint: return fmt::format("Constraint(\"{}\")", constraint_);
        case Kind::UserInactive: return "UserInactive";
        case Kind::UserNotStaff: return "UserNotStaff";
        case Kind::Password: return "Password";
        case Kind::ApiTokenNotFound: return "ApiTokenNotFound";
        case Kind::ApiTokenInactive: return "ApiTokenInactive";
        case Kind::ApiTokenExpired: return "ApiTokenExpired";
        case Kind::Driver:
            // The sqlstate brings its own leading space, so an error without one ends right after
            // the quoted message.
            return fmt::format("Driver({} \"{}\"{})", pg::kind_name(driver_.kind), driver_.message,
                               driver_.sqlstate.empty() ? "" : fmt::format(" {}", driver_.sqlstate));
    }
    return "Unknown";
}

DbError db_error(pg::Error error) {
    if (error.kind == pg::ErrorKind::NoRows) return DbError::not_found();
    // Keeps just the constraint's name and drops the message and sqlstate. A server error naming
    // no constraint, such as a syntax error, goes on to Driver.
    if (error.kind == pg::ErrorKind::Server && !error.constraint.empty()) return DbError::constraint(std::move(error.constraint));
    return DbError::driver(std::move(error));
}

}  // namespace models
