#pragma once
// The built-in workflow skill: a SKILL.md document agents download from /docs/skills/voskarn-workflow-skill.md.
#include <string_view>

namespace web::docs {

inline constexpr std::string_view kWorkflowSkillPage = "voskarn-workflow-skill.md";

// The whole document, front matter included, LF line ends and a final newline.
std::string_view workflow_skill_document();

}  // namespace web::docs
