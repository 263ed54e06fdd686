#include "ops/pull.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <utility>

#include "base/unicode.hpp"
#include "core/ref_name.hpp"
#include "core/repo_dir.hpp"
#include "db/team_member.hpp"
#include "git/libgit2.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/repo_init.hpp"
#include "ops/text_write.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/repo_pull_merge_intent.hpp"
#include "db/team.hpp"
#include "events/event_emit.hpp"
#include "ops/pull_source_change.hpp"
#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"
#include "base/log.hpp"
#include "base/test_hold.hpp"

namespace asio = boost::asio;

namespace ops::pull {

namespace {

using Status = models::RepoPullStatus;

bool fits_i32(std::int64_t n) { return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max(); }

OpError maintainer_required() { return OpError::forbidden(Reason::MaintainerRequired, "Maintainer access required."); }

// The store's refusals of a pull row in words a caller can act on; anything else stays a store error.
OpError pull_store_error(models::DbError e) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        if (c == "unique_open_repo_pull_refs")
            return OpError::conflict(Reason::Constraint, "open repo pull already exists for source and target refs").with_constraint(c);
        if (c == "valid_repo_pull_refs")
            return OpError::conflict(Reason::Constraint, "source and target refs must not be identical within the same repo")
                .with_constraint(c);
        if (c == "valid_repo_pull_status")
            return OpError::conflict(Reason::Constraint, "status should be 'open', 'draft', 'closed', or 'merged'").with_constraint(c);
    }
    return OpError::store(std::move(e));
}

// The refusals of a change to a stored pull: a clash with another open pull names its constraint, as any
// other store refusal does; the rest as the create's words.
OpError pull_change_store_error(models::DbError e) {
    if (e.is(models::DbError::Kind::Constraint) && e.constraint_name() == "unique_open_repo_pull_refs") {
        std::string name = e.constraint_name();
        return OpError::store(std::move(e)).with_constraint(std::move(name));
    }
    return pull_store_error(std::move(e));
}

OpError policy_refusal(PullCreateAccess access) {
    using A = PullCreateAccess;
    switch (access) {
        case A::TeamMembersOnly:
            return OpError::forbidden(Reason::PullPolicy,
                                      "Pull creation is limited to team members, repo owners, and staff for this public repo.");
        case A::OwnersOnly:
            return OpError::forbidden(Reason::PullPolicy, "Pull creation is limited to repo owners and staff for this public repo.");
        case A::Archived:
        case A::Allowed: break;
    }
    return OpError::access(core::access::Refusal::Archived, Reason::PullPolicy, "Archived repos are read-only.");
}

OpError private_refused() { return OpError::conflict(Reason::PrivatePullsOnly, "Pulls on private repos cannot be made public."); }

// A public pull is refused in a private repository for everyone, elsewhere where the repository requires
// private pulls and the caller does not stand as a writer.
OpError public_refused(const models::Repo& repo) {
    if (repo.visibility == models::RepoVisibility::Private) return private_refused();
    return OpError::conflict(Reason::PrivatePullsRequired, "This repo requires private pulls.");
}

bool private_source(const models::Repo& target, const models::Repo& source) {
    return source.id != target.id && source.visibility == models::RepoVisibility::Private;
}

// The pull a caller may change, locked until the commit (a merge committed meanwhile is seen, and a merged
// pull stays merged): visible to the caller, not merged, and the caller its author or a writer.
// The unit's caller is judged beside the repository's lookup.
struct Changeable {
    OpenRepo opened;
    models::RepoPull pull;
    const models::User* actor;
};

