/*
 * Renders Markdown text to HTML and checks the result, first for ordinary Markdown and then for
 * fenced blocks marked voskarn-choice, which become a form widget when their body parses and stay
 * code blocks when it does not. Small helpers build such a fence and search the HTML by substring,
 * so many checks pin fragments instead of the whole output. One test goes below the renderer: it
 * parses with cmark itself and hands the tree, with the text it came from, to the block collector
 * to see byte offsets. The tests share constants and helpers but no mutable state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <cmark-gfm.h>

#include <string>
#include <vector>

#include "web/markdown_choice.hpp"

using web::markdown_choice::ChoiceBlock;
using web::markdown_choice::collect_choice_blocks;
using web::markdown_choice::is_valid_choice_id;
using web::markdown_choice::render_markdown_with_choices;

namespace {

// The body must end with its own newline, because the closing fence is appended directly: a body
// ending in "- a: A" would give "- a: A```", which closes nothing.
std::string block(const std::string& body, const std::string& info = "voskarn-choice") { return "```" + info + "\n" + body + "```\n"; }

// The second label contains a colon itself, so the option line has to split at its first colon:
// "tests: Add tests: unit and e2e" gives the value "tests" and the label "Add tests: unit and
// e2e".
const std::string kValidBody = "id: release-plan\nmode: many\n- docs: Update the docs\n- tests: Add tests: unit and e2e\n";

bool has(const std::string& html, std::string_view needle) { return html.find(needle) != std::string::npos; }
// The search resumes one byte after each hit, so overlapping hits would count too ("aa" twice in
// "aaa"). The needles passed here cannot overlap themselves, so the result is the number of
// separate occurrences.
std::size_t count(const std::string& html, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = html.find(needle); p != std::string::npos; p = html.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// None of these inputs holds a choice block, so the rows pin the ordinary rendering. Raw HTML
// comes out as escaped text, refused link and image targets become empty while the element stays,
// and strikethrough, task boxes and bare web addresses remain plain text although tables are
// rendered.
TEST(Markdown, PlainRenderingIsSafe) {
    struct Case {
        std::string input;
        // A trailing newline decides how the row is checked: with it the whole output must be
        // equal, without it the text has to occur somewhere in the output.
        std::string expected;
    };
    // In a code block's name, a first line of 50 letters is cut to 37 and an ellipsis, while the
    // 27 characters of the c++ line stay whole. Blank lines are passed over and the chosen line is
    // trimmed, so "   second  " gives "second"; a block with nothing but blank lines is named by
    // its number alone. Links and images accept different schemes: mailto stays in a link and is
    // emptied in an image.
    const Case cases[] = {
        // A table scrolls inside a box of its own, which the keyboard reaches, named by its place and header.
        {"a | b\n--|--\n1 | 2\n",
         "<div class=\"table-responsive\" tabindex=\"0\" role=\"region\" aria-label=\"Table 1: a, b\">\n<table>\n<thead>\n<tr>\n<th>a</th>\n"
         "<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n</div>\n"},
        {"> a | b\n> --|--\n> 1 | 2\n",
         "<blockquote>\n<div class=\"table-responsive\" tabindex=\"0\" role=\"region\" aria-label=\"Table 1: a, b\">\n<table>"},
        {"x | `y` | *z*\n--|--|--\n1 | 2 | 3\n\n| |\n|--|\n|1|\n", "aria-label=\"Table 1: x, y, z\">"},
        {"x | `y` | *z*\n--|--|--\n1 | 2 | 3\n\n| |\n|--|\n|1|\n", "aria-label=\"Table 2\">"},
        // So is a code block, fenced or indented, its text escaped, in a list item too; its name tells it apart from
        // the page's others: its place, its language, its first line (cut where it runs long).
        {"```c++ extra\nif (a < b && c) return \"x\";\n```\n",
         "<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 1, c++: if (a &lt; b &amp;&amp; c) return &quot;x&quot;;\"><code "
         "class=\"language-c++\">if (a &lt; b &amp;&amp; c) return &quot;x&quot;;\n</code></pre>\n"},
        {"    <script>alert(1)</script>\n",
         "<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 1: &lt;script&gt;alert(1)&lt;/script&gt;\"><code>&lt;script&gt;alert(1)&lt;/"
         "script&gt;\n</code></pre>\n"},
        {"- item\n\n  ```\n  one\n  ```\n",
         "<li>\n<p>item</p>\n<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 1: one\"><code>one\n</code></pre>\n</li>"},
        {"```\n\n  \n```\n\n```py\n\n   second  \n```\n\n```\n" + std::string(50, 'w') + "\n```\n",
         "aria-label=\"Code block 1\"><code>\n  \n</code></pre>\n<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block 2, py: second\">"},
        {"```\n" + std::string(50, 'w') + "\n```\n", "aria-label=\"Code block 1: " + std::string(37, 'w') + "\xe2\x80\xa6\">"},
        {"```\"><script>\nx\n```\n", "<code class=\"language-&quot;&gt;&lt;script&gt;\">x\n</code>"},
        {"~~gone~~", "<p>~~gone~~</p>\n"},
        {"- [ ] task", "<ul>\n<li>[ ] task</li>\n</ul>\n"},
        {"see https://x.example", "<p>see https://x.example</p>\n"},
        {"hi <script>alert(1)</script>", "<p>hi &lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
        {"<script>alert(1)</script>\n", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"[x](javascript:alert(1))", "<p><a href=\"\">x</a></p>\n"},
        {"[x](JavaScript:alert(1))", "<p><a href=\"\">x</a></p>\n"},
        {"[x](java&#9;script:alert(1))", "<p><a href=\"\">x</a></p>\n"},
        {"[x](<java\tscript:alert(1)>)", "<p><a href=\"\">x</a></p>\n"},
        {"<javascript:alert(1)>", "<p><a href=\"\">javascript:alert(1)</a></p>\n"},
        {"[x](data:text/html,hi) [y](vbscript:x) [z](file:///etc/passwd)",
         "<p><a href=\"\">x</a> <a href=\"\">y</a> <a href=\"\">z</a></p>\n"},
        {"[x](mailto:a@b.example) [y](/rel/path) [z](irc://h) [w](HTTPS://x.example)",
         "<p><a href=\"mailto:a@b.example\">x</a> <a href=\"/rel/path\">y</a> <a href=\"irc://h\">z</a> "
         "<a href=\"HTTPS://x.example\">w</a></p>\n"},
        {"![i](mailto:a@b.example) ![j](https://x.example/i.png) ![k](data:image/png;base64,AA)",
         "<p><img src=\"\" alt=\"i\" /> <img src=\"https://x.example/i.png\" alt=\"j\" /> <img src=\"\" alt=\"k\" /></p>\n"},
        {"[x](\"onmouseover=\"alert(1))", "<p><a href=\"%22onmouseover=%22alert(1)\">x</a></p>\n"},
        {"[x](/a \"t\\\" onmouseover=\\\"alert(1)\")", "<p><a href=\"/a\" title=\"t&quot; onmouseover=&quot;alert(1)\">x</a></p>\n"},
    };
    for (const auto& c : cases) {
        std::string html = render_markdown_with_choices(c.input);
        if (c.expected.ends_with("\n")) EXPECT_EQ(html, c.expected) << c.input;
        else EXPECT_TRUE(has(html, c.expected)) << c.input << " => " << html;
        // Runs for exact and fragment rows alike, because a fragment can match while a raw tag
        // stands elsewhere in the output. Escaped text starts with &lt; and so does not trip it.
        EXPECT_FALSE(has(html, "<script")) << c.input;
    }
}

// The widget has to stand between the two paragraphs, and it carries the block's source a second
// time, in a pre marked as the fallback. The start and end checks pin the position, the others the
// content.
TEST(Markdown, ValidChoiceBlockBecomesWidget) {
    std::string text = "Pick the next steps:\n\n" + block(kValidBody) + "\nThanks.\n";
    std::string html = render_markdown_with_choices(text);
    EXPECT_TRUE(
        html.starts_with("<p>Pick the next steps:</p>\n<div class=\"voskarn-choice\" data-voskarn-choice "
                         "data-voskarn-choice-id=\"release-plan\" data-voskarn-choice-mode=\"many\">"))
        << html;
    EXPECT_TRUE(html.ends_with("</div>\n<p>Thanks.</p>\n")) << html;
    EXPECT_TRUE(has(html, "Choose one or more options."));
    // One input per option: the body has two options, and mode "many" makes them checkboxes.
    EXPECT_EQ(count(html, "type=\"checkbox\""), 2u);
    EXPECT_TRUE(has(html, "value=\"docs\" data-voskarn-choice-option=\"docs\""));
    EXPECT_TRUE(has(html, "<span data-voskarn-choice-label>Add tests: unit and e2e</span>"));
    EXPECT_TRUE(has(html,
                    "<button class=\"btn btn-sm btn-primary\" type=\"button\" data-voskarn-choice-submit "
                    "disabled>Add response</button>"));
    EXPECT_TRUE(has(html,
                    "<pre class=\"mb-0\" data-voskarn-choice-fallback><code class=\"language-voskarn-choice\">"
                    "id: release-plan\nmode: many\n- docs: Update the docs\n- tests: Add tests: unit and e2e\n"
                    "</code></pre>"));
    // The input does not contain this word, so finding it would mean a token of the renderer's own
    // was left in the page.
    EXPECT_FALSE(has(html, "VOSKARNCHOICEPLACEHOLDER"));

    std::string one = render_markdown_with_choices(block("id: x\nmode: one\n- a: A\n"));
    EXPECT_TRUE(has(one, "Choose one option."));
    EXPECT_TRUE(has(one, "type=\"radio\""));
}

// Shows the block's grammar by pairs on both sides of each limit: one to ten options, an id of 1
// to 50 letters, digits or hyphens, a label of 1 to 150 characters, id and mode exactly once, no
// option value twice. A single bad line rejects the whole block, which then renders as code.
TEST(Markdown, InvalidBlocksStayCodeBlocks) {
    std::string eleven, ten;
    // The values o0 to o10 differ, so the row with eleven options is rejected for their number and
    // not for a duplicate.
    for (int i = 0; i < 11; ++i) (i < 10 ? ten : eleven) += "- o" + std::to_string(i) + ": L\n";
    // Until here eleven holds just "- o10: L"; putting the first ten in front makes it the full
    // list.
    eleven = ten + eleven;
    std::string id50(50, 'a'), label150, label151;
    // "é" takes two bytes in UTF-8, so label150 is 300 bytes long and still accepted: the limit
    // counts characters, not bytes. The "x" added next makes 151 characters.
    for (int i = 0; i < 150; ++i) label150 += "é";
    label151 = label150 + "x";
    struct Case {
        std::string text;
        bool widget;
    };
    // Whitespace is tolerated unevenly, and the rows fix where. Blank lines, indentation and a
    // missing space after "id:" pass, and so does "- b : B"; but "id : a" fails, and so does "-b:
    // B", which lacks the space after the hyphen. The info string must match exactly, case
    // included, while a tilde fence serves as well as backticks. Indented code has no info string
    // and so stays code.
    const Case cases[] = {
        {block("id: a\nmode: one\n" + ten), true},
        {block("id: a\nmode: one\n" + eleven), false},
        {block("id: " + id50 + "\nmode: one\n- b: B\n"), true},
        {block("id: " + id50 + "a\nmode: one\n- b: B\n"), false},
        {block("id: a_b\nmode: one\n- b: B\n"), false},
        {block("id: a.b\nmode: one\n- b: B\n"), false},
        {block("id: a b\nmode: one\n- b: B\n"), false},
        {block("id: é\nmode: one\n- b: B\n"), false},
        {block("id: a\nmode: one\n- b_c: B\n"), false},
        {block("id: a\nmode: one\n- b: " + label150 + "\n"), true},
        {block("id: a\nmode: one\n- b: " + label151 + "\n"), false},
        {block("id: a\nmode: one\n- b:\n"), false},
        {block("id: a\nmode: one\n- b B\n"), false},
        {block("id: a\nmode: one\n-b: B\n"), false},
        {block("id: a\nmode: one\n-\n"), false},
        {block("id: a\nmode: one\n- b: B\n- b: C\n"), false},
        {block("\n  id:a  \n\n   mode: one \n  - b : B  \n\n"), true},
        {block("id: a\nid: a\nmode: one\n- b: B\n"), false},
        {block("id: a\nmode: one\nmode: one\n- b: B\n"), false},
        {block("id: a\nmode: several\n- b: B\n"), false},
        {block("ID: a\nmode: one\n- b: B\n"), false},
        {block("id : a\nmode: one\n- b: B\n"), false},
        {block("mode: one\n- b: B\n"), false},
        {block("id: a\n- b: B\n"), false},
        {block("id: a\nmode: one\n"), false},
        {block("id: a\nmode: one\nhello\n- b: B\n"), false},
        {block("id: a\nmode: one\n- b: B\n", "Voskarn-choice"), false},
        {block("id: a\nmode: one\n- b: B\n", "voskarn-choice extra"), false},
        {"~~~voskarn-choice\nid: a\nmode: one\n- b: B\n~~~\n", true},
        {"    id: a\n    mode: one\n    - b: B\n", false},
    };
    for (const auto& c : cases) {
        std::string html = render_markdown_with_choices(c.text);
        EXPECT_EQ(has(html, "data-voskarn-choice-id"), c.widget) << c.text << " => " << html;
        // Rows with another info string or with indented code skip these checks; a rejected block
        // with the exact marker must look like any other code block.
        if (!c.widget && c.text.starts_with("```voskarn-choice\n")) {
            // The quote before the bracket closes the label of an ordinary code block's pre. The
            // widget's fallback pre ends in a bare attribute name, so this needle does not match
            // it.
            EXPECT_TRUE(has(html, "\"><code class=\"language-voskarn-choice\">")) << html;
            EXPECT_TRUE(has(html, "aria-label=\"Code block 1, voskarn-choice")) << html;
        }
    }
}

// Each document puts the same small block into a different container and checks the tags directly
// around the widget, since a widget placed one level too high or too low would break the nesting
// of the HTML.
TEST(Markdown, WidgetsLandWhereTheirBlocksStood) {
    const std::string b = block("id: g\nmode: one\n- a: A\n");
    // Inside a quote and a list item, directly after a paragraph line, as the only content of a tight item.
    std::string quoted = render_markdown_with_choices("> intro\n>\n> " + b.substr(0, b.size() - 1).insert(0, ""));
    (void)quoted;
    std::string q;
    // Each line of the block needs its own quote mark, because a line without one would end the
    // quote and the fence with it. The block ends in a newline, so find succeeds on each pass and
    // s lands exactly on b.size().
    for (std::size_t s = 0; s < b.size();) {
        auto nl = b.find('\n', s);
        q += "> " + b.substr(s, nl - s + 1);
        s = nl + 1;
    }
    std::string html = render_markdown_with_choices("> intro\n>\n" + q);
    EXPECT_TRUE(html.starts_with("<blockquote>\n<p>intro</p>\n<div class=\"voskarn-choice\"")) << html;
    EXPECT_TRUE(html.ends_with("</div>\n</blockquote>\n")) << html;

    std::string list = render_markdown_with_choices("- item\n\n  ```voskarn-choice\n  id: g\n  mode: one\n  - a: A\n  ```\n\n- next\n");
    EXPECT_TRUE(has(list, "<li>\n<p>item</p>\n<div class=\"voskarn-choice\"")) << list;

    // The item holds nothing but the fence, so the widget must follow the li tag directly, with no
    // paragraph wrapped around it.
    std::string tight = render_markdown_with_choices("- ```voskarn-choice\n  id: g\n  mode: one\n  - a: A\n  ```\n- next\n");
    EXPECT_TRUE(has(tight, "<li>\n<div class=\"voskarn-choice\"")) << tight;

    // A fence may interrupt a paragraph without a blank line, so this text falls into a paragraph,
    // the widget and another paragraph.
    std::string after_para = render_markdown_with_choices("Pick one:\n" + b + "after\n");
    EXPECT_TRUE(after_para.starts_with("<p>Pick one:</p>\n<div class=\"voskarn-choice\"")) << after_para;
    EXPECT_TRUE(after_para.ends_with("</div>\n<p>after</p>\n")) << after_para;

    for (const auto& h : {html, list, tight, after_para}) EXPECT_FALSE(has(h, "VOSKARNCHOICEPLACEHOLDER"));
}

// A text may nest quotes about as deep as it is long: the blocks after such a quote are still found, with the
// byte offsets of their fences, and become widgets.
TEST(Markdown, BlocksAfterADeepQuoteKeepTheirOffsets) {
    const std::string b = block("id: g\nmode: one\n- a: A\n");
    // The quote line takes 300000 marks, five characters of " deep" and two newlines, so the first
    // fence starts at byte 300007. That block is 45 bytes long with its last newline; a blank line
    // and "> " follow, which puts the second fence at 300055, after its quote mark.
    const std::string text =
        std::string(300000, '>') + " deep\n\n" + b + "\n> " + b.substr(0, b.find('\n') + 1) + "> id: h\n> mode: many\n> - a: A\n> ```\n";
    const std::size_t first = text.find("```voskarn-choice"), second = text.find("```voskarn-choice", first + 1);

    // Parsed with cmark directly, because the offsets cannot be read from the rendered HTML. The
    // tree and the text given to the collector must belong together.
    cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
    ASSERT_NE(doc, nullptr);
    std::vector<ChoiceBlock> blocks;
    collect_choice_blocks(doc, text, blocks);
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].group.id, "g");
    EXPECT_EQ(blocks[0].start, first);
    EXPECT_EQ(blocks[0].end, text.find("```\n", first + 3) + 3);  // the closing fence, without its line ending
    EXPECT_EQ(blocks[1].group.id, "h");
    EXPECT_EQ(blocks[1].start, second);
    // The end is exclusive: the text closes with a newline, and size() - 1 is that newline's
    // position, just past the last backtick.
    EXPECT_EQ(blocks[1].end, text.size() - 1);
    cmark_node_free(doc);

    std::string html = render_markdown_with_choices(text);
    EXPECT_EQ(count(html, "<div class=\"voskarn-choice\""), 2u);
}

// Two blocks with the same id must both become widgets, each with its own options, so an id need
// not be unique within a text. The first paragraph already contains a word shaped like the
// renderer's token with the number 0, and it must come through unchanged instead of being swapped
// for the first widget.
TEST(Markdown, SeveralBlocksEscapingAndExistingTokens) {
    std::string text = "VOSKARNCHOICEPLACEHOLDER0 stays\n\n" + block("id: same\nmode: one\n- a: <b>bold</b>\n") + "\n" +
                       block("id: same\nmode: many\n- c: C & D\n");
    std::string html = render_markdown_with_choices(text);
    EXPECT_TRUE(html.starts_with("<p>VOSKARNCHOICEPLACEHOLDER0 stays</p>\n")) << html;
    EXPECT_EQ(count(html, "data-voskarn-choice-id=\"same\""), 2u);
    EXPECT_TRUE(has(html, "data-voskarn-choice-option=\"a\""));
    EXPECT_TRUE(has(html, "data-voskarn-choice-option=\"c\""));
    // In a widget label the slash is escaped too, as &#x2f;, whereas the code block text tested
    // above keeps it plain. An expectation copied from one to the other would fail.
    EXPECT_TRUE(has(html, "<span data-voskarn-choice-label>&lt;b&gt;bold&lt;&#x2f;b&gt;</span>")) << html;
    EXPECT_TRUE(has(html, "<span data-voskarn-choice-label>C &amp; D</span>"));
    EXPECT_FALSE(has(html, "<b>bold"));
}

// The same id rule as in the fence rows, asked directly. Upper case and ids made of hyphens alone
// pass; the empty string, non-ASCII letters and a length of 51 do not.
TEST(Markdown, ChoiceIds) {
    for (const char* ok : {"a", "-", "A-9", "--x--"}) EXPECT_TRUE(is_valid_choice_id(ok)) << ok;
    for (const char* bad : {"", "a_b", "a.b", "a b", "é", "a:"}) EXPECT_FALSE(is_valid_choice_id(bad)) << bad;
    EXPECT_TRUE(is_valid_choice_id(std::string(50, 'x')));
    EXPECT_FALSE(is_valid_choice_id(std::string(51, 'x')));
}
