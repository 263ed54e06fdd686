/*
 * Creates, updates and removes pull reviews, each inside one unit of work that commits as its last
 * fallible step, so a refusal or a failed store call on the way leaves before the commit. The
 * writes share `open_pull`, which judges the caller, the repository and the pull; a change of an
 * existing review then goes through `find_live` and a check of the actor's right to it. The row is
 * written first, then the event built from it is handed to the unit. The forms taking a user wrap
 * it in a `Caller` and go on to the `Caller` forms, so the rules stand in one place.
 */
#include "ops/review.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/validation.hpp"
#include "events/event_emit.hpp"
#include "ops/pull.hpp"
#include "ops/unit_of_work.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;

namespace ops::review {

namespace {

// The repository read (any refusal worded as "repo_access") and open to additions, and a pull of it the
// caller sees, all on the unit's transaction.
struct Place {
    // Moved out of the lookup's result, so the callers may keep references into a `Place` for as
    // long as they hold it.
    OpenRepo opened;
    models::RepoPull pull;
    // Not owned: this pointer is passed on from the lookup's result, which ends with `open_pull`,
    // so the user behind it has to outlive the `Place`.
    const models::User* actor;
};

// `writes`: the repository must take additions too; a deletion asks only that it be readable. The unit's
// caller is judged beside the repository's lookup.
asio::awaitable<Result<Place>> open_pull(UnitOfWork& uow, const RepoLocator& locator, std::int64_t number, bool writes) {
    auto found = co_await open_repo_for_caller(uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    // The visibility check below takes an optional viewer; here one is present in every case,
    // since the lookup has already yielded an actor.
    const std::optional<models::User> viewer(*found->actor);
    auto* opened = &found->opened;
    const auto& read = opened->decision.read;
    if (!read) co_return fail(OpError::access(*read.refusal, Reason::RepoAccess, "You do not have access to this repo."));
    // Skipping this for a deletion is what lets a review be removed from a repository that can be
    // read but takes no additions.
    if (writes) {
        auto open = require(core::access::contribute(opened->decision), opened->repo,
                            OpError::forbidden(Reason::RepoAccess, "You do not have access to this repo."));
        if (!open) co_return fail(std::move(open.error()));
    }
    // Built once because an out-of-range number and a number with no row must read the same, and
    // the visibility check is given this very answer too, for a pull the viewer may not see.
    const auto missing = OpError::not_found(Reason::NotFound, fmt::format("pull number '{}' not found.", number));
    // Tested before the cast, which would wrap: 4294967297 (2^32 + 1) narrows to 1 and would open
    // pull 1 instead of being answered as not found.
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) co_return fail(missing);
    auto pull = co_await models::repo_pull::find_by_number(uow.db(), opened->repo.id, static_cast<std::int32_t>(number));
    if (!pull) {
        // Only a missing row becomes the 404; other store errors keep their own meaning through
        // `store_fail`.
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return fail(missing);
        co_return store_fail(std::move(pull.error()));
    }
    auto visible = pull::require_visible(*opened, *pull, viewer, missing);
    if (!visible) co_return fail(std::move(visible.error()));
    // Comes after the visibility check, so a pull the caller may not see is not handed to the
    // unit.
    uow.in_hand().pull(*pull);
    co_return Place{std::move(*opened), std::move(*pull), found->actor};
}

// A live review of that pull.
asio::awaitable<Result<models::RepoPullReview>> find_live(pg::Executor db, const models::RepoPull& pull, const pg::Uuid& uuid) {
    auto review = co_await models::repo_pull_review::find_by_uuid(db, uuid);
    if (!review) {
        if (review.error().is(models::DbError::Kind::NotFound))
            co_return fail(
                OpError::not_found(Reason::NotFound, fmt::format("repo pull review with uuid '{}' not found.", uuid.to_string())));
        co_return store_fail(std::move(review.error()));
    }
    // The lookup goes by uuid alone, so the pull named in the request has to be matched here. A
    // review stored with pull id 8 and asked for under pull id 7 is found above and refused here;
    // without this it could be changed through a pull it does not belong to.
    if (review->repo_pull_id != pull.id) co_return fail(OpError::not_found(Reason::ReviewMissing, "Review not found for this pull."));
    co_return std::move(*review);
}

}  // namespace

asio::awaitable<Result<Written>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                         const RepoLocator& locator, std::int64_t pull_number, const CreateInput& input,
                                                         const Attachments& attachments) {
    // For callers with no page form: an empty one-time value takes them through the same path.
    const FormOnce<models::RepoPullReview> none;
    co_return co_await create_with_attachments(state, actor, locator, pull_number, input, attachments, none);
}