asio::awaitable<Result<Changeable>> lock_changeable(UnitOfWork& uow, const RepoLocator& locator, std::int64_t number,
                                                    std::optional<Status> requested) {
    auto found = co_await open_repo_for_caller(uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    if (auto read = require_read(found->opened); !read) co_return fail(std::move(read.error()));
    const models::User& actor = *found->actor;
    auto* opened = &found->opened;
    if (!fits_i32(number)) co_return fail(missing(number, opened->repo));
    // A merge of the pull moving its branch ends first: its merge lock before the row, in the order the merge
    // takes them. One round, in this order: the merge lock, the row lock, then what a merge cut off left, read
    // once both are held (a statement of its own, so that it sees what the merge before committed).
    const auto pull_number = static_cast<std::int32_t>(number);
    auto waited = models::repo_pull_merge_intent::wait_merge_lock_by_number_later(uow.db(), opened->repo.id, pull_number);
    if (!waited) co_return store_fail(std::move(waited.error()));
    auto pending = models::repo_pull::find_by_number_for_update_later(uow.db(), opened->repo.id, pull_number);
    if (!pending) co_return store_fail(std::move(pending.error()));
    auto left = co_await models::repo_pull_merge_intent::list_for_pull_number(uow.db(), opened->repo.id, pull_number);
    auto pull = pending->take();
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return fail(missing(number, opened->repo));
        co_return store_fail(std::move(pull.error()));
    }
    if (!left) co_return store_fail(std::move(left.error()));
    std::optional<models::User> viewer(actor);
    auto visible = require_visible(*opened, *pull, viewer, missing(number, opened->repo));
    if (!visible) co_return fail(std::move(visible.error()));
    const OpError merged_read_only = OpError::invalid(Reason::PullMergedReadOnly, "Merged pulls cannot be modified.");
    // A merge that moved the branch and is not recorded yet is recorded now, and the pull is merged.
    auto settled = co_await pull_merge::settle_interrupted(uow, opened->repo, *pull, *left);
    if (!settled) co_return fail(std::move(settled.error()));
    if (*settled) {
        auto committed = co_await uow.commit();
        if (!committed) co_return fail(std::move(committed.error()));
        co_return fail(merged_read_only);
    }
    if (pull->status == Status::Merged) co_return fail(merged_read_only);
    if (requested == Status::Merged) co_return fail(OpError::invalid(Reason::MergeThroughMerge, "Use the merge endpoint to merge a pull."));
    auto right = core::access::pull_author_write(opened->decision, pull->created_by_id == actor.id);
    auto allowed = require(right, opened->repo, maintainer_required());
    if (!allowed) co_return fail(std::move(allowed.error()));
    co_return Changeable{std::move(*opened), std::move(*pull), &actor};
}

// A branch the pull would name that does not exist, in the words of the create rules.
std::optional<OpError> ref_refusal(const PullRefCheck& refs) {
    using RefKind = PullRefCheck::Kind;
    if (refs.kind == RefKind::SourceMissing)
        return OpError::invalid(Reason::SourceRefMissing, fmt::format("Source branch '{}' does not exist in source repo.", refs.branch))
            .with_subject(refs.branch);
    if (refs.kind == RefKind::TargetMissing)
        return OpError::invalid(Reason::TargetRefMissing, fmt::format("Target branch '{}' does not exist in target repo.", refs.branch))
            .with_subject(refs.branch);
    return std::nullopt;
}

// A branch a pull would name that no face may write: the branch-name rule, source first, for names that do
// exist (a name that does not is refused as missing, whatever its shape). Stored names are not judged again,
// so a pull named before the rule can still be retitled.
std::optional<OpError> ref_name_refusal(const std::optional<std::string>& source_ref, const std::optional<std::string>& target_ref) {
    if (source_ref && core::ref_name::branch_name_problem(*source_ref))
        return OpError::invalid(Reason::SourceRefInvalid, "Source branch is not a valid Git branch name.");
    if (target_ref && core::ref_name::branch_name_problem(*target_ref))
        return OpError::invalid(Reason::TargetRefInvalid, "Target branch is not a valid Git branch name.");
    return std::nullopt;
}

// A pull from one repository into itself whose two branches are one name, letter case aside: refused in the
// store's own words, before any branch is looked up (the store compares names as given).
std::optional<OpError> same_branch_refusal(models::RepoId source_repo, models::RepoId target_repo, std::string_view source_ref,
                                           std::string_view target_ref) {
    if (source_repo != target_repo || base::unicode::to_lower(source_ref) != base::unicode::to_lower(target_ref)) return std::nullopt;
    return pull_store_error(models::DbError::constraint("valid_repo_pull_refs"));
}

