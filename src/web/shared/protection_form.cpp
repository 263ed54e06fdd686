/*
 * Carries a branch-protection rule between the posted form, the page's JSON and the change sent to
 * the store. A post goes through read_form, then validate, then changes_of; a stored rule goes
 * through form_from_rule and form_value to be shown. One table of flags drives these conversions,
 * so they agree on the keys. The remaining functions load a rule with its approvers and put
 * refusals into words, where none means that the error is not one for the form to show.
 */
#include "web/shared/protection_form.hpp"

#include <unordered_map>

#include "ops/protection.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/profile/access.hpp"

namespace asio = boost::asio;

namespace web::shared::protection {

namespace {

// Each flag's key, and where it stands in a new rule, a change and a stored rule.
struct FlagField {
    std::string_view key;
    // Pointers to members let one loop copy a flag between the three structs without naming it.
    bool models::NewBranchProtection::*value;
    std::optional<bool> models::BranchProtectionChanges::*change;
    bool models::BranchProtection::*stored;
};
// The name serves as the key text and as the member of all three structs, so a flag that one of
// them lacks does not compile.
#define VOSKARN_FLAG(name) \
    FlagField { #name, &models::NewBranchProtection::name, &models::BranchProtectionChanges::name, &models::BranchProtection::name }
// The order here is the order of the flags in form_value. A flag added to this table is read,
// shown and changed without touching the loops.
constexpr FlagField kFlags[] = {
    VOSKARN_FLAG(require_pull),        VOSKARN_FLAG(require_pull_single_commit), VOSKARN_FLAG(require_fastforward),
    VOSKARN_FLAG(require_owner_merge), VOSKARN_FLAG(allow_owner_bypass),         VOSKARN_FLAG(allow_multi_commit_fastforward_pull),
};
#undef VOSKARN_FLAG

}  // namespace

// Stops at the first refusal, in the order pattern and token, flags, private pulls, approvals.
std::expected<ProtectionForm, http::Rejection> read_form(const http::Params& params, FormKind kind) {
    auto fields = forms::pick_fields(params, {"branch_pattern", "csrf_token"}, {});
    if (!fields) return std::unexpected(std::move(fields.error()));
    ProtectionForm f;
    f.rule.branch_pattern = fields->at("branch_pattern");
    f.csrf_token = fields->at("csrf_token");
    f.form_once = form_once::posted(params);
    for (const auto& flag : kFlags) {
        auto value = params.boolean(flag.key);
        if (!value) return std::unexpected(std::move(value.error()));
        // The expected was checked above; what is left is an optional that is empty when the key
        // was not posted, and that counts as false.
        f.rule.*flag.value = value->value_or(false);
    }
    if (kind == FormKind::personal) {
        auto private_pulls = params.boolean("require_private_pulls");
        if (!private_pulls) return std::unexpected(std::move(private_pulls.error()));
        f.require_private_pulls = private_pulls->value_or(false);
    }
    // The 16-bit type sets the outer limit: 40000 is above 32767 and is refused here, before the
    // rule's own check sees it.
    auto approvals = params.integer<std::int16_t>("require_num_approvals");
    if (!approvals) return std::unexpected(std::move(approvals.error()));
    f.rule.require_num_approvals = approvals->value_or(0);
    return f;
}

// A stored rule has neither a private-pulls flag nor a one-time value, so those stay false and
// empty in the result.
ProtectionForm form_from_rule(const models::BranchProtection& rule, std::string token) {
    ProtectionForm f;
    f.rule.branch_pattern = rule.branch_pattern;
    for (const auto& flag : kFlags) f.rule.*flag.value = rule.*flag.stored;
    f.rule.require_num_approvals = rule.require_num_approvals;
    f.csrf_token = std::move(token);
    return f;
}

boost::json::object form_value(const ProtectionForm& f, FormKind kind) {
    boost::json::object o;
    o["branch_pattern"] = f.rule.branch_pattern;
    for (const auto& flag : kFlags) {
        o[flag.key] = f.rule.*flag.value;
        // This flag cannot be in kFlags, since the rule structs have no member for it; it is
        // slotted in by hand to keep its place in the order.
        if (flag.key == "require_fastforward" && kind == FormKind::personal) o["require_private_pulls"] = f.require_private_pulls;
    }
    o["require_num_approvals"] = f.rule.require_num_approvals;
    o["csrf_token"] = f.csrf_token;
    o["form_once"] = f.form_once;
    return o;
}

std::optional<std::string> validate(ProtectionForm& f) {
    std::optional<std::string> pattern(f.rule.branch_pattern);
    auto ok = ops::protection::validate(pattern, f.rule.require_num_approvals);
    // The check may rewrite the pattern, so it is copied back before the result is looked at; a
    // refused form then shows the trimmed text too.
    f.rule.branch_pattern = *pattern;
    if (!ok) return ok.error().message();
    return std::nullopt;
}

// Each value is checked alone by passing none for the other, on copies, so the form is not
// changed. A blank pattern with a bad number gives "branch_pattern". So does a form where both
// checks pass, which is the case of a pattern that another rule already has.
std::string_view refused_field(const ProtectionForm& f) {
    std::optional<std::string> pattern(f.rule.branch_pattern);
    const bool pattern_holds = ops::protection::validate(pattern, std::nullopt).has_value();
    std::optional<std::string> none;
    const bool approvals_hold = ops::protection::validate(none, f.rule.require_num_approvals).has_value();
    return pattern_holds && !approvals_hold ? "require_num_approvals" : "branch_pattern";
}

models::BranchProtectionChanges changes_of(const ProtectionForm& f) {
    models::BranchProtectionChanges c;
    c.branch_pattern = f.rule.branch_pattern;
    for (const auto& flag : kFlags) c.*flag.change = f.rule.*flag.value;
    c.require_num_approvals = f.rule.require_num_approvals;
    return c;
}

asio::awaitable<std::expected<models::BranchProtection, WebError>> load_rule(const core::state::AppState& state, const models::Repo& repo,
                                                                             const pg::Uuid& uuid) {
    auto rule = co_await models::branch_protection::find_by_uuid(state.db, uuid);
    if (!rule) {
        if (rule.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(
                WebError(WebError::Kind::NotFound, "branch protection with uuid '" + uuid.to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(rule.error())));
    }
    // The lookup goes by UUID alone, so this comparison is what stops a path under one repository
    // from reaching a rule of another.
    if (rule->repo_id != repo.id) co_return std::unexpected(WebError(WebError::Kind::NotFound, "branch_protection"));
    co_return std::move(*rule);
}

asio::awaitable<std::expected<std::vector<models::User>, WebError>> load_approver_users(const core::state::AppState& state,
                                                                                        const models::BranchProtection& rule) {
    auto rows = co_await models::branch_protection::list_approvers(state.db, rule.id);
    if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
    std::vector<models::UserId> ids;
    for (const auto& row : *rows) ids.push_back(row.user_id);
    auto users = co_await models::user::find_by_ids(state.db, ids);
    if (!users) co_return std::unexpected(error::from_db_error(std::move(users.error())));
    // The users are indexed by id so that the result follows the approver rows, whatever order the
    // second read returns: rows for 7, 3 and 7 give the users 7 and 3.
    std::unordered_map<std::int64_t, models::User> by_id;
    for (auto& u : *users) by_id.emplace(u.id.value, std::move(u));
    std::vector<models::User> out;
    for (const auto& id : ids) {
        auto it = by_id.find(id.value);
        // Skips an id whose user was not returned, and also a repeated id, because its entry is
        // erased after the first use.
        if (it == by_id.end()) continue;
        out.push_back(std::move(it->second));
        by_id.erase(it);
    }
    co_return out;
}

std::optional<std::string> rule_refusal(const ops::OpError& e) {
    if (e.is(ops::OpError::Kind::Conflict)) return std::string(kDuplicate);
    if (e.is(ops::OpError::Kind::Invalid)) return e.message();
    return std::nullopt;
}

std::optional<std::string> approver_refusal(const ops::OpError& e, const models::User& user) {
    // The specific reasons are tested before the general Conflict kind, so an error that has both
    // gets the more exact sentence.
    if (e.reason() == ops::Reason::ApproverInactive) return "Approvers must be active users.";
    if (e.reason() == ops::Reason::ApproverNotTeamMember) return "Approvers for team repos must be team members.";
    if (e.reason() == ops::Reason::ApproverNoAccess) return "Approvers must be able to read the repository.";
    if (e.is(ops::OpError::Kind::Conflict)) return profile::display_name(user) + " is already an approver.";
    if (e.reason() == ops::Reason::NotFound) return "User not found.";
    return std::nullopt;
}

std::optional<std::string> approver_removal_refusal(const ops::OpError& e) {
    if (e.reason() == ops::Reason::NotFound) return "User not found.";
    // Here the store found no approver row, while the reason tested above is about the user. The
    // pointer from db() is tested before it is followed.
    if (e.is(ops::OpError::Kind::Store) && e.db() && e.db()->is(models::DbError::Kind::NotFound)) return "Approver not found.";
    return std::nullopt;
}

}  // namespace web::shared::protection
