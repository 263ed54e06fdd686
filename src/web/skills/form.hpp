#pragma once
// The skill form of three fields (name, description, instructions) and the page that shows it: a new skill or
// an existing one. The form becomes the canonical SKILL.md document here, so nobody types front matter.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/skill.hpp"
#include "http/request.hpp"
#include "web/page.hpp"
#include "web/skills/scope.hpp"

namespace web::skills {

struct SkillForm {
    std::string name;
    std::string description;
    std::string instructions;
    std::string csrf_token;
    // A field the document rules refuse, said beside it.
    std::string name_error, description_error, instructions_error;
};

// Trims `name` and `description` in place; the document, or the message the form shows (a field's own refusal
// is also set beside that field).
std::expected<models::SkillDocument, std::string> validate_skill_form(SkillForm& form);

// A skill as a list row shows it: all but its document, which the edit page adds as `content`.
boost::json::object skill_row_value(const models::Skill& s);

// Text or null.
boost::json::value text_or_null(const std::optional<std::string>& text);

// New, or Edit with the skill as stored and an optional notice.
struct SkillManageMode {
    std::optional<models::Skill> skill;
    std::optional<std::string> notice;
};

// "skills/manage.html" in mode "new" or "edit".
PageTask skill_manage_page(const core::state::AppState& state, const SkillPageScope& scope, SkillForm form,
                           std::optional<std::string> error, SkillManageMode mode);

}  // namespace web::skills
