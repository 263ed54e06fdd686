// The repository access decision over plain records: every standing, visibility and state.
#include <gtest/gtest.h>

#include <string>

#include "core/access.hpp"

namespace {

using namespace core::access;

enum class Who { Anonymous, Inactive, Outsider, Creator, Member, Owner, Staff, InactiveStaff };

const char* who_name(Who w) {
    static const char* names[] = {"anonymous", "inactive", "outsider", "creator", "member", "owner", "staff", "inactive staff"};
    return names[static_cast<int>(w)];
}

constexpr std::int64_t kCreator = 7;

std::optional<Viewer> viewer(Who w) {
    switch (w) {
        case Who::Anonymous: return std::nullopt;
        case Who::Inactive: return Viewer{kCreator, false, false};
        case Who::Outsider: return Viewer{100, false, true};
        case Who::Creator: return Viewer{kCreator, false, true};
        case Who::Member: return Viewer{101, false, true};
        case Who::Owner: return Viewer{102, false, true};
        case Who::Staff: return Viewer{103, true, true};
        case Who::InactiveStaff: return Viewer{104, true, false};
    }
    return std::nullopt;
}

std::optional<TeamRole> role(Who w) {
    if (w == Who::Member) return TeamRole::Member;
    if (w == Who::Owner) return TeamRole::Owner;
    // An inactive user's membership row is still there; being inactive must outweigh it.
    if (w == Who::Inactive) return TeamRole::Owner;
    return std::nullopt;
}

struct State {
    const char* name;
    Status status;
    bool active;
};

constexpr State kStates[] = {{"active", Status::Active, true},
                             {"archived", Status::Archived, true},
                             {"deleted", Status::Deleted, true},
                             {"inactive", Status::Active, false},
                             {"archived inactive", Status::Archived, false}};

std::string text(const Right& r) {
    if (r.allowed()) return "allowed";
    switch (*r.refusal) {
        case Refusal::NotFound: return "not found";
        case Refusal::SignInRequired: return "sign in";
        case Refusal::NoReadAccess: return "no read";
        case Refusal::Archived: return "archived";
        case Refusal::NoWriteAccess: return "no write";
        case Refusal::NoManageAccess: return "no manage";
    }
    return "?";
}

// The expected answers, written from the rules rather than from the code: what the viewer is to the
// repository first, then what its state leaves of that.
struct Expected {
    Standing standing;
    std::string read, write, manage;
};

Expected expected(Who w, bool team, bool is_public, const State& st) {
    bool signed_in = w != Who::Anonymous && w != Who::Inactive && w != Who::InactiveStaff;
    Standing standing = Standing::None;
    if (w == Who::Staff) standing = Standing::Manager;
    else if (team && w == Who::Owner) standing = Standing::Manager;
    else if (team && w == Who::Member) standing = Standing::Writer;
    else if (!team && w == Who::Creator) standing = Standing::Manager;
    bool live = st.status != Status::Deleted && st.active;
    // Who could not read a private repository were it live is told nothing of its state.
    bool stranger = !is_public && standing == Standing::None;
    if (!live && standing != Standing::Manager && !stranger) return {standing, "not found", "not found", "not found"};
    Expected e{standing, "allowed", "allowed", "allowed"};
    if (stranger) e.read = signed_in ? "no read" : "sign in";
    if (!live && !stranger) e.write = "not found";
    else if (st.status == Status::Archived) e.write = "archived";
    else if (!signed_in) e.write = "sign in";
    else if (standing == Standing::None) e.write = "no write";
    if (!signed_in) e.manage = "sign in";
    else if (standing != Standing::Manager) e.manage = "no manage";
    return e;
}

TEST(AccessDecision, EveryViewerVisibilityAndState) {
    const Who everyone[] = {Who::Anonymous, Who::Inactive, Who::Outsider, Who::Creator,
                            Who::Member,    Who::Owner,    Who::Staff,    Who::InactiveStaff};
    for (bool team : {false, true}) {
        for (bool is_public : {true, false}) {
            for (const auto& st : kStates) {
                Repository repo{kCreator, team, is_public ? Visibility::Public : Visibility::Private, st.status, st.active};
                for (Who w : everyone) {
                    std::string where =
                        std::string(team ? "team " : "personal ") + (is_public ? "public " : "private ") + st.name + " as " + who_name(w);
                    auto d = decide(viewer(w), repo, role(w));
                    auto e = expected(w, team, is_public, st);
                    EXPECT_EQ(d.standing, e.standing) << where;
                    EXPECT_EQ(d.live, st.status != Status::Deleted && st.active) << where;
                    EXPECT_EQ(text(d.read), e.read) << where;
                    EXPECT_EQ(text(d.write), e.write) << where;
                    EXPECT_EQ(text(d.manage), e.manage) << where;
                }
            }
        }
    }
}

// Spot checks that name the rules outright, so a slip in the table's own reasoning cannot hide one.
TEST(AccessDecision, RulesThatMatterMost) {
    Repository private_team{kCreator, true, Visibility::Private, Status::Active, true};
    Repository public_deleted{kCreator, false, Visibility::Public, Status::Deleted, true};
    Repository archived{kCreator, false, Visibility::Public, Status::Archived, true};

    // Creating a team repository gives its creator nothing there.
    EXPECT_EQ(decide(viewer(Who::Creator), private_team, std::nullopt).read.refusal, Refusal::NoReadAccess);
    // A member may write but not manage; an owner may do both.
    auto member = decide(viewer(Who::Member), private_team, TeamRole::Member);
    EXPECT_TRUE(member.read && member.write && !member.manage);
    auto owner = decide(viewer(Who::Owner), private_team, TeamRole::Owner);
    EXPECT_TRUE(owner.read && owner.write && owner.manage);
    // A public repository is out of sight once deleted, except for who may manage it.
    EXPECT_EQ(decide(viewer(Who::Outsider), public_deleted, std::nullopt).read.refusal, Refusal::NotFound);
    EXPECT_EQ(decide(std::nullopt, public_deleted, std::nullopt).read.refusal, Refusal::NotFound);
    auto creator = decide(viewer(Who::Creator), public_deleted, std::nullopt);
    EXPECT_TRUE(creator.read && creator.manage);
    EXPECT_EQ(creator.write.refusal, Refusal::NotFound);
    // A private repository's stranger hears the same of it deleted or inactive as live; a member, who could
    // read it live, hears that it is gone.
    for (const auto& st : kStates) {
        Repository gone{kCreator, true, Visibility::Private, st.status, st.active};
        auto stranger = decide(viewer(Who::Outsider), gone, std::nullopt);
        EXPECT_EQ(stranger.read.refusal, Refusal::NoReadAccess) << st.name;
        EXPECT_EQ(decide(std::nullopt, gone, std::nullopt).read.refusal, Refusal::SignInRequired) << st.name;
        EXPECT_FALSE(gone_to(stranger)) << st.name;
        const bool live = st.status != Status::Deleted && st.active;
        auto member = decide(viewer(Who::Member), gone, TeamRole::Member);
        EXPECT_EQ(gone_to(member), !live) << st.name;
        EXPECT_EQ(gone_to(decide(viewer(Who::Owner), gone, TeamRole::Owner)), !live) << st.name;
    }
    // Archived is read-only for staff too.
    auto staff = decide(viewer(Who::Staff), archived, std::nullopt);
    EXPECT_TRUE(staff.read && staff.manage);
    EXPECT_EQ(staff.write.refusal, Refusal::Archived);
}

TEST(AccessDecision, PullAuthorKeepsRightsOnlyWhileWritableAndReadable) {
    struct Case {
        const char* name;
        Repository repo;
        Who who;
        bool is_author;
        std::string expect;
    };
    const Case cases[] = {
        {"author on a public repository", {kCreator, true, Visibility::Public, Status::Active, true}, Who::Outsider, true, "allowed"},
        {"author, archived", {kCreator, true, Visibility::Public, Status::Archived, true}, Who::Outsider, true, "archived"},
        {"author, deleted", {kCreator, true, Visibility::Public, Status::Deleted, true}, Who::Outsider, true, "not found"},
        {"author, inactive", {kCreator, true, Visibility::Public, Status::Active, false}, Who::Outsider, true, "not found"},
        {"author who lost read access", {kCreator, true, Visibility::Private, Status::Active, true}, Who::Outsider, true, "not found"},
        {"author who manages a deleted one", {kCreator, false, Visibility::Public, Status::Deleted, true}, Who::Creator, true, "not found"},
        {"author, signed out", {kCreator, true, Visibility::Public, Status::Active, true}, Who::Inactive, true, "sign in"},
        {"not the author", {kCreator, true, Visibility::Public, Status::Active, true}, Who::Outsider, false, "no write"},
        {"not the author, a member", {kCreator, true, Visibility::Private, Status::Active, true}, Who::Member, false, "allowed"},
    };
    for (const auto& c : cases) {
        auto d = decide(viewer(c.who), c.repo, role(c.who));
        EXPECT_EQ(text(pull_author_write(d, c.is_author)), c.expect) << c.name;
    }
}

TEST(AccessDecision, ThreadChangesByWhoAndWhat) {
    const Repository team_repo{kCreator, true, Visibility::Public, Status::Active, true};
    const Repository personal{kCreator, false, Visibility::Public, Status::Active, true};
    const Repository archived{kCreator, true, Visibility::Public, Status::Archived, true};
    struct Case {
        const char* name;
        Repository repo;
        Who who;
        bool is_author;
        bool text;  // title or body, else classification or deletion
        std::string expect;
    };
    const Case cases[] = {
        {"author, text", team_repo, Who::Outsider, true, true, "allowed"},
        {"author, classification", team_repo, Who::Outsider, true, false, "allowed"},
        {"member, classification", team_repo, Who::Member, false, false, "allowed"},
        {"member, text", team_repo, Who::Member, false, true, "no write"},
        {"team owner, text", team_repo, Who::Owner, false, true, "no write"},
        {"staff, text", team_repo, Who::Staff, false, true, "allowed"},
        {"outsider, classification", team_repo, Who::Outsider, false, false, "no write"},
        {"team owner, classification", team_repo, Who::Owner, false, false, "allowed"},
        {"personal owner, classification", personal, Who::Creator, false, false, "no write"},
        {"personal owner, text", personal, Who::Creator, false, true, "no write"},
        {"personal owner, own thread", personal, Who::Creator, true, true, "allowed"},
        {"staff, classification of a personal one", personal, Who::Staff, false, false, "allowed"},
        {"outsider, classification of a personal one", personal, Who::Outsider, false, false, "no write"},
        {"author, archived", archived, Who::Outsider, true, false, "archived"},
        {"staff, archived", archived, Who::Staff, false, true, "archived"},
        {"outsider text, archived", archived, Who::Outsider, false, true, "archived"},
        {"author who lost read access",
         {kCreator, true, Visibility::Private, Status::Active, true},
         Who::Outsider,
         true,
         true,
         "not found"},
    };
    for (const auto& c : cases) {
        const bool staff = c.who == Who::Staff;
        auto d = decide(viewer(c.who), c.repo, role(c.who));
        const ThreadActor actor{.is_author = c.is_author, .staff = staff, .team_repo = c.repo.team_owned};
        EXPECT_EQ(text(thread_write(d, actor, c.text)), c.expect) << c.name;
    }
}

// Adding to a repository's conversations and changing what one wrote there: read access first, then the
// repository's state (archived is read-only for everyone), then only for a change the author or staff; team
// roles and owning the repository give no right over another user's reply or review. Taking a reply (or a
// version of it) out of view asks the same of who, and of a thread also its team's members, but only that the
// repository can be read: an archived one allows it, as nothing is added to it; a deleted one does not.
TEST(AccessDecision, ContributionsOwnContentAndDeletions) {
    const Repository team_repo{kCreator, true, Visibility::Public, Status::Active, true};
    const Repository private_team{kCreator, true, Visibility::Private, Status::Active, true};
    const Repository archived{kCreator, true, Visibility::Public, Status::Archived, true};
    const Repository archived_personal{kCreator, false, Visibility::Public, Status::Archived, true};
    const Repository deleted{kCreator, false, Visibility::Public, Status::Deleted, true};
    struct Case {
        const char* name;
        Repository repo;
        Who who;
        bool is_author;
        std::string contribute, own_write, own_delete, thread_delete;
    };
    const Case cases[] = {
        {"outsider on a public repository", team_repo, Who::Outsider, false, "allowed", "no write", "no write", "no write"},
        {"author on a public repository", team_repo, Who::Outsider, true, "allowed", "allowed", "allowed", "allowed"},
        {"team owner, not the author", team_repo, Who::Owner, false, "allowed", "no write", "no write", "allowed"},
        {"member, not the author", team_repo, Who::Member, false, "allowed", "no write", "no write", "allowed"},
        {"staff, not the author", team_repo, Who::Staff, false, "allowed", "allowed", "allowed", "allowed"},
        {"outsider on a private repository", private_team, Who::Outsider, true, "no read", "no read", "no read", "no read"},
        {"anonymous on a public repository", team_repo, Who::Anonymous, false, "sign in", "sign in", "sign in", "sign in"},
        {"author, archived", archived, Who::Outsider, true, "archived", "archived", "allowed", "allowed"},
        {"staff, archived", archived, Who::Staff, false, "archived", "archived", "allowed", "allowed"},
        {"member, archived", archived, Who::Member, false, "archived", "archived", "no write", "allowed"},
        {"outsider, archived", archived, Who::Outsider, false, "archived", "archived", "no write", "no write"},
        {"anonymous, archived", archived, Who::Anonymous, false, "archived", "archived", "sign in", "sign in"},
        {"personal owner, not the author, archived", archived_personal, Who::Creator, false, "archived", "archived", "no write",
         "no write"},
        {"outsider, private and archived",
         {kCreator, true, Visibility::Private, Status::Archived, true},
         Who::Outsider,
         true,
         "no read",
         "no read",
         "no read",
         "no read"},
        {"manager of a deleted repository", deleted, Who::Creator, true, "not found", "not found", "not found", "not found"},
        {"staff, deleted", deleted, Who::Staff, false, "not found", "not found", "not found", "not found"},
        {"outsider, deleted", deleted, Who::Outsider, true, "not found", "not found", "not found", "not found"},
    };
    for (const auto& c : cases) {
        const bool staff = c.who == Who::Staff;
        auto d = decide(viewer(c.who), c.repo, role(c.who));
        EXPECT_EQ(text(contribute(d)), c.contribute) << c.name;
        EXPECT_EQ(text(reply_write(d, c.is_author, staff)), c.own_write) << c.name;
        EXPECT_EQ(text(review_write(d, c.is_author, staff)), c.own_write) << c.name;
        EXPECT_EQ(text(reply_delete(d, c.is_author, staff)), c.own_delete) << c.name;
        const ThreadActor actor{.is_author = c.is_author, .staff = staff, .team_repo = c.repo.team_owned};
        EXPECT_EQ(text(thread_delete(d, actor)), c.thread_delete) << c.name;
    }
}

// A private pull is seen by its author and by whoever stands as writer or manager of the repository; an
// archived repository takes nobody's sight of it away.
TEST(AccessDecision, PullReadByVisibilityAndStanding) {
    const Repository team_repo{kCreator, true, Visibility::Public, Status::Active, true};
    const Repository archived{kCreator, true, Visibility::Public, Status::Archived, true};
    const Repository private_team{kCreator, true, Visibility::Private, Status::Active, true};
    struct Case {
        const char* name;
        Repository repo;
        Who who;
        bool pull_public, is_author;
        std::string expect;
    };
    const Case cases[] = {
        {"public pull, anonymous", team_repo, Who::Anonymous, true, false, "allowed"},
        {"public pull, outsider", team_repo, Who::Outsider, true, false, "allowed"},
        {"private pull, outsider", team_repo, Who::Outsider, false, false, "not found"},
        {"private pull, anonymous", team_repo, Who::Anonymous, false, false, "not found"},
        {"private pull, its author", team_repo, Who::Outsider, false, true, "allowed"},
        {"private pull, member", team_repo, Who::Member, false, false, "allowed"},
        {"private pull, staff", team_repo, Who::Staff, false, false, "allowed"},
        {"private pull, member, archived", archived, Who::Member, false, false, "not found"},
        {"private pull, owner, archived", archived, Who::Owner, false, false, "not found"},
        {"private pull, staff, archived", archived, Who::Staff, false, false, "not found"},
        {"private pull, its author, archived", archived, Who::Member, false, true, "allowed"},
        {"private pull, outsider, archived", archived, Who::Outsider, false, false, "not found"},
        {"public pull of a private repository, outsider", private_team, Who::Outsider, true, true, "no read"},
    };
    for (const auto& c : cases) {
        auto d = decide(viewer(c.who), c.repo, role(c.who));
        EXPECT_EQ(text(pull_read(d, c.pull_public, c.is_author)), c.expect) << c.name;
    }
}

// Merging: a writer of a writable repository, of an open pull; the pull's author has no right of their own.
TEST(AccessDecision, MayMergeAWritableRepositorysOpenPull) {
    const Repository team_repo{kCreator, true, Visibility::Public, Status::Active, true};
    const Repository archived{kCreator, true, Visibility::Public, Status::Archived, true};
    const Repository deleted{kCreator, true, Visibility::Public, Status::Deleted, true};
    struct Case {
        const char* name;
        Repository repo;
        Who who;
        std::string right;
        bool open_shown, closed_shown;
    };
    const Case cases[] = {
        {"member", team_repo, Who::Member, "allowed", true, false},
        {"owner", team_repo, Who::Owner, "allowed", true, false},
        {"staff", team_repo, Who::Staff, "allowed", true, false},
        {"outsider", team_repo, Who::Outsider, "no write", false, false},
        {"anonymous", team_repo, Who::Anonymous, "sign in", false, false},
        {"member, archived", archived, Who::Member, "archived", false, false},
        {"staff, archived", archived, Who::Staff, "archived", false, false},
        {"staff, deleted", deleted, Who::Staff, "not found", false, false},
    };
    for (const auto& c : cases) {
        auto d = decide(viewer(c.who), c.repo, role(c.who));
        EXPECT_EQ(text(may_merge(d)), c.right) << c.name;
        EXPECT_EQ(may_merge(d, true), c.open_shown) << c.name;
        EXPECT_EQ(may_merge(d, false), c.closed_shown) << c.name;
    }
}

// Branch protection's owner is judged one way for a direct push and another for a merge: a push lets the
// repository's managers past (staff included, the creator of a team repository not), a merge its creator
// and its team's owners (staff not), whatever the repository's state.
TEST(AccessDecision, ThePushOwnerAndTheMergeOwnerAreTwoRules) {
    struct Case {
        Who who;
        bool team_owned;
        bool push, merge;
    };
    const Case cases[] = {
        {Who::Creator, false, true, true}, {Who::Staff, false, true, false},     {Who::Outsider, false, false, false},
        {Who::Creator, true, false, true}, {Who::Owner, true, true, true},       {Who::Member, true, false, false},
        {Who::Staff, true, true, false},   {Who::Anonymous, true, false, false}, {Who::Inactive, false, false, false},
    };
    for (const auto& c : cases)
        for (const auto& st : kStates) {
            const Repository repo{kCreator, c.team_owned, Visibility::Private, st.status, st.active};
            auto d = decide(viewer(c.who), repo, role(c.who));
            const std::string where = std::string(who_name(c.who)) + (c.team_owned ? ", team, " : ", personal, ") + st.name;
            EXPECT_EQ(push_owner(d), c.push) << where;
            EXPECT_EQ(merge_owner(d), c.merge) << where;
        }
}

// A protected ref, for a push as for a merge: a rule judges the change when its pattern matches, and a rule
// allowing the owner bypass passes over the protection owner only.
TEST(AccessDecision, AProtectionRuleBindsWhenItMatchesAndTheOwnerIsNotLetPast) {
    struct Case {
        const char* name;
        ProtectionRule rule;
        const char* branch;
        bool owner;
        bool binds;
    };
    const Case cases[] = {
        {"matching, not the owner", {"main", true}, "main", false, true},
        {"matching, the owner, bypass allowed", {"main", true}, "main", true, false},
        {"matching, the owner, no bypass", {"main", false}, "main", true, true},
        {"a pattern, matching", {"release/*", false}, "release/1.0", false, true},
        {"a pattern, not matching", {"release/*", false}, "feature/x", false, false},
        {"not matching, the owner, no bypass", {"main", false}, "mainline", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(protection_binds(c.rule, c.branch, c.owner), c.binds) << c.name;
}

}  // namespace

namespace {

// Uploading asks who the viewer is to the repository, never whether they may read or contribute: a reader of
// a public repository adds no files to it, a member of a private team repository does.
TEST(AccessDecision, UploadWriteAndTheOwnersSideByStanding) {
    const Repository personal{kCreator, false, Visibility::Public, Status::Active, true};
    const Repository team_private{kCreator, true, Visibility::Private, Status::Active, true};
    const Repository archived_team{kCreator, true, Visibility::Public, Status::Archived, true};
    struct Case {
        const char* name;
        Repository repo;
        Who who;
        bool may;
    };
    const Case cases[] = {
        {"creator of a personal repository", personal, Who::Creator, true},
        {"reader of a public personal repository", personal, Who::Outsider, false},
        {"anonymous", personal, Who::Anonymous, false},
        {"inactive creator", personal, Who::Inactive, false},
        {"staff", personal, Who::Staff, true},
        {"inactive staff", personal, Who::InactiveStaff, false},
        {"team member of a private repository", team_private, Who::Member, true},
        {"team owner", team_private, Who::Owner, true},
        {"creator of a team repository who is not in the team", team_private, Who::Creator, false},
        // The repository's state is the upload's own refusal, asked before this rule.
        {"team member of an archived repository", archived_team, Who::Member, true},
    };
    for (const auto& c : cases) {
        const auto d = decide(viewer(c.who), c.repo, role(c.who));
        EXPECT_EQ(upload_write(d), c.may) << c.name;
        EXPECT_EQ(owner_side(d), c.may) << c.name;
    }
}

}  // namespace
