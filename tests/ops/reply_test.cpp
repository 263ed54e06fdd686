// The reply operations called directly, as every face calls them: numbering and answers, who may edit and
// delete a reply, versions, the refusals of deleted replies, and the one event of each accepted change.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/validation.hpp"
#include "db/repo_thread_reply.hpp"
#include "ops/reply.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;

// boss's public repository "notes" with thread 1 by boss; alice and olga read it, chief is staff.
class ReplyOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        if (HasFatalFailure()) return;
        notes_ = repo(boss_, "notes");
        diary_ = repo(boss_, "diary", {.visibility = models::RepoVisibility::Private});
        plans_ = world().thread(notes_, boss_, "plans");
        world().thread(diary_, boss_, "secrets");
    }

    static ops::RepoLocator at(const std::string& slug) { return {ops::RepoLocator::User{"boss", slug}}; }

    ops::Result<models::RepoThreadReply> reply(const models::User& actor, std::optional<std::int64_t> parent = std::nullopt,
                                               const std::string& slug = "notes", std::int64_t thread = 1) {
        ops::reply::CreateInput input{parent, models::ReplyContent{{}, {}, "said by " + actor.username.value, pg::Json{"[]"}}};
        return wait(ops::reply::create(state(), actor, at(slug), thread, input));
    }
    ops::Result<models::RepoThreadReply> edit(const models::User& actor, std::int64_t number, const std::string& body) {
        return wait(ops::reply::update(state(), actor, at("notes"), 1, number, ops::reply::UpdateInput{.body = body}));
    }
    ops::Result<void> remove(const models::User& actor, std::int64_t number) {
        return wait(ops::reply::remove(state(), actor, at("notes"), 1, number));
    }
    models::Repo notes_, diary_;
    models::RepoThread plans_;
};

TEST_F(ReplyOpsTest, RepliesAreNumberedInTheThreadAndAnswerLiveReplies) {
    auto first = reply(alice_);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->number, 1);
    EXPECT_EQ(first->version, 1);
    EXPECT_FALSE(first->parent_reply_number);
    auto answer = reply(olga_, 1);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->number, 2);
    EXPECT_EQ(answer->parent_reply_number, 1);
    EXPECT_EQ(events("reply-created"), 2);

    auto no_parent = reply(olga_, 9);
    ASSERT_FALSE(no_parent);
    EXPECT_TRUE(no_parent.error().is_missing_row()) << no_parent.error().debug();
    auto no_thread = reply(olga_, std::nullopt, "notes", 5);
    ASSERT_FALSE(no_thread);
    EXPECT_TRUE(no_thread.error().is_missing_row()) << no_thread.error().debug();
    refused(reply(olga_, std::nullopt, "diary"), Kind::Forbidden, "repo_access");

    ASSERT_TRUE(remove(alice_, 1));
    refused(reply(olga_, 1), Kind::Conflict, "parent_reply_is_deleted");
    world().alter_repo(notes_, "status = 'archived'");
    auto archived = reply(boss_);
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().kind(), Kind::Archived) << archived.error().debug();
    EXPECT_EQ(events("reply-created"), 2);
}

TEST_F(ReplyOpsTest, OnlyTheAuthorAndStaffChangeAReplyEachChangeAVersion) {
    ASSERT_TRUE(reply(alice_));
    struct Case {
        const models::User* actor;
        bool allowed;
    } cases[] = {{&olga_, false}, {&boss_, false}, {&alice_, true}, {&chief_, true}};
    std::int32_t version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actor->username.value);
        auto r = edit(*c.actor, 1, "changed by " + c.actor->username.value);
        if (!c.allowed) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Forbidden) << r.error().debug();
            continue;
        }
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->version, ++version);
        EXPECT_EQ(r->body, "changed by " + c.actor->username.value);
    }
    EXPECT_EQ(events("reply-updated"), 2);
    auto refused_delete = remove(olga_, 1);
    ASSERT_FALSE(refused_delete);
    EXPECT_EQ(refused_delete.error().kind(), Kind::Forbidden);
}