// A name given that differs from the stored one; a name given again as stored is no change.
std::optional<std::string> changed_name(const std::optional<std::string>& given, const std::string& stored) {
    if (given && *given != stored) return given;
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<PullCreateAccess>> pull_create_access(pg::Executor db, const models::Repo& target,
                                                                    const std::optional<models::User>& user) {
    using P = models::PublicRepoPullPolicy;
    if (target.status == models::RepoStatus::Archived) co_return PullCreateAccess::Archived;
    if (target.visibility == models::RepoVisibility::Private) co_return PullCreateAccess::Allowed;
    const P policy = target.public_repo_pull_policy;
    if (!user) {
        if (policy == P::Any) co_return PullCreateAccess::Allowed;
        co_return policy == P::Team ? PullCreateAccess::TeamMembersOnly : PullCreateAccess::OwnersOnly;
    }
    if (user->is_staff.value || user->id == target.created_by_id || policy == P::Any) co_return PullCreateAccess::Allowed;
    // A personal repository has no team: only its creator and staff pass either policy.
    if (!target.team_id) co_return PullCreateAccess::OwnersOnly;
    auto team = co_await models::team::find_by_id(db, *target.team_id);
    if (!team) co_return store_fail(std::move(team.error()));
    if (policy == P::Owner) {
        auto owner = co_await models::team::is_owner(db, *team, user->id);
        if (!owner) co_return store_fail(std::move(owner.error()));
        co_return *owner ? PullCreateAccess::Allowed : PullCreateAccess::OwnersOnly;
    }
    auto member = co_await models::team::is_member(db, *team, user->id);
    if (!member) co_return store_fail(std::move(member.error()));
    co_return *member ? PullCreateAccess::Allowed : PullCreateAccess::TeamMembersOnly;
}

namespace {

bool has_branch(const git::RepoPtr& repo, const std::string& branch) { return repo && git::utils::branch_exists(repo.get(), branch); }

}  // namespace

boost::asio::awaitable<PullRefCheck> check_pull_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                           const models::Repo& target, const std::string& source_ref,
                                                           const std::string& target_ref) {
    const std::optional<std::string> source_name(source_ref);
    const std::optional<std::string> target_name(target_ref);
    co_return co_await check_named_refs_exist(repos_dir, source, target, source_name, target_name);
}

boost::asio::awaitable<PullRefCheck> check_named_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                            const models::Repo& target, const std::optional<std::string>& source_ref,
                                                            const std::optional<std::string>& target_ref) {
    auto source_dir = core::repo_dir_path(repos_dir, source.uuid);
    auto target_dir = core::repo_dir_path(repos_dir, target.uuid);
    try {
        auto check = [&]() -> PullRefCheck {
            // Where a suite makes the check's task throw.
            base::test_hold::at("pull-branch-check");
            git::ensure_libgit2();
            // Opening a repository reads its configuration, which costs more than both lookups: a pull between
            // two branches of one repository opens it once.
            git::RepoPtr source_repo;
            if (source_ref) {
                source_repo = git::open_bare(source_dir.string());
                if (!has_branch(source_repo, *source_ref)) return {PullRefCheck::Kind::SourceMissing, *source_ref};
            }
            if (target_ref) {
                const bool same = source_repo && source_dir == target_dir;
                const git::RepoPtr target_repo = same ? std::move(source_repo) : git::open_bare(target_dir.string());
                if (!has_branch(target_repo, *target_ref)) return {PullRefCheck::Kind::TargetMissing, *target_ref};
            }
            return {};
        };
        co_return co_await runtime::run_blocking(std::move(check));
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join pull branch check task repo_uuid={} error={}", target.uuid.to_string(), e.what());
        co_return PullRefCheck{PullRefCheck::Kind::SourceMissing, {}};
    }
}

std::optional<models::RepoPullVisibility> pull_visibility(std::optional<models::RepoPullVisibility> requested, const models::Repo& target,
                                                          const core::access::Decision& decision) {
    using V = models::RepoPullVisibility;
    const bool public_allowed =
        core::access::public_pull_allowed(decision, target.visibility == models::RepoVisibility::Public, target.require_private_pulls);
    if (requested == V::Private) return V::Private;
    if (!requested) return public_allowed ? V::Public : V::Private;
    if (public_allowed) return V::Public;
    return std::nullopt;
}

