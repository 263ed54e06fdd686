/*
 * Builds the refusals that need more than a kind, a reason and a message. Each builder starts from
 * the private constructor, which derives the code from the reason, and then sets the extra field
 * that a face reads back through its accessor: the access refusal, the store error, the wait or
 * the record.
 */
#include "ops/error.hpp"

#include <boost/json/object.hpp>

namespace ops {

OpError OpError::archived() {
    OpError e(Kind::Archived, Reason::Archived, "Archived repos are read-only.");
    e.access_ = core::access::Refusal::Archived;
    return e;
}

OpError OpError::sign_in_required() {
    OpError e(Kind::SignInRequired, Reason::SignInRequired, "Sign in required.");
    e.access_ = core::access::Refusal::SignInRequired;
    return e;
}

OpError OpError::store(models::DbError error, Stage stage) {
    OpError e(Kind::Store, Reason::Unnamed, {});
    // With this set, db() and is_missing_row() see the store's error. Code and message say nothing
    // of it, since the reason is Unnamed and the text empty.
    e.db_ = std::move(error);
    e.stage_ = stage;
    return e;
}

OpError OpError::missing(Reason r, std::string message, models::DbError error) {
    OpError e(Kind::NotFound, r, std::move(message));
    // The kind is NotFound, yet db_ is filled too, so debug() prints the store's error and not
    // this message.
    e.db_ = std::move(error);
    return e;
}

OpError OpError::unavailable(Reason r, std::string message, std::chrono::seconds retry_after) {
    OpError e(Kind::Unavailable, r, std::move(message));
    e.retry_after_ = retry_after;
    return e;
}

OpError OpError::not_leased() {
    return unavailable(Reason::ServerNotLeased, "This server is not taking new work; retry shortly.", std::chrono::seconds(5));
}

OpError OpError::with_record(boost::json::object record) && {
    // Held as shared and const: copies of the error point to one record, which none of them can
    // change.
    record_ = std::make_shared<const boost::json::object>(std::move(record));
    return std::move(*this);
}

OpError OpError::repo_missing(std::string message) {
    OpError e(Kind::NotFound, Reason::NotFound, std::move(message));
    e.repo_missing_ = true;
    return e;
}

namespace {

OpError::Kind access_kind(core::access::Refusal refusal) {
    using R = core::access::Refusal;
    if (refusal == R::NotFound) return OpError::Kind::NotFound;
    if (refusal == R::Archived) return OpError::Kind::Archived;
    if (refusal == R::SignInRequired) return OpError::Kind::SignInRequired;
    // Whatever the three tests above do not name becomes Forbidden, including a refusal added
    // later.
    return OpError::Kind::Forbidden;
}

}  // namespace

OpError OpError::access(core::access::Refusal refusal, Reason r, std::string message) {
    OpError e(access_kind(refusal), r, std::move(message));
    e.access_ = refusal;
    return e;
}

std::optional<OpError> too_long(std::initializer_list<core::validation::TextField> fields) {
    auto problem = core::validation::first_too_long(fields);
    if (!problem) return std::nullopt;
    return OpError::invalid(Reason::Validation, std::move(*problem));
}

OpError argument_refused() { return OpError::invalid(Reason::ArgumentRefused, "Invalid argument."); }

std::string OpError::debug() const {
    if (db_) return "Store " + db_->debug();
    // Indexed by the number of the Kind, so the order must follow the enum: Conflict is 2 and
    // reads the third name. A kind added there needs its name at the same place here.
    static constexpr const char* kNames[] = {"NotFound", "Forbidden", "Conflict", "Invalid", "Archived",   "SignInRequired",
                                             "Store",    "Internal",  "TooLarge", "Gone",    "Unavailable"};
    return std::string(kNames[static_cast<int>(kind_)]) + " " + code_ + ": " + message_;
}

}  // namespace ops