// A change builds on the reply's current version, the newest live one: what it leaves out stays as that
// version has it, its number follows the newest version, live or not. Its event names the author of the
// reply answered, deleted or not; a refused change stores no version.
TEST_F(ReplyOpsTest, AChangeBuildsOnTheCurrentVersionAndNamesWhomItAnswers) {
    ASSERT_TRUE(reply(alice_));
    ASSERT_TRUE(reply(olga_, 1));
    using models::RepoThreadReplyKind;
    using models::RepoThreadReplyStatus;
    const auto as_of = [&](std::int64_t number) { return wait(ops::reply::find(pg::Executor(state().db), plans_.id, number)).value(); };
    struct Case {
        const char* name;
        const models::User* actor;
        std::int64_t number;
        ops::reply::UpdateInput input;
        std::function<void()> before;
        std::int32_t version;  // 0: refused
        std::string body;
        RepoThreadReplyKind kind;
        RepoThreadReplyStatus status;
    };
    const Case cases[] = {
        {"the body alone", &olga_, 2, {.body = "second"}, {}, 2, "second", RepoThreadReplyKind::Comment, RepoThreadReplyStatus::Open},
        {"the kind alone, by staff",
         &chief_,
         2,
         {.kind = RepoThreadReplyKind::Proposal},
         {},
         3,
         "second",
         RepoThreadReplyKind::Proposal,
         RepoThreadReplyStatus::Open},
        {"the status alone, below a deleted reply",
         &olga_,
         2,
         {.status = RepoThreadReplyStatus::Accepted},
         [&] { ASSERT_TRUE(remove(alice_, 1)); },
         4,
         "second",
         RepoThreadReplyKind::Proposal,
         RepoThreadReplyStatus::Accepted},
        {"after its newest version was deleted",
         &olga_,
         2,
         {.body = "fifth"},
         [&] { ASSERT_TRUE(wait(ops::reply::remove_version(state(), olga_, at("notes"), 1, 2, 4))); },
         5,
         "fifth",
         RepoThreadReplyKind::Proposal,
         RepoThreadReplyStatus::Open},
        {"another's reply", &alice_, 2, {.body = "taken"}, {}, 0, "fifth", RepoThreadReplyKind::Proposal, RepoThreadReplyStatus::Open},
    };
    const auto versions = [&] { return count("select count(*)::bigint as n from repo_thread_reply where number = 2"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        const auto stored = versions();
        const auto events_before = events("reply-updated");
        auto r = wait(ops::reply::update(state(), *c.actor, at("notes"), 1, c.number, c.input));
        if (c.version == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Forbidden) << r.error().debug();
            EXPECT_EQ(versions(), stored);
            EXPECT_EQ(events("reply-updated"), events_before);
        } else {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->version, c.version);
            EXPECT_EQ(r->created_by_id, olga_.id);
            EXPECT_EQ(r->parent_reply_number, 1);
            EXPECT_EQ(versions(), stored + 1);
            EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'reply-updated' and scopes @> array['user:" +
                            std::to_string(alice_.id.value) + "', 'user:" + std::to_string(boss_.id.value) + "']"),
                      events_before + 1);
        }
        const auto current = as_of(c.number);
        EXPECT_EQ(current.body, c.body);
        EXPECT_EQ(current.kind, c.kind);
        EXPECT_EQ(current.status, c.status);
    }
}

TEST_F(ReplyOpsTest, ADeletedReplyTakesNoEditAndIsDeletedOnce) {
    // Reply 1 is answered: deleted, it stands as a placeholder. Reply 3 is not: deleted, it is gone.
    ASSERT_TRUE(reply(alice_));
    ASSERT_TRUE(reply(olga_, 1));
    ASSERT_TRUE(reply(alice_));
    ASSERT_TRUE(edit(alice_, 1, "second"));
    for (std::int64_t number : {1, 3}) {
        auto removed = remove(alice_, number);
        ASSERT_TRUE(removed) << removed.error().debug();
    }
    EXPECT_EQ(events("reply-deleted"), 2);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_thread_reply where not is_deleted"), 1);
    refused(edit(alice_, 1, "third"), Kind::Conflict, "reply_is_deleted");
    refused(edit(alice_, 3, "third"), Kind::NotFound, "not_found");
    auto again = remove(alice_, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "reply_already_deleted") << again.error().debug();
    auto gone = remove(alice_, 3);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "not_found") << gone.error().debug();
    EXPECT_EQ(events("reply-deleted"), 2);
}

