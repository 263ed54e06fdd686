#pragma once
// The one error of every operation: a refusal with the code and message the API answers it with, or a store
// error. Operations refuse in these terms only; each face words them in one function of its own
// (api::api_error_from_op, mcp::tools::op_error_result, web::web_error_from_op). A face whose words for a
// refusal differ switches on its `Reason`, never on its code or text.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "core/validation.hpp"
#include "db/error.hpp"
#include "ops/constraint.hpp"
#include "ops/reason.hpp"

namespace boost::json {
class object;
}

namespace ops {

class OpError {
public:
    enum class Kind {
        NotFound,
        Forbidden,
        Conflict,
        Invalid,
        Archived,        // the repository is read-only while archived
        SignInRequired,  // the action needs an account and there is none
        Store,           // a store or database failure, or a row the store did not find
        Internal,        // a failure outside the store (the repository on disk); logged where it happened
        TooLarge,        // an input over a size limit (a file, a group of files)
        Gone,            // what the request names has ended (a lock lease that ran out)
        Unavailable,     // a service too busy to answer now; the caller may ask again after retry_after()
    };

    // Where a store failure happened: faces that answer a lost connection or a failed commit in words of
    // their own tell them apart from a failed statement.
    enum class Stage { Connect, Statement, Commit };

    // Each refusal names its reason, and the code is the reason's (`reason_code`).
    static OpError not_found(Reason r, std::string message) { return {Kind::NotFound, r, std::move(message)}; }
    static OpError forbidden(Reason r, std::string message) { return {Kind::Forbidden, r, std::move(message)}; }
    static OpError conflict(Reason r, std::string message) { return {Kind::Conflict, r, std::move(message)}; }
    static OpError invalid(Reason r, std::string message) { return {Kind::Invalid, r, std::move(message)}; }
    static OpError too_large(Reason r, std::string message) { return {Kind::TooLarge, r, std::move(message)}; }
    static OpError gone(Reason r, std::string message) { return {Kind::Gone, r, std::move(message)}; }
    static OpError unavailable(Reason r, std::string message, std::chrono::seconds retry_after);
    static OpError internal(Reason r, std::string message) { return {Kind::Internal, r, std::move(message)}; }
    // "repo_archived" "Archived repos are read-only."
    static OpError archived();
    // Unavailable "server_not_leased" "This server is not taking new work; retry shortly.", retry after 5 s:
    // what a write that this server would carry out (a fork's clone, a branch or HEAD moved) answers while its
    // lease is not renewed.
    static OpError not_leased();
    static OpError sign_in_required();
    static OpError store(models::DbError error, Stage stage = Stage::Statement);
    static OpError store(pg::Error error, Stage stage = Stage::Statement) { return store(models::db_error(std::move(error)), stage); }

    // A row the operation looked up is not there, as a refusal in the words of a face that names the record
    // ("Timer not found."); the store's NotFound stays readable (`is_missing_row`) for a face that answers
    // every missing row alike.
    static OpError missing(Reason r, std::string message, models::DbError error);

    // No repository row for what a face named: NotFound "not_found" with the locator's own message.
    static OpError repo_missing(std::string message);

    // A refusal of the repository access decision, with the API's words for it; the refusal itself stays
    // readable so a face that words repository refusals its own way can.
    static OpError access(core::access::Refusal refusal, Reason r, std::string message);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    // What went wrong, for a face that words this refusal its own way; Unnamed when no face does.
    Reason reason() const { return reason_; }
    // Set for Store only.
    const std::optional<models::DbError>& db() const { return db_; }
    Stage stage() const { return stage_; }
    // Set when the refusal is the repository access decision's.
    std::optional<core::access::Refusal> access_refusal() const { return access_; }
    bool is_repo_missing() const { return repo_missing_; }
    // A store NotFound, or `missing`: the row the operation looked for is not there.
    bool is_missing_row() const { return db_ && db_->is(models::DbError::Kind::NotFound); }

    // The store constraint a refusal stands for, kept for a face that words that rule its own way: its kind to
    // switch on, and the store's name for an answer that shows it ("" when there is none).
    OpError with_constraint(std::string name) && {
        constraint_ = constraint_of(name);
        constraint_name_ = std::move(name);
        return std::move(*this);
    }
    std::optional<Constraint> constraint() const { return constraint_; }
    const std::string& constraint_name() const { return constraint_name_; }

    // The paths a refusal is about (the conflicting files of a merge), for a face that lists them.
    OpError with_paths(std::vector<std::string> paths) && {
        paths_ = std::move(paths);
        return std::move(*this);
    }
    const std::vector<std::string>& paths() const { return paths_; }

    // The name a refusal is about (the branch a pull named), for a face that words the refusal around it.
    OpError with_subject(std::string name) && {
        subject_ = std::move(name);
        return std::move(*this);
    }
    const std::string& subject() const { return subject_; }

    // The record a refusal is about, as the faces show it (the refused ticket of a deadlock), for a face that
    // answers it beside the refusal.
    OpError with_record(boost::json::object record) &&;
    const boost::json::object* record() const { return record_.get(); }

    // Unavailable, and a refusal for asking too often (a throttled sign-in): how long the caller should wait
    // before asking again.
    std::chrono::seconds retry_after() const { return retry_after_; }
    OpError with_retry_after(std::chrono::seconds wait) && {
        retry_after_ = wait;
        return std::move(*this);
    }

    // For logs and test messages: "Forbidden repo_thread_write_access: Write access to thread required.".
    std::string debug() const;

private:
    OpError(Kind k, Reason r, std::string message) : kind_(k), code_(reason_code(r)), message_(std::move(message)), reason_(r) {}
    Kind kind_;
    std::string code_;
    std::string message_;
    Reason reason_ = Reason::Unnamed;
    std::string subject_;
    std::optional<models::DbError> db_;
    Stage stage_ = Stage::Statement;
    std::optional<core::access::Refusal> access_;
    bool repo_missing_ = false;
    std::optional<Constraint> constraint_;
    std::string constraint_name_;
    std::vector<std::string> paths_;
    std::shared_ptr<const boost::json::object> record_;
    std::chrono::seconds retry_after_{0};
};

template <class T>
using Result = std::expected<T, OpError>;

// The refusal of the first free-text field of an input that is over its length limit: Invalid
// "validation_error" naming the field; nothing when every field fits.
std::optional<OpError> too_long(std::initializer_list<core::validation::TextField> fields);

// An input the face refused in its own words and passed as none: the operation gives it back in its turn, once
// the caller and their right are judged, as Invalid Reason::ArgumentRefused, for the face to answer its own
// refusal there.
OpError argument_refused();

// Shorthands for `std::unexpected(OpError::store(e))` at the store calls of an operation.
inline std::unexpected<OpError> store_fail(models::DbError e) { return std::unexpected(OpError::store(std::move(e))); }
inline std::unexpected<OpError> fail(OpError e) { return std::unexpected(std::move(e)); }

}  // namespace ops
