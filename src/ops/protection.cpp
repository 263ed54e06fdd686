/*
 * Creates, updates and removes branch protection rules and their approvers. A change runs in one
 * unit of work: the repository is opened and held to the right the target and need call for, then
 * the rule and, for approvers, the named user are looked up, the row is written and the unit is
 * committed. Any failure returns before the commit. The overloads that take a user wrap it in a
 * Caller and go on to the matching overload that takes one, so the rules are kept in one place.
 */
#include "ops/protection.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace ops::protection {

namespace {

// Matching the constraint by name keeps a conflict message for the one case it describes; a
// different constraint falls through to the caller's store failure.
bool is_constraint(const models::DbError& e, std::string_view name) {
    return e.is(models::DbError::Kind::Constraint) && e.constraint_name() == name;
}

// The repository of the target on the unit of work, held to the face's right, with the unit's caller judged
// beside its lookup.
struct Changing {
    // Borrowed, not owned: it is the pointer the judging of the unit's caller gave out, and is
    // good only as long as that user is.
    const models::User* actor;
    models::Repo repo;
};

asio::awaitable<Result<Changing>> open_staff_repo(UnitOfWork& uow, const pg::Uuid& uuid) {
    auto repo = co_await models::repo::find_by_uuid(uow.db(), uuid);
    auto actor = co_await user::staff_actor(uow);
    // The lookup has already run, but the caller's refusal is answered first, so someone who is
    // not staff cannot tell a known uuid from an unknown one.
    if (!actor) co_return fail(std::move(actor.error()));
    if (!repo) {
        if (repo.error().is(models::DbError::Kind::NotFound))
            co_return fail(OpError::not_found(Reason::NotFound, fmt::format("repo with uuid '{}' not found.", uuid.to_string())));
        co_return store_fail(std::move(repo.error()));
    }
    co_return Changing{*actor, std::move(*repo)};
}

asio::awaitable<Result<Changing>> open_for_change(UnitOfWork& uow, const Target& target, Need need) {
    // A staff target is settled by the staff check alone: it returns here, before need is looked
    // at and before the archived check further down.
    if (const auto* staff = std::get_if<StaffRepo>(&target)) co_return co_await open_staff_repo(uow, staff->repo_uuid);
    // Whatever is not a StaffRepo must be a RepoLocator, as std::get throws on any other
    // alternative.
    const auto& locator = std::get<RepoLocator>(target);
    auto found = co_await open_repo_for_caller(uow, locator);
    if (!found) co_return fail(std::move(found.error()));
    auto& opened = found->opened;
    if (need == Need::Write) {
        // A stranger to a private repository is told only that they may not maintain it, not that it is archived.
        auto ok = require(write_as_heard(opened.decision), opened.repo,
                          OpError::forbidden(Reason::MaintainerRequired, "Maintainer access required."));
        if (!ok) co_return fail(std::move(ok.error()));
    } else {
        auto ok = require(opened.decision.manage, opened.repo,
                          OpError::forbidden(Reason::OwnerRequired, "Only the repo's owners may change it."));
        if (!ok) co_return fail(std::move(ok.error()));
        // The manage right has been granted by now, so the row's status is told only to someone
        // who may manage the repository; others were answered above.
        if (opened.repo.status == models::RepoStatus::Archived) co_return fail(OpError::archived());
    }
    co_return Changing{found->actor, std::move(opened.repo)};
}

asio::awaitable<Result<models::BranchProtection>> find_rule(pg::Executor db, const models::Repo& repo, const pg::Uuid& uuid) {
    auto rule = co_await models::branch_protection::find_by_uuid(db, uuid);
    if (!rule) {
        if (rule.error().is(models::DbError::Kind::NotFound))
            co_return fail(
                OpError::not_found(Reason::NotFound, fmt::format("branch protection with uuid '{}' not found.", uuid.to_string())));
        co_return store_fail(std::move(rule.error()));
    }
    // The rule was found by uuid alone, so this check ties it to the repository whose right was
    // judged. Without it, a right on one repository would open the rules of another: a rule with
    // repo_id 8 asked for through repository 3 is answered as not found.
    if (rule->repo_id != repo.id)
        co_return fail(OpError::not_found(Reason::ProtectionMissing, "Branch protection not found for this repo."));
    co_return std::move(*rule);
}

// An inactive user is returned like any other, because the callers differ: check_approver refuses
// one, and remove_approver lets its argument decide.
asio::awaitable<Result<models::User>> find_user(pg::Executor db, const models::UserUuid& uuid) {
    auto user = co_await models::user::find_by_uuid(db, uuid);
    if (!user) {
        if (user.error().is(models::DbError::Kind::NotFound))
            co_return fail(OpError::not_found(Reason::NotFound, fmt::format("user with uuid '{}' not found.", uuid.value.to_string())));
        co_return store_fail(std::move(user.error()));
    }
    co_return std::move(*user);
}

// The unit of work of a change to one rule: the repository held to the right, then the rule of the path.
struct RuleChange {
    // The unit travels with the rows because they were read in it, and the operation that receives
    // them writes and commits through it.
    UnitOfWork uow;
    // The unit beside it is moved from struct to struct, so this must point at a user that does
    // not move along with it.
    const models::User* actor;
    models::Repo repo;
    models::BranchProtection rule;
};

asio::awaitable<Result<RuleChange>> begin_rule_change(const core::state::AppState& state, Caller& caller, const Target& target,
                                                      const pg::Uuid& rule_uuid, Need need) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // The repository's right is settled before the rule is looked for, so a refused caller does
    // not find out whether the rule exists.
    auto open = co_await open_for_change(*uow, target, need);
    if (!open) co_return fail(std::move(open.error()));
    auto rule = co_await find_rule(uow->db(), open->repo, rule_uuid);
    if (!rule) co_return fail(std::move(rule.error()));
    // The moves wait until here because find_rule still needed both the unit's executor and the
    // repository.
    co_return RuleChange{std::move(*uow), open->actor, std::move(open->repo), std::move(*rule)};
}

