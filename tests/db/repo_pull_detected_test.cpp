// Whether a pull found merged in the history is, under its row lock, still the pull that was found: the one
// rule the indirect-merge detection after a push and the administration program's reconciliation share.
#include <gtest/gtest.h>

#include "db/repo_pull_merged.hpp"

namespace {

TEST(StillAsDetected, OnlyAnActivePullWithTheRefsTheHistoryWasSearchedFor) {
    const models::RepoId source{42};
    auto pull = [&](models::RepoPullStatus status, std::string target_ref, models::RepoId from, std::string source_ref) {
        models::RepoPull p;
        p.status = status;
        p.target_ref = std::move(target_ref);
        p.source_repo_id = from;
        p.source_ref = std::move(source_ref);
        return p;
    };
    using S = models::RepoPullStatus;
    struct Case {
        const char* name;
        models::RepoPull locked;
        bool still;
    };
    const Case cases[] = {
        {"open, as found", pull(S::Open, "main", source, "feature"), true},
        {"draft, as found", pull(S::Draft, "main", source, "feature"), true},
        {"closed meanwhile", pull(S::Closed, "main", source, "feature"), false},
        {"merged in the product meanwhile", pull(S::Merged, "main", source, "feature"), false},
        {"retargeted", pull(S::Open, "develop", source, "feature"), false},
        {"another source repository", pull(S::Open, "main", models::RepoId{43}, "feature"), false},
        {"another source branch", pull(S::Open, "main", source, "feature-2"), false},
        {"a target differing in ASCII letter case only", pull(S::Open, "Main", source, "feature"), true},
        {"a source branch differing in letter case only", pull(S::Open, "main", source, "Feature"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(models::repo_pull::still_as_detected(c.locked, "main", source, "feature"), c.still) << c.name;
    // Beyond ASCII, letter case counts: "\xc3\x89" is an upper-case E with an acute accent, "\xc3\xa9" its lower case.
    EXPECT_FALSE(
        models::repo_pull::still_as_detected(pull(S::Open, "r\xc3\x89lease", source, "feature"), "r\xc3\xa9lease", source, "feature"));
}

}  // namespace
