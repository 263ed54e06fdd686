/*
 * Stores branch-protection rules and their approvers by handing fixed statements, bound arguments
 * and a row decoder to the fetch helpers. The argument order of a call must follow the $n order of
 * its statement. A pattern passes check_pattern before it is inserted or changed, while matching
 * it against a branch name happens in memory, after all the repository's rules have been read.
 * list_for_repo_held and hold_matching also take row locks, so they need an open transaction:
 * outside one, the locks would end with the statement.
 */
#include "db/branch_protection.hpp"

#include "db/push_rows.hpp"
#include "core/branch_pattern.hpp"
#include "db/fetch.hpp"

namespace models::branch_protection {
namespace {

// All nine columns are given, so a default in the table never replaces a value of the new rule.
// The returned row also carries id and uuid, which the insert does not supply.
constexpr std::string_view kCreate =
    "-- $1 - repo_id\n"
    "-- $2 - branch_pattern\n"
    "-- $3 - require_pull\n"
    "-- $4 - require_pull_single_commit\n"
    "-- $5 - require_fastforward\n"
    "-- $6 - require_owner_merge\n"
    "-- $7 - allow_owner_bypass\n"
    "-- $8 - allow_multi_commit_fastforward_pull\n"
    "-- $9 - require_num_approvals\n"
    "insert into branch_protection (repo_id, branch_pattern, require_pull, require_pull_single_commit,\n"
    "  require_fastforward, require_owner_merge, allow_owner_bypass, allow_multi_commit_fastforward_pull,\n"
    "  require_num_approvals)\n"
    "values ($1::bigint, $2::text, $3::bool, $4::bool, $5::bool, $6::bool, $7::bool, $8::bool, $9::smallint)\n"
    "returning *";

constexpr std::string_view kFindByUuid =
    "-- $1 - uuid\n"
    "select * from branch_protection where uuid = $1::uuid";

constexpr std::string_view kListForRepo =
    "-- $1 - repo_id\n"
    "select * from branch_protection where repo_id = $1::bigint order by branch_pattern";

// The share lock makes an update or delete of these rules wait for the end of the transaction,
// while other share holders go on. It covers neither the approvers nor a rule inserted meanwhile.
constexpr std::string_view kListForRepoHeld =
    "-- $1 - repo_id\n"
    "select * from branch_protection where repo_id = $1::bigint order by branch_pattern for share";

// The limit arrives as the page size plus one: a page of 20 asks for 21 rows, and a 21st row tells
// the caller that another page follows. Patterns are unique within a repository, so the ordering
// has no ties that could shift a rule between pages.
constexpr std::string_view kListPageForRepo =
    "-- $1 - repo_id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select * from branch_protection where repo_id = $1::bigint order by branch_pattern\n"
    "limit $2::bigint offset $3::bigint";

// A NULL parameter makes coalesce fall back to the stored column. False and 0 are not NULL, so $3
// = false switches require_pull off and $9 = 0 lowers the approval count to zero, while an absent
// field changes nothing.
constexpr std::string_view kUpdate =
    "-- $1 - id\n"
    "-- $2 - branch_pattern (nullable)\n"
    "-- $3 - require_pull (nullable)\n"
    "-- $4 - require_pull_single_commit (nullable)\n"
    "-- $5 - require_fastforward (nullable)\n"
    "-- $6 - require_owner_merge (nullable)\n"
    "-- $7 - allow_owner_bypass (nullable)\n"
    "-- $8 - allow_multi_commit_fastforward_pull (nullable)\n"
    "-- $9 - require_num_approvals (nullable)\n"
    "update branch_protection set\n"
    "  branch_pattern = coalesce($2::text, branch_pattern),\n"
    "  require_pull = coalesce($3::bool, require_pull),\n"
    "  require_pull_single_commit = coalesce($4::bool, require_pull_single_commit),\n"
    "  require_fastforward = coalesce($5::bool, require_fastforward),\n"
    "  require_owner_merge = coalesce($6::bool, require_owner_merge),\n"
    "  allow_owner_bypass = coalesce($7::bool, allow_owner_bypass),\n"
    "  allow_multi_commit_fastforward_pull = coalesce($8::bool, allow_multi_commit_fastforward_pull),\n"
    "  require_num_approvals = coalesce($9::smallint, require_num_approvals)\n"
    "where id = $1::bigint\n"
    "returning *";

constexpr std::string_view kDelete =
    "-- $1 - id\n"
    "delete from branch_protection where id = $1::bigint";

constexpr std::string_view kAddApprover =
    "-- $1 - branch_protection_id\n"
    "-- $2 - user_id\n"
    "insert into branch_protection_approver (branch_protection_id, user_id) values ($1::bigint, $2::bigint)\n"
    "returning *";

constexpr std::string_view kRemoveApprover =
    "-- $1 - branch_protection_id\n"
    "-- $2 - user_id\n"
    "delete from branch_protection_approver where branch_protection_id = $1::bigint and user_id = $2::bigint";

// The subquery's array is empty, not NULL, for a rule without approvers, so each rule comes back
// as one row. The stronger lock on the rule matters: inserting an approver takes a key-share lock
// on the rule through the foreign key, which for update blocks and for share would let through.
// Approver rows need their own lock, because deleting one does not touch the rule's row.
constexpr std::string_view kHoldForRepo =
    "-- $1 - repo_id\n"
    "select branch_protection.*,\n"
    "  array(select approver.user_id from branch_protection_approver as approver\n"
    "        where approver.branch_protection_id = branch_protection.id for share) as approver_ids\n"
    "from branch_protection where repo_id = $1::bigint order by branch_pattern\n"
    "for update of branch_protection";

constexpr std::string_view kListApprovers =
    "-- $1 - branch_protection_id\n"
    "select * from branch_protection_approver where branch_protection_id = $1::bigint";

// Columns are found by name, so the extra approver_ids column of kHoldForRepo does no harm and one
// decoder serves all the rule statements. A new field must be added here in the struct's
// declaration order, as designated initializers require.
std::expected<BranchProtection, pg::Error> read_rule(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return BranchProtection{
            .id = r.get<std::int64_t>("id"),
            .uuid = r.get<pg::Uuid>("uuid"),
            .repo_id = r.get<RepoId>("repo_id"),
            .branch_pattern = r.get<std::string>("branch_pattern"),
            .require_pull = r.get<bool>("require_pull"),
            .require_pull_single_commit = r.get<bool>("require_pull_single_commit"),
            .require_fastforward = r.get<bool>("require_fastforward"),
            .require_owner_merge = r.get<bool>("require_owner_merge"),
            .allow_owner_bypass = r.get<bool>("allow_owner_bypass"),
            .allow_multi_commit_fastforward_pull = r.get<bool>("allow_multi_commit_fastforward_pull"),
            .require_num_approvals = r.get<std::int16_t>("require_num_approvals"),
        };
    });
}