boost::asio::awaitable<void> sync_created_pull_head(const std::filesystem::path& repos_dir, const models::Repo& target,
                                                    const models::Repo& source, const models::RepoPull& pull) {
    if (source.id == target.id) co_return;
    std::filesystem::path dir = repos_dir;
    models::Repo target_copy = target;
    models::Repo source_copy = source;
    std::string source_ref = pull.source_ref;
    std::int32_t number = pull.number;
    std::string repo_uuid = target.uuid.to_string();
    try {
        auto sync = [&] { return git::utils::sync_pull_head_ref(dir, target_copy, source_copy, source_ref, number); };
        auto synced = co_await runtime::run_blocking(std::move(sync));
        if (!synced)
            VOSKARN_WARN("failed to sync hidden pull ref repo_uuid={} pull_number={} source_ref={} error={}", repo_uuid, number, source_ref,
                         git::utils::pull_ref_error_text(synced.error()));
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join hidden pull ref sync task repo_uuid={} pull_number={} source_ref={} error={}", repo_uuid, number,
                      source_ref, e.what());
    }
}

OpError missing(std::int64_t number, const models::Repo& repo) {
    return OpError::not_found(Reason::NotFound, fmt::format("repo pull number '{}' not found for repo '{}'.", number, repo.slug));
}

namespace {

// The one visibility rule over a decision already made; `viewer_id` is absent for an anonymous caller.
Result<void> visible_to(const core::access::Decision& decision, const models::RepoPull& pull, std::optional<std::int64_t> viewer_id,
                        const OpError& absent) {
    const bool author = viewer_id && *viewer_id == pull.created_by_id.value;
    if (core::access::pull_read(decision, pull.visibility == models::RepoPullVisibility::Public, author)) return {};
    return fail(absent);
}

std::optional<core::access::Viewer> viewer_form(const std::optional<models::User>& user) {
    if (!user) return std::nullopt;
    return repo_access::viewer_of(*user);
}

}  // namespace

Result<void> require_visible(const OpenRepo& opened, const models::RepoPull& pull, const std::optional<models::User>& viewer,
                             const OpError& absent) {
    return visible_to(opened.decision, pull, viewer ? std::optional<std::int64_t>(viewer->id.value) : std::nullopt, absent);
}

asio::awaitable<Result<void>> require_visible(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& repo,
                                              const models::RepoPull& pull, const OpError& absent) {
    co_return co_await require_visible_to_viewer(db, viewer_form(viewer), repo, pull, absent);
}

