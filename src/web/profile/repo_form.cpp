/*
 * Reads the posted fields of a repository form into a plain struct, checks them and converts them
 * to model values, without touching the database. A settings save runs repo_settings_form,
 * trim_repo_form and repo_form_complete in that order, then the length check and the parsers; the
 * blank tests compare texts as they stand, so trimming has to come before them. form_from_repo and
 * new_repo_form work the other way and fill the struct for a first display. repo_form_value then
 * hands either kind of form to the template.
 */
#include "web/profile/repo_form.hpp"

#include <tuple>

#include "core/validation.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"

namespace web::profile {

std::optional<FieldRefusal> repo_text_too_long(const std::string& name, const std::string& description, const std::string& about) {
    namespace limit = core::validation::text_limit;
    // The tuples hold pointers, so long texts are not copied into the list. The field names are
    // string literals, which lets the returned FieldRefusal keep a view of one after the loop has
    // ended.
    for (const auto& [field, label, text, most] :
         {std::tuple{"name", "Name", &name, limit::kName}, std::tuple{"description", "Description", &description, limit::kDescription},
          std::tuple{"about", "About", &about, limit::kBody}})
        if (auto refused = core::validation::too_long(label, *text, most)) return FieldRefusal{field, std::move(*refused)};
    return std::nullopt;
}

std::expected<RepoSettingsForm, http::Rejection> repo_settings_form(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"name", "description", "about", "slug", "visibility", "default_branch", "csrf_token"},
                                     {"public_repo_pull_policy"});
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto flag = params.boolean("require_private_pulls");
    if (!flag) return std::unexpected(std::move(flag.error()));
    RepoSettingsForm f;
    f.name = fields->at("name");
    f.description = fields->at("description");
    f.about = fields->at("about");
    f.slug = fields->at("slug");
    f.visibility = fields->at("visibility");
    f.default_branch = fields->at("default_branch");
    f.public_repo_pull_policy = fields->get("public_repo_pull_policy");
    // An unticked checkbox is not posted at all, so a missing flag counts as false and not as an
    // error.
    f.require_private_pulls = flag->value_or(false);
    f.csrf_token = fields->at("csrf_token");
    f.form_once = form_once::posted(params);
    return f;
}

void trim_repo_form(RepoSettingsForm& f) {
    // Works through pointers, so the form's own strings change in place and a form shown again
    // carries the trimmed texts.
    for (std::string* text : {&f.name, &f.description, &f.about, &f.slug, &f.visibility, &f.default_branch}) *text = forms::trimmed(*text);
    if (f.public_repo_pull_policy) {
        f.public_repo_pull_policy = forms::trimmed(*f.public_repo_pull_policy);
        // A policy of two spaces becomes "" and then absent, so repo_form_value writes null for it
        // and parse_pull_policy reports no choice.
        if (f.public_repo_pull_policy->empty()) f.public_repo_pull_policy.reset();
    }
}

// Description, about text and pull policy may stay blank. Spaces alone count as filled unless
// trim_repo_form ran first.
bool repo_form_complete(const RepoSettingsForm& f) {
    return !f.name.empty() && !f.slug.empty() && !f.visibility.empty() && !f.default_branch.empty() && !f.csrf_token.empty();
}

// The token counts in repo_form_complete but is not named here: a form lacking only its token is
// incomplete, yet gives an empty name, and the message then concerns the whole form.
std::string_view first_blank_field(const RepoSettingsForm& form) {
    if (form.name.empty()) return "name";
    if (form.slug.empty()) return "slug";
    if (form.visibility.empty()) return "visibility";
    if (form.default_branch.empty()) return "default_branch";
    return {};
}

// The result has two levels: an error for an unknown word, and an empty optional for no choice,
// which leaves the fallback to the caller. " team " gives Team, while "Team" is an error because
// case matters.
std::expected<std::optional<models::PublicRepoPullPolicy>, std::string> parse_pull_policy(const std::optional<std::string>& text) {
    using P = models::PublicRepoPullPolicy;
    if (!text) return std::optional<P>();
    const std::string t = forms::trimmed(*text);
    if (t.empty()) return std::optional<P>();
    if (t == "any") return std::optional<P>(P::Any);
    if (t == "team") return std::optional<P>(P::Team);
    if (t == "owner") return std::optional<P>(P::Owner);
    return std::unexpected(std::string("Pull policy must be any, team, or owner."));
}

// Does not trim, unlike the policy and status parsers: " public" gives no value, so the form must
// have been trimmed before.
std::optional<models::RepoVisibility> parse_visibility(std::string_view text) {
    if (text == "public") return models::RepoVisibility::Public;
    if (text == "private") return models::RepoVisibility::Private;
    return std::nullopt;
}

boost::json::object repo_form_value(const RepoSettingsForm& f) {
    boost::json::object o;
    o["name"] = f.name;
    o["description"] = f.description;
    o["about"] = f.about;
    o["slug"] = f.slug;
    o["visibility"] = f.visibility;
    o["default_branch"] = f.default_branch;
    // The key is written even without a policy, as null, so the template finds it in both cases.
    if (f.public_repo_pull_policy) o["public_repo_pull_policy"] = *f.public_repo_pull_policy;
    else o["public_repo_pull_policy"] = nullptr;
    o["require_private_pulls"] = f.require_private_pulls;
    o["csrf_token"] = f.csrf_token;
    o["form_once"] = f.form_once;
    return o;
}

RepoSettingsForm form_from_repo(const models::Repo& repo, std::string token) {
    RepoSettingsForm f;
    f.name = repo.name;
    f.description = repo.description;
    f.about = repo.about;
    f.slug = repo.slug;
    // The words written here and for the policy must be ones that parse_visibility and
    // parse_pull_policy accept, since a save reads them back.
    f.visibility = std::string(models::word(repo.visibility));
    f.default_branch = repo.default_branch;
    f.public_repo_pull_policy = std::string(models::word(repo.public_repo_pull_policy));
    f.require_private_pulls = repo.require_private_pulls;
    f.csrf_token = std::move(token);
    return f;
}

RepoSettingsForm new_repo_form(std::string token) {
    RepoSettingsForm f;
    f.visibility = "private";
    f.default_branch = "main";
    f.public_repo_pull_policy = "any";
    f.csrf_token = std::move(token);
    f.form_once = form_once::fresh();
    return f;
}

// Takes visibility and policy already parsed and does not look at their texts in the form again.
// Owner and team are not set here.
models::NewRepo new_repo_of(const RepoSettingsForm& form, models::RepoVisibility visibility,
                            std::optional<models::PublicRepoPullPolicy> policy) {
    models::NewRepo values;
    values.name = form.name;
    values.description = form.description;
    values.about = form.about;
    values.slug = form.slug;
    values.visibility = visibility;
    values.default_branch = form.default_branch;
    values.public_repo_pull_policy = policy.value_or(models::PublicRepoPullPolicy::Any);
    values.require_fastforward = true;
    values.require_private_pulls = form.require_private_pulls;
    return values;
}

std::expected<models::RepoStatus, std::string> parse_repo_status(std::string_view text) {
    const std::string t = forms::trimmed(text);
    if (t == "active") return models::RepoStatus::Active;
    if (t == "archived") return models::RepoStatus::Archived;
    return std::unexpected(std::string("Status must be active or archived."));
}

}  // namespace web::profile
