// The pull operations called directly, as every face calls them: who may open a pull under each policy, the
// refusals of its branches, status and visibility, who may change a pull and its refs, the events each
// change tells, what follows a new source branch (approvals back to open, the hidden head of a pull from
// another repository), the merge gate, what the detail adds to a stored pull, and which two commits a pull
// compares, for whom.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "git/utils/pull_head.hpp"
#include "ops/pull.hpp"
#include "ops/pull_comparison.hpp"
#include "ops/pull_detail.hpp"
#include "cast_fixture.hpp"
#include "vtest/captured_log.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Status = models::RepoPullStatus;
using Visibility = models::RepoPullVisibility;

// boss's public "shop" (branches main, feature, second), the team crew's (owner boss, member mate) public
// "yard" whose pulls only team members open, alice's private "secret" and public "mirror" (branch idea in
// each); alice and olga read what is public, chief is staff.
class PullOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        // A fatal gtest assertion returns only from the function it stands in, so a failure inside
        // CastTest::SetUp comes back here like a success. Without this check the repositories
        // below would be built on a world that is half made.
        if (HasFatalFailure()) return;
        make_crew();
        shop_ = repo(boss_, "shop", {.on_disk = true});
        // Each side branch grows from main by one commit that adds one file, so a comparison with
        // main lists exactly that file. The comparison tests count on it: they expect "feature.txt
        // " and nothing else for this branch.
        world().commit(shop_, "feature", "feature.txt", "one\n", "main");
        world().commit(shop_, "second", "second.txt", "two\n", "main");
        // The team's id is needed here, so make_crew has to run before this line.
        yard_ = repo(boss_, "yard", {.team = crew_.id, .on_disk = true});
        // The altered row replaces the fixture's copy, so that yard_ and the stored repository
        // agree about the policy.
        yard_ = world().alter_repo(yard_, "public_repo_pull_policy = 'team'");
        world().commit(yard_, "feature", "feature.txt", "one\n", "main");
        secret_ = repo(alice_, "secret", {.visibility = models::RepoVisibility::Private, .on_disk = true});
        world().commit(secret_, "idea", "idea.txt", "idea\n", "main");
        fork_ = repo(alice_, "mirror", {.on_disk = true});
        world().commit(fork_, "idea", "idea.txt", "idea\n", "main");
        world().commit(fork_, "better", "better.txt", "better\n", "main");
        // "@" is a branch git stores but reads as HEAD: no pull may name it.
        vtest::git_cli::sh("git -C " + vtest::git_cli::quote(world().repo_dir(shop_)) + " update-ref refs/heads/@ refs/heads/feature");
    }

    static ops::RepoLocator shop() { return {ops::RepoLocator::User{"boss", "shop"}}; }
    static ops::RepoLocator yard() { return {ops::RepoLocator::Team{"crew", "yard"}}; }
    static ops::RepoLocator of_alice(const std::string& slug) { return {ops::RepoLocator::User{"alice", slug}}; }

    // Leaves source, target_ref, status and visibility unset. In a public repository such as shop
    // that gives an open, public pull from one of the repository's own branches into its default
    // branch; a test sets just the fields it is about.
    static ops::pull::CreateInput input(const std::string& source_ref, std::string title = "A change") {
        ops::pull::CreateInput in;
        in.source_ref = source_ref;
        in.title = std::move(title);
        in.body = "Please look.";
        return in;
    }
    // Waits for the operation and hands back its Result unopened, so a test can look at a refusal
    // as well as at the created pull.
    ops::Result<ops::pull::Created> create(const models::User& actor, const ops::RepoLocator& at, const ops::pull::CreateInput& in) {
        return wait(ops::pull::create(state(), actor, at, in));
    }
    // This helper, edit and set_status address shop whatever pull the number was taken from; a
    // pull of another repository needs a direct call. The number is 64 bits wide, so a test can
    // also pass one that no stored pull could hold.
    ops::Result<models::RepoPull> update(const models::User& actor, std::int64_t number, const models::RepoPullUpdate& change) {
        return wait(ops::pull::update(state(), actor, shop(), number, change));
    }
    ops::Result<models::RepoPull> edit(const models::User& actor, std::int64_t number, const ops::pull::EditInput& in) {
        return wait(ops::pull::edit(state(), actor, shop(), number, in));
    }
    ops::Result<models::RepoPull> set_status(const models::User& actor, std::int64_t number, Status status) {
        return wait(ops::pull::set_status(state(), actor, shop(), number, status));
    }
    // The pull alice opens in shop from its branch "feature".
    models::RepoPull alices_pull() {
        // The ASSERT macros of gtest need a function that returns void, so a failure here is
        // thrown instead. gtest reports the exception as a failure of the running test, with the
        // refusal's text in it.
        auto made = create(alice_, shop(), input("feature"));
        if (!made) throw std::runtime_error("pull: " + made.error().debug());
        return made->pull;
    }
    // Takes just the id from the pull it is given and reads the rest afresh, so a copy from before
    // several changes will do as the argument.
    models::RepoPull stored(const models::RepoPull& p) { return must(wait(models::repo_pull::find_by_id(db(), p.id))); }
    // The commit the hidden head of pull `number` holds in `r`, or "" when there is none.
    std::string hidden_head(const models::Repo& r, std::int32_t number) {
        auto got = vtest::git_cli::run(
            "git -C " + vtest::git_cli::quote(world().repo_dir(r)) + " rev-parse --verify -q " + git::utils::pull_head_ref_name(number),
            false);
        // With --verify -q git exits non-zero and prints nothing when the ref does not exist. That
        // is an expected answer here, so the exit status is read and turned into an empty string.
        // The newline git prints after a commit id is cut off below, so that the result can be
        // compared directly with what rev gives.
        if (got.status != 0) return "";
        while (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
        return got.out;
    }
    // Counts the pulls of all repositories together, so 0 means that no refused call stored a row
    // anywhere.
    std::int64_t pulls() { return count("select count(*)::bigint as n from repo_pull"); }

    // These are copies taken during SetUp. A change a test makes to a stored repository later does
    // not show in them.
    models::Repo shop_, yard_, secret_, fork_;
};

