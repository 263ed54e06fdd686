#pragma once
// The error of every REST handler and its JSON body. Store errors reach the client only through the
// mappings below, so a driver's own text never leaves the server.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "face/error_body.hpp"
#include "http/response.hpp"
#include "ops/error.hpp"

namespace api {

class ApiError {
public:
    enum class Kind {
        Conflict,
        BadRequest,
        NotFound,
        Unauthorized,
        Forbidden,
        Internal,
        PayloadTooLarge,
        Gone,
        ServiceUnavailable,
        RateLimited
    };

    static ApiError conflict(std::string code, std::string detail, std::optional<std::vector<std::string>> paths = std::nullopt);
    static ApiError bad_request(std::string code, std::string detail) { return {Kind::BadRequest, std::move(code), std::move(detail)}; }
    static ApiError not_found(std::string code, std::string detail) { return {Kind::NotFound, std::move(code), std::move(detail)}; }
    static ApiError unauthorized(std::string code, std::string detail) { return {Kind::Unauthorized, std::move(code), std::move(detail)}; }
    static ApiError forbidden(std::string code, std::string detail) { return {Kind::Forbidden, std::move(code), std::move(detail)}; }
    static ApiError internal(std::string code, std::string detail) { return {Kind::Internal, std::move(code), std::move(detail)}; }
    static ApiError payload_too_large(std::string code, std::string detail) {
        return {Kind::PayloadTooLarge, std::move(code), std::move(detail)};
    }
    static ApiError gone(std::string code, std::string detail) { return {Kind::Gone, std::move(code), std::move(detail)}; }
    // `retry_after` in whole seconds, written as given.
    static ApiError service_unavailable(std::string code, std::string detail, std::optional<std::uint64_t> retry_after = std::nullopt);
    static ApiError rate_limited(std::string detail, std::uint64_t retry_after);

    Kind kind() const { return kind_; }
    int status() const;
    const std::string& code() const { return code_; }
    const std::string& detail() const { return detail_; }
    const std::optional<std::vector<std::string>>& conflict_paths() const { return conflict_paths_; }
    std::optional<std::uint64_t> retry_after() const { return retry_after_; }

    http::Response into_response() const;

private:
    ApiError(Kind k, std::string code, std::string detail) : kind_(k), code_(std::move(code)), detail_(std::move(detail)) {}
    Kind kind_;
    std::string code_;
    std::string detail_;
    std::optional<std::vector<std::string>> conflict_paths_;
    std::optional<std::uint64_t> retry_after_;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The JSON body of every REST error; the status is set by ApiError::into_response.
using face::ErrorBody;
using face::write_error_body;

// Errors of handler helpers that carry a message of their own besides a store error.
struct ModelError {
    enum class Kind { Db, NotFound, Conflict };
    Kind kind;
    models::DbError db{models::DbError::Kind::Driver};
    std::string message;

    static ModelError from_db(models::DbError e) { return {Kind::Db, std::move(e), {}}; }
    static ModelError not_found(std::string m) { return {Kind::NotFound, models::DbError(models::DbError::Kind::NotFound), std::move(m)}; }
    static ModelError conflict(std::string m) { return {Kind::Conflict, models::DbError(models::DbError::Kind::Driver), std::move(m)}; }
};

ApiError api_error_from_db(const models::DbError& e);
ApiError api_error_from_model_error(const ModelError& e);
// The one answer of an operation's error: a refusal with its own status, code and message, a store error
// through api_error_from_db (a lost connection and a failed commit are 500 "db_error" like any driver failure).
ApiError api_error_from_op(const ops::OpError& e);

// The fallback of /api/v1: 404 {"error":"not_found","detail":"Not found."}.
ApiError not_found();

}  // namespace api