namespace {

// The body behind the other create forms. The steps after the insert need the stored row, and they
// run before the commit, so a failure in noting the form, in the mentions or in the attachments
// means the review is not committed either.
asio::awaitable<Result<Written>> create_with_attachments(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                         std::int64_t pull_number, const CreateInput& input, const Attachments& attachments,
                                                         const FormOnce<models::RepoPullReview>& once) {
    using Failed = std::unexpected<OpError>;
    // Judged before the unit begins, so an overlong body is refused without touching the store,
    // and also ahead of any refusal about the caller, the repository or the pull.
    if (auto refused = too_long({{"body", &input.body, core::validation::text_limit::kBody}})) co_return Failed(*refused);
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return Failed(std::move(uow.error()));
    auto place = co_await open_pull(*uow, locator, pull_number, true);
    if (!place) co_return Failed(std::move(place.error()));
    const models::User& actor = *place->actor;
    const auto& repo = place->opened.repo;
    const auto& the_pull = place->pull;
    auto review = co_await models::repo_pull_review::create(uow->db(), the_pull.id, actor.id, input.status, input.body);
    // No earlier lookup asks whether the author has reviewed already: the insert itself decides,
    // so two requests arriving together cannot both pass. The constraint's name is matched as
    // text, so renaming it in the schema without changing it here would turn this answer into the
    // general store error.
    if (!review) {
        const auto& e = review.error();
        if (e.is(models::DbError::Kind::Constraint) && e.constraint_name() == "unique_repo_pull_review_user")
            co_return Failed(OpError::conflict(Reason::Constraint, "you have already reviewed this pull. use PUT to update your review.")
                                 .with_constraint("unique_repo_pull_review_user"));
        co_return Failed(OpError::store(std::move(review.error())));
    }
    auto noted = co_await note_form_once(*uow, actor, once, *review);
    if (!noted) co_return Failed(std::move(noted.error()));
    const auto& team_slug = place->opened.team_slug;
    uow->event(event_emit::pull_review_event("pull-review-created", actor, repo, the_pull, *review, team_slug));
    const auto mentions = core::validation::extract_mentions(input.body);
    // Holds pointers to the pull and the review, so neither may be moved from until the mentions
    // are done; the review is moved only into the final result.
    const event_emit::MentionSource subject{event_emit::MentionSource::PullReview{&the_pull, &*review}};
    auto mentioned = co_await uow->mentions(actor, repo, team_slug, subject, mentions);
    if (!mentioned) co_return Failed(std::move(mentioned.error()));
    const ops::attachment_ops::AttachmentTarget target{ops::attachment_ops::AttachmentTarget::PullReview{the_pull, *review}};
    auto written = co_await attach_named(*uow, repo, target, attachments, actor);
    if (!written) co_return Failed(std::move(written.error()));
    // Commits through the attachment helper, which is given what was written, because new files
    // have to go again if the commit fails. `update` and `remove` write no files and commit the
    // unit directly.
    auto committed = co_await commit_attached(*uow, repo, *written);
    if (!committed) co_return Failed(std::move(committed.error()));
    // The actor is the author here, as the row was created with `actor.id`. It is copied, so the
    // result does not depend on the caller's lifetime.
    co_return Written{std::move(*review), actor};
}

}  // namespace

asio::awaitable<Result<Written>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                         const RepoLocator& locator, std::int64_t pull_number, const CreateInput& input,
                                                         const Attachments& attachments, const FormOnce<models::RepoPullReview>& once) {
    // The `Caller` lives in this frame and is passed by reference, so the inner call must be
    // awaited here, not returned unawaited. Its type also picks the overload in the unnamed
    // namespace: passing `actor` instead would call this same function again without end.
    Caller caller(actor);
    co_return co_await create_with_attachments(state, caller, locator, pull_number, input, attachments, once);
}