TEST_F(ReplyOpsTest, RemovingTheLastLiveVersionDeletesTheReply) {
    ASSERT_TRUE(reply(alice_));
    ASSERT_TRUE(edit(alice_, 1, "second"));
    auto first = wait(ops::reply::remove_version(state(), alice_, at("notes"), 1, 1, 1));
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(events("reply-deleted"), 0);
    auto gone = wait(ops::reply::remove_version(state(), alice_, at("notes"), 1, 1, 1));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), Kind::NotFound) << gone.error().debug();
    auto last = wait(ops::reply::remove_version(state(), alice_, at("notes"), 1, 1, 2));
    ASSERT_TRUE(last) << last.error().debug();
    EXPECT_EQ(events("reply-deleted"), 1);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_thread_reply where not is_deleted"), 0);
}

// A reply whose caller is an API token the unit of work judges, as REST and MCP send it: the token's owner
// writes, and a token the store refuses is refused ahead of every refusal made in the unit of work (a missing
// repository or thread, a repository the owner cannot read), with its reason kept for the face, and nothing is
// stored. An over-long text is refused before the unit begins and leaves the token to the face's frame, which
// puts a bad token first (ReplyApi.RefusalTable).
class ReplyByTokenTest : public ReplyOpsTest {
protected:
    ops::Result<models::RepoThreadReply> reply_by(ops::Caller& caller, const std::string& slug, std::int64_t thread,
                                                  const std::string& body) {
        ops::reply::CreateInput input{std::nullopt, models::ReplyContent{{}, {}, body, pg::Json{"[]"}}};
        return wait(ops::reply::create(state(), caller, at(slug), thread, input));
    }
    std::int64_t replies() { return count("select count(*)::bigint as n from repo_thread_reply"); }
};

