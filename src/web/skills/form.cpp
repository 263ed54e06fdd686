/*
 * Checks the skill form, renders it into the canonical document and builds the page that shows the
 * form. validate_skill_form leaves its messages in the form itself, and skill_manage_page copies
 * them into the template's context, so the same form object carries typed text and refusals from
 * one to the other.
 */
#include "web/skills/form.hpp"

#include <boost/json/object.hpp>

#include "base/time.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"

namespace asio = boost::asio;

namespace web::skills {

// None becomes JSON null while an empty string stays "", so a template can tell the two apart.
boost::json::value text_or_null(const std::optional<std::string>& text) {
    if (text) return boost::json::value(*text);
    return nullptr;
}

boost::json::object skill_row_value(const models::Skill& s) {
    boost::json::object o;
    o["uuid"] = s.uuid.to_string();
    o["slug"] = s.slug;
    o["description"] = s.description;
    o["content_sha256"] = s.content_sha256;
    // Every status other than Active is shown as "deleted".
    o["status"] = s.status == models::SkillStatus::Active ? "active" : "deleted";
    o["created_at"] = base::time::format_rfc3339(s.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return o;
}

namespace {

boost::json::object skill_value(const models::Skill& s) {
    boost::json::object o = skill_row_value(s);
    o["content"] = s.content;
    return o;
}

}  // namespace

std::expected<models::SkillDocument, std::string> validate_skill_form(SkillForm& form) {
    // Trimmed in the form before the first refusal, so a form shown again has the trimmed text;
    // the instructions stay as typed.
    form.name = forms::trimmed(form.name);
    form.description = forms::trimmed(form.description);
    // An empty token is refused before the document is rendered, and no field is marked for it.
    if (form.csrf_token.empty()) return std::unexpected(std::string("The form could not be validated."));
    auto document = models::skill::render_canonical(form.name, form.description, form.instructions);
    if (!document) {
        // Said beside the field it is about (a name of the wrong shape or length, a blank or over-long
        // description, a document too large), and over the form.
        std::string message(models::skill::message(document.error()));
        using Error = models::SkillDocumentError;
        const auto e = document.error();
        // The error is a single value, so at most one field is marked; an error of another kind is
        // shown only over the form.
        if (e == Error::InvalidName) form.name_error = message;
        if (e == Error::InvalidDescription) form.description_error = message;
        if (e == Error::ContentTooLarge) form.instructions_error = message;
        return std::unexpected(std::move(message));
    }
    return std::move(*document);
}

// The scope is held by reference across the awaits, so the caller has to keep it alive until the
// page is done.
PageTask skill_manage_page(const core::state::AppState& state, const SkillPageScope& scope, SkillForm form,
                           std::optional<std::string> error, SkillManageMode mode) {
    auto invites = co_await profile_invites_nav_flag(state, scope.surface);
    if (!invites) co_return std::unexpected(std::move(invites.error()));
    // The presence of a skill alone decides between edit and new: the title, the mode and the
    // address the form posts to follow from it.
    const bool edit = mode.skill.has_value();
    boost::json::object c;
    c["title"] = edit ? "Edit skill" : "Create skill";
    c["mode"] = edit ? "edit" : "new";
    c["surface"] = scope.surface;
    c["current_user"] = models::user::serialize_user(scope.user());
    owner_context(c, scope);
    c["base_url"] = scope.base_path;
    // With the base "/profile/skills" a new skill posts to that path and an edit to
    // "/profile/skills/<uuid>", which are the two write routes of the router.
    c["action_url"] = edit ? scope.base_path + "/" + mode.skill->uuid.to_string() : scope.base_path;
    c["can_manage"] = scope.can_manage();
    c["csrf_token"] = form.csrf_token;
    boost::json::object f;
    f["name"] = form.name;
    f["description"] = form.description;
    f["instructions"] = form.instructions;
    f["csrf_token"] = form.csrf_token;
    f["name_error"] = form.name_error;
    f["description_error"] = form.description_error;
    f["instructions_error"] = form.instructions_error;
    c["form"] = std::move(f);
    // The skill as stored goes beside the typed fields, so after a refused update the page has
    // both.
    c["skill"] = edit ? boost::json::value(skill_value(*mode.skill)) : boost::json::value(nullptr);
    c["notice"] = text_or_null(mode.notice);
    c["error"] = text_or_null(error);
    c["show_profile_invites_nav"] = *invites;
    c["session"] = nullptr;
    co_return render_page(state.templates, "skills/manage.html", tmpl::Value::from_json(boost::json::value(std::move(c))), 200);
}

}  // namespace web::skills