TEST_F(PullOpsTest, APullIsNumberedInItsRepositoryWithOneEventAndItsMentions) {
    auto in = input("feature");
    // Only people who share a team with the author are told.
    in.body = "@boss and @olga, please look.";
    // The author is mate, who is in crew with boss but shares no team with olga, so of the two
    // names in the body just one may lead to a mention event.
    auto first = create(mate_, shop(), in);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->pull.number, 1);
    EXPECT_EQ(first->pull.target_ref, "main") << "the default branch when none is named";
    EXPECT_EQ(first->pull.visibility, Visibility::Public);
    EXPECT_EQ(first->pull.status, Status::Open);
    EXPECT_EQ(first->source.id, shop_.id);
    EXPECT_EQ(events("pull-created"), 1);
    EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'boss'"), 1);
    // The line above finds the one mention of boss; this total of 1 then proves that olga was not
    // told.
    EXPECT_EQ(events("user-mention"), 1);

    auto draft = input("second");
    draft.status = Status::Draft;
    draft.visibility = Visibility::Private;
    auto second = create(olga_, shop(), draft);
    ASSERT_TRUE(second) << second.error().debug();
    // Another author gets 2, not 1: the count runs along the repository and not along the person
    // who opens the pull.
    EXPECT_EQ(second->pull.number, 2);
    EXPECT_EQ(second->pull.status, Status::Draft);
    EXPECT_EQ(second->pull.visibility, Visibility::Private);
    EXPECT_EQ(hidden_head(shop_, 1), "") << "a pull between branches of one repository keeps no hidden head";
    EXPECT_EQ(events("pull-created"), 2);
}

