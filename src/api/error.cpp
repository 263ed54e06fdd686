/*
 * Gives each REST failure its status, code, detail and headers, and translates the errors of lower
 * layers into that form. Store, helper and operation errors each have a mapping, and the mappings
 * call one another so that the same condition gets the same answer whichever layer reports it.
 * ApiError::into_response then writes the result as a JSON response. Driver failures end in one
 * generic 500 whose text holds nothing from the driver.
 */
#include "api/error.hpp"

#include "base/json.hpp"

namespace api {

// The paths go into the body as given; nullopt and an empty list stay distinct here, so a caller
// with no paths should pass nullopt.
ApiError ApiError::conflict(std::string code, std::string detail, std::optional<std::vector<std::string>> paths) {
    ApiError e(Kind::Conflict, std::move(code), std::move(detail));
    e.conflict_paths_ = std::move(paths);
    return e;
}

ApiError ApiError::service_unavailable(std::string code, std::string detail, std::optional<std::uint64_t> retry_after) {
    ApiError e(Kind::ServiceUnavailable, std::move(code), std::move(detail));
    e.retry_after_ = retry_after;
    return e;
}

// The code is fixed and the delay is required, so a 429 made here always carries `retry-after`.
ApiError ApiError::rate_limited(std::string detail, std::uint64_t retry_after) {
    ApiError e(Kind::RateLimited, "rate_limited", std::move(detail));
    e.retry_after_ = retry_after;
    return e;
}

int ApiError::status() const {
    switch (kind_) {
        case Kind::Conflict: return 409;
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::Unauthorized: return 401;
        case Kind::Forbidden: return 403;
        case Kind::Internal: return 500;
        case Kind::PayloadTooLarge: return 413;
        case Kind::Gone: return 410;
        case Kind::ServiceUnavailable: return 503;
        case Kind::RateLimited: return 429;
    }
    // Answers a value outside the enumeration; a new Kind without a case above would also end up
    // as a 500.
    return 500;
}

http::Response ApiError::into_response() const {
    auto res = write_error_body(ErrorBody{kind_ == Kind::RateLimited ? std::string("rate_limited") : code_, detail_, conflict_paths_});
    res.status = status();
    // The delay is written for 429 and 503 alone. For example, rate_limited with 30 gives status
    // 429 and `retry-after: 30`, while an absent delay on a 503 adds no header.
    if (retry_after_ && (kind_ == Kind::RateLimited || kind_ == Kind::ServiceUnavailable))
        res.header("retry-after", std::to_string(*retry_after_));
    return res;
}

ApiError api_error_from_db(const models::DbError& e) {
    using K = models::DbError::Kind;
    switch (e.kind()) {
        case K::NotFound: return ApiError::not_found("not_found", "Resource not found.");
        // The operations answer the violations a caller can cause in their own words; any other names its
        // constraint, which tells the caller which rule the input broke.
        case K::Constraint: return ApiError::conflict(std::string(e.constraint_name()), "Constraint violation.");
        case K::UserInactive: return ApiError::forbidden("user_inactive", "User account is inactive.");
        // This and the password case go through the operation mapping, so their codes come from
        // the same Reason values that operations use.
        case K::UserNotStaff: return api_error_from_op(ops::OpError::forbidden(ops::Reason::StaffOnly, "Only available to staff."));
        case K::Password: return api_error_from_op(ops::OpError::invalid(ops::Reason::PasswordWrong, "Invalid password."));
        // An unknown token is a 401, while a known but inactive or expired one is a 403 with a
        // code of its own.
        case K::ApiTokenNotFound: return ApiError::unauthorized("api_token", "Invalid API token.");
        case K::ApiTokenInactive: return ApiError::forbidden("api_token_inactive", "API token is inactive.");
        case K::ApiTokenExpired: return ApiError::forbidden("api_token_expired", "API token has expired.");
        case K::Driver: break;
    }
    return ApiError::internal("db_error", "An internal error occurred.");
}

// NotFound and Conflict answer with the helper's own message and ignore `db`; only the Db kind
// passes its store error on, and its message is not used.
ApiError api_error_from_model_error(const ModelError& e) {
    switch (e.kind) {
        case ModelError::Kind::NotFound: return ApiError::not_found("not_found", e.message);
        case ModelError::Kind::Conflict: return ApiError::conflict("constraint_violation", e.message);
        case ModelError::Kind::Db: break;
    }
    return api_error_from_db(e.db);
}

ApiError api_error_from_op(const ops::OpError& e) {
    using K = ops::OpError::Kind;
    // A missing row is answered as the store answers one, whatever words the operation has for it.
    if (e.is_missing_row()) return api_error_from_db(*e.db());
    switch (e.kind()) {
        case K::NotFound: return ApiError::not_found(e.code(), e.message());
        case K::Forbidden:
        case K::Archived: return ApiError::forbidden(e.code(), e.message());
        case K::Conflict:
            // An empty list is left out altogether, so the error holds nullopt rather than a list
            // without entries.
            if (!e.paths().empty()) return ApiError::conflict(e.code(), e.message(), e.paths());
            return ApiError::conflict(e.code(), e.message());
        case K::Invalid: return ApiError::bad_request(e.code(), e.message());
        case K::TooLarge: return ApiError::payload_too_large(e.code(), e.message());
        // The operation's own code and message are dropped, so the client sees the same 401 as for
        // an unknown token.
        case K::SignInRequired: return ApiError::unauthorized("api_token", "Invalid API token.");
        case K::Internal: return ApiError::internal(e.code(), e.message());
        case K::Gone: return ApiError::gone(e.code(), e.message());
        case K::Unavailable:
            // The delay is always filled in, so even a count of 0 produces a `retry-after` header.
            return ApiError::service_unavailable(e.code(), e.message(), static_cast<std::uint64_t>(e.retry_after().count()));
        case K::Store: break;
    }
    // A store error that carries no details is treated as a driver failure and becomes the 500
    // "db_error".
    return api_error_from_db(e.db().value_or(models::DbError(models::DbError::Kind::Driver)));
}

ApiError not_found() { return ApiError::not_found("not_found", "Not found."); }

}  // namespace api
