// SKILL.md documents: what parses, what each fault answers, the canonical text and its hash.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "db/skill.hpp"

namespace {

using models::SkillDocumentError;
using E = SkillDocumentError;
namespace skill = models::skill;
using namespace std::string_literals;

// The closing line follows `front` directly, so `front` must bring its own final line feed:
// doc("name: a\n") gives "---\nname: a\n---\n".
std::string doc(const std::string& front, const std::string& body = "") { return "---\n" + front + "---\n" + body; }

// The rows also fix how values are read. A double-quoted value is decoded as a JSON string, a
// single-quoted one turns '' into ', and a plain one is kept as written, so ~ stays a tilde and #
// starts no comment. Surrounding blanks are trimmed before the length and name checks, which is
// why a description of three spaces is refused.
TEST(SkillDocument, ParseOutcomes) {
    struct Case {
        std::string text;
        // Unset means the text must parse and the three fields below are compared; set means just
        // the error is compared, so failing rows leave the fields out.
        std::optional<E> error;
        std::string name = "";
        std::string description = "";
        // The body starts after one separating blank line. Text "\n\nbody" after the closing line
        // therefore yields "\nbody": the first line feed is the separator, the second belongs to
        // the body.
        std::string body = "";
    };
    // The longest name allowed; a row below appends one more letter to get 65 characters and a
    // refusal.
    const std::string b64(64, 'b');
    // Taken together the rows pin the order of the checks: the framing lines, the front matter's
    // lines, a missing name, a missing description, the form of the name, the form of the
    // description, and the size last. So "Bad-Name" without a description reports the description,
    // but with an empty description it reports the name. Reordering the checks changes which
    // message a user sees.
    const Case cases[] = {
        // Line endings: CRLF reads like LF; a lone CR in the body becomes LF.
        {"---\r\nname: a\r\ndescription: b\r\n---\r\n\r\nline\rnext\r\n", std::nullopt, "a", "b", "line\nnext\n"},
        {"\xef\xbb\xbf---\nname: a\ndescription: b\n---\n", E::MissingFrontMatter},
        {"\n---\nname: a\ndescription: b\n---\n", E::MissingFrontMatter},
        {"--- \nname: a\ndescription: b\n---\n", E::MissingFrontMatter},
        {"----\nname: a\ndescription: b\n---\n", E::MissingFrontMatter},
        {"---\nname: a\ndescription: b\n---", E::MissingFrontMatter},  // no line feed after the closing line
        {"---\nname: a\ndescription: b\n---\n", std::nullopt, "a", "b", ""},
        {"---\n---\n", E::MissingFrontMatter},
        {"---\n\n---\n", E::InvalidName},  // empty front matter: no name
        {doc("\nname: a\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("name: a\n\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: b\n\n\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: b\n\n"), std::nullopt, "a", "b"},  // one blank line before the close
        {doc("# comment\nname: a\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("Name: a\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("title: x\nname: a\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("name: a\nname: a\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("name:\ndescription: b\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: [b]\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: >\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: |\n"), E::UnknownFrontMatterField},
        {doc("name: ''\ndescription: b\n"), E::InvalidName},
        {doc("name: \"\"\ndescription: b\n"), E::InvalidName},
        {doc("name: a\ndescription: ''\n"), E::InvalidDescription},
        {doc("name: a\n"), E::InvalidDescription},
        {doc("description: b\n"), E::InvalidName},
        {doc("name: 'quoted'\ndescription: \"json\"\n"), std::nullopt, "quoted", "json"},
        {doc("name: a\ndescription: 'it''s'\n"), std::nullopt, "a", "it's"},
        {doc("name: a\ndescription: 'open\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: '\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: \"two\\nlines\"\n"), std::nullopt, "a", "two\nlines"},
        {doc("name: a\ndescription: \"b\" # note\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: \"\\ud800\"\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: \"tab\there\"\n"), E::UnknownFrontMatterField},
        // No stored text holds NUL, escaped or not.
        {doc("name: a\ndescription: \"nul\\u0000here\"\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: nul"s + '\0' + "here\n"), E::UnknownFrontMatterField},
        {doc("name: a\ndescription: say \"hi\" # not a comment\n"), std::nullopt, "a", "say \"hi\" # not a comment"},
        {doc("name: a\ndescription: ~\n"), std::nullopt, "a", "~"},
        {doc("name: My-Skill\ndescription: b\n"), E::InvalidName},
        {doc("name: my_skill\ndescription: b\n"), E::InvalidName},
        {doc("name: -a\ndescription: b\n"), E::InvalidName},
        {doc("name: a-\ndescription: b\n"), E::InvalidName},
        {doc("name: a--b\ndescription: b\n"), E::InvalidName},
        {doc("name: " + b64 + "b\ndescription: b\n"), E::InvalidName},
        {doc("name: " + b64 + "\ndescription: b\n"), std::nullopt, b64, "b"},
        {doc("name: '  spaced-name  '\ndescription: \"  padded  \"\n"), std::nullopt, "spaced-name", "padded"},
        {doc("name: a\ndescription: \"   \"\n"), E::InvalidDescription},
        {doc("name: a\ndescription: b\n", "\n\nbody  \n\n"), std::nullopt, "a", "b", "\nbody  \n\n"},
        // Two faults at once: the earlier check decides.
        {"---\ntitle: x\n", E::MissingFrontMatter},                       // no closing line, a bad line
        {doc("description: b\ntitle: x\n"), E::UnknownFrontMatterField},  // a bad line, no name
        {doc("title: x\n"), E::UnknownFrontMatterField},                  // a bad line, neither field
        {doc("name: Bad-Name\n"), E::InvalidDescription},                 // no description, a bad name
        {doc("name: Bad-Name\ndescription: \"\"\n"), E::InvalidName},     // a bad name, an empty description
        {doc("name: a\ndescription: " + std::string(1025, 'd') + "\n", std::string(262144, 'x')), E::InvalidDescription},
        {doc("name: Bad-Name\ndescription: b\n", std::string(262144, 'x')), E::InvalidName},
    };
    for (const auto& c : cases) {
        auto parsed = skill::parse_document(c.text);
        // A refused text has no fields to compare, so the row ends here. The assertion comes first
        // because error() may be read only when parsing failed.
        if (c.error) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), *c.error) << c.text;
            continue;
        }
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // touched on a successful parse.
        ASSERT_TRUE(parsed) << c.text << " -> " << skill::message(parsed.error());
        EXPECT_EQ(parsed->name, c.name) << c.text;
        EXPECT_EQ(parsed->description, c.description) << c.text;
        EXPECT_EQ(parsed->body, c.body) << c.text;
        // Checked on the whole canonical text, front matter included, so rows with CRLF or a lone
        // CR in the input show that none survives.
        EXPECT_EQ(parsed->content.find('\r'), std::string::npos);
        // The canonical text parses back to the same fields and renders to the same bytes.
        auto again = skill::parse_document(parsed->content);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->content, parsed->content);
        EXPECT_EQ(again->body, parsed->body);
    }
}

TEST(SkillDocument, CanonicalTextAndMessages) {
    auto d = skill::parse_document("---\nname: a\ndescription: b\n---\n");
    ASSERT_TRUE(d);
    // The plain description comes back quoted, the name stays bare, and the separating blank line
    // is written even for an empty body.
    EXPECT_EQ(d->content, "---\nname: a\ndescription: \"b\"\n---\n\n");
    // 4 for the opening line, 8 for the name, 17 for the description, 4 for the closing line and 1
    // for the blank line.
    EXPECT_EQ(d->content.size(), 34u);

    // Quotes, backslashes, the line feed and the control byte 0x01 are escaped; the slash and 0x7f
    // pass through unchanged. The hash is taken over these bytes, so a change of escaping would
    // change the hash of such texts.
    auto quoted = skill::render_canonical("q", "say \"hi\"\\ / \x7f\x01 line\nnext", "");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->content, "---\nname: q\ndescription: \"say \\\"hi\\\"\\\\ / \x7f\\u0001 line\\nnext\"\n---\n\n");