TEST_F(PullOpsTest, RefusedPullsNameTheirRuleAndStoreNothing) {
    // Each extra repository differs from shop by one rule and also has a branch "feature". The
    // plain input therefore names a branch that exists, and a refusal cannot come from a missing
    // ref in place of the rule under test.
    auto hall = repo(boss_, "hall", {.team = crew_.id, .on_disk = true});
    world().alter_repo(hall, "public_repo_pull_policy = 'owner'");
    world().commit(hall, "feature", "feature.txt", "one\n", "main");
    auto quiet = repo(boss_, "quiet", {.on_disk = true});
    world().alter_repo(quiet, "require_private_pulls = true");
    world().commit(quiet, "feature", "feature.txt", "one\n", "main");
    auto vault = repo(boss_, "vault", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    world().commit(vault, "feature", "feature.txt", "one\n", "main");
    auto old = repo(boss_, "old", {.on_disk = true});
    world().commit(old, "feature", "feature.txt", "one\n", "main");
    world().alter_repo(old, "status = 'archived'");
    const ops::RepoLocator hall_at{ops::RepoLocator::Team{"crew", "hall"}};
    const ops::RepoLocator quiet_at{ops::RepoLocator::User{"boss", "quiet"}};
    const ops::RepoLocator vault_at{ops::RepoLocator::User{"boss", "vault"}};
    const ops::RepoLocator old_at{ops::RepoLocator::User{"boss", "old"}};
    auto from = [](ops::RepoLocator source, const std::string& ref) {
        auto in = input(ref);
        in.source = std::move(source);
        return in;
    };
    // Starts from an input that shop would accept and lets the case spoil one thing in it, so the
    // code that comes back can be tied to that one change. The parameter is generic because each
    // case passes its own lambda.
    auto with = [](auto change) {
        auto in = input("feature");
        change(in);
        return in;
    };
    struct Case {
        const char* what;
        const models::User* actor;
        ops::RepoLocator at;
        ops::pull::CreateInput in;
        Kind kind;
        const char* code;
    } cases[] = {
        {"an outsider where team members open pulls", &olga_, yard(), input("feature"), Kind::Forbidden, "repo_pull_policy"},
        {"a member where owners open pulls", &mate_, hall_at, input("feature"), Kind::Forbidden, "repo_pull_policy"},
        {"an archived repository", &boss_, old_at, input("feature"), Kind::Archived, "repo_pull_policy"},
        {"a private repository the actor does not read", &olga_, vault_at, input("feature"), Kind::Forbidden, "repo_access"},
        {"a private source the actor does not read", &olga_, shop(), from(of_alice("secret"), "idea"), Kind::Forbidden, "repo_access"},
        {"no such source repository", &olga_, shop(), from(of_alice("none"), "idea"), Kind::NotFound, "not_found"},
        {"a source the face could not read", &olga_, shop(), with([](auto& in) { in.source_unreadable = true; }), Kind::Invalid,
         "source_repo"},
        {"no such source branch", &olga_, shop(), input("gone"), Kind::Invalid, "source_ref_not_found"},
        {"no such target branch", &olga_, shop(), with([](auto& in) { in.target_ref = "gone"; }), Kind::Invalid, "target_ref_not_found"},
        {"a branch name no pull may name", &olga_, shop(), input("@"), Kind::Invalid, "source_ref"},
        {"a status other than open or draft", &olga_, shop(), with([](auto& in) { in.status = Status::Closed; }), Kind::Invalid,
         "invalid_status"},
        {"a public pull in a private repository", &boss_, vault_at, with([](auto& in) { in.visibility = Visibility::Public; }),
         Kind::Conflict, "private_repo_pull_visibility"},
        {"a public pull where pulls are private but for writers", &olga_, quiet_at,
         with([](auto& in) { in.visibility = Visibility::Public; }), Kind::Conflict, "require_private_pulls"},
        {"one branch into itself", &olga_, shop(), with([](auto& in) { in.target_ref = "feature"; }), Kind::Conflict,
         "constraint_violation"},
        {"a title over its limit", &olga_, shop(), input("feature", std::string(301, 't')), Kind::Invalid, "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Kind and code are both checked because one code can come with different kinds:
        // "repo_pull_policy" is Forbidden in yard and hall but Archived in the archived
        // repository.
        refused(create(*c.actor, c.at, c.in), c.kind, c.code);
    }
    // These counts must come before the accepted pulls below, which store rows and events of their
    // own.
    EXPECT_EQ(pulls(), 0);
    EXPECT_EQ(events("pull-created"), 0);

    // The same rules let the right people in.
    EXPECT_TRUE(create(mate_, yard(), input("feature"))) << "a member where team members open pulls";
    EXPECT_TRUE(create(boss_, hall_at, input("feature"))) << "an owner where owners open pulls";
    auto writer_public = with([](auto& in) { in.visibility = Visibility::Public; });
    EXPECT_TRUE(create(boss_, quiet_at, writer_public)) << "a writer's public pull where pulls are private";
    // Olga asks for main into feature, the reverse of the pull boss has just opened in the same
    // repository, so the two pulls do not name the same pair. In the table above her explicit wish
    // for a public pull here was a conflict; with no visibility named the same person is let in
    // and gets a private pull.
    auto asked_nothing = create(olga_, quiet_at, with([](auto& in) {
                                    in.source_ref = "main";
                                    in.target_ref = "feature";
                                }));
    ASSERT_TRUE(asked_nothing) << asked_nothing.error().debug();
    EXPECT_EQ(asked_nothing->pull.visibility, Visibility::Private) << "no visibility asked: private where public is refused";
    // Four creates were accepted, two by boss and one each by mate and olga. The total also shows
    // again that the refused cases told nothing.
    EXPECT_EQ(events("pull-created"), 4);
}

TEST_F(PullOpsTest, APullFromAPrivateRepositoryIsPrivateAndItsHiddenHeadFollowsTheCommit) {
    auto in = input("idea");
    in.source = of_alice("secret");
    in.visibility = Visibility::Public;
    auto made = create(alice_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    // A private source turns the public pull that was asked for into a private one without a
    // refusal. That differs from a private target, where asking for a public pull is a conflict.
    // Making this pull public afterwards is refused, as the update below shows, so a change cannot
    // undo what creation decided.
    EXPECT_EQ(made->pull.visibility, Visibility::Private);
    EXPECT_EQ(made->source.id, secret_.id);
    EXPECT_EQ(hidden_head(shop_, made->pull.number), vtest::git_cli::rev(world().repo_dir(secret_), "idea"));
    refused(update(alice_, made->pull.number, {.visibility = Visibility::Public}), Kind::Conflict, "private_repo_pull_visibility");

    // A pull whose row does not commit leaves no hidden head behind.
    refuse_commit_of("repo_pull", "new.title = 'doomed'");
    auto doomed_in = input("idea", "doomed");
    doomed_in.source = of_alice("mirror");
    auto doomed = create(alice_, shop(), doomed_in);
    ASSERT_FALSE(doomed);
    // The stage matters: a pull refused at an earlier step would also leave no hidden head and no
    // row, and the checks below would then pass without having met a failed commit.
    EXPECT_EQ(doomed.error().stage(), OpError::Stage::Commit) << doomed.error().debug();
    // The first pull has number 1, so 2 is the number under which the doomed pull's hidden head
    // would be found.
    EXPECT_EQ(hidden_head(shop_, 2), "");
    EXPECT_EQ(pulls(), 1);
    EXPECT_EQ(events("pull-created"), 1);
}

TEST_F(PullOpsTest, TheAuthorOrAWriterChangesAPullAndOnlyTheAuthorOrStaffItsRefs) {
    // All the cases below act on this one pull in the order listed, so each accepted change is
    // what the next case starts from.
    const auto p = alices_pull();
    const models::RepoPullUpdate retitle{.title = std::string("Better title")};
    struct Case {
        const char* what;
        const models::User* actor;
        // Wider than a stored pull number on purpose. One case passes 2147483647 + 1 = 2147483648,
        // which has to be answered as not found; cut down to 32 bits it would become a different
        // number.
        std::int64_t number;
        models::RepoPullUpdate change;
        std::optional<Kind> kind;  // none: accepted
        const char* code;
    } cases[] = {
        {"a reader", &olga_, p.number, retitle, Kind::Forbidden, "repo_maintainer_access"},
        {"a writer, the refs", &boss_, p.number, {.source_ref = std::string("second")}, Kind::Forbidden, "repo_pull_ref_write_access"},
        {"a missing source branch", &alice_, p.number, {.source_ref = std::string("gone")}, Kind::Invalid, "source_ref_not_found"},
        {"a missing target branch", &alice_, p.number, {.target_ref = std::string("gone")}, Kind::Invalid, "target_ref_not_found"},
        {"a branch name no pull may name", &alice_, p.number, {.source_ref = std::string("@")}, Kind::Invalid, "source_ref"},
        {"no such pull", &alice_, 99, retitle, Kind::NotFound, "not_found"},
        {"a number past any pull", &alice_, std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1, retitle, Kind::NotFound,
         "not_found"},
        {"a title over its limit", &alice_, p.number, {.title = std::string(301, 't')}, Kind::Invalid, "validation_error"},
        {"a writer, the title", &boss_, p.number, retitle, std::nullopt, ""},
        {"the author, a ref given as stored", &alice_, p.number, {.source_ref = std::string("feature")}, std::nullopt, ""},
        {"staff, the target", &chief_, p.number, {.target_ref = std::string("second")}, std::nullopt, ""},
    };
    std::int64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        accepted += judged(update(*c.actor, c.number, c.change), c.kind, c.code);
    }
    // One event is expected for each accepted update and none for a refused one. That includes the
    // author's update which names the source branch already stored: update tells pull-updated
    // there too, whereas an edit that changes nothing tells no event.
    EXPECT_EQ(events("pull-updated"), accepted);
    auto now = stored(p);
    EXPECT_EQ(now.title, "Better title");
    // Boss was allowed to change the title but not the refs, and the branches "gone" and "@" were
    // refused, so the source is still the one the pull was opened with. The target was moved by
    // staff in the last case.
    EXPECT_EQ(now.source_ref, "feature");
    EXPECT_EQ(now.target_ref, "second");
}

// Every member of a pull, so that two can be compared whole.
std::string described(const models::RepoPull& p) {
    // Two pulls are compared as text, so a failed expectation prints both and shows which field
    // differs. A member added to the pull model has to be added here as well, or a difference in
    // it would go unnoticed.
    std::ostringstream out;
    auto id = [&](const char* name, const auto& v) { out << name << '=' << v.value << ' '; };
    auto text = [&](const char* name, const auto& v) { out << name << '=' << v << ' '; };
    // Writes "none" for a missing value and calls show just when there is one, so the callbacks
    // may use the value without a check. A field that one pull has and the other lacks therefore
    // shows up as a difference.
    auto optional = [&](const char* name, const auto& v, auto show) {
        out << name << '=';
        if (v) show(*v);
        else out << "none";
        out << ' ';
    };
    // Prints the clock's raw tick count and not a formatted time, so an answer that is finer or
    // coarser than what the database gives back by even one tick is caught.
    auto instant = [&](const models::DateTime& t) { out << t.value.time_since_epoch().count(); };
    id("id", p.id);
    text("uuid", p.uuid.to_string());
    id("target_repo_id", p.target_repo_id);
    text("target_ref", p.target_ref);
    id("source_repo_id", p.source_repo_id);
    text("source_repo", p.source_repo);
    text("source_ref", p.source_ref);
    text("number", p.number);
    text("title", p.title);
    text("body", p.body);
    id("created_by_id", p.created_by_id);
    text("created_by_uuid", p.created_by_uuid.to_string());
    id("created_by_username", p.created_by_username);
    text("status", models::word(p.status));
    text("visibility", models::word(p.visibility));
    text("merge_origin", models::word(p.merge_origin));
    optional("merged_by_id", p.merged_by_id, [&](const auto& v) { out << v.value; });
    optional("merged_by_uuid", p.merged_by_uuid, [&](const auto& v) { out << v.to_string(); });
    optional("merged_by_username", p.merged_by_username, [&](const auto& v) { out << v.value; });
    optional("merged_at", p.merged_at, instant);
    optional("merge_commit_oid", p.merge_commit_oid, [&](const auto& v) { out << v; });
    optional("source_oid_at_merge", p.source_oid_at_merge, [&](const auto& v) { out << v; });
    optional("target_oid_before_merge", p.target_oid_before_merge, [&](const auto& v) { out << v; });
    optional("closed_by_id", p.closed_by_id, [&](const auto& v) { out << v.value; });
    optional("closed_by_uuid", p.closed_by_uuid, [&](const auto& v) { out << v.to_string(); });
    optional("closed_by_username", p.closed_by_username, [&](const auto& v) { out << v.value; });
    optional("closed_at", p.closed_at, instant);
    out << "created_at=";
    instant(p.created_at);
    out << " updated_at=";
    instant(p.updated_at);
    return out.str();
}

// A change answers the pull as a read after it gives, the people, the source's path and the close kept: a pull
// from alice's fork, closed by boss, changed in each of its fields.
TEST_F(PullOpsTest, AChangeAnswersThePullAsAReadAfterItGives) {
    auto in = input("idea");
    in.source = of_alice("mirror");
    auto made = create(alice_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    const auto p = made->pull;
    // Closing comes first so that the closed_by fields and closed_at are filled in when the
    // answers are compared. On a pull that had always been open, an answer that lost them would
    // look the same as the stored row. It also shows that a closed pull still takes changes.
    ASSERT_TRUE(set_status(boss_, p.number, Status::Closed));
    // The changes pile up on one pull. The first five touch one field each; the last sets four at
    // once, returns both refs to where they began and empties the body, so an empty text is
    // covered too.
    const models::RepoPullUpdate changes[] = {
        {.title = std::string("A new title")},
        {.body = std::string("A new body.")},
        {.source_ref = std::string("better")},
        {.target_ref = std::string("second")},
        {.visibility = Visibility::Private},
        {.target_ref = std::string("main"), .source_ref = std::string("idea"), .title = std::string("Both"), .body = std::string("")},
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        auto answer = update(alice_, p.number, changes[i]);
        ASSERT_TRUE(answer) << answer.error().debug();
        // The answer is held against a fresh read after each step, so a field that is wrong after
        // just one kind of change is found at that step, which the trace names by its index.
        EXPECT_EQ(described(*answer), described(stored(p)));
    }
    EXPECT_EQ(stored(p).source_repo, "alice/mirror");
    EXPECT_EQ(stored(p).closed_by_username, boss_.username);
    EXPECT_EQ(stored(p).title, "Both");
}

TEST_F(PullOpsTest, ANewSourceBranchSendsApprovalsBackToOpen) {
    const auto p = alices_pull();
    auto approval = world().review(p, boss_, models::RepoPullReviewStatus::Approved);
    // Reads the review again on each call, because the object returned when it was made keeps the
    // status it had then.
    auto review_status = [&] { return must(wait(models::repo_pull_review::find_by_uuid(db(), approval.uuid))).status; };
    ASSERT_TRUE(update(alice_, p.number, {.title = std::string("Retitled")}));
    // Naming the branch that is already stored does not count as a new source. What sends
    // approvals back is a different value, not the mere presence of source_ref in the change.
    ASSERT_TRUE(update(alice_, p.number, {.source_ref = std::string("feature")}));
    EXPECT_EQ(review_status(), models::RepoPullReviewStatus::Approved) << "the same branch keeps its approvals";
    ASSERT_TRUE(update(alice_, p.number, {.source_ref = std::string("second")}));
    EXPECT_EQ(review_status(), models::RepoPullReviewStatus::Open);
}

TEST_F(PullOpsTest, APullFromAnotherRepositoryKeepsItsHiddenHeadOnItsSourceBranch) {
    auto in = input("idea");
    in.source = of_alice("mirror");
    auto made = create(alice_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    const auto number = made->pull.number;
    const auto fork_dir = world().repo_dir(fork_);
    EXPECT_EQ(hidden_head(shop_, number), vtest::git_cli::rev(fork_dir, "idea"));
    // Refs of another repository are looked for in it: shop has no branch "better".
    refused(update(alice_, number, {.source_ref = std::string("second")}), Kind::Invalid, "source_ref_not_found");
    // "second" was refused just above although shop has it, because the fork does not. "better" is
    // the opposite, found in the fork and not in shop, so accepting it confirms where the lookup
    // goes; the hidden head in shop must then move to the new branch's commit.
    ASSERT_TRUE(update(alice_, number, {.source_ref = std::string("better")}));
    EXPECT_EQ(hidden_head(shop_, number), vtest::git_cli::rev(fork_dir, "better"));

    // Closed and its branch deleted, the pull still names the commit through the hidden head.
    const auto tip = vtest::git_cli::rev(fork_dir, "better");
    // The pull is closed before its branch is deleted, since the fallback to the hidden head is
    // for a pull that is no longer open. The tip was read beforehand because the branch can no
    // longer be asked for it afterwards.
    ASSERT_TRUE(set_status(alice_, number, Status::Closed));
    vtest::git_cli::sh("git -C " + vtest::git_cli::quote(fork_dir) + " branch -D better");
    auto closed = stored(made->pull);
    EXPECT_EQ(wait(ops::pull_detail::read_current_source_oid(db(), state().repos_dir, closed)), tip);
    auto reopened = set_status(alice_, number, Status::Open);
    ASSERT_TRUE(reopened) << reopened.error().debug();
    EXPECT_EQ(wait(ops::pull_detail::read_current_source_oid(db(), state().repos_dir, *reopened)), std::nullopt)
        << "an open pull names its branch or nothing";
}

TEST_F(PullOpsTest, AFailedHiddenHeadSyncIsLoggedWithItsText) {
    auto in = input("idea");
    in.source = of_alice("mirror");
    auto made = create(alice_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    // The source branch is gone when the hidden head is written again.
    vtest::git_cli::sh("git -C " + vtest::git_cli::quote(world().repo_dir(fork_)) + " branch -D idea");
    // Starts capturing after the pull has been created, so the one line expected below can come
    // only from the sync.
    vtest::CapturedLog log;
    // The test calls the sync directly and takes no result from it; the log is where the failure
    // can be seen.
    wait(ops::pull::sync_created_pull_head(state().repos_dir, shop_, fork_, made->pull));
    auto lines = log.lines();
    // Fatal on purpose: with no line captured, lines[0] below would read past the end.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning failed to sync hidden pull ref repo_uuid=" + shop_.uuid.to_string() +
                            " pull_number=" + std::to_string(made->pull.number) + " source_ref=idea error=source ref not found");
}

TEST_F(PullOpsTest, StatusChangesTellClosedReopenedOrUpdatedAndAMergedPullStays) {
    const auto p = alices_pull();
    refused(set_status(olga_, p.number, Status::Closed), Kind::Forbidden, "repo_maintainer_access");
    // Merged cannot be set as a plain status, not even by the author. It is reached through the
    // merge operation, which the end of this test uses.
    refused(set_status(alice_, p.number, Status::Merged), Kind::Invalid, "repo_pull_use_merge_endpoint");
    // Through set_status a move to draft is told as pull-updated, unlike an edit, which tells no
    // event for it.
    ASSERT_TRUE(set_status(alice_, p.number, Status::Draft));
    EXPECT_EQ(events("pull-updated"), 1);
    auto closed = set_status(boss_, p.number, Status::Closed);
    ASSERT_TRUE(closed) << closed.error().debug();
    EXPECT_EQ(closed->closed_by_id, boss_.id);
    EXPECT_EQ(events("pull-closed"), 1);
    ASSERT_TRUE(set_status(alice_, p.number, Status::Open));
    EXPECT_EQ(events("pull-reopened"), 1);
    // Still 1, from the move to draft: closing and reopening are told by their own events and do
    // not add an update beside them.
    EXPECT_EQ(events("pull-updated"), 1);

    ASSERT_TRUE(wait(ops::pull::merge(state(), boss_, shop(), p.number, {})));
    refused(set_status(alice_, p.number, Status::Closed), Kind::Invalid, "repo_pull_merged_read_only");
    // Chief may change any open pull's refs as staff, yet is refused here as well: being merged
    // outweighs the rights of the person who asks.
    refused(update(chief_, p.number, {.title = std::string("late")}), Kind::Invalid, "repo_pull_merged_read_only");
    // Still the one real close from before. Neither the merge nor the refused close after it tells
    // a pull-closed.
    EXPECT_EQ(events("pull-closed"), 1);
}

TEST_F(PullOpsTest, AnEditTellsOnlyWhatItChanged) {
    const auto p = alices_pull();
    // Gives the title and body as they were at creation. An edit carries the content along with
    // the status, so this is what an edit looks like when it leaves the content alone.
    auto as_stored = [&] {
        ops::pull::EditInput in;
        in.change.title = p.title;
        in.change.body = p.body;
        return in;
    };
    struct Case {
        const char* what;
        ops::pull::EditInput in;
        // Running totals since the start of the test, not the events of one case. Closing gives 0,
        // 1, 0 and the reopening after it 0, 1, 1, because the earlier close is still counted. The
        // order of the cases is therefore part of what is expected.
        std::int64_t updated, closed, reopened;
    };
    auto closing = as_stored();
    closing.status = Status::Closed;
    auto reopening = as_stored();
    reopening.status = Status::Open;
    auto retitle = as_stored();
    retitle.change.title = "New title @alice";
    // Copied from the retitling input, whose title is already stored when this case runs. The
    // status is then all that changes, and the totals have to stay at 1, 1, 1.
    auto drafting = retitle;
    drafting.status = Status::Draft;
    const Case cases[] = {
        {"nothing changed", as_stored(), 0, 0, 0}, {"closed, content as stored", closing, 0, 1, 0},      {"reopened", reopening, 0, 1, 1},
        {"a new title", retitle, 1, 1, 1},         {"to draft, no event of its own", drafting, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = edit(alice_, p.number, c.in);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(events("pull-updated"), c.updated);
        EXPECT_EQ(events("pull-closed"), c.closed);
        EXPECT_EQ(events("pull-reopened"), c.reopened);
    }
    EXPECT_EQ(stored(p).status, Status::Draft);
    // Mentions are told once, when the name is new to the text.
    EXPECT_EQ(events("user-mention"), 1);
}

// The kinds of the stored events, oldest first.
std::string kinds_in_order(pg::Executor db, vtest::World& world) {
    // Ordering by id inside string_agg is what makes the result an order; without it the kinds
    // could be joined in any sequence. string_agg gives null over no rows, so coalesce turns an
    // empty event table into an empty string.
    auto row = world.run(db.query_one("-- no parameters\nselect coalesce(string_agg(kind, ',' order by id), '') as kinds from event"));
    if (!row) throw std::runtime_error("events: " + row.error().message);
    return row->get<std::string>("kinds");
}

// Each write's events are stored in the order they happen, those of the pull itself before the mentions
// and the branch's move after the merge.
TEST_F(PullOpsTest, EachPullWriteStoresItsEventsInTheOrderTheyHappen) {
    auto in = input("feature");
    in.body = "@boss, please look.";
    auto made = create(mate_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    const auto n = made->pull.number;
    ops::pull::EditInput closing;
    // The new title names boss, whom the body already mentions, so the expected list holds just
    // one user-mention, the one from creation. The title and the status change in a single edit,
    // which has to tell the update before the close.
    closing.change.title = std::string("Now @boss again");
    closing.change.body = made->pull.body;
    closing.status = Status::Closed;
    ASSERT_TRUE(edit(mate_, n, closing));
    ASSERT_TRUE(set_status(mate_, n, Status::Open));
    ASSERT_TRUE(wait(ops::pull::merge(state(), boss_, shop(), n, {})));
    // The whole list is compared, so a surplus or repeated event fails the test as surely as one
    // in the wrong place.
    EXPECT_EQ(kinds_in_order(db(), world()),
              "pull-created,user-mention,pull-updated,pull-closed,pull-reopened,pull-merged,repo-branch-pushed");
}

// The event of a pull write that the database refuses costs only that event: the write, the mentions beside it
// and the merge's own record stand.
TEST_F(PullOpsTest, APullWriteWhoseEventIsRefusedKeepsItsChange) {
    // The trigger refuses five kinds and lets the others through, user-mention and pull-merged
    // among them. In PostgreSQL an error spoils the transaction it happens in unless a savepoint
    // contains it, so the writes below can stand only if the insert of their event is kept apart
    // from them.
    exec(R"sql(
        create function test_refuse_pull_events() returns trigger language plpgsql as $$
        begin
            if new.kind in ('pull-created', 'pull-updated', 'pull-closed', 'pull-reopened', 'repo-branch-pushed') then
                raise exception 'no pull events today';
            end if;
            return new;
        end $$;
        create trigger test_refuse_pull_events before insert on event for each row execute function test_refuse_pull_events())sql");
    auto in = input("feature");
    in.body = "@boss, please look.";
    auto made = create(mate_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    const auto n = made->pull.number;
    EXPECT_EQ(pulls(), 1);
    // The pull-created event of the same call was refused, yet the mention got through: one
    // refused event does not take the others with it.
    EXPECT_EQ(events("user-mention"), 1);

    auto updated = update(mate_, n, {.title = std::string("Renamed")});
    ASSERT_TRUE(updated) << updated.error().debug();
    ops::pull::EditInput closing;
    closing.change.title = std::string("Renamed");
    closing.change.body = made->pull.body;
    closing.status = Status::Closed;
    auto closed = edit(mate_, n, closing);
    ASSERT_TRUE(closed) << closed.error().debug();
    EXPECT_EQ(stored(made->pull).status, Status::Closed);
    auto reopened = set_status(mate_, n, Status::Open);
    ASSERT_TRUE(reopened) << reopened.error().debug();
    EXPECT_EQ(stored(made->pull).title, "Renamed");
    EXPECT_EQ(stored(made->pull).status, Status::Open);

    // Read before the merge, so that the check further down can show that main really moved in git
    // although the event about that move was refused.
    const auto before = vtest::git_cli::rev(world().repo_dir(shop_), "main");
    auto merged = wait(ops::pull::merge(state(), boss_, shop(), n, {}));
    ASSERT_TRUE(merged) << merged.error().debug();
    EXPECT_EQ(stored(made->pull).status, Status::Merged);
    EXPECT_NE(vtest::git_cli::rev(world().repo_dir(shop_), "main"), before);
    // Just the two kinds the trigger lets through remain. The create, the update, the close, the
    // reopening and the push each lost their event and kept their effect.
    EXPECT_EQ(kinds_in_order(db(), world()), "user-mention,pull-merged");
}

TEST_F(PullOpsTest, APrivatePullIsHiddenFromReadersAsIfItDidNotExist) {
    auto in = input("feature");
    in.visibility = Visibility::Private;
    auto made = create(alice_, shop(), in);
    ASSERT_TRUE(made) << made.error().debug();
    const auto number = made->pull.number;
    // Refused in the words of a number with no pull: nothing tells that this one is there.
    const std::string absent = ops::pull::missing(number, shop_).message();
    // Olga may read the public shop, so the refusal comes from the pull and not from the
    // repository. Both operations run while the list is being built, before the first pass of the
    // loop.
    for (auto refusal : {update(olga_, number, {.title = std::string("x")}), set_status(olga_, number, Status::Closed)}) {
        refused(refusal, Kind::NotFound, "not_found");
        // The kind and the code alone would not show a leak in the wording, so the text is
        // compared too. The check before it is needed because an accepted result has no error to
        // read.
        if (!refusal) { EXPECT_EQ(refusal.error().message(), absent); }
    }
    struct Case {
        const models::User* viewer;
        bool sees;
        // Seeing this pull and seeing all private pulls are different rights. Alice has the first
        // as its author and not the second; boss as owner and chief as staff have both.
        bool sees_every_private;
    } cases[] = {{&olga_, false, false}, {&alice_, true, false}, {&boss_, true, true}, {&chief_, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer->username.value);
        const std::optional<models::User> viewer(*c.viewer);
        // The caller passes in the refusal to be given. Handing over the one for a missing number
        // is what makes a hidden pull and an absent one read alike.
        auto visible = wait(ops::pull::require_visible(db(), viewer, shop_, made->pull, ops::pull::missing(number, shop_)));
        EXPECT_EQ(visible.has_value(), c.sees);
        auto every = wait(ops::pull::sees_private_pulls(db(), viewer, shop_));
        ASSERT_TRUE(every);
        EXPECT_EQ(*every, c.sees_every_private);
    }
    // No viewer at all stands for someone who is not signed in, and that person gets the same code
    // and text as a signed-in reader who may not see the pull.
    auto anonymous = wait(ops::pull::require_visible(db(), std::nullopt, shop_, made->pull, ops::pull::missing(number, shop_)));
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().code(), "not_found");
    EXPECT_EQ(anonymous.error().message(), absent);
}

TEST_F(PullOpsTest, TheMergeGateChecksGuardsAndWriteAccessBeforeTheMerge) {
    const auto p = alices_pull();
    auto merge = [&](const models::User& actor, ops::pull::MergeInput in) {
        return wait(ops::pull::merge(state(), actor, shop(), p.number, in));
    };
    // "abc" is not a full commit id, and boss has write access, so what is refused here is the
    // form of the guard.
    refused(merge(boss_, {.expected_target_oid = std::string("abc")}), Kind::Invalid, "validation_error");
    // Alice opened this pull, but being its author is not enough to merge it; that takes write
    // access to the target repository.
    refused(merge(alice_, {}), Kind::Forbidden, "repo_maintainer_access");
    refused(wait(ops::pull::merge(state(), boss_, shop(), 42, {})), Kind::NotFound, "not_found");
    // Forty hex digits have the right form, so this guard passes the check that "abc" failed and
    // is refused only because it is not the source's present tip.
    refused(merge(boss_, {.expected_source_oid = std::string(40, '0')}), Kind::Conflict, "repo_pull_merge_stale");
    // After four refusals the pull has to be open still; otherwise the merge below would start
    // from something other than an untouched pull.
    EXPECT_EQ(stored(p).status, Status::Open);

    const auto source_tip = vtest::git_cli::rev(world().repo_dir(shop_), "feature");
    auto merged = merge(boss_, {.expected_source_oid = source_tip});
    ASSERT_TRUE(merged) << merged.error().debug();
    EXPECT_EQ(merged->pull.status, Status::Merged);
    EXPECT_EQ(events("pull-merged"), 1);

    // The detail: the source still names the merged commit, then moves on.
    auto detail = wait(ops::pull_detail::load_pull_detail(db(), state().repos_dir, merged->pull, std::nullopt));
    EXPECT_EQ(detail.current_source_oid, source_tip);
    EXPECT_FALSE(detail.source_branch_advanced_after_merge);
    // Moves the source branch on after the merge, so that its tip and the commit recorded at the
    // merge are no longer the same.
    const auto later = world().commit(shop_, "feature", "later.txt", "later\n");
    detail = wait(ops::pull_detail::load_pull_detail(db(), state().repos_dir, merged->pull, std::nullopt));
    EXPECT_EQ(detail.current_source_oid, later);
    EXPECT_TRUE(detail.source_branch_advanced_after_merge);
    // A source commit the caller read already is taken as given.
    detail = wait(ops::pull_detail::load_pull_detail(db(), state().repos_dir, merged->pull, source_tip));
    // The branch itself stands at the later commit by now, but the caller supplied the merged tip,
    // so the flag is worked out from that value and stays false.
    EXPECT_FALSE(detail.source_branch_advanced_after_merge);
}

TEST_F(PullOpsTest, APullComparesItsBranchesThenWhatItsMergeRecordedAndHidesAPrivateSource) {
    // Reads the pull again before comparing, so a test can keep passing the object it got at
    // creation and still have later changes, such as a merge, taken into account.
    auto compare = [&](const std::optional<models::User>& viewer, const models::RepoPull& p) {
        return wait(ops::pull_comparison::load(state(), viewer, shop_, stored(p)));
    };
    // Puts a space after each path, the last one included, which is why the expected texts below
    // end in a space.
    auto paths = [](const ops::pull_comparison::Comparison& c) {
        std::string out;
        for (const auto& change : c.changes) out += change.new_path + " ";
        return out;
    };
    const auto shop_dir = world().repo_dir(shop_);
    const auto own = alices_pull();
    auto local = compare(olga_, own);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->source_oid.hex(), vtest::git_cli::rev(shop_dir, "feature"));
    EXPECT_EQ(local->target_oid.hex(), vtest::git_cli::rev(shop_dir, "main"));
    // False for a pull between two branches of one repository. The pull from the fork below gives
    // true: its source commit is reached through the hidden head in the target repository.
    EXPECT_FALSE(local->source_in_target);
    EXPECT_EQ(paths(*local), "feature.txt ");

    // From another repository: through the hidden head, moved up to the source branch when it lags.
    auto in = input("idea");
    in.source = of_alice("mirror");
    const auto from_mirror = must(create(alice_, shop(), in)).pull;
    // This commit goes straight into the fork, without a pull operation, so the hidden head in
    // shop still holds the older commit when the comparison starts.
    const auto later = world().commit(fork_, "idea", "later.txt", "later\n");
    auto crossed = compare(std::nullopt, from_mirror);
    ASSERT_TRUE(crossed);
    EXPECT_TRUE(crossed->source_in_target);
    EXPECT_EQ(crossed->source_oid.hex(), later);
    // Loading the comparison is what moved the hidden head, so this reading operation can write a
    // ref in the target repository.
    EXPECT_EQ(hidden_head(shop_, from_mirror.number), later);
    EXPECT_EQ(paths(*crossed), "idea.txt later.txt ");

    // A private source shows its changes only to its readers.
    auto secret_in = input("idea", "From the secret");
    secret_in.source = of_alice("secret");
    const auto from_secret = must(create(alice_, shop(), secret_in)).pull;
    // Boss owns the target repository but does not read alice's private one, so rights over the
    // target do not open the changes. Alice as owner of the source and chief as staff do get them.
    auto hidden = compare(boss_, from_secret);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().reason(), ops::Reason::PullChangesHidden);
    EXPECT_TRUE(compare(alice_, from_secret));
    EXPECT_TRUE(compare(chief_, from_secret));

    // Merged, the pull compares what the merge recorded, whatever its branches do next.
    const auto merged_source = vtest::git_cli::rev(shop_dir, "feature");
    // Both tips are taken before the merge, because merging moves main.
    const auto merged_target = vtest::git_cli::rev(shop_dir, "main");
    ASSERT_TRUE(wait(ops::pull::merge(state(), boss_, shop(), own.number, {})));
    world().commit(shop_, "feature", "after.txt", "after\n");
    auto recorded = compare(olga_, own);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->source_oid.hex(), merged_source);
    EXPECT_EQ(recorded->target_oid.hex(), merged_target);
    // after.txt was committed to the same branch after the merge and must not be listed.
    EXPECT_EQ(paths(*recorded), "feature.txt ");

    // An open pull whose branch is gone compares nothing.
    const auto second = must(create(olga_, shop(), input("second"))).pull;
    vtest::git_cli::sh("git -C " + vtest::git_cli::quote(shop_dir) + " branch -D second");
    auto gone = compare(olga_, second);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(ops::OpError::Kind::NotFound));
    EXPECT_EQ(gone.error().message(), "Source ref 'second' could not be resolved.");
}

// A pull from another repository whose source cannot be followed: while the pull is open there is nothing to
// compare, whatever is gone (the fork's directory or its branch); closed, it compares the hidden head it
// kept, but a hidden head that must move and cannot is the failure, not a stale comparison shown as current.
TEST_F(PullOpsTest, AForkPullWhoseSourceCannotBeFollowedComparesNothingStale) {
    auto in = input("idea");
    in.source = of_alice("mirror");
    const auto made = must(create(alice_, shop(), in)).pull;
    const auto fork_dir = world().repo_dir(fork_);
    const auto shop_dir = world().repo_dir(shop_);
    // Reads the pull again on each call, so that closing it below changes what the next comparison
    // does.
    auto compare = [&] { return wait(ops::pull_comparison::load(state(), std::nullopt, shop_, stored(made))); };
    const auto kept = hidden_head(shop_, made.number);
    // An empty value would make the later comparisons with kept meaningless, so the test stops
    // here if there is no hidden head.
    ASSERT_FALSE(kept.empty());

    // The fork is moved aside and not deleted, so the steps after this one can have it back. While
    // the pull is open the hidden head is still in shop, but the comparison has to fail instead of
    // falling back on it.
    std::filesystem::rename(fork_dir, fork_dir + ".away");
    auto open_gone = compare();
    ASSERT_FALSE(open_gone);
    EXPECT_EQ(open_gone.error().code(), "repo_commit") << open_gone.error().debug();
    std::filesystem::rename(fork_dir + ".away", fork_dir);

    ASSERT_TRUE(set_status(alice_, made.number, Status::Closed));
    // The same loss as before, now with the pull closed: this time the kept hidden head is the
    // answer and not an error.
    std::filesystem::rename(fork_dir, fork_dir + ".away");
    auto closed_gone = compare();
    ASSERT_TRUE(closed_gone) << closed_gone.error().debug();
    EXPECT_EQ(closed_gone->source_oid.hex(), kept);
    std::filesystem::rename(fork_dir + ".away", fork_dir);

    // The source moved on; the hidden head's lock is held, so it cannot follow.
    const auto later = world().commit(fork_, "idea", "later.txt", "later\n");
    // Git locks a ref by creating a file named after it with ".lock" at the end, and gives up if
    // that file already exists. Writing the file by hand therefore makes the hidden head
    // impossible to move while everything else still works.
    const std::string lock = shop_dir + "/" + git::utils::pull_head_ref_name(made.number) + ".lock";
    std::filesystem::create_directories(std::filesystem::path(lock).parent_path());
    { std::ofstream(lock) << later << "\n"; }
    auto stuck = compare();
    // Removed before the first assertion, since the last comparison needs the ref to be free
    // again.
    std::filesystem::remove(lock);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().code(), "repo_pull_ref_failed") << stuck.error().debug();
    // The failed move left the old commit in place, which the error reports instead of showing it
    // as current.
    EXPECT_EQ(hidden_head(shop_, made.number), kept);
    auto moved = compare();
    ASSERT_TRUE(moved) << moved.error().debug();
    // With the lock gone the very same call succeeds and reaches the later commit, so a closed
    // pull goes on following its source for as long as that can be read.
    EXPECT_EQ(moved->source_oid.hex(), later);
}

// A new pull's event is confined as the store judges its repository, as the numbering's lock holds it, and the
// pull as written: a private pull of a public repository and any pull of a private one keep readers out; a
// pull from another repository names two and is judged by the store itself.
TEST_F(PullOpsTest, ANewPullsEventIsConfinedAsItsRepositoryAndItStand) {
    // Looks at the most recent pull-created event, so it has to be called right after the create
    // it is meant to judge.
    const auto newest = [&] {
        const std::string last = "(select confined_by, scopes from event where kind = 'pull-created' order by id desc limit 1) e";
        // An event that is open to readers has null in confined_by. A plain "=" between two nulls
        // gives null and would count no row, so "is not distinct from" is needed to treat them as
        // a match.
        const bool judged = count("select count(*)::bigint as n from " + last +
                                  " where e.confined_by is not distinct from event_confining_repo(e.scopes)") == 1;
        const bool confined = count("select count(*)::bigint as n from " + last + " where e.confined_by is not null") == 1;
        // Gives "open" or "confined", with a remark added when the stored value and the store's
        // own function disagree. One comparison with the wanted word thus checks both the outcome
        // and that agreement.
        return std::string(confined ? "confined" : "open") + (judged ? "" : ", not as the store judges");
    };
    auto hidden = input("second");
    hidden.visibility = Visibility::Private;
    auto from_mirror = input("idea");
    from_mirror.source = of_alice("mirror");
    struct Case {
        const char* what;
        const models::User* actor;
        ops::RepoLocator at;
        ops::pull::CreateInput in;
        const char* want;
    } cases[] = {
        {"a public pull of a public repository", &boss_, shop(), input("feature"), "open"},
        {"a private pull of a public repository", &boss_, shop(), hidden, "confined"},
        {"a pull of a private repository", &alice_, of_alice("secret"), input("idea"), "confined"},
        {"a public pull from another repository", &alice_, shop(), from_mirror, "open"},
    };
    // One pull is made in each pass and judged before the next exists. The assertion is fatal
    // because after a failed create the newest event would belong to the case before it.
    for (const auto& c : cases) {
        auto made = create(*c.actor, c.at, c.in);
        ASSERT_TRUE(made) << c.what << ": " << made.error().debug();
        EXPECT_EQ(newest(), c.want) << c.what;
    }
}

}  // namespace
