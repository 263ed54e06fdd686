// The branch name rule, case by case beside what the installed git client says of the same name.
#include <gtest/gtest.h>

#include <string>

#include "core/ref_name.hpp"
#include "vtest/git_cli.hpp"

namespace {

using core::ref_name::branch_name_problem;
using core::ref_name::is_valid_branch_name;

// Four 50-byte components and a 51-byte one, slashes between: 255 bytes, each piece short enough for a file.
std::string long_legal_name() {
    std::string name;
    for (int i = 0; i < 4; ++i) name += std::string(50, static_cast<char>('a' + i)) + "/";
    name += std::string(51, 'e');
    return name;
}

struct Case {
    std::string name;
    bool valid;
    // Where the rule is stricter than git on purpose, git's own answer is not compared.
    bool as_git = true;
};

std::vector<Case> cases() {
    return {
        {"main", true},
        {"feature/login-form", true},
        {"release-1.0", true},
        {"a./b", true},  // only the whole name may not end with "."
        {"a.lock.b", true},
        {"a@b", true},
        {"@/a", true},
        {"a/@", true},
        {"caf\xC3\xA9", true},
        {"refs/heads/x", true},
        {"x-", true},
        {long_legal_name(), true},
        {"", false},
        {"-", false},
        {"-x", false},
        {"-/x", false},
        {"HEAD", false},
        {"a..b", false},
        {"..", false},
        {".", false},
        {".a", false},
        {"a/.b", false},
        {"x.lock", false},
        {"x.lock/y", false},
        {"a/.lock", false},
        {"a b", false},
        {"a~1", false},
        {"a^", false},
        {"a:b", false},
        {"a?", false},
        {"a*", false},
        {"a[b", false},
        {"a\\b", false},
        {"a\x01", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a/", false},
        {"/a", false},
        {"a//b", false},
        {"a.", false},
        {"x/.", false},
        {"a/..", false},
        {"@{x", false},
        {"a@{b", false},
        {"@", false, false},                      // git reads it as HEAD
        {long_legal_name() + "e", false, false},  // 256 bytes
        {std::string(300, 'a'), false, false},
        {"\xFF", false, false},
        {"caf\xC3", false, false},
    };
}

TEST(BranchNameRule, AgreesWithGitCaseByCase) {
    ASSERT_EQ(long_legal_name().size(), 255u);
    vtest::TempDir outside;  // not a repository: git judges the name alone
    for (const auto& c : cases()) {
        SCOPED_TRACE("name [" + c.name.substr(0, 40) + "] of " + std::to_string(c.name.size()) + " bytes");
        EXPECT_EQ(is_valid_branch_name(c.name), c.valid);
        auto problem = branch_name_problem(c.name);
        EXPECT_EQ(problem.has_value(), !c.valid);
        if (problem) { EXPECT_FALSE(problem->empty()); }
        if (!c.as_git) continue;
        auto git = vtest::git_cli::run("cd " + vtest::git_cli::quote(outside.path()) + " && git check-ref-format --branch " +
                                       vtest::git_cli::quote(c.name));
        EXPECT_EQ(git.status == 0, c.valid) << git.out;
    }
}

TEST(BranchNameRule, ReasonsNameWhatIsWrong) {
    const std::pair<std::string, std::string_view> reasons[] = {
        {std::string(300, 'a'), "is longer than 255 bytes"},
        {std::string(500000, 'a'), "is longer than 255 bytes"},
        {"-x", "starts with \"-\""},
        {"a..b", "contains \"..\""},
        {"x.lock", "has a path component ending with \".lock\""},
        {"\xFF", "is not valid UTF-8"},
    };
    for (const auto& [name, reason] : reasons) EXPECT_EQ(branch_name_problem(name), reason) << name.substr(0, 40);
}

}  // namespace