std::expected<BranchProtectionApprover, pg::Error> read_approver(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return BranchProtectionApprover{
            .branch_protection_id = r.get<std::int64_t>("branch_protection_id"),
            .user_id = r.get<UserId>("user_id"),
        };
    });
}

// Gives the refusal the shape of a violated database constraint, so callers can tell it by name as
// they do a duplicate pattern.
DbResult<void> check_pattern(std::string_view pattern) {
    if (!is_valid_pattern(pattern)) return std::unexpected(DbError::constraint(std::string(kInvalidPattern)));
    return {};
}

}  // namespace

// A NUL cannot be held by a text column: the faces refuse it as input, so this only keeps a caller that
// skipped them from reaching a server error. Any other pattern is the caller's to choose, the empty one
// included (the faces refuse a blank one); one that no branch name can hold simply matches nothing.
bool is_valid_pattern(std::string_view pattern) { return !pattern.contains('\0'); }

// The rule is held by reference across the suspension, so the caller's object must outlive the
// awaited call.
Task<BranchProtection> create(pg::Executor db, RepoId repo_id, const NewBranchProtection& rule) {
    if (auto ok = check_pattern(rule.branch_pattern); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await fetch::one(db, kCreate, read_rule, repo_id, rule.branch_pattern, rule.require_pull, rule.require_pull_single_commit,
                                  rule.require_fastforward, rule.require_owner_merge, rule.allow_owner_bypass,
                                  rule.allow_multi_commit_fastforward_pull, rule.require_num_approvals);
}

Task<BranchProtection> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return fetch::one(db, kFindByUuid, read_rule, uuid); }

Task<std::vector<BranchProtection>> list_for_repo(pg::Executor db, RepoId repo_id) {
    return fetch::all(db, kListForRepo, read_rule, repo_id);
}

