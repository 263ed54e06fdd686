#pragma once
// Markdown for everything people and agents write, with one addition: a fenced block whose info string is
// "voskarn-choice" and whose body is a valid group of options becomes an answer widget. Raw HTML never
// passes through and link targets are limited to harmless schemes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

namespace tmpl {
class Environment;
}

namespace web::markdown_choice {

enum class ChoiceMode { One, Many };

struct ChoiceOption {
    std::string id;
    std::string label;
};

struct ChoiceGroup {
    std::string id;
    ChoiceMode mode = ChoiceMode::One;
    std::vector<ChoiceOption> options;
};

struct ChoiceBlock {
    std::string raw;  // the lines between the fences
    ChoiceGroup group;
    std::uint64_t start = 0, end = 0;  // byte offsets of the block in the input, closing fence included
    cmark_node* node = nullptr;        // the code block in the tree it was collected from
};

// Renders Markdown to HTML; never fails (inner failures fall back to a plainer rendering).
std::string render_markdown_with_choices(std::string_view markdown);

// Appends every valid choice block below `node`, in document order. `source` is the parsed text, used for
// the byte offsets.
void collect_choice_blocks(cmark_node* node, std::string_view source, std::vector<ChoiceBlock>& out);

// 1 to 50 ASCII letters, digits or "-".
bool is_valid_choice_id(std::string_view text);

// The environment that holds the built-in widget template.
const std::shared_ptr<tmpl::Environment>& choice_environment();

}  // namespace web::markdown_choice
