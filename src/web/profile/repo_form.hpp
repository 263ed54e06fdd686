#pragma once
// The one form through which a repository is created or its settings changed in a person's own area, and the
// status form of archiving and unarchiving. Both are read field by field with exact keys: a missing or
// repeated field, or a private-pulls flag other than "true" or "false", is the form reader's 422.
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/repo.hpp"
#include "http/extract.hpp"

namespace web::profile {

struct RepoSettingsForm {
    std::string name, description, about, slug, visibility, default_branch;
    std::optional<std::string> public_repo_pull_policy;  // absent when its key was
    bool require_private_pulls = false;
    std::string csrf_token;
    std::string form_once;  // the new-repository form's one-time value (web/form_once.hpp)
};

std::expected<RepoSettingsForm, http::Rejection> repo_settings_form(const http::Params& params);

// Texts trimmed at both ends (never the token); a policy that is blank after trimming is absent.
void trim_repo_form(RepoSettingsForm& form);

// Name, slug, visibility, default branch and token each hold a character.
bool repo_form_complete(const RepoSettingsForm& form);
// The first of the required fields left blank, which the "are required" message points at ("" for none).
std::string_view first_blank_field(const RepoSettingsForm& form);

// The first of a repository's free texts over its bound, said in the form's own words (its label) beside the
// field it names: the name, the description, the about text. Every repository form asks it before anything
// is stored.
struct FieldRefusal {
    std::string_view field;
    std::string message;
};
std::optional<FieldRefusal> repo_text_too_long(const std::string& name, const std::string& description, const std::string& about);

// A default branch that Git would not take as a branch name, said beside its field with this status.
inline constexpr std::string_view kDefaultBranchInvalid = "default branch is not a valid Git branch name";
inline constexpr int kDefaultBranchInvalidStatus = 400;

// Absent (or blank) is no policy; otherwise exactly "any", "team" or "owner" after trimming, else
// "Pull policy must be any, team, or owner.".
std::expected<std::optional<models::PublicRepoPullPolicy>, std::string> parse_pull_policy(const std::optional<std::string>& text);

// Exactly "public" or "private".
std::optional<models::RepoVisibility> parse_visibility(std::string_view text);

// The template's `form`: the nine keys, the policy none when absent.
boost::json::object repo_form_value(const RepoSettingsForm& form);

// The form a settings page first shows: the stored values and this answer's token.
RepoSettingsForm form_from_repo(const models::Repo& repo, std::string token);

// The defaults of a new repository's form.
RepoSettingsForm new_repo_form(std::string token);

// The repository a checked form creates (fast-forward merges required; no policy is "any"), with the
// visibility and the policy as read from it.
models::NewRepo new_repo_of(const RepoSettingsForm& form, models::RepoVisibility visibility,
                            std::optional<models::PublicRepoPullPolicy> policy);

// Trimmed, exactly "active" or "archived"; anything else (also "deleted") is "Status must be active or
// archived.".
std::expected<models::RepoStatus, std::string> parse_repo_status(std::string_view text);

}  // namespace web::profile