Task<std::vector<BranchProtection>> list_for_repo_held(pg::Executor tx, RepoId repo_id) {
    return fetch::all(tx, kListForRepoHeld, read_rule, repo_id);
}

Task<std::vector<BranchProtection>> list_page_for_repo(pg::Executor db, RepoId repo_id, const ListPage& page) {
    return fetch::all(db, kListPageForRepo, read_rule, repo_id, page.limit_plus_one(), page.offset());
}

// Filtered here rather than in SQL, so the rule lists, the merge gate and the push checks read a pattern
// through one matcher.
Task<std::vector<BranchProtection>> find_matching(pg::Executor db, RepoId repo_id, std::string_view branch) {
    // Copied before the first suspension, so the text behind the view is not needed while the
    // query runs.
    std::string name(branch);
    auto rules = co_await list_for_repo(db, repo_id);
    if (!rules) co_return std::unexpected(std::move(rules.error()));
    std::erase_if(*rules, [&name](const BranchProtection& r) { return !core::branch_pattern::matches(r.branch_pattern, name); });
    co_return std::move(*rules);
}

// The lock falls on every rule of the repository before the filter runs, so a rule that does not
// match now cannot be changed into one that does while the transaction lasts.
Task<std::vector<HeldRule>> hold_matching(pg::Executor tx, RepoId repo_id, std::string_view branch) {
    auto read = [](const pg::Row& row) -> std::expected<HeldRule, pg::Error> {
        auto rule = read_rule(row);
        if (!rule) return std::unexpected(std::move(rule.error()));
        auto ids = row.try_get<std::vector<std::int64_t>>("approver_ids");
        if (!ids) return std::unexpected(std::move(ids.error()));
        HeldRule held{std::move(*rule), {}};
        for (std::int64_t id : *ids) held.approver_ids.push_back(UserId{id});
        return held;
    };
    std::string name(branch);
    auto rules = co_await fetch::all(tx, kHoldForRepo, read, repo_id);
    if (!rules) co_return std::unexpected(std::move(rules.error()));
    std::erase_if(*rules, [&name](const HeldRule& r) { return !core::branch_pattern::matches(r.rule.branch_pattern, name); });
    co_return std::move(*rules);
}

Task<BranchProtection> update(pg::Executor db, std::int64_t id, const BranchProtectionChanges& c) {
    if (c.branch_pattern) {
        if (auto ok = check_pattern(*c.branch_pattern); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    // Empty optionals are bound as NULL, which kUpdate takes as keeping the stored value.
    co_return co_await fetch::one(db, kUpdate, read_rule, id, c.branch_pattern, c.require_pull, c.require_pull_single_commit,
                                  c.require_fastforward, c.require_owner_merge, c.allow_owner_bypass, c.allow_multi_commit_fastforward_pull,
                                  c.require_num_approvals);
}

Task<void> remove(pg::Executor db, std::int64_t id) { return fetch::delete_one(db, kDelete, id); }

Task<BranchProtectionApprover> add_approver(pg::Executor db, std::int64_t branch_protection_id, UserId user_id) {
    return fetch::one(db, kAddApprover, read_approver, branch_protection_id, user_id);
}

Task<void> remove_approver(pg::Executor db, std::int64_t branch_protection_id, UserId user_id) {
    return fetch::delete_one(db, kRemoveApprover, branch_protection_id, user_id);
}

Task<std::vector<BranchProtectionApprover>> list_approvers(pg::Executor db, std::int64_t branch_protection_id) {
    return fetch::all(db, kListApprovers, read_approver, branch_protection_id);
}

// boost::json::object keeps insertion order, so the keys come out as written here. A new field of
// the struct stays out of the answer until it gets a line of its own.
boost::json::object serialize_branch_protection(const BranchProtection& b) {
    boost::json::object o;
    o["uuid"] = b.uuid.to_string();
    o["branch_pattern"] = b.branch_pattern;
    o["require_pull"] = b.require_pull;
    o["require_pull_single_commit"] = b.require_pull_single_commit;
    o["require_fastforward"] = b.require_fastforward;
    o["require_owner_merge"] = b.require_owner_merge;
    o["allow_owner_bypass"] = b.allow_owner_bypass;
    o["allow_multi_commit_fastforward_pull"] = b.allow_multi_commit_fastforward_pull;
    o["require_num_approvals"] = b.require_num_approvals;
    return o;
}

}  // namespace models::branch_protection
