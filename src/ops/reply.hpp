#pragma once
// Where a reply is created, edited (a new version every time), deleted, and one of its versions deleted, for
// every face. Replies are added by anyone who may read the repository and changed by their author or staff
// only (core::access::contribute and reply_write); nothing changes while the repository is archived.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "ops/form_attachments.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "ops/open_repo.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::reply {

// The reply's current version, deleted or not; a number no reply can carry finds none. Absence is the
// store's NotFound.
boost::asio::awaitable<Result<models::RepoThreadReply>> find(pg::Executor db, models::RepoThreadId thread, std::int64_t number);

// 404 "not_found" "repo thread reply '<number>' not found": a reply readers no longer see.
OpError gone(std::int64_t number);

struct CreateInput {
    std::optional<std::int64_t> parent;  // the reply answered; none for a top-level reply
    models::ReplyContent content;
};

// Version 1 of a new reply, numbered under a lock on the thread row. Answering a deleted reply is 409
// "parent_reply_is_deleted" "Cannot reply to a deleted reply.".
boost::asio::awaitable<Result<models::RepoThreadReply>> create(const core::state::AppState& state, const models::User& actor,
                                                               const RepoLocator& locator, std::int64_t thread_number,
                                                               const CreateInput& input);

// The same for a caller whose token the unit of work judges (ops/caller.hpp); a refused token is the
// judgement's store failure, kept in `caller` for the face.
boost::asio::awaitable<Result<models::RepoThreadReply>> create(const core::state::AppState& state, Caller& caller,
                                                               const RepoLocator& locator, std::int64_t thread_number,
                                                               const CreateInput& input);

// `create`, then what the form named linked to the new reply in the same unit of work (nothing runs when
// nothing was named).
boost::asio::awaitable<Result<models::RepoThreadReply>> create_with_attachments(const core::state::AppState& state,
                                                                                const models::User& actor, const RepoLocator& locator,
                                                                                std::int64_t thread_number, const CreateInput& input,
                                                                                const Attachments& attachments);
// The same, for a page form: its one-time value is noted with the reply.
boost::asio::awaitable<Result<models::RepoThreadReply>> create_with_attachments(const core::state::AppState& state,
                                                                                const models::User& actor, const RepoLocator& locator,
                                                                                std::int64_t thread_number, const CreateInput& input,
                                                                                const Attachments& attachments,
                                                                                const FormOnce<models::RepoThreadReply>& once);

// Each member absent keeps the current version's value.
using UpdateInput = models::repo_thread::ReplyChange;

// Whether `actor` may change `reply` of a repository whose decision for them is `decision`: the right `update`
// judges, refused in their words (Forbidden "repo_thread_reply_write_access" "Write access to reply
// required.", or the repository's refusal), for a face that asks before it offers a form.
Result<void> may_change(const core::access::Decision& decision, const models::Repo& repo, const models::RepoThreadReply& reply,
                        const models::User& actor);
// The same right unworded, for a page's controls on every reply it shows (core::access::reply_write).
core::access::Right change_right(const core::access::Decision& decision, const models::RepoThreadReply& reply, const models::User& actor);

// Which of two refusals of a change a face names when a request meets both: the caller's right to change the
// reply, or the reply being deleted.
enum class ChangeOrder {
    RightFirst,    // the right, then the deleted reply
    DeletedFirst,  // the deleted reply, then the right
};

// A new version of the reply, with the mentions its text did not hold before. A deleted reply: 409
// "reply_is_deleted" "Cannot edit a deleted reply." while it stands as a placeholder, `gone` otherwise; it and
// the right (`may_change`) are judged in the face's `order`.
boost::asio::awaitable<Result<models::RepoThreadReply>> update(const core::state::AppState& state, const models::User& actor,
                                                               const RepoLocator& locator, std::int64_t thread_number,
                                                               std::int64_t reply_number, const UpdateInput& input,
                                                               ChangeOrder order = ChangeOrder::RightFirst);

// Every version of the reply marked deleted, by its author or staff, in an archived repository too
// (core::access::reply_delete). An already deleted reply: 409 "reply_already_deleted" "Reply is
// already deleted." while it stands as a placeholder, `gone` otherwise.
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                            std::int64_t thread_number, std::int64_t reply_number);

// One version marked deleted, by the same right as `remove` (404 "not_found" "reply version '<n>' v<v> not found or already deleted" when
// it is not live); removing the last live one deletes the reply, and that is what its event says.
boost::asio::awaitable<Result<void>> remove_version(const core::state::AppState& state, const models::User& actor,
                                                    const RepoLocator& locator, std::int64_t thread_number, std::int64_t reply_number,
                                                    std::int64_t version);

// update, remove and remove_version for a caller whose token the unit of work judges (as create's).
boost::asio::awaitable<Result<models::RepoThreadReply>> update(const core::state::AppState& state, Caller& caller,
                                                               const RepoLocator& locator, std::int64_t thread_number,
                                                               std::int64_t reply_number, const UpdateInput& input,
                                                               ChangeOrder order = ChangeOrder::RightFirst);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                            std::int64_t thread_number, std::int64_t reply_number);
boost::asio::awaitable<Result<void>> remove_version(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                    std::int64_t thread_number, std::int64_t reply_number, std::int64_t version);

}  // namespace ops::reply
