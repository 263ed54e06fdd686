#include "web/op_error.hpp"

namespace web {

WebError web_error_from_op(const ops::OpError& error, std::source_location caller) {
    using K = ops::OpError::Kind;
    switch (error.kind()) {
        case K::NotFound: return WebError(WebError::Kind::NotFound, error.code());
        case K::Forbidden:
        case K::Archived: return WebError(WebError::Kind::Forbidden, error.code());
        case K::Conflict: return WebError(WebError::Kind::Conflict, error.code());
        // A field over its bound is named in the operation's message; other refusals keep their code.
        case K::Invalid: return WebError(WebError::Kind::BadRequest, ops::is_validation(error.reason()) ? error.message() : error.code());
        case K::TooLarge: return WebError(WebError::Kind::PayloadTooLarge, error.message());
        case K::SignInRequired: return WebError(WebError::Kind::Unauthorized, error.code());
        case K::Internal: return error::internal_db_error("operation", models::DbError(models::DbError::Kind::Driver), caller);
        // No page answers this yet: an ended thing reads as not found.
        case K::Gone: return WebError(WebError::Kind::NotFound, error.code());
        // The operation's sentence (a server not taking new work says so, and to retry).
        case K::Unavailable: return WebError(WebError::Kind::Unavailable, error.message());
        case K::Store: break;
    }
    const auto& db = *error.db();
    if (db.is(models::DbError::Kind::Driver) || error.stage() != ops::OpError::Stage::Statement)
        return error::internal_db_error("operation", db, caller);
    return error::from_db_error(db);
}

WebError web_error_from_read_op(const ops::OpError& error, std::source_location caller) {
    if (error.is(ops::OpError::Kind::Store)) return error::from_db_error(*error.db());
    return web_error_from_op(error, caller);
}

WebError web_refusal(WebError::Kind kind, ops::Reason reason) { return WebError(kind, std::string(ops::reason_code(reason))); }

std::string op_error_text(const ops::OpError& error) {
    if (error.is(ops::OpError::Kind::Store) || error.is(ops::OpError::Kind::Internal)) return "Something went wrong. Please try again.";
    return error.message();
}

}  // namespace web