TEST_F(ReplyByTokenTest, TheTokensOwnerWritesAndARefusedTokenComesFirstInTheUnitOfWork) {
    const auto token = world().token(alice_);
    {
        auto caller = ops::Caller::token(token);
        auto made = reply_by(caller, "notes", 1, "by token");
        ASSERT_TRUE(made) << made.error().debug();
        EXPECT_EQ(made->created_by_id, alice_.id);
        ASSERT_TRUE(caller.user());
        EXPECT_EQ(caller.user()->id, alice_.id);
        EXPECT_FALSE(caller.refused());
    }
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(events("reply-created"), 1);

    using DbKind = models::DbError::Kind;
    const std::string alices = "(select id from user_ where username = 'alice')";
    struct Case {
        const char* what;
        std::string before, after;  // SQL that makes the token bad, and undoes it
        std::string text;           // the token sent
        DbKind refused;
    };
    const Case cases[] = {
        {"unknown", "", "", "no-such-token", DbKind::ApiTokenNotFound},
        {"revoked", "update api_token set status = 'revoked' where user_id = " + alices,
         "update api_token set status = 'active' where user_id = " + alices, token, DbKind::ApiTokenInactive},
        {"expired", "update api_token set expires_at = now() - interval '1 second' where user_id = " + alices,
         "update api_token set expires_at = now() + interval '1 day' where user_id = " + alices, token, DbKind::ApiTokenExpired},
        {"owner inactive", "update user_ set is_active = false where username = 'alice'",
         "update user_ set is_active = true where username = 'alice'", token, DbKind::UserInactive},
    };
    struct Input {
        const char* what;
        std::string slug;
        std::int64_t thread;
        std::string body;
    };
    const Input inputs[] = {
        {"a fine reply", "notes", 1, "fine"},
        {"an over-long text", "notes", 1, std::string(core::validation::text_limit::kBody + 1, 'a')},
        {"no such repository", "none", 1, "fine"},
        {"no such thread", "notes", 9, "fine"},
        {"a repository it cannot read", "diary", 1, "fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.before.empty()) exec(c.before);
        for (const auto& in : inputs) {
            SCOPED_TRACE(in.what);
            auto caller = ops::Caller::token(c.text);
            auto made = reply_by(caller, in.slug, in.thread, in.body);
            ASSERT_FALSE(made);
            // The text's bound is judged where the reply is written, so a refused token comes first for it too.
            EXPECT_TRUE(made.error().is(Kind::Store)) << made.error().debug();
            ASSERT_TRUE(made.error().db());
            EXPECT_EQ(made.error().db()->kind(), c.refused);
            ASSERT_TRUE(caller.refused());
            EXPECT_EQ(caller.refused()->kind(), c.refused);
            EXPECT_FALSE(caller.user());
        }
        if (!c.after.empty()) exec(c.after);
    }
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(events("reply-created"), 1);

    // Editing and deleting judge the token the same way: alice's own reply 1 is left as it was.
    exec(cases[1].before);
    for (const auto& body : {std::string("edited"), std::string(core::validation::text_limit::kBody + 1, 'a')}) {
        auto caller = ops::Caller::token(token);
        auto edited = wait(ops::reply::update(state(), caller, at("notes"), 1, 1, ops::reply::UpdateInput{.body = body}));
        ASSERT_FALSE(edited);
        // An over-long text too: its bound is judged where the version is written, after the token.
        ASSERT_TRUE(caller.refused());
        EXPECT_EQ(caller.refused()->kind(), DbKind::ApiTokenInactive);
    }
    {
        auto caller = ops::Caller::token(token);
        ASSERT_FALSE(wait(ops::reply::remove(state(), caller, at("notes"), 1, 1)));
        EXPECT_TRUE(caller.refused());
        auto other = ops::Caller::token(token);
        ASSERT_FALSE(wait(ops::reply::remove_version(state(), other, at("notes"), 1, 1, 1)));
        EXPECT_TRUE(other.refused());
    }
    exec(cases[1].after);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_thread_reply where version > 1 or is_deleted"), 0);
    {
        auto caller = ops::Caller::token(token);
        auto edited = wait(ops::reply::update(state(), caller, at("notes"), 1, 1, ops::reply::UpdateInput{.body = std::string("edited")}));
        ASSERT_TRUE(edited) << edited.error().debug();
        EXPECT_EQ(edited->version, 2);
    }

    // Once the token is fine again, the inputs are refused in their own words.
    auto caller = ops::Caller::token(token);
    auto unread = reply_by(caller, "diary", 1, "fine");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code(), "repo_access") << unread.error().debug();
    EXPECT_FALSE(caller.refused());
}

// The first round of the unit of work carries the token's lookup: when that round fails, the write fails as a
// store failure, the caller keeps the failure (a face answers it as its store failure, never as a refused
// token), nothing is stored and the connection serves the next write.
TEST_F(ReplyByTokenTest, AFirstRoundThatFailsStoresNothing) {
    const auto token = world().token(alice_);
    exec("alter table api_token rename column hint to hint_gone");
    {
        auto caller = ops::Caller::token(token);
        auto made = reply_by(caller, "notes", 1, "lost");
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().is(Kind::Store)) << made.error().debug();
        ASSERT_TRUE(caller.refused());
        EXPECT_EQ(caller.refused()->kind(), models::DbError::Kind::Driver);
    }
    EXPECT_EQ(replies(), 0);
    EXPECT_EQ(events("reply-created"), 0);
    exec("alter table api_token rename column hint_gone to hint");
    auto caller = ops::Caller::token(token);
    auto made = reply_by(caller, "notes", 1, "after");
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_EQ(replies(), 1);
}

}  // namespace