    // CRLF counts as one line end and must be matched before a lone CR. After "a" there is a lone
    // CR and then a CRLF, giving two line feeds; replacing each CR by itself would give three.
    EXPECT_EQ(skill::normalize_line_endings("a\r\r\nb\rc\n"), "a\n\nb\nc\n");

    // The texts spell out the limits 64, 1024 and 262144, so a changed limit needs a changed
    // message here too.
    const std::pair<E, const char*> messages[] = {
        {E::MissingFrontMatter, "SKILL.md must begin with YAML frontmatter"},
        {E::UnknownFrontMatterField, "SKILL.md frontmatter must contain only name and description fields"},
        {E::InvalidName, "Skill name must be 1-64 lowercase kebab-case characters"},
        {E::InvalidDescription, "Skill description must be 1-1024 characters"},
        {E::ContentTooLarge, "Canonical SKILL.md content must be at most 262144 bytes"},
    };
    for (const auto& [e, text] : messages) EXPECT_EQ(skill::message(e), text);
}

TEST(SkillDocument, SizeLimitsCountCharactersAndBytes) {
    std::string emoji = "\xf0\x9f\x98\x80";  // four bytes, one character
    std::string d1024, d1025;
    // 1024 characters of four bytes make 4096 bytes. A limit counted in bytes would already refuse
    // this description, which must be accepted.
    for (int i = 0; i < 1024; ++i) d1024 += emoji;
    d1025 = d1024 + emoji;
    EXPECT_TRUE(skill::render_canonical("a", d1024, ""));
    EXPECT_EQ(skill::render_canonical("a", d1025, "").error(), E::InvalidDescription);

    // Fixed parts (30 bytes) + name "a" + quoted "b" (3 bytes): the body fills the rest.
    const std::size_t fixed = 34;
    // The content comes out at exactly the limit, which also shows that nothing is appended after
    // the body: a final line feed added there would push it one byte over.
    auto at_limit = skill::render_canonical("a", "b", std::string(models::kMaxSkillContent - fixed, 'x'));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->content.size(), models::kMaxSkillContent);
    auto over = skill::render_canonical("a", "b", std::string(models::kMaxSkillContent - fixed + 1, 'x'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), E::ContentTooLarge);
    // Parsing a document over the limit fails only at the size check.
    std::string long_document = "---\nname: a\ndescription: b\n---\n\n" + std::string(models::kMaxSkillContent - fixed + 1, 'x');
    // The input itself is one byte under the limit: 32 bytes before the body plus the limit less
    // 33. Rendering puts two quotes around the description, and the canonical text is then one
    // byte over. The limit holds for the canonical text, not for what was sent.
    auto parsed_over = skill::parse_document(long_document);
    EXPECT_EQ(parsed_over.error(), E::ContentTooLarge);
}

TEST(SkillDocument, HashEqualsSha256sumOfTheCanonicalText) {
    // CRLF line ends and two-byte characters make the input differ from the canonical text, so
    // hashing the raw input would not match.
    auto d = skill::parse_document("---\r\nname: hash-me\r\ndescription: d\xc3\xa9j\xc3\xa0 vu\r\n---\r\n\r\n# Body\r\n");
    ASSERT_TRUE(d);
    // One file per process: runs of this suite may overlap.
    std::string path = (std::filesystem::temp_directory_path() / ("voskarn-skill-hash-" + std::to_string(getpid()) + ".md")).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the command reads it. Binary mode keeps the bytes as they are.
    std::ofstream(path, std::ios::binary) << d->content;
    std::string command = "sha256sum " + path;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    std::filesystem::remove(path);
    // The tool prints 64 hex digits followed by the file name; the digits alone are compared.
    EXPECT_EQ(skill::content_sha256(d->content), std::string(buf, 64));
    EXPECT_EQ(skill::content_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