asio::awaitable<Result<void>> require_visible_to_viewer(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                        const models::Repo& repo, const models::RepoPull& pull, const OpError& absent) {
    auto decision = co_await repo_access::decide(db, viewer, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    co_return visible_to(*decision, pull, viewer ? std::optional<std::int64_t>(viewer->id) : std::nullopt, absent);
}

asio::awaitable<Result<bool>> sees_private_pulls(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& repo) {
    co_return co_await viewer_sees_private_pulls(db, viewer_form(viewer), repo);
}

asio::awaitable<Result<bool>> viewer_sees_private_pulls(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                        const models::Repo& repo) {
    auto decision = co_await repo_access::decide(db, viewer, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    co_return core::access::pull_read(*decision, false, false).allowed();
}

namespace {

asio::awaitable<Result<Created>> create_with_attachments(const core::state::AppState& state, Caller& caller,
                                                         const RepoLocator& target_locator, const CreateInput& input,
                                                         const Attachments& attachments, const FormOnce<models::RepoPull>& once) {
    using Failed = std::unexpected<OpError>;
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return Failed(std::move(uow.error()));
    auto found = co_await open_readable_for_caller(*uow, target_locator);
    if (!found) co_return Failed(std::move(found.error()));
    const models::User& actor = *found->actor;
    auto* opened = &found->opened;
    const models::Repo& target = opened->repo;
    const std::optional<models::User> viewer(actor);
    auto access = co_await pull_create_access(uow->db(), target, viewer);
    if (!access) co_return Failed(std::move(access.error()));
    if (*access != PullCreateAccess::Allowed) co_return Failed(policy_refusal(*access));
    if (input.source_unreadable) co_return Failed(OpError::invalid(Reason::SourceRepoRequired, "Source repo is required."));

    // The source must be readable itself: a private fork opens nothing through its upstream.
    models::Repo source = target;
    if (input.source) {
        auto found = co_await locate_repo(uow->db(), repo_access::viewer_of(viewer), *input.source);
        if (!found) co_return Failed(std::move(found.error()));
        if (found->id != target.id) {
            auto decision = co_await repo_access::decide(uow->db(), viewer, *found);
            if (!decision) co_return Failed(OpError::store(std::move(decision.error())));
            if (!decision->read)
                co_return Failed(OpError::access(*decision->read.refusal, Reason::RepoAccess, "You do not have access to this repo."));
        }
        source = std::move(*found);
    }

    const std::string target_ref = input.target_ref.value_or(target.default_branch);
    auto refs = co_await check_pull_refs_exist(state.repos_dir, source, target, input.source_ref, target_ref);
    if (auto missing_ref = ref_refusal(refs)) co_return Failed(std::move(*missing_ref));
    const std::optional<std::string> source_name(input.source_ref);
    if (auto refused = ref_name_refusal(source_name, input.target_ref)) co_return Failed(std::move(*refused));
    if (input.status != Status::Open && input.status != Status::Draft)
        co_return Failed(OpError::invalid(Reason::PullStatusInvalid, "Status should be 'open' or 'draft' on create."));

    // A private source other than the target would show its commits to whoever sees the pull: such a pull is
    // private, whatever was asked.
    std::optional<models::RepoPullVisibility> visibility = models::RepoPullVisibility::Private;
    if (!private_source(target, source)) visibility = pull_visibility(input.visibility, target, opened->decision);
    if (!visibility) co_return Failed(public_refused(target));
    if (auto same = same_branch_refusal(source.id, target.id, input.source_ref, target_ref)) co_return Failed(std::move(*same));
    // The title's and body's bounds last, where the pull is written: every refusal above answers first.
    if (auto refused = text_refusal(&input.title, &input.body)) co_return Failed(std::move(*refused));

    models::NewRepoPull values{target.id,  target_ref, source.id,    input.source_ref, input.title,
                               input.body, actor.id,   input.status, *visibility};
    auto created = co_await models::repo_pull::create_holding_target(uow->transaction(), values);
    if (!created) co_return Failed(pull_store_error(std::move(created.error())));
    auto* pull = &created->pull;

    const auto& team_slug = opened->team_slug;
    uow->in_hand().pull(*pull);
    uow->event(event_emit::held_pull_created(actor, target, created->target, *pull, team_slug));
    const auto mentions = core::validation::extract_mentions_from_pair(pull->title, pull->body);
    const event_emit::MentionSource subject{event_emit::MentionSource::Pull{&*pull}};
    auto mentioned = co_await uow->mentions(actor, target, team_slug, subject, mentions);
    if (!mentioned) co_return Failed(std::move(mentioned.error()));
    auto noted = co_await note_form_once(*uow, actor, once, *pull);
    if (!noted) co_return Failed(std::move(noted.error()));
    const ops::attachment_ops::AttachmentTarget attach_to{ops::attachment_ops::AttachmentTarget::Pull{*pull}};
    auto written = co_await attach_named(*uow, target, attach_to, attachments, actor);
    if (!written) co_return Failed(std::move(written.error()));
    auto committed = co_await commit_attached(*uow, target, *written);
    if (!committed) co_return Failed(std::move(committed.error()));
    // After the commit: a failure to write the hidden head is logged and leaves the pull as it is.
    co_await sync_created_pull_head(state.repos_dir, target, source, *pull);
    co_return Created{std::move(*pull), target, std::move(source)};
}

}  // namespace

asio::awaitable<Result<Created>> create(const core::state::AppState& state, Caller& caller, const RepoLocator& target_locator,
                                        const CreateInput& input) {
    const Attachments none;
    const FormOnce<models::RepoPull> once;
    auto created = co_await create_with_attachments(state, caller, target_locator, input, none, once);
    if (!created) co_return fail(std::move(created.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<Created>> create(const core::state::AppState& state, const models::User& actor, const RepoLocator& target_locator,
                                        const CreateInput& input) {
    Caller caller(actor);
    co_return co_await create(state, caller, target_locator, input);
}

asio::awaitable<Result<Created>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                         const RepoLocator& target_locator, const CreateInput& input,
                                                         const Attachments& attachments) {
    const FormOnce<models::RepoPull> none;
    co_return co_await create_with_attachments(state, actor, target_locator, input, attachments, none);
}

asio::awaitable<Result<Created>> create_with_attachments(const core::state::AppState& state, const models::User& actor,
                                                         const RepoLocator& target_locator, const CreateInput& input,
                                                         const Attachments& attachments, const FormOnce<models::RepoPull>& once) {
    Caller caller(actor);
    co_return co_await create_with_attachments(state, caller, target_locator, input, attachments, once);
}

namespace {

// How a change is told: an API update always stores "pull-updated"; an edit form, which sends every field
// each time, only when it touched the content, and its status change tells itself.
enum class Telling { Always, WhenContentChanged };

bool content_touched(const models::RepoPullUpdate& change, const models::RepoPull& stored) {
    if (change.source_ref || change.target_ref) return true;
    if (change.title && *change.title != stored.title) return true;
    return !change.body || *change.body != stored.body;
}

asio::awaitable<Result<models::RepoPull>> change_pull(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                      std::int64_t number, const models::RepoPullUpdate& change,
                                                      std::optional<Status> status, Telling telling) {
    using core::validation::text_of;
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // Locked until the commit: a merge or another edit committed meanwhile is what the checks below see.
    auto place = co_await lock_changeable(*uow, locator, number, status);
    if (!place) co_return fail(std::move(place.error()));
    const models::User& actor = *place->actor;
    const models::Repo& repo = place->opened.repo;
    const models::RepoPull& previous = place->pull;
    if ((change.target_ref || change.source_ref) &&
        !core::access::may_change_pull_refs(repo_access::viewer_of(actor), previous.created_by_id.value))
        co_return fail(OpError::forbidden(Reason::PullRefWriteRequired, "Write access to pull ref required."));
    std::optional<models::Repo> source;
    if (previous.source_repo_id != repo.id && (change.source_ref || change.visibility == models::RepoPullVisibility::Public)) {
        auto found = co_await models::repo::find_by_id(uow->db(), previous.source_repo_id);
        if (!found) co_return store_fail(std::move(found.error()));
        source = std::move(*found);
    }
    if (change.visibility == models::RepoPullVisibility::Public) {
        if (!core::access::public_pull_allowed(place->opened.decision, repo.visibility == models::RepoVisibility::Public,
                                               repo.require_private_pulls))
            co_return fail(public_refused(repo));
        if (source && private_source(repo, *source)) co_return fail(private_refused());
    }
    // Refs given that would name one branch of one repository are refused before either is looked up.
    if (change.source_ref || change.target_ref) {
        const std::string& source_after = change.source_ref ? *change.source_ref : previous.source_ref;
        const std::string& target_after = change.target_ref ? *change.target_ref : previous.target_ref;
        if (auto same = same_branch_refusal(previous.source_repo_id, repo.id, source_after, target_after)) co_return fail(std::move(*same));
    }
    // The title's and body's bounds where the row is written: the refusals above answer first.
    if (auto refused = text_refusal(text_of(change.title), text_of(change.body))) co_return fail(std::move(*refused));
    auto updated = co_await models::repo_pull::update(uow->db(), previous, change);
    // A changed ref must name a branch of its repository; one given again as stored is not looked at. Judged
    // after the statement, on its transaction, so that a move onto another open pull's refs is told as that
    // clash whether or not the branch exists; a refusal here rolls the statement back. Any other failure of the
    // statement (a name too long for the refs' index among them) comes after the branch check: such a name is
    // no branch, and no other pull holds it.
    const bool clash = !updated && updated.error().is(models::DbError::Kind::Constraint) &&
                       updated.error().constraint_name() == "unique_open_repo_pull_refs";
    if (clash) co_return fail(pull_change_store_error(std::move(updated.error())));
    const auto new_source_ref = changed_name(change.source_ref, previous.source_ref);
    const auto new_target_ref = changed_name(change.target_ref, previous.target_ref);
    if (new_source_ref || new_target_ref) {
        const models::Repo& from = source ? *source : repo;
        auto refs = co_await check_named_refs_exist(state.repos_dir, from, repo, new_source_ref, new_target_ref);
        if (auto refused = ref_refusal(refs)) co_return fail(std::move(*refused));
    }
    if (!updated) co_return fail(pull_change_store_error(std::move(updated.error())));
    if (auto refused = ref_name_refusal(new_source_ref, new_target_ref)) co_return fail(std::move(*refused));

    const auto& team_slug = place->opened.team_slug;
    uow->in_hand().pull(*updated);
    if (telling == Telling::Always || content_touched(change, previous))
        uow->event(event_emit::pull_event("pull-updated", actor, repo, *updated, team_slug));
    if (status && *status != previous.status) {
        auto changed = co_await models::repo_pull::change_status(uow->db(), previous.id, *status, actor.id);
        if (!changed) co_return fail(pull_change_store_error(std::move(changed.error())));
        updated = std::move(changed);
        uow->in_hand().pull(*updated);
        const Status from = previous.status;
        const Status to = *status;
        if (to == Status::Closed || (to == Status::Open && from == Status::Closed)) {
            std::string kind = "pull-reopened";
            if (to == Status::Closed) kind = "pull-closed";
            uow->event(event_emit::pull_event(std::move(kind), actor, repo, *updated, team_slug));
        }
    }
    // Only names the earlier text did not hold are news.
    const auto added = core::validation::added_mentions(core::validation::extract_mentions_from_pair(previous.title, previous.body),
                                                        core::validation::extract_mentions_from_pair(updated->title, updated->body));
    const event_emit::MentionSource subject{event_emit::MentionSource::Pull{&*updated}};
    auto mentioned = co_await uow->mentions(actor, repo, team_slug, subject, added);
    if (!mentioned) co_return fail(std::move(mentioned.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // Approvals given to the old branch go back to open; a pull from another repository follows its new branch.
    co_await ops::pull_source_change::refresh_after_source_ref_change(state, repo, *updated, previous.source_ref);
    co_return std::move(*updated);
}

}  // namespace

asio::awaitable<Result<models::RepoPull>> update(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                 std::int64_t number, const models::RepoPullUpdate& change) {
    const std::optional<Status> kept;
    co_return co_await change_pull(state, caller, locator, number, change, kept, Telling::Always);
}

asio::awaitable<Result<models::RepoPull>> update(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                                 std::int64_t number, const models::RepoPullUpdate& change) {
    Caller caller(actor);
    co_return co_await update(state, caller, locator, number, change);
}

asio::awaitable<Result<models::RepoPull>> edit(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                               std::int64_t number, const EditInput& input) {
    co_return co_await change_pull(state, caller, locator, number, input.change, input.status, Telling::WhenContentChanged);
}

asio::awaitable<Result<models::RepoPull>> edit(const core::state::AppState& state, const models::User& actor, const RepoLocator& locator,
                                               std::int64_t number, const EditInput& input) {
    Caller caller(actor);
    co_return co_await edit(state, caller, locator, number, input);
}

asio::awaitable<Result<models::RepoPull>> set_status(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                     std::int64_t number, Status status) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    const std::optional<Status> requested(status);
    auto place = co_await lock_changeable(*uow, locator, number, requested);
    if (!place) co_return fail(std::move(place.error()));
    const models::User& actor = *place->actor;
    const models::Repo& repo = place->opened.repo;
    const Status previous = place->pull.status;
    auto changed = co_await models::repo_pull::change_status(uow->db(), place->pull.id, status, actor.id);
    if (!changed) co_return fail(pull_change_store_error(std::move(changed.error())));

    const auto& team_slug = place->opened.team_slug;
    uow->in_hand().pull(*changed);
    std::string kind = "pull-updated";
    if (status == Status::Closed) kind = "pull-closed";
    else if (status == Status::Open && previous == Status::Closed) kind = "pull-reopened";
    uow->event(event_emit::pull_event(std::move(kind), actor, repo, *changed, team_slug));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*changed);
}

asio::awaitable<Result<models::RepoPull>> set_status(const core::state::AppState& state, const models::User& actor,
                                                     const RepoLocator& locator, std::int64_t number, Status status) {
    Caller caller(actor);
    co_return co_await set_status(state, caller, locator, number, status);
}

namespace {

// Refused before anything is looked up: a guard that names no commit would otherwise guard nothing.
std::optional<OpError> merge_input_refusal(const MergeInput& input) {
    if (auto bad = core::validation::merge_guards_problem(input.expected_target_oid, input.expected_source_oid))
        return OpError::invalid(Reason::Validation, std::move(*bad));
    return too_long({{"message", core::validation::text_of(input.message), core::validation::text_limit::kBody}});
}

}  // namespace

namespace {

// The gate on the repository as opened (readable, then write access), the team for the events, then the
// shared merge.
asio::awaitable<Result<ops::pull_merge::MergedPull>> merge_opened(const core::state::AppState& state, Caller& caller,
                                                                  const models::User& actor, const OpenRepo& opened, std::int64_t number,
                                                                  const MergeInput& input, std::optional<models::RepoPull>* held) {
    ops::pull_merge::MergePullRequest request;
    auto read = require_read(opened);
    if (!read) co_return fail(std::move(read.error()));
    auto write = require(core::access::may_merge(opened.decision), opened.repo, maintainer_required());
    if (!write) co_return fail(std::move(write.error()));
    if (opened.repo.team_id) {
        pg::Executor db(state.db);
        auto team = co_await models::team::find_by_id(db, *opened.repo.team_id);
        if (!team) co_return store_fail(std::move(team.error()));
        request.team = std::move(*team);
    }
    if (!fits_i32(number)) co_return fail(missing(number, opened.repo));
    request.decision = opened.decision;
    request.target_repo = opened.repo;
    request.actor = actor;
    request.caller = &caller;
    request.pull_number = static_cast<std::int32_t>(number);
    request.expected_target_id = input.expected_target_oid;
    request.expected_source_id = input.expected_source_oid;
    request.message = input.message;
    request.allow_merge_commit = true;
    request.commit_failure_log = input.commit_failure_log;
    request.held_pull = held;
    co_return co_await ops::pull_merge::merge_pull(state, request);
}

}  // namespace

asio::awaitable<Result<ops::pull_merge::MergedPull>> merge(const core::state::AppState& state, Caller& caller, const RepoLocator& locator,
                                                           std::int64_t number, const MergeInput& input) {
    if (auto refused = merge_input_refusal(input)) co_return fail(*refused);
    // The gate only reads: each statement on a pooled connection given back before the merge takes its own,
    // the caller first (its refusal comes before the repository's lookup), no transaction around them.
    pg::Executor db(state.db);
    auto actor = co_await caller.judge_alone(db);
    if (!actor) co_return fail(std::move(actor.error()));
    const std::optional<models::User> viewer(**actor);
    auto found = co_await open_repo(db, viewer, locator);
    if (!found) co_return fail(std::move(found.error()));
    co_return co_await merge_opened(state, caller, **actor, *found, number, input, nullptr);
}

asio::awaitable<Result<ops::pull_merge::MergedPull>> merge(const core::state::AppState& state, Caller& caller, const OpenRepo& opened,
                                                           std::int64_t number, const MergeInput& input,
                                                           std::optional<models::RepoPull>* held) {
    if (auto refused = merge_input_refusal(input)) co_return fail(*refused);
    pg::Executor db(state.db);
    auto actor = co_await caller.judge_alone(db);
    if (!actor) co_return fail(std::move(actor.error()));
    co_return co_await merge_opened(state, caller, **actor, opened, number, input, held);
}

asio::awaitable<Result<ops::pull_merge::MergedPull>> merge(const core::state::AppState& state, const models::User& actor,
                                                           const RepoLocator& locator, std::int64_t number, const MergeInput& input) {
    Caller caller(actor);
    co_return co_await merge(state, caller, locator, number, input);
}

}  // namespace ops::pull
