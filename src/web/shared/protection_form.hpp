#pragma once
// What the rule pages of a person's own area and of staff share about one branch-protection rule: its form
// (read, shown, checked and turned into a change), the rule named in the path, its approvers as users, and
// the protection operation's refusals in the pages' words.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "db/branch_protection.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "http/extract.hpp"
#include "ops/error.hpp"
#include "web/error.hpp"

namespace web::shared::protection {

inline constexpr std::string_view kDuplicate = "A protection for that branch pattern already exists.";

// Whose form: the personal and team pages' form has a private-pulls flag a rule has no column for (read and
// shown back, never stored); the staff pages' form has no such field, so a posted one is ignored there like
// any other key the form does not have.
enum class FormKind { personal, staff };

// The rule form: the values of a rule and the form's token.
struct ProtectionForm {
    models::NewBranchProtection rule;
    // The personal form's only: read and shown back like the other flags, but no rule stores it.
    bool require_private_pulls = false;
    std::string csrf_token;
    std::string form_once;  // the new-rule form's one-time value (web/form_once.hpp)
};

// `branch_pattern` and `csrf_token` required, each flag of `kind`'s form exactly "true" or "false" (absent:
// false), the approvals a 16-bit integer (absent: 0); the reader's 422 otherwise.
std::expected<ProtectionForm, http::Rejection> read_form(const http::Params& params, FormKind kind = FormKind::personal);
ProtectionForm form_from_rule(const models::BranchProtection& rule, std::string token);
// The fields of `kind`'s form in its order: the pattern, the flags (the personal form's private-pulls flag
// after require_fastforward), the approvals, the token; then the form's one-time value.
boost::json::object form_value(const ProtectionForm& form, FormKind kind = FormKind::personal);
// Trims the pattern in the form; the first message of the rule's checks, if any.
std::optional<std::string> validate(ProtectionForm& form);
// Every column as posted: a flag left out of the form is cleared, not kept.
models::BranchProtectionChanges changes_of(const ProtectionForm& form);

// NotFound "branch protection with uuid '<uuid>' not found"; NotFound "branch_protection" for another
// repository's rule.
boost::asio::awaitable<std::expected<models::BranchProtection, WebError>> load_rule(const core::state::AppState& state,
                                                                                    const models::Repo& repo, const pg::Uuid& uuid);
// The rule's approvers in the order of their rows, each once: one statement for the rows, one for the users.
boost::asio::awaitable<std::expected<std::vector<models::User>, WebError>> load_approver_users(const core::state::AppState& state,
                                                                                               const models::BranchProtection& rule);

// The field of the rule form a refusal is about, marked beside it: the number of approvals when that alone
// fails its check, else the pattern (blank, too long, or another rule's).
std::string_view refused_field(const ProtectionForm& form);

// What a refused rule shows on its form page again (the duplicate pattern, a failed check); none for a page
// error.
std::optional<std::string> rule_refusal(const ops::OpError& error);
// The refusals of an approver the operation judged, in the pages' words; none for a page error.
std::optional<std::string> approver_refusal(const ops::OpError& error, const models::User& user);
// The refusals of an approver's removal: "User not found." and "Approver not found."; none for a page error.
std::optional<std::string> approver_removal_refusal(const ops::OpError& error);

}  // namespace web::shared::protection