// A change to one approver of one rule: the rule's change and the user named.
struct ApproverChange {
    RuleChange change;
    models::User user;
};

asio::awaitable<Result<ApproverChange>> begin_approver_change(const core::state::AppState& state, Caller& caller, const Target& target,
                                                              const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need) {
    auto change = co_await begin_rule_change(state, caller, target, rule_uuid, need);
    if (!change) co_return fail(std::move(change.error()));
    // Looked up last, so only a caller who holds the right, on a rule that exists, can learn
    // whether a user uuid is known. It uses the change's own unit, not a second one.
    auto user = co_await find_user(change->uow.db(), user_uuid);
    if (!user) co_return fail(std::move(user.error()));
    co_return ApproverChange{std::move(*change), std::move(*user)};
}

// Staff rights do not make someone an approver of a team's branches: membership itself counts.
asio::awaitable<Result<void>> check_approver(pg::Executor db, const models::Repo& repo, const models::User& user) {
    // Needs only the row in hand, so it comes before the checks that go to the database.
    if (!user.is_active.value) co_return fail(OpError::invalid(Reason::ApproverInactive, "User is inactive."));
    if (repo.team_id) {
        // The membership row stays locked until the unit of work ends: a removal waits for the approver row,
        // and an approver is never added on the strength of a membership already gone.
        auto member = co_await models::team::lock_membership(db, *repo.team_id, user.id);
        if (!member) co_return store_fail(std::move(member.error()));
        // There are two levels here: the outer result is a failed statement, the inner value is
        // whether the membership exists. Testing only the outer one would let non-members through.
        if (!*member) co_return fail(OpError::invalid(Reason::ApproverNotTeamMember, "Approver must be a member of the team."));
    }
    // The decision is taken for the approver to be, not for the caller. It is the only access
    // check a personal repository gets, since the membership check above needs a team_id; on a
    // team repository both must pass.
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    if (!decision->read) co_return fail(OpError::invalid(Reason::ApproverNoAccess, "Approver must be able to read the repo."));
    co_return Result<void>{};
}

}  // namespace

// Shared by create and update, so an absent value means "not given" and passes. The pattern is
// changed in place: the caller must store what is left in branch_pattern, not the text it started
// with.
Result<void> validate(std::optional<std::string>& branch_pattern, std::optional<std::int16_t> require_num_approvals) {
    if (branch_pattern) {
        // Trimming comes before the tests, so " main " is stored as "main" and a pattern of spaces
        // alone is refused as empty. The result is built as a new string first, since the trimmed
        // text may be a view into the string being replaced.
        branch_pattern = std::string(base::unicode::trim(*branch_pattern));
        if (branch_pattern->empty()) return fail(OpError::invalid(Reason::Validation, "Branch pattern is required."));
        if (auto long_text = core::validation::too_long("branch_pattern", *branch_pattern, core::validation::text_limit::kPattern))
            return fail(OpError::invalid(Reason::Validation, std::move(*long_text)));
    }
    // Zero is allowed and means the value was given; only negative numbers such as -1 are refused.
    if (require_num_approvals && *require_num_approvals < 0)
        return fail(OpError::invalid(Reason::Validation, "Required approvals must be 0 or greater."));
    return {};
}