asio::awaitable<Result<Written>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                        std::int64_t pull_number, const CreateInput& input) {
    // Nothing attached and no form to note: a plain create differs from the page's only in these
    // two empty values.
    const Attachments none;
    const FormOnce<models::RepoPullReview> once;
    auto created = co_await create_with_attachments(state, caller, locator, pull_number, input, none, once);
    if (!created) co_return fail(std::move(created.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<Written>> create(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                        std::int64_t pull_number, const CreateInput& input) {
    Caller caller(actor);
    co_return co_await create(state, caller, locator, pull_number, input);
}

asio::awaitable<Result<Written>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                        std::int64_t pull_number, const pg::Uuid& review_uuid, const UpdateInput& input) {
    if (auto refused = too_long({{"body", core::validation::text_of(input.body), core::validation::text_limit::kBody}})) {
        co_return fail(*refused);
    }
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // An update needs a repository open to additions, as a create does, even when the review is
    // the actor's own.
    auto place = co_await open_pull(*uow, locator, pull_number, true);
    if (!place) co_return fail(std::move(place.error()));
    const models::User& actor = *place->actor;
    const auto& repo = place->opened.repo;
    const auto& the_pull = place->pull;
    auto review = co_await find_live(uow->db(), the_pull, review_uuid);
    if (!review) co_return fail(std::move(review.error()));
    // Asked with the review just read in this unit, since the right depends on who created it as
    // well as on the repository's decision.
    auto right = core::access::review_write(place->opened.decision, review->created_by_id == actor.id, actor.is_staff.value);
    auto allowed = require(right, repo, OpError::forbidden(Reason::ReviewUpdateOwnOnly, "You can only update your own reviews."));
    if (!allowed) co_return fail(std::move(allowed.error()));

    // Lost when a concurrent write deleted the review since it was read: the store's NotFound.
    auto updated = co_await models::repo_pull_review::update(uow->db(), review->id, input.status, input.body);
    if (!updated) co_return store_fail(std::move(updated.error()));
    const auto& team_slug = place->opened.team_slug;
    uow->event(event_emit::pull_review_event("pull-review-updated", actor, repo, the_pull, *updated, team_slug));
    // Only names the earlier text did not hold are news.
    const auto added = core::validation::added_mentions(core::validation::extract_mentions(review->body),
                                                        core::validation::extract_mentions(input.body.value_or(review->body)));
    // With no new body the stored text was compared with itself above, so `added` is empty. If the
    // old text names ann and the new one ann and bob, only bob is passed on.
    const event_emit::MentionSource subject{event_emit::MentionSource::PullReview{&the_pull, &*updated}};
    auto mentioned = co_await uow->mentions(actor, repo, team_slug, subject, added);
    if (!mentioned) co_return fail(std::move(mentioned.error()));
    // The result names the review's creator, not its editor: when staff edit somebody else's
    // review the creator is loaded. This is done before the commit, so a failed load is not
    // reported for a change already stored.
    models::User author = actor;
    if (updated->created_by_id != actor.id) {
        auto loaded = co_await models::user::find_by_id(uow->db(), updated->created_by_id);
        if (!loaded) co_return store_fail(std::move(loaded.error()));
        author = std::move(*loaded);
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Written{std::move(*updated), std::move(author)};
}

asio::awaitable<Result<Written>> update(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                        std::int64_t pull_number, const pg::Uuid& review_uuid, const UpdateInput& input) {
    Caller caller(actor);
    co_return co_await update(state, caller, locator, pull_number, review_uuid, input);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                     std::int64_t pull_number, const pg::Uuid& review_uuid) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto place = co_await open_pull(*uow, locator, pull_number, false);
    if (!place) co_return fail(std::move(place.error()));
    const models::User& actor = *place->actor;
    const auto& repo = place->opened.repo;
    const auto& the_pull = place->pull;
    auto review = co_await find_live(uow->db(), the_pull, review_uuid);
    if (!review) co_return fail(std::move(review.error()));
    // Any one of three grounds is enough: author, staff or manager. For a review by user 5, user 9
    // who is not staff passes with Manager standing and is refused without it.
    const bool owner = place->opened.decision.standing == core::access::Standing::Manager;
    if (review->created_by_id != actor.id && !actor.is_staff.value && !owner)
        co_return fail(OpError::forbidden(Reason::ReviewDeleteRefused, "You can only delete your own reviews, or you must own the repo."));
    auto removed = co_await models::repo_pull_review::remove(uow->db(), review->id);
    if (!removed) co_return store_fail(std::move(removed.error()));
    const auto& team_slug = place->opened.team_slug;
    // Built from the row the removal returned, not from the earlier read, so the event carries the
    // review as it stands after the change.
    uow->event(event_emit::pull_review_event("pull-review-deleted", actor, repo, the_pull, *removed, team_slug));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                     std::int64_t pull_number, const pg::Uuid& review_uuid) {
    Caller caller(actor);
    co_return co_await remove(state, caller, locator, pull_number, review_uuid);
}

}  // namespace ops::review
