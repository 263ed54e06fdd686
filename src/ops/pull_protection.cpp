/*
 * Judges a pull against the protection rules that match its target branch, and gives the verdict
 * as a status, a blocking reason and JSON. The evaluating coroutines gather the inputs in a fixed
 * order (rules, owner standing, source repository, Git inspection, commit count, reviews, reviewer
 * standings) and hand them to judge, which does no I/O and folds the checks into the worst status.
 * A failed store read of rules, reviews or standings ends the evaluation with an error. Git facts
 * that cannot be read are treated as absent instead, which leaves the checks that require them
 * pending and the merge blocked.
 */
#include "ops/pull_protection.hpp"

#include "core/access.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/test_hold.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"

namespace ops::pull_protection {

namespace {

using models::UserId;

// Compares the enumerators by their numbers, so CheckStatus has to be declared from mildest to
// gravest; reordering it would silently change which status wins.
CheckStatus worst(CheckStatus a, CheckStatus b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// The verdict when no rule holds the pull back. judge also starts from it and adds to it, and
// evaluate_many_for_page fills its whole result with it before judging.
PullProtection unblocked(const models::RepoPull& pull) {
    return PullProtection{pull.number, pull.target_ref, CheckStatus::Ok, false, std::nullopt, {}};
}

bool contains(const std::vector<UserId>& ids, UserId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Where a rule lists no approvers, a review counts when its author may approve and did not open the pull.
bool counts_unlisted(const ReviewerEligibility& who, const models::RepoPull& pull, UserId author) {
    // A user with no loaded standing is absent from the map and does not count, so the right
    // people have to be loaded first (see review_user_ids).
    auto e = who.eligible.find(author);
    return e != who.eligible.end() && e->second && author != pull.created_by_id;
}

// A review counts for a rule that lists approvers when its author is listed, whoever the author is.
bool counts_for(const MatchedProtection& m, const ReviewerEligibility& who, const models::RepoPull& pull, UserId author) {
    // Decided rule by rule: with rule A listing user 7 and rule B listing nobody, a review by 7
    // counts for A outright, but for B only if 7 has standing and did not open the pull.
    if (!m.approver_ids.empty()) return contains(m.approver_ids, author);
    return counts_unlisted(who, pull, author);
}

// One listing rule is enough to switch approval_right and approver_role to listed users for the
// whole branch, while judge_rule still looks at each rule's own list.
bool lists_approvers(const std::vector<MatchedProtection>& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const MatchedProtection& m) { return !m.approver_ids.empty(); });
}

bool listed_anywhere(const std::vector<MatchedProtection>& rules, UserId id) {
    return std::any_of(rules.begin(), rules.end(), [&](const MatchedProtection& m) { return contains(m.approver_ids, id); });
}

// Judges one rule without any I/O. The checks are pushed in a set order, and that order matters:
// judge reports the first one that is not Ok as the reason for the block.
PullProtectionRule judge_rule(const MatchedProtection& m, const models::RepoPull& pull, const std::vector<models::RepoPullReview>& reviews,
                              const ReviewerEligibility& who, const std::optional<PullInspection>& inspection, const CommitCount& count,
                              bool owner) {
    const auto& rule = m.rule;
    PullProtectionRule out;
    out.branch_pattern = rule.branch_pattern;
    // An approver whose user was not loaded is left out of the displayed names only; counting goes
    // by approver_ids, not by this list.
    for (UserId id : m.approver_ids)
        if (auto u = who.users.find(id); u != who.users.end()) out.approvers.push_back(u->second.username.value);

    std::int64_t approvals = 0;
    std::vector<std::string> changes_by;
    for (const auto& review : reviews) {
        // Skipped before the status is looked at, so a reviewer who does not count for this rule
        // can neither approve nor hold it up with a change request.
        if (!counts_for(m, who, pull, review.created_by_id)) continue;
        if (review.status == models::RepoPullReviewStatus::Approved) {
            ++approvals;
        } else if (review.status == models::RepoPullReviewStatus::Changes) {
            if (auto u = who.users.find(review.created_by_id); u != who.users.end()) changes_by.push_back(u->second.username.value);
        }
    }
    CheckStatus approvals_status = CheckStatus::Ok;
    // A change request outweighs any number of approvals: with a minimum of 2, three approvals and
    // one change request give Failed, and it fails the check even when the minimum is 0. Too few
    // approvals, say 1 of 2, are only Pending.
    if (!changes_by.empty()) approvals_status = CheckStatus::Failed;
    else if (rule.require_num_approvals > 0 && approvals < rule.require_num_approvals) approvals_status = CheckStatus::Pending;
    out.checks.push_back({"approvals", approvals_status, approvals_status_text(rule.require_num_approvals, approvals, changes_by)});

    // Several commits are let through only when the rule allows it and the inspection shows that
    // no merge commit is needed. The null test must come before the mode tests, which dereference
    // the inspection; without an inspection there is no allowance.
    bool several_allowed =
        rule.allow_multi_commit_fastforward_pull && inspection &&
        (inspection->mode == git::merge::MergeMode::FastForward || inspection->mode == git::merge::MergeMode::AlreadyUpToDate);
    auto [single_status, single_text] = commit_count_status_text(rule.require_pull_single_commit, count, several_allowed);
    out.checks.push_back({"single_commit", single_status, std::move(single_text)});

    auto [ff_status, ff_text] = fast_forward_status_text(rule.require_fastforward, inspection);
    out.checks.push_back({"fast_forward", ff_status, std::move(ff_text)});

    // The first value says whether the check blocks. An unmet owner requirement is Pending rather
    // than Failed, so a real failure in another check still sets the rule's status.
    auto [blocks, owner_text] = owner_status_text(rule.require_owner_merge, owner);
    out.checks.push_back({"owner_merge", blocks ? CheckStatus::Pending : CheckStatus::Ok, std::move(owner_text)});

    for (const auto& c : out.checks) out.status = worst(out.status, c.status);
    return out;
}

// Every active rule judged, the worst status overall, and the first failing check of the first failing rule as
// the reason a merge is blocked.
PullProtection judge(const models::RepoPull& pull, const std::vector<const MatchedProtection*>& active,
                     const std::vector<models::RepoPullReview>& reviews, const ReviewerEligibility& who,
                     const std::optional<PullInspection>& inspection, const CommitCount& count, bool owner) {
    PullProtection out = unblocked(pull);
    for (const MatchedProtection* m : active) {
        out.rules.push_back(judge_rule(*m, pull, reviews, who, inspection, count, owner));
        out.status = worst(out.status, out.rules.back().status);
    }
    // Pending blocks just as Failed does, so facts that could not be read never let a protected
    // pull through.
    out.merge_blocked = out.status != CheckStatus::Ok;
    if (out.merge_blocked) {
        // The reason follows rule order and then check order, not severity. If the first rule has
        // approvals Pending at 0/1 and the second has fast_forward Failed, the overall status is
        // Failed but the reason reads "0/1 approvals recorded."
        for (const auto& r : out.rules) {
            if (r.status == CheckStatus::Ok) continue;
            for (const auto& c : r.checks)
                if (c.status != CheckStatus::Ok) {
                    out.merge_blocked_reason = c.detail;
                    break;
                }
            break;
        }
    }
    return out;
}

}  // namespace

std::string_view check_status_text(CheckStatus s) {
    switch (s) {
        case CheckStatus::Ok: return "ok";
        case CheckStatus::Pending: return "pending";
        case CheckStatus::Failed: return "failed";
    }
    // Reached only for a value outside the enumerators, which is then shown as the gravest status.
    return "failed";
}

boost::json::object to_json(const PullProtection& p) {
    boost::json::object o;
    o["pull_number"] = p.pull_number;
    o["target_ref"] = p.target_ref;
    o["status"] = check_status_text(p.status);
    o["merge_blocked"] = p.merge_blocked;
    // The key is written in both cases, with null when nothing blocks, so a reader of the JSON can
    // rely on its presence.
    if (p.merge_blocked_reason) o["merge_blocked_reason"] = *p.merge_blocked_reason;
    else o["merge_blocked_reason"] = nullptr;
    boost::json::array rules;
    for (const auto& r : p.rules) {
        boost::json::object ro;
        ro["branch_pattern"] = r.branch_pattern;
        ro["status"] = check_status_text(r.status);
        boost::json::array approvers;
        for (const auto& a : r.approvers) approvers.emplace_back(a);
        ro["approvers"] = std::move(approvers);
        boost::json::array checks;
        for (const auto& c : r.checks) {
            boost::json::object co;
            co["label"] = c.label;
            co["status"] = check_status_text(c.status);
            co["detail"] = c.detail;
            checks.emplace_back(std::move(co));
        }
        ro["checks"] = std::move(checks);
        rules.emplace_back(std::move(ro));
    }
    o["rules"] = std::move(rules);
    return o;
}

// With a minimum of 2, one approval and change requests by a and b, the text is "1/2 approvals
// recorded. Changes requested by a, b." The count is not capped, so three approvals read "3/2". A
// minimum of zero or less drops the numbers but still names those who asked for changes.
std::string approvals_status_text(std::int16_t minimum, std::int64_t approvals, const std::vector<std::string>& changes_requested_by) {
    std::string out =
        minimum <= 0 ? std::string("No minimum approval count required.") : fmt::format("{}/{} approvals recorded.", approvals, minimum);
    if (!changes_requested_by.empty()) out += fmt::format(" Changes requested by {}.", fmt::join(changes_requested_by, ", "));
    return out;
}

std::pair<CheckStatus, std::string> commit_count_status_text(bool required, const CommitCount& count, bool several_allowed) {
    using K = CommitCount::Kind;
    if (!required) return {CheckStatus::Ok, "Not required."};
    switch (count.kind) {
        // Answered before several_allowed is considered: the fast-forward allowance excuses a
        // known number of commits, not a count that could not be made.
        case K::Unavailable: return {CheckStatus::Pending, "Commit count is unavailable for this pull."};
        case K::Exactly:
            // Only exactly one commit passes by itself. Zero is handled like several: it fails
            // unless several_allowed is set.
            if (count.n == 1) return {CheckStatus::Ok, "This pull has exactly one commit."};
            if (several_allowed) return {CheckStatus::Ok, fmt::format("This pull has {} commits (allowed: fast-forward merge).", count.n)};
            return {CheckStatus::Failed, fmt::format("This pull has {} commits.", count.n)};
        case K::MoreThanOne:
            if (several_allowed) return {CheckStatus::Ok, "This pull has more than one commit (allowed: fast-forward merge)."};
            return {CheckStatus::Failed, "This pull has more than one commit."};
    }
    // Covers a kind outside the enumerators; Pending keeps the merge blocked.
    return {CheckStatus::Pending, "Commit count is unavailable for this pull."};
}

std::pair<CheckStatus, std::string> fast_forward_status_text(bool required, const std::optional<PullInspection>& inspection) {
    if (!required) return {CheckStatus::Ok, "Not required."};
    if (!inspection) return {CheckStatus::Pending, "Fast-forward status is unavailable for this pull."};
    // Only MergeCommit fails; a target that is already up to date passes along with a true
    // fast-forward.
    if (inspection->mode == git::merge::MergeMode::MergeCommit) return {CheckStatus::Failed, "Merge would require a merge commit."};
    return {CheckStatus::Ok, "Fast-forward merge is available."};
}

// Tells whether this user may set Approved, and if not, why. As soon as any matching rule lists
// approvers, standing alone is not enough: with rule A listing user 7 and rule B listing nobody,
// user 9 is refused even if B by itself would count 9's review.
ApprovalRight approval_right(const std::vector<MatchedProtection>& rules, const ReviewerEligibility& who, const models::RepoPull& pull,
                             UserId user) {
    if (lists_approvers(rules)) {
        if (listed_anywhere(rules, user)) return {true, std::nullopt};
        return {false, "Only trusted approvers can set Approved for this branch."};
    }
    if (counts_unlisted(who, pull, user)) return {true, std::nullopt};
    // Tested after the grants, so it only picks the refusal text. A pull's author who is listed as
    // an approver has already been accepted above.
    if (user == pull.created_by_id) return {false, "Pull authors cannot set Approved unless they are listed as trusted approvers."};
    return {false, "Approved requires write access to this repo."};
}

// Takes the same branches as approval_right and yields a role in exactly the cases where that
// grants the right. A change to one has to be made in the other, or a reviewer would be labelled
// differently from what they may do.
std::optional<std::string_view> approver_role(const std::vector<MatchedProtection>& rules, const ReviewerEligibility& who,
                                              const models::RepoPull& pull, UserId reviewer) {
    if (lists_approvers(rules)) {
        if (listed_anywhere(rules, reviewer)) return "trusted";
        return std::nullopt;
    }
    if (counts_unlisted(who, pull, reviewer)) return "eligible";
    return std::nullopt;
}

// The bool is true when the check blocks, the reverse of "satisfied": an owner gets false together
// with the text that the requirement is met.
std::pair<bool, std::string> owner_status_text(bool required, bool is_owner) {
    if (!required) return {false, "Not required."};
    if (is_owner) return {false, "You satisfy the repo owner requirement."};
    return {true, "Only the repo owner can merge this pull."};
}

namespace {

// The users whose standing the judgement may ask for, each once and in the order first met.
// Approvers 3 and 5, reviews by 5 and 8, and actor 3 give 3, 5, 8.
std::vector<UserId> review_user_ids(const std::vector<MatchedProtection>& rules, const std::vector<models::RepoPullReview>& reviews,
                                    std::optional<UserId> actor) {
    std::vector<UserId> ids;
    auto add = [&](UserId id) {
        if (!contains(ids, id)) ids.push_back(id);
    };
    for (const auto& r : rules)
        for (UserId id : r.approver_ids) add(id);
    for (const auto& review : reviews) add(review.created_by_id);
    // The actor may be neither an approver nor a reviewer yet. Without this, approval_right would
    // find no standing for them and refuse the right on a branch whose rules list nobody.
    if (actor) add(*actor);
    return ids;
}

// An absent user stays an absent viewer, which evaluate_viewer treats as not being an owner.
std::optional<core::access::Viewer> viewer_form(const std::optional<models::User>& user) {
    if (!user) return std::nullopt;
    return repo_access::viewer_of(*user);
}

}  // namespace

// Gives the same ids that reviewer_eligibility queries, for a caller that holds a user rather than
// a viewer.
std::vector<UserId> collect_review_user_ids(const std::vector<MatchedProtection>& rules, const std::vector<models::RepoPullReview>& reviews,
                                            const std::optional<models::User>& actor) {
    return review_user_ids(rules, reviews, actor ? std::optional<UserId>(actor->id) : std::nullopt);
}

// Reads the rules matching the target ref, then the approvers of each rule with a query of its
// own. Any failure ends the load, because a rule returned without its approvers would look like
// one that lists nobody and would accept reviews from anyone with standing.
Task<std::vector<MatchedProtection>> load_protection(pg::Executor db, const models::Repo& target_repo, const models::RepoPull& pull) {
    auto rules = co_await models::branch_protection::find_matching(db, target_repo.id, pull.target_ref);
    if (!rules) co_return store_fail(std::move(rules.error()));
    std::vector<MatchedProtection> out;
    for (auto& rule : *rules) {
        auto approvers = co_await models::branch_protection::list_approvers(db, rule.id);
        if (!approvers) co_return store_fail(std::move(approvers.error()));
        // The rule is moved from here on, so its id has to be read for the approvers query before
        // this line.
        MatchedProtection m{std::move(rule), {}};
        for (const auto& a : *approvers) m.approver_ids.push_back(a.user_id);
        out.push_back(std::move(m));
    }
    co_return out;
}

namespace {

// The owner a pull's protection asks for: the repository's creator or an owner of its team, staff or not.
Task<bool> owner_standing(pg::Executor db, const models::Repo& repo, const core::access::Viewer& viewer) {
    // The standing comes from core::access::merge_owner on a freshly made decision; the merge
    // paths apply the same function to the decision their caller passes in, so both answer by one
    // rule.
    auto decision = co_await repo_access::decide(db, std::optional<core::access::Viewer>(viewer), repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    co_return core::access::merge_owner(*decision);
}

}  // namespace

// A failed access read comes back as an error, not as false, which keeps "not an owner" apart from
// "not known".
Task<bool> is_repo_owner(pg::Executor db, const models::Repo& repo, const models::User& user) {
    co_return co_await owner_standing(db, repo, repo_access::viewer_of(user));
}

namespace {

Task<ReviewerEligibility> reviewer_eligibility(pg::Executor db, const models::Repo& target_repo,
                                               const std::vector<MatchedProtection>& rules,
                                               const std::vector<models::RepoPullReview>& reviews,
                                               const std::optional<core::access::Viewer>& actor) {
    // Eligibility is what the user is to the repository, whatever its state, and a deactivated user's reviews
    // are judged by the standing the user holds: the standing rule of the access decision, read in SQL.
    auto ids = review_user_ids(rules, reviews, actor ? std::optional<UserId>(UserId{actor->id}) : std::nullopt);
    // One query serves all the users. A user for whom no row comes back ends up in neither map,
    // and so has no standing and no name.
    auto rows = co_await models::user::find_standings(db, ids, target_repo.id);
    if (!rows) co_return store_fail(std::move(rows.error()));
    ReviewerEligibility out;
    for (auto& r : *rows) {
        // Copied out first, since the user is moved into the map two lines further down.
        models::UserId id = r.user.id;
        out.eligible[id] = r.stands;
        out.users.emplace(id, std::move(r.user));
    }
    co_return out;
}

}  // namespace

// Only the actor's id matters here: it adds the actor to the users looked up and grants nothing by
// itself.
Task<ReviewerEligibility> load_reviewer_eligibility(pg::Executor db, const models::Repo& target_repo,
                                                    const std::vector<MatchedProtection>& rules,
                                                    const std::vector<models::RepoPullReview>& reviews,
                                                    const std::optional<models::User>& actor) {
    co_return co_await reviewer_eligibility(db, target_repo, rules, reviews, viewer_form(actor));
}

// Gives nothing when the source repository is unknown, when Git reports an error, or when the task
// throws. Callers do not tell these apart: a rule that requires a fast-forward or a single commit
// is then Pending.
boost::asio::awaitable<std::optional<PullInspection>> inspect_pull_commits(const std::filesystem::path& repos_dir,
                                                                           const std::optional<models::Repo>& source_repo,
                                                                           const models::Repo& target_repo, const models::RepoPull& pull) {
    if (!source_repo) co_return std::nullopt;
    // Copies: the blocking task owns what it reads.
    std::filesystem::path dir = repos_dir;
    models::Repo target = target_repo;
    models::Repo source = *source_repo;
    std::string target_ref = pull.target_ref;
    std::string source_ref = pull.source_ref;
    try {
        auto job = [dir, target, source, target_ref, source_ref] {
            base::test_hold::at("pull-inspect");
            return git::merge::inspect_pull_merge(dir, target, target_ref, source, source_ref, true);
        };
        auto r = co_await runtime::run_blocking(std::move(job));
        // An error returned by the inspection is dropped without a log line here; only a thrown
        // one is logged below.
        if (!r) co_return std::nullopt;
        co_return *r;
    } catch (const std::exception& e) {
        // As an inspection that cannot be prepared, but the task's failure is the server's own: logged here.
        VOSKARN_ERROR("failed to join pull commit inspection task repo_uuid={} pull_number={} error={}", target_repo.uuid.to_string(),
                      pull.number, e.what());
        co_return std::nullopt;
    }
}

// Counts between the two commits the inspection resolved, not between the refs by name. A push
// that lands between the two jobs therefore cannot make the count describe other commits than the
// merge mode does.
boost::asio::awaitable<CommitCount> count_pull_commits(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                       std::int32_t pull_number, const PullInspection& inspection) {
    std::filesystem::path dir = repos_dir;
    models::Repo target = target_repo;
    git::Oid source = inspection.source_commit;
    git::Oid tip = inspection.target_commit;
    try {
        auto job = [dir, target, source, tip] {
            base::test_hold::at("pull-commit-count");
            return git::merge::count_pull_commits_blocking(dir, target, source, tip);
        };
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // As a count that cannot be made, but the task's failure is the server's own: logged here.
        VOSKARN_ERROR("failed to join pull commit count task repo_uuid={} pull_number={} error={}", target_repo.uuid.to_string(),
                      pull_number, e.what());
        co_return CommitCount::unavailable();
    }
}

namespace {

// The judgement over rules read already, for a caller whose owner standing is decided; the source
// repository is read when a rule binds, unless the caller knows it.
Task<PullProtection> judge_loaded(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<core::access::Viewer>& actor,
                                  const models::Repo& target_repo, const models::RepoPull& pull,
                                  const std::vector<MatchedProtection>& rules, bool owner, bool apply_owner_bypass,
                                  const models::Repo* known_source) {
    // Holds pointers into `rules`, which must stay alive and unchanged until judge has returned,
    // across all the awaits in between.
    std::vector<const MatchedProtection*> active;
    // The owner's standing reaches this test only when the caller applies the bypass. With
    // apply_owner_bypass false an owner is treated here like anyone else, though `owner` still
    // goes on to the owner_merge check.
    for (const auto& m : rules)
        if (core::access::protection_binds({m.rule.branch_pattern, m.rule.allow_owner_bypass}, pull.target_ref,
                                           apply_owner_bypass && owner))
            active.push_back(&m);
    // Leaves before any Git or review read, so a branch with no binding rule costs no more than
    // its rules.
    if (active.empty()) co_return unblocked(pull);

    // A source repository that cannot be read is not an error here: it stays empty, the inspection
    // is then absent, and the checks that need it become Pending.
    std::optional<models::Repo> source;
    if (known_source) source = *known_source;
    else if (auto s = co_await models::repo::find_by_id(db, pull.source_repo_id)) source = std::move(*s);
    auto inspection = co_await inspect_pull_commits(repos_dir, source, target_repo, pull);
    CommitCount count = CommitCount::unavailable();
    bool needs_count =
        std::any_of(active.begin(), active.end(), [](const MatchedProtection* m) { return m->rule.require_pull_single_commit; });
    // Counting is a second Git job, run only when a binding rule asks for a single commit.
    // Otherwise the count stays unavailable, which does no harm because that check answers "Not
    // required." without looking at it.
    if (needs_count && inspection) count = co_await count_pull_commits(repos_dir, target_repo, pull.number, *inspection);

    auto reviews = co_await models::repo_pull_review::list_for_pull(db, pull.id);
    if (!reviews) co_return store_fail(std::move(reviews.error()));
    // Loaded for the approvers of all the matching rules, including those the bypass dropped; the
    // extra users change nothing, as only the active rules are judged.
    auto who = co_await reviewer_eligibility(db, target_repo, rules, *reviews, actor);
    // This error is already an operation's error and is passed on as it is; store_fail is for the
    // errors that come straight from the models calls.
    if (!who) co_return std::unexpected(who.error());

    co_return judge(pull, active, *reviews, *who, inspection, count, owner);
}

Task<PullProtection> evaluate_viewer(pg::Executor db, const std::filesystem::path& repos_dir,
                                     const std::optional<core::access::Viewer>& actor, const models::Repo& target_repo,
                                     const models::RepoPull& pull, bool apply_owner_bypass) {
    // Answered before any read: a merged pull has nothing left to block, whatever rules match its
    // branch now.
    if (pull.status == models::RepoPullStatus::Merged) co_return unblocked(pull);
    auto rules = co_await load_protection(db, target_repo, pull);
    if (!rules) co_return std::unexpected(rules.error());
    // Without an actor this stays false and no access decision is made, so a binding rule that
    // requires an owner merge blocks.
    bool owner = false;
    if (actor) {
        auto o = co_await owner_standing(db, target_repo, *actor);
        if (!o) co_return std::unexpected(o.error());
        owner = *o;
    }
    co_return co_await judge_loaded(db, repos_dir, actor, target_repo, pull, *rules, owner, apply_owner_bypass, nullptr);
}

}  // namespace

Task<PullProtection> evaluate(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<models::User>& actor,
                              const models::Repo& target_repo, const models::RepoPull& pull, bool apply_owner_bypass) {
    co_return co_await evaluate_viewer(db, repos_dir, viewer_form(actor), target_repo, pull, apply_owner_bypass);
}

// Shows the rules without the owner bypass, so an owner also sees what the branch asks for. The
// owner_merge check itself still passes for an owner.
Task<PullProtection> evaluate_for_page(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<models::User>& actor,
                                       const models::Repo& target_repo, const models::RepoPull& pull) {
    co_return co_await evaluate(db, repos_dir, actor, target_repo, pull, false);
}

// Applies the bypass, so for the same pull and the same owner this can say unblocked while
// evaluate_for_page says blocked.
Task<PullProtection> evaluate_for_user(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<models::User>& actor,
                                       const models::Repo& target_repo, const models::RepoPull& pull) {
    co_return co_await evaluate(db, repos_dir, actor, target_repo, pull, true);
}

// Takes the owner standing from the decision the caller already has and the source repository from
// the caller, which saves both reads. Unlike evaluate_viewer it has no early answer for a merged
// pull, which is judged like an open one.
Task<PullProtection> evaluate_for_merge(pg::Executor db, const std::filesystem::path& repos_dir, const models::User& actor,
                                        const core::access::Decision& decision, const models::Repo& target_repo,
                                        const models::Repo& source_repo, const models::RepoPull& pull) {
    auto rules = co_await load_protection(db, target_repo, pull);
    if (!rules) co_return std::unexpected(rules.error());
    // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
    const std::optional<core::access::Viewer> viewer = repo_access::viewer_of(actor);
    co_return co_await judge_loaded(db, repos_dir, viewer, target_repo, pull, *rules, core::access::merge_owner(decision), true,
                                    &source_repo);
}

// Same judgement as evaluate_for_merge, but the rules and their approvers come together from
// hold_matching, and the later store reads go through the same `tx`. The Git jobs run while that
// transaction is open, so a slow repository lengthens it.
Task<PullProtection> evaluate_held_for_merge(pg::Executor tx, const std::filesystem::path& repos_dir, const models::User& actor,
                                             const core::access::Decision& decision, const models::Repo& target_repo,
                                             const models::Repo& source_repo, const models::RepoPull& pull) {
    auto held = co_await models::branch_protection::hold_matching(tx, target_repo.id, pull.target_ref);
    if (!held) co_return store_fail(std::move(held.error()));
    std::vector<MatchedProtection> rules;
    for (auto& h : *held) rules.push_back(MatchedProtection{std::move(h.rule), std::move(h.approver_ids)});
    // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
    const std::optional<core::access::Viewer> viewer = repo_access::viewer_of(actor);
    co_return co_await judge_loaded(tx, repos_dir, viewer, target_repo, pull, rules, core::access::merge_owner(decision), true,
                                    &source_repo);
}

// For a caller that has a viewer rather than a user; the bypass applies, as in evaluate_for_user.
Task<PullProtection> evaluate_for_viewer(pg::Executor db, const std::filesystem::path& repos_dir,
                                         const std::optional<core::access::Viewer>& viewer, const models::Repo& target_repo,
                                         const models::RepoPull& pull) {
    co_return co_await evaluate_viewer(db, repos_dir, viewer, target_repo, pull, true);
}

// Gives one verdict per pull, in the order of `pulls`, without the owner bypass. Store reads are
// batched and Git reads share one job, so the list does not repeat the whole evaluation for each
// pull. All the pulls are judged against target_repo.
Task<std::vector<PullProtection>> evaluate_many_for_page(pg::Executor db, const std::filesystem::path& repos_dir,
                                                         const std::optional<models::User>& actor, const models::Repo& target_repo,
                                                         const std::vector<models::RepoPull>& pulls) {
    std::vector<PullProtection> out;
    for (const auto& p : pulls) out.push_back(unblocked(p));
    // The rules of each target branch, read once; only pulls some rule applies to are judged.
    std::map<std::string, std::vector<MatchedProtection>> rules_by_ref;
    // Indexes into `pulls`; `facts` below runs parallel to this vector, not to `pulls`. If pull 0
    // is merged, pull 1 has no rules and pull 2 has some, judged is {2}, facts[0] belongs to
    // pulls[2], and the verdict goes to out[2].
    std::vector<std::size_t> judged;
    for (std::size_t i = 0; i < pulls.size(); ++i) {
        const auto& p = pulls[i];
        if (p.status == models::RepoPullStatus::Merged) continue;
        // An empty rule list is cached too, so twenty open pulls to one unprotected branch cost
        // one rules query, not twenty.
        auto it = rules_by_ref.find(p.target_ref);
        if (it == rules_by_ref.end()) {
            auto rules = co_await load_protection(db, target_repo, p);
            if (!rules) co_return std::unexpected(rules.error());
            it = rules_by_ref.emplace(p.target_ref, std::move(*rules)).first;
        }
        if (!it->second.empty()) judged.push_back(i);
    }
    if (judged.empty()) co_return out;

    bool owner = false;
    if (actor) {
        auto o = co_await is_repo_owner(db, target_repo, *actor);
        if (!o) co_return std::unexpected(o.error());
        owner = *o;
    }
    std::vector<models::RepoId> source_ids;
    std::vector<models::RepoPullId> pull_ids;
    for (std::size_t i : judged) {
        // Pulls often share a source repository, so each id is asked for once.
        if (std::find(source_ids.begin(), source_ids.end(), pulls[i].source_repo_id) == source_ids.end())
            source_ids.push_back(pulls[i].source_repo_id);
        pull_ids.push_back(pulls[i].id);
    }
    auto sources = co_await models::repo::find_by_ids(db, source_ids);
    // A failed read ends the whole list, unlike in judge_loaded. A repository merely missing from
    // the rows only leaves its pulls without Git facts.
    if (!sources) co_return store_fail(std::move(sources.error()));
    std::map<models::RepoId, models::Repo> source_by_id;
    for (auto& r : *sources) source_by_id.emplace(r.id, std::move(r));
    auto reviews = co_await models::repo_pull_review::list_for_pulls(db, pull_ids);
    if (!reviews) co_return store_fail(std::move(reviews.error()));
    // Joined so that a single standings query covers all the branches. Mixing them is harmless,
    // because counts_for tests each rule's own approver list. They are copied, since rules_by_ref
    // is needed again for judging.
    std::vector<MatchedProtection> every_rule;
    for (const auto& [ref, rules] : rules_by_ref) every_rule.insert(every_rule.end(), rules.begin(), rules.end());
    auto who = co_await load_reviewer_eligibility(db, target_repo, every_rule, *reviews, actor);
    if (!who) co_return std::unexpected(who.error());
    std::map<models::RepoPullId, std::vector<models::RepoPullReview>> reviews_by_pull;
    // Moves the reviews out of the result, so the eligibility load, which reads their authors, has
    // to stay ahead of this loop.
    for (auto& r : *reviews) reviews_by_pull[r.repo_pull_id].push_back(std::move(r));

    // The Git facts of every judged pull in one job; a pull whose facts cannot be read has none. A read that
    // throws is the server's own failure: logged once per pull, where it is caught, and the pull judged as one
    // that cannot be inspected.
    struct Facts {
        std::optional<PullInspection> inspection;
        CommitCount count = CommitCount::unavailable();
    };
    std::vector<Facts> facts(judged.size());
    // Works through references to this coroutine's locals and writes into `facts`, which may
    // therefore be read only after the awaited job has ended.
    auto read_git = [&] {
        base::test_hold::at("pull-list-read");
        for (std::size_t k = 0; k < judged.size(); ++k) {
            const auto& p = pulls[judged[k]];
            auto source = source_by_id.find(p.source_repo_id);
            if (source == source_by_id.end()) continue;
            try {
                base::test_hold::at("pull-list-inspect");
                auto inspected = git::merge::inspect_pull_merge(repos_dir, target_repo, p.target_ref, source->second, p.source_ref, true);
                if (!inspected) continue;
                facts[k].inspection = *inspected;
                // The lookup cannot miss: a pull enters `judged` only once its ref is in the map.
                const auto& rules = rules_by_ref.at(p.target_ref);
                const bool needs_count =
                    std::any_of(rules.begin(), rules.end(), [](const MatchedProtection& m) { return m.rule.require_pull_single_commit; });
                if (needs_count)
                    facts[k].count =
                        git::merge::count_pull_commits_blocking(repos_dir, target_repo, inspected->source_commit, inspected->target_commit);
            } catch (const std::exception& e) {
                VOSKARN_ERROR("failed to read pull commits task repo_uuid={} pull_number={} error={}", target_repo.uuid.to_string(),
                              p.number, e.what());
                // Resets both fields, because the inspection may already be stored when the count
                // throws; otherwise the pull would be judged on half of its facts.
                facts[k] = Facts{};
            }
        }
    };
    try {
        co_await runtime::run_blocking(read_git);
    } catch (const std::exception& e) {
        // The job itself ended without its facts: every judged pull is shown as one whose facts cannot be read,
        // and the list is still answered.
        VOSKARN_ERROR("failed to join pull list commits task repo_uuid={} pull_count={} error={}", target_repo.uuid.to_string(),
                      judged.size(), e.what());
        for (auto& f : facts) f = Facts{};
    }

    // A named object makes both arms of the conditional below lvalues, so pull_reviews binds to an
    // existing vector instead of copying one for each pull.
    static const std::vector<models::RepoPullReview> no_reviews;
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const auto& p = pulls[judged[k]];
        // Every matching rule is active here: the list applies no bypass, so there is nothing to
        // filter out as judge_loaded does.
        std::vector<const MatchedProtection*> active;
        for (const auto& m : rules_by_ref.at(p.target_ref)) active.push_back(&m);
        auto listed = reviews_by_pull.find(p.id);
        const auto& pull_reviews = listed == reviews_by_pull.end() ? no_reviews : listed->second;
        // Replaces the unblocked placeholder at the pull's own position; pulls that were not
        // judged keep theirs.
        out[judged[k]] = judge(p, active, pull_reviews, *who, facts[k].inspection, facts[k].count, owner);
    }
    co_return out;
}

}  // namespace ops::pull_protection