namespace {

asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, Caller& caller, const Target& target,
                                                         models::NewBranchProtection rule, Need need,
                                                         const FormOnce<models::BranchProtection>& once) {
    // validate works on an optional, so the pattern is moved out and back. It never resets the
    // optional, so the dereference after a successful check holds.
    std::optional<std::string> pattern(std::move(rule.branch_pattern));
    if (auto valid = validate(pattern, rule.require_num_approvals); !valid) co_return fail(valid.error());
    rule.branch_pattern = std::move(*pattern);
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto open = co_await open_for_change(*uow, target, need);
    if (!open) co_return fail(std::move(open.error()));
    // The rule is passed without a move because the conflict message below still reads its
    // pattern, by now the trimmed one.
    auto created = co_await models::branch_protection::create(uow->db(), open->repo.id, rule);
    if (!created) {
        // The duplicate is found by the database's unique constraint, not by a read beforehand, so
        // of two requests racing to add the same pattern one gets this conflict.
        if (is_constraint(created.error(), "unique_branch_protection_repo_pattern"))
            co_return fail(OpError::conflict(
                Reason::Constraint, fmt::format("branch protection for pattern '{}' already exists on this repo.", rule.branch_pattern)));
        co_return store_fail(std::move(created.error()));
    }
    // Noted on the same unit before its commit: if noting fails, the function returns without
    // committing the new rule. It reads the created rule, which is therefore moved out only at the
    // end.
    if (auto noted = co_await note_form_once(*uow, *open->actor, once, *created); !noted) co_return fail(std::move(noted.error()));
    if (auto committed = co_await uow->commit(); !committed) co_return fail(std::move(committed.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, Caller& caller, const Target& target,
                                                   const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need,
                                                   const FormOnce<models::User>& once) {
    auto approver = co_await begin_approver_change(state, caller, target, rule_uuid, user_uuid, need);
    if (!approver) co_return fail(std::move(approver.error()));
    // These pointers and references look into approver, which must stay where it is until the
    // function returns.
    auto* change = &approver->change;
    auto& uow = change->uow;
    const auto& rule = change->rule;
    auto* user = &approver->user;
    // Must run on the unit that writes the approver row: the membership lock it takes lasts only
    // as long as that unit, and so covers the insert and the commit.
    if (auto ok = co_await check_approver(uow.db(), change->repo, *user); !ok) co_return fail(std::move(ok.error()));
    auto added = co_await models::branch_protection::add_approver(uow.db(), rule.id, user->id);
    if (!added) {
        // Adding the same user twice is a conflict, not a quiet success, and it is the insert
        // itself that detects it.
        if (is_constraint(added.error(), "unique_branch_protection_approver"))
            co_return fail(OpError::conflict(Reason::Constraint, "user is already an approver for this protection."));
        co_return store_fail(std::move(added.error()));
    }
    // Two different users take part here: the actor is the one who makes the change, and the
    // approver is the result that gets noted and returned.
    if (auto noted = co_await note_form_once(uow, *change->actor, once, *user); !noted) co_return fail(std::move(noted.error()));
    if (auto committed = co_await uow.commit(); !committed) co_return fail(std::move(committed.error()));
    co_return std::move(*user);
}

}  // namespace

asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, Caller& caller, const Target& target,
                                                         models::NewBranchProtection rule, Need need) {
    const FormOnce<models::BranchProtection> none;
    // The sixth argument selects the overload above; without it this call would come back to this
    // same function. The empty FormOnce is a local because it is passed by reference and has to
    // last until the await ends.
    co_return co_await create(state, caller, target, std::move(rule), need, none);
}

asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, const models::User& actor,
                                                         const Target& target, models::NewBranchProtection rule, Need need) {
    Caller caller(actor);
    // Awaited here instead of handing the inner awaitable back: the inner coroutine holds the
    // Caller by reference, and the Caller lives in this frame. The other overloads that take a
    // user depend on the same thing.
    co_return co_await create(state, caller, target, std::move(rule), need);
}

asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, const models::User& actor,
                                                         const Target& target, models::NewBranchProtection rule, Need need,
                                                         const FormOnce<models::BranchProtection>& once) {
    Caller caller(actor);
    co_return co_await create(state, caller, target, std::move(rule), need, once);
}

