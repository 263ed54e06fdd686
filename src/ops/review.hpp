#pragma once
// Where a pull review is written and changed, for every face. Anyone who sees the pull may review it, once
// (one review per pull and author; a deleted one still holds its author's place), while the repository
// is writable (core::access::contribute); a review is changed by its author or staff only
// (core::access::review_write). Every status may be set, "deleted" too: it deletes the review softly.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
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

namespace ops::review {

struct Written {
    models::RepoPullReview review;
    models::User author;
};

struct CreateInput {
    models::RepoPullReviewStatus status{};
    std::string body;
};

// A second review of one author: 409 "constraint_violation" "you have already reviewed this pull. use PUT to
// update your review.". A missing pull: 404 "not_found" "pull number '<n>' not found.". Each write has a form
// for a caller whose token its unit of work judges (ops/caller.hpp) and one for a user judged already.
boost::asio::awaitable<Result<Written>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                               std::int64_t pull_number, const CreateInput& input);
boost::asio::awaitable<Result<Written>> create(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                               std::int64_t pull_number, const CreateInput& input);
// The same, with what the form attaches to the new review, in its unit of work (nothing named: no attachment
// rule runs). A new file written before a failed commit is removed.
boost::asio::awaitable<Result<Written>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                const RepoLocator& locator, std::int64_t pull_number,
                                                                const CreateInput& input, const Attachments& attachments);
// The same, for a page form: its one-time value is noted with the review.
boost::asio::awaitable<Result<Written>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                                const RepoLocator& locator, std::int64_t pull_number,
                                                                const CreateInput& input, const Attachments& attachments,
                                                                const FormOnce<models::RepoPullReview>& once);

// Each member absent keeps the stored value.
struct UpdateInput {
    std::optional<models::RepoPullReviewStatus> status;
    std::optional<std::string> body;
};

// A review of another pull: 404 "repo_pull_review" "Review not found for this pull."; somebody else's: 403
// "repo_pull_review_update" "You can only update your own reviews.".
boost::asio::awaitable<Result<Written>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                               std::int64_t pull_number, const pg::Uuid& review_uuid, const UpdateInput& input);
boost::asio::awaitable<Result<Written>> update(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                               std::int64_t pull_number, const pg::Uuid& review_uuid, const UpdateInput& input);

// A soft delete by the review's author, staff or the repository's owner (the creator of a personal one, an
// owner of its team), archived or not: 403 "repo_pull_review_delete" for anyone else.
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                            std::int64_t pull_number, const pg::Uuid& review_uuid);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                            std::int64_t pull_number, const pg::Uuid& review_uuid);

}  // namespace ops::review
