#pragma once
// Where a thread is created, changed and deleted, for every face: each operation opens the repository for the
// acting user inside one unit of work, applies the thread rules of core/access, writes, stores the thread's
// event and its mention events, commits and publishes.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/repo_thread.hpp"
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

namespace ops::thread {

// A live thread of the repository by number; a number no thread can carry finds none. Absence is the store's
// NotFound.
boost::asio::awaitable<Result<models::RepoThread>> find(pg::Executor db, models::RepoId repo, std::int64_t number);

// `find`, locking the thread row until the unit of work ends: what every reply write starts with, so its
// checks see the replies as the writes before it left them.
boost::asio::awaitable<Result<models::RepoThread>> lock(pg::Executor db, models::RepoId repo, std::int64_t number);

// The 403 of a thread change the rules refuse: "repo_thread_write_access" "Write access to thread required.".
OpError write_refused();

// Whether `actor` may change `thread` of `repo` (its text when `text`, else its classification or its
// deletion), by core::access::thread_write: the one rule behind every face's thread writes and the
// controls the pages offer.
core::access::Right write_right(const core::access::Decision& decision, const models::Repo& repo, const models::User& actor,
                                const models::RepoThread& thread, bool text);
// Whether `actor` may delete `thread`: whoever may change its classification, in an archived repository too
// (core::access::thread_delete).
core::access::Right delete_right(const core::access::Decision& decision, const models::Repo& repo, const models::User& actor,
                                 const models::RepoThread& thread);

struct CreateInput {
    std::string title;
    std::string body;
    models::RepoThreadKind kind = models::RepoThreadKind::Discussion;
    models::RepoThreadStatus status = models::RepoThreadStatus::Open;
    models::RepoThreadPriority priority = models::RepoThreadPriority::Now;
    models::RepoThreadSize size = models::RepoThreadSize::Small;
};

// Anyone who may read the repository opens a thread, while it is writable. A draft mentions nobody. Each
// write has a form for a caller whose token its unit of work judges (ops/caller.hpp) and one for a user
// judged already.
boost::asio::awaitable<Result<models::RepoThread>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                          const CreateInput& input);
boost::asio::awaitable<Result<models::RepoThread>> create(const core::state::AppState& state, const models::User& actor,
                                                          const RepoLocator& locator, const CreateInput& input);

// `create`, then the attachments linked to the new thread in the same unit of work; nothing is attached
// (and no attachment rule asked) when the form names nothing. A file written before a failed commit is
// removed again.
boost::asio::awaitable<Result<models::RepoThread>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                           const RepoLocator& locator, const CreateInput& input,
                                                                           const Attachments& attachments);
// The same, for a page form: its one-time value is noted with the thread.
boost::asio::awaitable<Result<models::RepoThread>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                           const RepoLocator& locator, const CreateInput& input,
                                                                           const Attachments& attachments,
                                                                           const FormOnce<models::RepoThread>& once);

// The thread rules of `write_right`: the text its author and staff, the classification the owning team's
// members too. Mentions are news once the thread is out of draft, and then only names it did not hold before.
boost::asio::awaitable<Result<models::RepoThread>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                          std::int64_t number, const models::RepoThreadUpdate& change);
boost::asio::awaitable<Result<models::RepoThread>> update(const core::state::AppState& state, const models::User& actor,
                                                          const RepoLocator& locator, std::int64_t number,
                                                          const models::RepoThreadUpdate& change);

// Its author, staff, or a member of the owning team (`delete_right`). A delete that raced another finds no
// live row: NotFound, and only one of them stores the event.
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                            std::int64_t number);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                            std::int64_t number);

}  // namespace ops::thread