asio::awaitable<Result<models::BranchProtection>> update(const core::state::AppState& state, Caller& caller, const Target& target,
                                                         const pg::Uuid& rule_uuid, models::BranchProtectionChanges changes, Need need) {
    // Runs before the unit begins, so bad text costs no database work. It also trims the pattern
    // inside changes, which is what the update then stores; fields left out are not checked.
    if (auto valid = validate(changes.branch_pattern, changes.require_num_approvals); !valid) co_return fail(valid.error());
    auto change = co_await begin_rule_change(state, caller, target, rule_uuid, need);
    if (!change) co_return fail(std::move(change.error()));
    auto& uow = change->uow;
    const auto& rule = change->rule;
    auto updated = co_await models::branch_protection::update(uow.db(), rule.id, changes);
    if (!updated) {
        // Reached when a rule is given a pattern that another rule of the repository already has,
        // for example "dev" renamed to "main" where "main" exists.
        if (is_constraint(updated.error(), "unique_branch_protection_repo_pattern"))
            co_return fail(OpError::conflict(Reason::Constraint, "another branch protection with this pattern already exists."));
        co_return store_fail(std::move(updated.error()));
    }
    if (auto committed = co_await uow.commit(); !committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

asio::awaitable<Result<models::BranchProtection>> update(const core::state::AppState& state, const models::User& actor,
                                                         const Target& target, const pg::Uuid& rule_uuid,
                                                         models::BranchProtectionChanges changes, Need need) {
    Caller caller(actor);
    co_return co_await update(state, caller, target, rule_uuid, std::move(changes), need);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const Target& target, const pg::Uuid& rule_uuid,
                                     Need need) {
    auto change = co_await begin_rule_change(state, caller, target, rule_uuid, need);
    if (!change) co_return fail(std::move(change.error()));
    auto& uow = change->uow;
    const auto& rule = change->rule;
    if (auto removed = co_await models::branch_protection::remove(uow.db(), rule.id); !removed)
        co_return store_fail(std::move(removed.error()));
    // The commit's result is the answer, so success is reported only once the removal is
    // committed.
    co_return co_await uow.commit();
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const Target& target,
                                     const pg::Uuid& rule_uuid, Need need) {
    Caller caller(actor);
    co_return co_await remove(state, caller, target, rule_uuid, need);
}

asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, Caller& caller, const Target& target,
                                                   const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need) {
    const FormOnce<models::User> none;
    // As in create, the extra argument is what leads to the overload that does the work and not
    // back here.
    co_return co_await add_approver(state, caller, target, rule_uuid, user_uuid, need, none);
}

asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, const models::User& actor, const Target& target,
                                                   const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need) {
    Caller caller(actor);
    co_return co_await add_approver(state, caller, target, rule_uuid, user_uuid, need);
}

asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, const models::User& actor, const Target& target,
                                                   const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need,
                                                   const FormOnce<models::User>& once) {
    Caller caller(actor);
    co_return co_await add_approver(state, caller, target, rule_uuid, user_uuid, need, once);
}

// Does not call check_approver, so someone who has since left the team or lost read access can
// still be taken off the rule.
asio::awaitable<Result<void>> remove_approver(const core::state::AppState& state, Caller& caller, const Target& target,
                                              const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need,
                                              InactiveApprover inactive) {
    auto approver = co_await begin_approver_change(state, caller, target, rule_uuid, user_uuid, need);
    if (!approver) co_return fail(std::move(approver.error()));
    auto& uow = approver->change.uow;
    const auto& rule = approver->change.rule;
    const auto& user = approver->user;
    // Only Refused turns an inactive user away; with any other value the removal goes ahead. The
    // test comes after the rights check and the lookups, so a caller without the right hears that
    // refusal first.
    if (inactive == InactiveApprover::Refused && !user.is_active.value)
        co_return fail(OpError::invalid(Reason::ApproverInactive, "User is inactive."));
    if (auto removed = co_await models::branch_protection::remove_approver(uow.db(), rule.id, user.id); !removed)
        co_return store_fail(std::move(removed.error()));
    co_return co_await uow.commit();
}

asio::awaitable<Result<void>> remove_approver(const core::state::AppState& state, const models::User& actor, const Target& target,
                                              const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need,
                                              InactiveApprover inactive) {
    Caller caller(actor);
    co_return co_await remove_approver(state, caller, target, rule_uuid, user_uuid, need, inactive);
}

}  // namespace ops::protection
