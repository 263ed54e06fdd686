// Attachments against the real database: target selection and loading, the read-only and write rules, the
// attach operation with its events, the views, and the attachments of new threads, replies, pulls and
// reviews, and what a create form attaches to the thread it makes, in the thread's own unit of work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "vtest/world.hpp"
#include "base/json.hpp"
#include "core/tail_event.hpp"
#include "db/file_upload.hpp"
#include "db/file_upload_group.hpp"
#include "files/upload_storage.hpp"
#include "ops/attachment_ops.hpp"
#include "ops/thread.hpp"
#include "ops/unit_of_work.hpp"
#include "vtest/captured_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace attachment_ops = ::ops::attachment_ops;
using attachment_ops::AttachmentTargetSelection;

// These four helpers wrap a target the way a caller names it, by number within a repository and,
// for a review, by its uuid. None of them looks anything up, so a test can also name targets that
// do not exist.
AttachmentTargetSelection thread_sel(std::int32_t n) { return {AttachmentTargetSelection::Thread{n}}; }
AttachmentTargetSelection reply_sel(std::int32_t t, std::int32_t r) { return {AttachmentTargetSelection::Reply{t, r}}; }
AttachmentTargetSelection pull_sel(std::int32_t n) { return {AttachmentTargetSelection::Pull{n}}; }
AttachmentTargetSelection review_sel(std::int32_t n, pg::Uuid u) { return {AttachmentTargetSelection::PullReview{n, u}}; }

// With one user and that user's personal repository.
class AttachmentTest : public vtest::WorldTest {
protected:
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would go on to create a user and a repository in a world that was never set up.
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) return;
        owner_ = user("oona");
        repo_ = repo(owner_, "files");
    }

    models::User owner_;
    models::Repo repo_;

    // Writes the row directly through the model, without the upload operation and without any
    // bytes on disk. That lets a test start from an upload that is already deleted, and it is why
    // files_on_disk() later counts only files that an operation wrote.
    models::FileUpload upload(const std::string& name, const models::Repo& r,
                              models::FileUploadStatus status = models::FileUploadStatus::Active) {
        models::NewFileUpload values{r.id, name, "", "text/plain", r.created_by_id, 1, status};
        return must(wait(models::file_upload::create(db(), values)));
    }

    models::FileUploadGroup group(const models::Repo& r, const std::vector<models::FileUpload>& members) {
        models::NewFileUploadGroup values{r.id, "g", "", r.created_by_id};
        auto g = must(wait(models::file_upload_group::create(db(), values)));
        // Members get their position from their place in the vector, starting at 0. Attaching a
        // group returns its files by position, so the order given here is the order the tests
        // expect back.
        for (std::size_t i = 0; i < members.size(); ++i) {
            must(wait(models::file_upload_group::add_member(db(), g.id, members[i].id, static_cast<std::int32_t>(i))));
        }
        return g;
    }

    // A null repository means repo_. Tests pass another row to act in a different repository, or
    // to hand over a row that no longer matches the database.
    ops::Result<std::vector<models::ContentAttachmentDetail>> attach(const AttachmentTargetSelection& sel, const models::User& actor,
                                                                     std::vector<models::FileUploadUuid> uploads,
                                                                     std::vector<models::FileUploadGroupUuid> groups = {},
                                                                     const models::Repo* r = nullptr) {
        return wait(attachment_ops::attach(state(), r ? *r : repo_, sel, actor, std::move(uploads), std::move(groups)));
    }

    std::int64_t attachments() { return count("select count(*)::bigint as n from content_attachment"); }
    std::int64_t events() { return count("select count(*)::bigint as n from event where kind = 'attachment-created'"); }
};

TEST(AttachmentSelection, FromParts) {
    // The index tells which kind of target was chosen: 0 thread, 1 reply, 2 pull, 3 review. Code
    // that reorders these alternatives has to change the numbers here.
    auto review = *base::uuid::parse("0102a3b4-c5d6-e7f8-0910-111213141516");
    using O = std::optional<std::int32_t>;
    EXPECT_EQ(AttachmentTargetSelection::from_parts(1, {}, {}, {})->value.index(), 0u);
    EXPECT_EQ(AttachmentTargetSelection::from_parts(1, 2, {}, {})->value.index(), 1u);
    EXPECT_EQ(AttachmentTargetSelection::from_parts({}, {}, 3, {})->value.index(), 2u);
    EXPECT_EQ(AttachmentTargetSelection::from_parts({}, {}, 3, review)->value.index(), 3u);
    // The refused combinations: a thread together with a pull, a reply without its thread, a
    // review without its pull, a review with a thread, nothing at all, and three numbers at once.
    // They all get the same sentence, which lists the valid choices.
    const std::tuple<O, O, O, std::optional<pg::Uuid>> refused[] = {
        {1, {}, 3, {}}, {{}, 2, {}, {}}, {{}, {}, {}, review}, {1, {}, {}, review}, {{}, {}, {}, {}}, {1, 2, 3, {}},
    };
    for (const auto& [t, r, p, v] : refused) {
        auto s = AttachmentTargetSelection::from_parts(t, r, p, v);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "select exactly one target: --thread; --thread with --reply; --pull; or --pull with --review");
        EXPECT_EQ(s.error().size(), 91u);
    }
}

TEST(AttachmentTexts, ErrorsLinksAndConflicts) {
    // Letters, digits and the dot stay, and everything else in the table becomes percent escapes,
    // including the underscore, hyphen and tilde that URL encoders commonly leave alone. Encoding
    // works on bytes: the two bytes C3 A9 of one accented letter become %C3%A9. An empty name
    // stays empty.
    const std::pair<const char*, const char*> names[] = {
        {"report.pdf", "report.pdf"},
        {"my file.txt", "my%20file.txt"},
        {"a_b-c.tar.gz", "a%5Fb%2Dc.tar.gz"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", "r%C3%A9sum%C3%A9.pdf"},
        {"~x", "%7Ex"},
        {"", ""},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(attachment_ops::content_filename_segment(in), out);

    EXPECT_EQ(attachment_ops::map_attach_conflict(models::DbError::not_found()).debug(), "NotFound attachment: Attachment not found.");
    // Each kind of target has its own uniqueness rule in the database, and all four must give the
    // same conflict. A name missing from the mapping would fall through to the case below, where
    // another constraint is handed on unchanged as a database error.
    for (const char* index : {"content_attachment_thread_upload", "content_attachment_reply_upload", "content_attachment_pull_upload",
                              "content_attachment_review_upload"}) {
        EXPECT_EQ(attachment_ops::map_attach_conflict(models::DbError::constraint(index)).debug(),
                  "Conflict attachment_exists: This upload is already attached to the target.");
    }
    auto other = models::DbError::constraint("content_attachment_one_entity");
    EXPECT_EQ(attachment_ops::map_attach_conflict(other).db(), other);
}

TEST_F(AttachmentTest, AttachToAThreadStoresOneRowAndOneEventPerUploadOnce) {
    auto t = world().thread(repo_, owner_);
    auto a = upload("a.txt", repo_);
    auto b = upload("b.txt", repo_);
    // The first upload is named twice in one request. The repeat is dropped instead of clashing
    // with the first link, so three names give two rows, in the order of their first mention.
    auto made = attach(thread_sel(t.number), owner_, {a.uuid, b.uuid, a.uuid});
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->size(), 2u);
    EXPECT_EQ((*made)[0].filename, "a.txt");
    EXPECT_EQ((*made)[1].filename, "b.txt");
    EXPECT_EQ((*made)[0].attached_by_username.value, "oona");
    EXPECT_EQ(events(), 2);
    EXPECT_EQ(count("select count(*)::bigint as n from content_attachment where thread_id = " + std::to_string(t.id.value) +
                    " and reply_id is null and pull_id is null"),
              2);

    // Across requests the rule is different: an upload that is already linked to this target is a
    // conflict, and neither the rows nor the events change.
    auto again = attach(thread_sel(t.number), owner_, {b.uuid});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug(), "Conflict attachment_exists: This upload is already attached to the target.");
    EXPECT_EQ(attachments(), 2);
    EXPECT_EQ(events(), 2);

    // The same upload may hang on a reply of that thread and on another thread.
    auto r = world().reply(t, owner_);
    // Uniqueness holds per target, so the same upload goes on the reply and on a second thread.
    // These two links add one event each to the first two, which gives the four counted below; the
    // empty request and the unknown thread add none.
    EXPECT_TRUE(attach(reply_sel(t.number, r.number), owner_, {b.uuid}));
    EXPECT_TRUE(attach(thread_sel(world().thread(repo_, owner_).number), owner_, {b.uuid}));
    // Nothing named: the target is still checked, nothing is stored.
    auto nothing = attach(thread_sel(t.number), owner_, {});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_FALSE(attach(thread_sel(999), owner_, {}));
    EXPECT_EQ(events(), 4);

    // The lowest id belongs to the first upload named. The searched texts have a space after the
    // colon because that is how the database prints the column as text.
    auto event =
        wait(db().query_one("select summary::text as s, scopes::text as sc from event "
                            "where kind = 'attachment-created' order by id limit 1"));
    ASSERT_TRUE(event);
    auto summary = event->get<std::string>("s");
    EXPECT_NE(summary.find("\"target_kind\": \"thread\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"upload_uuid\": \"" + a.uuid.to_string() + "\""), std::string::npos) << summary;
}

TEST_F(AttachmentTest, GroupsAndFailuresPartWayStoreNothing) {
    auto t = world().thread(repo_, owner_);
    auto m1 = upload("m1", repo_);
    auto gone = upload("gone", repo_, models::FileUploadStatus::Deleted);
    auto m3 = upload("m3", repo_);
    auto g = group(repo_, {m1, gone, m3});
    auto single = upload("single", repo_);
    // The subscription must exist before the attach, since the events it is compared with are
    // published during that call.
    auto rx = state().events.subscribe();
    // Group members first, by position and active only; an upload named again is linked once.
    auto made = attach(thread_sel(t.number), owner_, {single.uuid, m3.uuid}, {g.uuid});
    ASSERT_TRUE(made) << made.error().message();
    // Four distinct uploads are involved but three are linked: the group gives m1 at position 0
    // and m3 at position 2 and skips the deleted one between them, and the separately named m3
    // adds nothing because the group already brought it.
    ASSERT_EQ(made->size(), 3u);
    EXPECT_EQ((*made)[0].filename, "m1");
    EXPECT_EQ((*made)[1].filename, "m3");
    EXPECT_EQ((*made)[2].filename, "single");
    // One event per link reached the streams, in attachment order: the stored events of the request.
    auto stored_ids = [&] {
        std::vector<std::int64_t> ids;
        // The query takes the three newest events, newest first, and inserting each at the front
        // turns them back into ascending order. The live events are then compared with them one by
        // one.
        auto rows =
            wait(db().query("-- no parameters\n"
                            "select id from event where kind = 'attachment-created' order by id desc limit 3"));
        if (rows)
            for (const auto& row : *rows) ids.insert(ids.begin(), row.get<std::int64_t>("id"));
        return ids;
    }();
    ASSERT_EQ(stored_ids.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto live = rx.try_recv();
        ASSERT_TRUE(live) << i;
        // The channel can deliver more than one kind of item, so each must be shown to be an event
        // envelope before its fields are read.
        auto envelope = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*live);
        ASSERT_TRUE(envelope) << i;
        EXPECT_EQ((*envelope)->kind, "attachment-created");
        EXPECT_EQ((*envelope)->event_id, stored_ids[i]);
    }
    EXPECT_FALSE(rx.try_recv());

    auto other_owner = user("other");
    auto other_repo = repo(other_owner, "elsewhere");
    auto foreign = upload("foreign", other_repo);
    auto foreign_group = group(other_repo, {foreign, upload("f2", other_repo)});
    // Both members are deleted, so nothing is left to link once they are skipped. That is refused
    // as an empty group instead of succeeding with no rows.
    auto dead_group =
        group(repo_, {upload("d1", repo_, models::FileUploadStatus::Deleted), upload("d2", repo_, models::FileUploadStatus::Deleted)});
    auto t2 = world().thread(repo_, owner_);
    auto fresh1 = upload("fresh1", repo_);
    auto fresh2 = upload("fresh2", repo_);
    struct Case {
        std::vector<models::FileUploadUuid> uploads;
        std::vector<models::FileUploadGroupUuid> groups;
        std::string code;
    };
    // Several cases put valid uploads before the faulty one: with fresh1, fresh2 and then a
    // deleted upload, the refusal must also leave no link for the first two. An upload or group of
    // another repository gets the same code as one that does not exist.
    const Case cases[] = {
        {{}, {dead_group.uuid}, "file_upload_group_empty"},
        {{}, {foreign_group.uuid}, "file_upload_group"},
        {{}, {models::FileUploadGroupUuid{*base::uuid::parse("00000000-0000-4000-8000-000000000009")}}, "file_upload_group"},
        {{fresh1.uuid, foreign.uuid}, {}, "file_upload"},
        {{models::FileUploadUuid{*base::uuid::parse("00000000-0000-4000-8000-000000000009")}}, {}, "file_upload"},
        {{fresh1.uuid, fresh2.uuid, gone.uuid}, {}, "upload_deleted"},
        // Two faults at once: groups are resolved before uploads, and every name before any link.
        {{models::FileUploadUuid{*base::uuid::parse("00000000-0000-4000-8000-000000000009")}},
         {dead_group.uuid},
         "file_upload_group_empty"},
        {{gone.uuid, models::FileUploadUuid{*base::uuid::parse("00000000-0000-4000-8000-000000000009")}}, {}, "file_upload"},
        {{foreign.uuid}, {foreign_group.uuid}, "file_upload_group"},
    };
    auto rows_before = attachments();
    auto events_before = events();
    for (const auto& c : cases) {
        auto refused = attach(thread_sel(t2.number), owner_, c.uploads, c.groups);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code) << refused.error().debug();
    }
    EXPECT_EQ(attachments(), rows_before);
    EXPECT_EQ(events(), events_before);
    EXPECT_FALSE(rx.try_recv()) << "a refused request publishes nothing";

    // This upload was named in two of the refused requests. Attaching it to the same thread now
    // succeeds, where a link left behind by either request would have made it a conflict.
    auto one = wait(attachment_ops::attach_upload(state(), repo_, thread_sel(t2.number), owner_, fresh1.uuid));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->filename, "fresh1");
    // The group's members already hang on the first thread; the second thread is another target,
    // so both active members are linked again.
    auto many = wait(attachment_ops::attach_group(state(), repo_, thread_sel(t2.number), owner_, g.uuid));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 2u);
}

TEST_F(AttachmentTest, ReadOnlyTargetsAndWhereTargetsAreFound) {
    auto writer = user("writer");
    auto a = upload("a", repo_);
    auto t = world().thread(repo_, owner_);
    // Set by SQL so that only the flag changes and no operation's own rules take part.
    exec("update repo_thread set is_deleted = true where id = " + std::to_string(t.id.value));
    // A deleted thread answers TargetReadOnly even to someone who could not write to it.
    EXPECT_EQ(attach(thread_sel(t.number), writer, {a.uuid}).error().code(), "attachment_target_read_only");

    auto t2 = world().thread(repo_, owner_);
    auto r = world().reply(t2, owner_);
    {  // An edited reply whose latest version is deleted: the earlier version is current, and the key is version 1.
        // The new version is written and committed first, so that the update below finds a row
        // with version 2 to mark as deleted.
        auto tx = must(wait(db().begin()));
        models::ReplyContent content;
        content.body = "edited";
        must(wait(models::repo_thread::create_reply_version(tx, t2.id, r.number, content)));
        must(wait(tx.commit()));
        exec("update repo_thread_reply set is_deleted = true where thread_id = " + std::to_string(t2.id.value) + " and version = 2");
    }
    ASSERT_TRUE(attach(reply_sel(t2.number, r.number), owner_, {a.uuid}));
    // The link stores the id of the reply's first row, although the request names the reply by
    // number. Only one attachment has a reply at this point, so the query gives a single value.
    EXPECT_EQ(count("select reply_id as n from content_attachment where reply_id is not null"), r.id.value);
    // Now every version is marked deleted and no earlier one can serve as the current version, so
    // the same reply turns read-only. A reply number that was never used is answered differently,
    // as a target not found.
    exec("update repo_thread_reply set is_deleted = true where thread_id = " + std::to_string(t2.id.value));
    EXPECT_EQ(attach(reply_sel(t2.number, r.number), owner_, {upload("b", repo_).uuid}).error().code(), "attachment_target_read_only");
    EXPECT_EQ(attach(reply_sel(t2.number, 99), owner_, {}).error().code(), "attachment_target");

    auto p = world().pull(repo_, owner_);
    auto p2 = world().pull(repo_, owner_);
    auto rv = world().review(p, owner_);
    auto rv_other = world().review(p2, owner_);
    exec("update repo_pull set status = 'closed' where id = " + std::to_string(p.id.value));
    EXPECT_TRUE(attach(pull_sel(p.number), owner_, {a.uuid})) << "a closed pull accepts attachments";
    EXPECT_TRUE(attach(review_sel(p.number, rv.uuid), owner_, {a.uuid}));
    // A review's link fills only the review column. Nothing is stored in the pull column, so an
    // upload can hang on both the pull and its review, as the two calls above do with the same
    // file.
    EXPECT_EQ(count("select count(*)::bigint as n from content_attachment where pull_review_id = " + std::to_string(rv.id.value) +
                    " and pull_id is null"),
              1);
    // The review exists but belongs to the other pull. It is looked up under the pull that was
    // named, so its uuid alone does not find it.
    EXPECT_EQ(attach(review_sel(p.number, rv_other.uuid), owner_, {}).error().code(), "attachment_target");
    // Merging closes the pull itself to attachments but not its reviews, which stop only when they
    // are deleted. The calls that follow name no uploads, so they test the rule for the target
    // without adding rows.
    exec(
        "update repo_pull set status = 'merged', merged_by_id = created_by_id, merged_at = now(), "
        "merge_commit_oid = repeat('a', 40), source_oid_at_merge = repeat('b', 40), "
        "target_oid_before_merge = repeat('c', 40) where id = " +
        std::to_string(p.id.value));
    EXPECT_EQ(attach(pull_sel(p.number), owner_, {}).error().code(), "attachment_target_read_only");
    EXPECT_TRUE(attach(review_sel(p.number, rv.uuid), owner_, {})) << "a review of a merged pull accepts";
    exec("update repo_pull_review set status = 'deleted' where id = " + std::to_string(rv.id.value));
    EXPECT_EQ(attach(review_sel(p.number, rv.uuid), owner_, {}).error().code(), "attachment_target_read_only");

    // Numbers are found only inside the repository.
    auto other_repo = repo(owner_, "elsewhere");
    auto foreign_thread = world().thread(other_repo, owner_);
    EXPECT_EQ(attach(thread_sel(foreign_thread.number + 50), owner_, {}).error().code(), "attachment_target");
    // This pull exists in repo_, but the call looks for its number in a repository that has no
    // pulls.
    EXPECT_EQ(attach(pull_sel(p2.number), owner_, {}, {}, &other_repo).error().code(), "attachment_target");
}

TEST_F(AttachmentTest, WriteRulesAndTheRepositoryGate) {
    auto staff = user("sven", {.staff = true});
    auto crew_member = user("mara");
    auto stranger = user("stranger");
    auto crew = team("crew");
    member(crew, crew_member, models::TeamMemberRole::Member);
    auto team_repo = repo(owner_, "shared", {.team = crew.id});
    auto t = world().thread(team_repo, owner_);
    auto p = world().pull(team_repo, owner_);
    auto a = upload("a", team_repo);

    // Threads and pulls follow different rules in a team's repository: the plain team member is
    // refused on the owner's thread but may write to the pull, a stranger may do neither, and
    // staff may write to the thread.
    EXPECT_EQ(attach(thread_sel(t.number), stranger, {}, {}, &team_repo).error().code(), "attachment_write_access");
    EXPECT_EQ(attach(thread_sel(t.number), crew_member, {}, {}, &team_repo).error().code(), "attachment_write_access");
    EXPECT_TRUE(attach(thread_sel(t.number), staff, {}, {}, &team_repo));
    EXPECT_TRUE(attach(pull_sel(p.number), crew_member, {a.uuid}, {}, &team_repo)) << "team members write to pulls";
    EXPECT_EQ(attach(pull_sel(p.number), stranger, {}, {}, &team_repo).error().code(), "attachment_write_access");
    // The target and the right to it come before the uploads it is asked to take.
    const models::FileUploadUuid nothing{*base::uuid::parse("00000000-0000-4000-8000-000000000009")};
    // Each request has an upload that does not exist, yet the answer is about the access or the
    // target. Looking up the uploads first would give "file_upload" instead.
    EXPECT_EQ(attach(thread_sel(t.number), stranger, {nothing}, {}, &team_repo).error().code(), "attachment_write_access");
    EXPECT_EQ(attach(thread_sel(999), owner_, {nothing}, {}, &team_repo).error().code(), "attachment_target");

    // The gate comes before any lookup.
    auto archived = world().alter_repo(team_repo, "status = 'archived'");
    // The thread number does not exist here either, so an answer about the repository shows that
    // its state is judged before the target. A deleted and an inactive repository both answer as
    // if there were none, while an archived one says that it is archived.
    EXPECT_EQ(attach(thread_sel(999), owner_, {}, {}, &archived).error().code(), "repo_archived");
    auto deleted = world().alter_repo(team_repo, "status = 'deleted'");
    EXPECT_EQ(attach(thread_sel(t.number), owner_, {}, {}, &deleted).error().code(), "repo_not_found");
    auto inactive = world().alter_repo(team_repo, "status = 'active', is_active = false");
    EXPECT_EQ(attach(thread_sel(t.number), owner_, {}, {}, &inactive).error().code(), "repo_not_found");

    // Inside an archived repository the pull rule refuses staff too (the target step alone, without the gate).
    auto tx = must(wait(db().begin()));
    pg::Executor in_tx(tx);
    auto target = must(wait(attachment_ops::load_target(in_tx, archived, pull_sel(p.number))));
    EXPECT_EQ(wait(attachment_ops::ensure_attachment_write_access(target, in_tx, archived, staff)).error().debug(),
              ::ops::OpError::archived().debug());
}

// The repository row a request read before the operation began is judged again where the rows are written:
// one archived, deleted or made inactive since then takes no attachment, though the row in hand still says it
// is live.
TEST_F(AttachmentTest, ARepositoryChangedAfterItsRowWasReadTakesNoAttachment) {
    struct Case {
        std::string label, change, code;
    };
    const std::vector<Case> cases = {
        {"archived", "status = 'archived'", "repo_archived"},
        {"deleted", "status = 'deleted'", "repo_not_found"},
        {"inactive", "is_active = false", "repo_not_found"},
    };
    for (const auto& c : cases) {
        // Each case has its own repository, so one change cannot affect the next. The row in
        // read_before is not refreshed after the update: it still says the repository is active,
        // so only a fresh look at the database can produce the refusal.
        auto read_before = repo(owner_, "stale-" + c.label);
        auto t = world().thread(read_before, owner_);
        auto a = upload("a.txt", read_before);
        exec("update repo set " + c.change + " where id = " + std::to_string(read_before.id.value));
        auto made = attach(thread_sel(t.number), owner_, {a.uuid}, {}, &read_before);
        EXPECT_FALSE(made) << c.label;
        // The braces stay because the gtest macros expand to an if with an else, which would
        // otherwise be ambiguous after this if.
        if (!made) { EXPECT_EQ(made.error().code(), c.code) << c.label; }
    }
    EXPECT_EQ(attachments(), 0);
    EXPECT_EQ(events(), 0);
}

TEST_F(AttachmentTest, EventScopes) {
    auto crew = team("crew");
    auto team_repo = repo(owner_, "shared", {.team = crew.id});
    auto reply_author = user("replier");
    auto actor = user("actor");
    auto t = world().thread(team_repo, owner_);
    auto texts = [](const std::vector<models::EventScope>& scopes) {
        std::vector<std::string> out;
        for (const auto& s : scopes) out.push_back(s.text());
        return out;
    };
    auto id = [](auto v) { return std::to_string(v.value); };
    // The owner is both the thread's author and the one attaching, yet the list holds one "user:"
    // entry: a person with two roles is named once. The order of the entries is part of the check.
    attachment_ops::AttachmentTarget thread_target{attachment_ops::AttachmentTarget::Thread{t}};
    EXPECT_EQ(texts(attachment_ops::attachment_event_scopes(team_repo, thread_target, owner_.id)),
              (std::vector<std::string>{"repo:" + id(team_repo.id), "thread:" + id(team_repo.id) + "/" + id(t.id), "team:" + id(crew.id),
                                        "user:" + id(owner_.id)}));

    auto r = world().reply(t, reply_author);
    attachment_ops::AttachmentTarget reply_target{attachment_ops::AttachmentTarget::Reply{t, r, r}};
    auto reply_scopes = texts(attachment_ops::attachment_event_scopes(team_repo, reply_target, actor.id));
    // Three scopes for the repository, the thread and the team, plus three people: the thread's
    // author, the reply's author and the one attaching, who are all different here.
    EXPECT_EQ(reply_scopes.size(), 6u);
    EXPECT_EQ(std::count_if(reply_scopes.begin(), reply_scopes.end(), [](auto& s) { return s.rfind("user:", 0) == 0; }), 3);

    // An event on a private pull carries no "repo:" scope, only the pull and the people involved.
    // A repository scope would offer the event to everyone who follows the repository.
    auto private_pull = world().pull(repo_, owner_, {.visibility = models::RepoPullVisibility::Private});
    attachment_ops::AttachmentTarget pull_target{attachment_ops::AttachmentTarget::Pull{private_pull}};
    EXPECT_EQ(texts(attachment_ops::attachment_event_scopes(repo_, pull_target, owner_.id)),
              (std::vector<std::string>{"pull:" + id(repo_.id) + "/" + id(private_pull.id), "user:" + id(owner_.id)}));

    auto rv = world().review(private_pull, reply_author);
    // The reviewer joins as a further person, after the one attaching, who is also the pull's
    // author and is named once.
    attachment_ops::AttachmentTarget review_target{attachment_ops::AttachmentTarget::PullReview{private_pull, rv}};
    EXPECT_EQ(texts(attachment_ops::attachment_event_scopes(repo_, review_target, owner_.id)),
              (std::vector<std::string>{"pull:" + id(repo_.id) + "/" + id(private_pull.id), "user:" + id(owner_.id),
                                        "user:" + id(reply_author.id)}));
}

TEST_F(AttachmentTest, ViewsAndLinks) {
    auto t = world().thread(repo_, owner_);
    auto a = upload("my file_1.txt", repo_);
    auto made = attach(thread_sel(t.number), owner_, {a.uuid});
    ASSERT_TRUE(made);
    // The first argument is the repository's path, and both links are built below it. The file
    // name passes through the segment encoding, so "my file_1.txt" ends as my%20file%5F1.txt.
    auto view = attachment_ops::attachment_hrefs("/api/v1/teams/crew/repos/files", (*made)[0]);
    auto json = base::json::write(view.to_json());
    std::string base = "/api/v1/teams/crew/repos/files/uploads/" + a.uuid.to_string();
    EXPECT_EQ(view.detail_href, base);
    EXPECT_EQ(view.content_href, base + "/content/my%20file%5F1.txt");
    const char* keys[] = {
        "uuid",        "filename",        "description",         "content_type",     "size_bytes",           "created_at",
        "status",      "created_by_uuid", "created_by_username", "attached_by_uuid", "attached_by_username", "attached_at",
        "detail_href", "content_href"};
    // Each search starts where the last key was found, so the loop checks the order of the keys as
    // well as their presence. A key that stands too early is not found and stops the test.
    std::size_t at = 0;
    for (const char* k : keys) {
        auto found = json.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k << " in " << json;
        at = found;
    }
    // Only the copy in memory is changed, as the view is built from the detail row alone. A
    // deleted upload keeps both link members, written as null, so a reader of the JSON finds the
    // same keys either way.
    auto deleted = (*made)[0];
    deleted.status = models::FileUploadStatus::Deleted;
    auto dead = base::json::write(attachment_ops::attachment_hrefs("/x", deleted).to_json());
    EXPECT_NE(dead.find("\"status\":\"deleted\""), std::string::npos);
    EXPECT_NE(dead.find("\"detail_href\":null,\"content_href\":null"), std::string::npos) << dead;
}

TEST_F(AttachmentTest, AnEventThatCannotBeStoredNeverSpoilsTheChange) {
    auto t = world().thread(repo_, owner_);
    auto a = upload("a", repo_);
    // The trigger makes each insert into the event table raise an error. In PostgreSQL an error
    // inside a transaction blocks its further statements until a rollback, at least to a
    // savepoint, so a stored attachment shows that the failed event did not take the change's
    // transaction with it.
    exec(R"sql(
        create function test_refuse_event() returns trigger language plpgsql as $$
        begin raise exception 'no events today'; end $$;
        create trigger test_refuse_event before insert on event for each row execute function test_refuse_event())sql");
    vtest::CapturedLog captured;
    // Each lost event is told once at warn, with its kind and the store's words.
    const auto warned = [&captured] {
        // Error lines are kept along with warnings, so an event failure logged at the wrong level,
        // or logged twice, changes the count or the beginning of the line.
        std::vector<std::string> out;
        for (auto& line : captured.lines())
            if (line.starts_with("warning ") || line.starts_with("error ")) out.push_back(std::move(line));
        return out;
    };
    auto made = attach(thread_sel(t.number), owner_, {a.uuid});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(attachments(), 1);
    EXPECT_EQ(events(), 0);
    auto lines = warned();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning could not store an event kind=attachment-created error=")) << lines[0];
    EXPECT_NE(lines[0].find("no events today"), std::string::npos) << lines[0];
    auto detached = wait(attachment_ops::detach(state(), owner_, repo_, thread_sel(t.number), a.uuid));
    // The trigger goes before the function it depends on. Both are removed before the ASSERT, so a
    // failed detach does not leave them behind.
    exec("drop trigger test_refuse_event on event; drop function test_refuse_event()");
    ASSERT_TRUE(detached) << detached.error().message();
    EXPECT_EQ(attachments(), 0) << "the detach stands without its event";
    EXPECT_EQ(count("select count(*)::bigint as n from event"), 0);
    // The capture still holds the line from the attach, so two lines are expected and the detach's
    // own is the second.
    lines = warned();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("warning could not store an event kind=attachment-deleted error=")) << lines[1];
}

TEST_F(AttachmentTest, DetachingWorksOnTargetsThatNoLongerTakeAttachments) {
    auto t = world().thread(repo_, owner_);
    auto a = upload("a", repo_);
    ASSERT_TRUE(attach(thread_sel(t.number), owner_, {a.uuid}));
    exec("update repo_thread set is_deleted = true where id = " + std::to_string(t.id.value));

    // The faces detach with the load and the write rule, without the read-only rule.
    auto tx = must(wait(db().begin()));
    pg::Executor in_tx(tx);
    auto target = must(wait(attachment_ops::load_target(in_tx, repo_, thread_sel(t.number))));
    EXPECT_TRUE(target.is_read_only());
    EXPECT_TRUE(wait(attachment_ops::ensure_attachment_write_access(target, in_tx, repo_, owner_)));
    auto stranger = user("stranger");
    EXPECT_EQ(wait(attachment_ops::ensure_attachment_write_access(target, in_tx, repo_, stranger)).error().debug(),
              "Forbidden attachment_write_access: Write access to the attachment target is required.");
    auto row = must(wait(models::content_attachment::find_by_upload_and_target(tx, a.uuid, target.key())));
    must(wait(models::content_attachment::remove(in_tx, row.id)));
    // Removing the same link again finds no row, and the mapping turns that into the "attachment"
    // not-found error instead of a silent success.
    auto again = wait(models::content_attachment::remove(in_tx, row.id));
    ASSERT_FALSE(again);
    EXPECT_EQ(attachment_ops::map_attach_conflict(again.error()).code(), "attachment");
}

// A repository that is gone takes no change: not from whoever attached the upload, nor the thread's author,
// nor staff, though each may detach in a live or an archived one. The row in hand was read while the
// repository was live, as a request holds it.
TEST_F(AttachmentTest, NothingIsDetachedInARepositoryThatIsGoneWhoeverAsks) {
    auto staff = user("sven", {.staff = true});
    auto tess = user("tess");
    struct Case {
        std::string label;
        const models::User *author, *attacher, *detacher;
    };
    // The three cases are the people who might have a claim to detach: whoever attached the file,
    // the thread's author when somebody else attached it, and staff. The pointers refer to users
    // that live as long as the test.
    const std::vector<Case> cases = {
        {"the attacher", &owner_, &owner_, &owner_},
        {"the thread's author", &tess, &staff, &tess},
        {"staff", &owner_, &owner_, &staff},
    };
    int n = 0;
    for (const std::string gone : {"status = 'deleted'", "is_active = false"})
        for (const auto& c : cases) {
            const std::string where = c.label + " where " + gone;
            // The counter gives each round its own repository name. Two ways of being gone times
            // three people make six rounds, and each leaves its attachment in place, which is the
            // six counted at the end.
            auto read_before = repo(owner_, "gone" + std::to_string(++n));
            auto t = world().thread(read_before, *c.author);
            auto a = upload("a", read_before);
            ASSERT_TRUE(attach(thread_sel(t.number), *c.attacher, {a.uuid}, {}, &read_before)) << where;
            // The change comes after the attach, which needs a live repository, and goes past
            // read_before, which the detach then receives still saying that the repository is
            // live.
            exec("update repo set " + gone + " where id = " + std::to_string(read_before.id.value));
            auto done = wait(attachment_ops::detach(state(), *c.detacher, read_before, thread_sel(t.number), a.uuid));
            EXPECT_FALSE(done) << where;
            if (!done) { EXPECT_EQ(done.error().debug(), "NotFound repo_not_found: Repo not found.") << where; }
        }
    EXPECT_EQ(attachments(), 6);
    EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'attachment-deleted'"), 0);
}

class PendingAttachmentTest : public AttachmentTest {
protected:
    using Result = ::ops::Result<std::optional<attachment_ops::PendingAttachmentBytes>>;
    // Runs the form step in its own unit of work, as a form handler would, and commits when it succeeded.
    Result form(const models::Repo& r, const models::User& actor, std::vector<models::FileUploadUuid> ticked,
                std::optional<attachment_ops::PendingAttachmentFile> file) {
        // Each call makes its own thread, so an upload ticked in several forms is not refused as
        // already attached.
        auto t = world().thread(r, actor);
        auto uow = wait(ops::UnitOfWork::begin(state()));
        // EXPECT with an explicit return, because the gtest ASSERT macros can only be used in
        // functions that return void.
        EXPECT_TRUE(uow);
        if (!uow) return Result{};
        attachment_ops::AttachmentTarget target{attachment_ops::AttachmentTarget::Thread{t}};
        std::vector<models::FileUploadGroupUuid> groups;
        auto result = wait(attachment_ops::attach_pending_uploads(*uow, r, target, ticked, groups, file, actor));
        // A refused step is returned without a commit, so the unit of work ends here and the rows
        // it wrote are gone when the caller counts them.
        if (result) { EXPECT_TRUE(wait(uow->commit())); }
        return result;
    }
    // The file names of the stored "attachment-created" events, oldest first.
    std::vector<std::string> event_filenames() {
        std::vector<std::string> names;
        auto rows =
            wait(db().query("-- no parameters\n"
                            "select summary->>'filename' as f from event where kind = 'attachment-created' order by id"));
        if (rows)
            for (const auto& row : *rows) names.push_back(row.get<std::string>("f"));
        return names;
    }
};

TEST_F(PendingAttachmentTest, TickedUploadsFirstThenTheNewFile) {
    auto ticked = upload("ticked", repo_);
    attachment_ops::PendingAttachmentFile file{"new.txt", "its description", "text/plain", "fresh bytes"};
    auto done = form(repo_, owner_, {ticked.uuid}, file);
    ASSERT_TRUE(done);
    // Two layers are checked: the result says whether the step succeeded, and the optional inside
    // it says whether a new file was written. The value inside identifies the bytes, for the
    // clean-up to find them.
    ASSERT_TRUE(*done);
    EXPECT_EQ(event_filenames(), (std::vector<std::string>{"ticked", "new.txt"}));
    auto stored = must(wait(models::file_upload::find_by_uuid(db(), (*done)->uuid)));
    EXPECT_EQ(stored.description, "its description");
    EXPECT_EQ(stored.status, models::FileUploadStatus::Active);
    // The path is worked out from the stored row, as a later reader of the upload would do it,
    // which shows that the bytes lie where the row says they do.
    auto path = files::upload_path(state().uploads_dir, repo_.uuid, stored.uuid.value, stored.content_type);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(wait(models::file_upload_group::find_group_of_upload(db(), stored.id)).value());

    // After a failed commit the handler removes the bytes; running the clean-up twice is harmless.
    wait(attachment_ops::cleanup_pending_bytes(state(), repo_, **done));
    wait(attachment_ops::cleanup_pending_bytes(state(), repo_, **done));
    EXPECT_FALSE(fs::exists(path));

    // A form with nothing ticked and no file succeeds with an empty optional: there are no bytes
    // that would need cleaning up.
    auto nothing = form(repo_, owner_, {}, std::nullopt);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

TEST_F(PendingAttachmentTest, RefusalsWriteNoFile) {
    auto stranger = user("stranger");
    auto ticked = upload("ticked", repo_);
    attachment_ops::PendingAttachmentFile file{"new.txt", "", "text/plain", "bytes"};

    // Linking an upload that already exists asks for no membership at this step; adding a new file
    // does, as the next call shows with the same user.
    EXPECT_TRUE(form(repo_, stranger, {ticked.uuid}, std::nullopt)) << "ticking needs no write access";
    auto forbidden = form(repo_, stranger, {}, file);
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().debug(), "Forbidden file_upload: Repository membership or ownership is required to upload files.");

    auto deleted = upload("deleted", repo_, models::FileUploadStatus::Deleted);
    auto refused = form(repo_, owner_, {deleted.uuid}, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "upload_deleted");
    // Two refusals at once: the right to add a file before the ticked uploads, the repository's gate before both.
    auto forbidden_first = form(repo_, stranger, {deleted.uuid}, file);
    ASSERT_FALSE(forbidden_first);
    EXPECT_EQ(forbidden_first.error().code(), "file_upload");
    // The same two faults as before, now in an archived repository, and the answer changes to the
    // repository's. The status is set back at once because the cases that follow need repo_ to be
    // live.
    auto archived_first = form(world().alter_repo(repo_, "status = 'archived'"), stranger, {deleted.uuid}, file);
    world().alter_repo(repo_, "status = 'active'");
    ASSERT_FALSE(archived_first);
    EXPECT_EQ(archived_first.error().code(), "repo_archived");

    // The new file's texts are judged as every upload's are, before anything of it is stored.
    const std::string long_description(1001, 'd'), long_name(256, 'n'), long_type = "text/" + std::string(251, 'x');
    const std::pair<attachment_ops::PendingAttachmentFile, std::string> bad_texts[] = {
        {{"new.txt", long_description, "text/plain", "bytes"}, "description must be at most 1000 characters."},
        {{long_name, "", "text/plain", "bytes"}, "filename must be at most 255 characters."},
        {{"new.txt", "", long_type, "bytes"}, "content_type must be at most 255 characters."},
    };
    for (const auto& [bad, message] : bad_texts) {
        auto text_refused = form(repo_, owner_, {}, bad);
        ASSERT_FALSE(text_refused) << message;
        EXPECT_EQ(text_refused.error().code(), "validation_error");
        EXPECT_EQ(text_refused.error().message(), message);
    }
    EXPECT_EQ(count("select count(*)::bigint as n from file_upload where filename in ('new.txt', '" + std::string(256, 'n') + "')"), 0);

    auto archived = world().alter_repo(repo_, "status = 'archived'");
    auto gate = form(archived, owner_, {}, std::nullopt);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().code(), "repo_archived");
    world().alter_repo(repo_, "status = 'active'");

    fs::create_directories(dir());
    // An ordinary file takes the place of the uploads directory. No directory or file can be
    // created beneath it, so the write fails after the database part of the form has begun,
    // whatever rights the test runs with.
    std::ofstream(dir() / "plain-file") << "x";
    state().uploads_dir = dir() / "plain-file";
    // Counted before the form runs, because the uploads made earlier in this test stay in the
    // table; only a difference would show a row left behind.
    auto uploads_before = count("select count(*)::bigint as n from file_upload");
    auto write_failed = form(repo_, owner_, {}, file);
    ASSERT_FALSE(write_failed);
    EXPECT_EQ(write_failed.error().debug(), "Internal attachment_upload_write: Unable to store file upload.");
    EXPECT_EQ(count("select count(*)::bigint as n from file_upload"), uploads_before) << "the form's rows rolled back";
    // Set back before the count, so that the uploads directory is the one examined and not the
    // plain file.
    state().uploads_dir = dir() / "uploads";
    EXPECT_EQ(files_on_disk(), 0u);
}

// Bytes that cannot be written are told once at error level, in the words of the step that wrote them: a
// form's new attachment, or the upload-and-attach action's file.
TEST_F(PendingAttachmentTest, BytesThatCannotBeWrittenAreToldInTheirStepsWords) {
    const attachment_ops::PendingAttachmentFile file{"new.txt", "", "text/plain", "bytes"};
    fs::create_directories(dir());
    std::ofstream(dir() / "plain-file") << "x";
    state().uploads_dir = dir() / "plain-file";
    const auto t = world().thread(repo_, owner_);
    struct Case {
        const char* what;
        // Both ways of storing a file are reduced to a yes or no, so that one loop can run them.
        // The lambdas refer to locals and to the fixture and must be called within this test.
        std::function<bool()> store;
        const char* told;
    } cases[] = {
        {"a form's attachment", [&] { return form(repo_, owner_, {}, file).has_value(); },
         "error failed to write pending attachment bytes error="},
        {"upload and attach",
         [&] { return wait(attachment_ops::upload_and_attach(state(), repo_, thread_sel(t.number), owner_, file)).has_value(); },
         "error failed to write upload-and-attach bytes error="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtest::CapturedLog log;
        EXPECT_FALSE(c.store());
        // Only lines that mention bytes are counted, so other log output does not disturb the
        // check. If a failure were reported both where it happened and by its caller in such
        // words, there would be two.
        std::vector<std::string> lines;
        for (const auto& line : log.lines())
            if (line.find("bytes") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
        const std::string told = c.told;
        // Only the fixed beginning is compared, since the cause comes from the system and its
        // wording can differ; the next check just asks that something follows.
        EXPECT_EQ(lines[0].substr(0, told.size()), told);
        EXPECT_GT(lines[0].size(), told.size()) << "the line names the cause";
    }
    state().uploads_dir = dir() / "uploads";
    EXPECT_EQ(count("select count(*)::bigint as n from file_upload where filename = 'new.txt'"), 0);
}

// A thread made by the create form with what it names: the thread and its attachments commit together or
// not at all, and the new file's bytes do not outlive a thread that was never stored.
class FormAttachmentTest : public AttachmentTest {
protected:
    using Made = ops::Result<models::RepoThread>;
    // Goes through the whole operation that makes the thread, finding the repository by owner name
    // and slug. Unlike form() above, it leaves the transaction and the clean-up of the bytes to
    // the operation itself.
    Made create(const models::User& actor, const ops::Attachments& named) {
        const ops::RepoLocator at{ops::RepoLocator::User{owner_.username.value, repo_.slug}};
        return wait(ops::thread::create_with_attachments(state(), actor, at, {.title = "With files", .body = "see"}, named));
    }
    std::int64_t threads() { return count("select count(*)::bigint as n from repo_thread"); }
    std::int64_t uploads() { return count("select count(*)::bigint as n from file_upload"); }
};

TEST_F(FormAttachmentTest, ATickedUploadAndANewFileCommitWithTheThreadOrNotAtAll) {
    const auto ticked = upload("ticked", repo_);
    const attachment_ops::PendingAttachmentFile file{"new.txt", "", "text/plain", "fresh bytes"};
    const ops::Attachments both{.uploads = {ticked.uuid}, .groups = {}, .file = file};

    auto made = create(owner_, both);
    ASSERT_TRUE(made);
    // One link for the ticked upload and one for the new file. Only the new file has bytes on
    // disk, as the ticked one was made as a row alone.
    EXPECT_EQ(count("select count(*)::bigint as n from content_attachment where thread_id = " + std::to_string(made->id.value)), 2);
    EXPECT_EQ(events(), 2);
    EXPECT_EQ(files_on_disk(), 1u);

    // The commit refused after every statement succeeded: no thread, no new upload, and its bytes removed.
    exec(
        "create function refuse_threads() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$;"
        "create constraint trigger refuse_threads after insert on repo_thread deferrable initially deferred for each row execute "
        "function refuse_threads()");
    // The trigger just created is deferred: it does not fire at the insert but at the commit, when
    // the rows and the file have already been written. The counts are taken after the first
    // thread, so the second attempt must leave them exactly as they are: one thread, two uploads,
    // one file.
    const auto before_uploads = uploads();
    auto lost = create(owner_, both);
    ASSERT_FALSE(lost);
    ASSERT_FALSE(ops::refuses_attachment(lost.error())) << "a failed commit is the record's failure, not the attachment's";
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(uploads(), before_uploads);
    EXPECT_EQ(files_on_disk(), 1u) << "the refused thread's new file is still on disk";
    EXPECT_EQ(events(), 2);
}

// A form words a refusal of what it attached beside its attachment fields and a refusal of the record's own
// rules beside the record's: every refusal tells which it is, whatever its code (a refusal of the new file's
// texts among them, never read as one of the thread's own texts).
TEST_F(FormAttachmentTest, EveryRefusalSaysWhetherItRefusedTheAttachmentsOrTheRecord) {
    const auto stranger = user("outsider");
    const auto deleted = upload("gone.txt", repo_, models::FileUploadStatus::Deleted);
    const models::FileUploadUuid missing{*base::uuid::parse("00000000-0000-4000-8000-00000000beef")};
    // One character over the limit of 1000, which makes the description of this file invalid while
    // the rest of it is fine.
    const std::string long_description(1001, 'd');
    const attachment_ops::PendingAttachmentFile wordy{"new.txt", long_description, "text/plain", "bytes"};
    const attachment_ops::PendingAttachmentFile plain{"new.txt", "", "text/plain", "bytes"};
    struct Case {
        const char* what;
        const models::User* actor;
        std::string title;
        ops::Attachments named;
        bool attaching;
        const char* code;
    };
    // The last case has two faults, a title of 301 characters and the file with the overlong
    // description. The title must win, so the record's own texts are judged before the
    // attachments. The first case has the same code but is the attachment's, so the code alone
    // cannot tell a form where to show the message.
    const Case cases[] = {
        {"the new file's description", &owner_, "fits", {.uploads = {}, .groups = {}, .file = wordy}, true, "validation_error"},
        {"a deleted upload", &owner_, "fits", {.uploads = {deleted.uuid}, .groups = {}, .file = std::nullopt}, true, "upload_deleted"},
        {"an upload not stored", &owner_, "fits", {.uploads = {missing}, .groups = {}, .file = std::nullopt}, true, "file_upload"},
        {"a new file of a non-writer", &stranger, "fits", {.uploads = {}, .groups = {}, .file = plain}, true, "file_upload"},
        {"the thread's title", &owner_, std::string(301, 't'), {.uploads = {}, .groups = {}, .file = wordy}, false, "validation_error"},
    };
    for (const auto& c : cases) {
        const ops::RepoLocator at{ops::RepoLocator::User{owner_.username.value, repo_.slug}};
        auto made = wait(ops::thread::create_with_attachments(state(), *c.actor, at, {.title = c.title, .body = "see"}, c.named));
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(ops::refuses_attachment(made.error()), c.attaching) << c.what << ": " << made.error().debug();
        // A bad text of the new file has the code "validation_error" but not a validation reason,
        // so a form that asks for the reason does not place it beside the thread's own fields.
        EXPECT_EQ(ops::is_validation(made.error().reason()), !c.attaching) << c.what << ": " << made.error().debug();
        EXPECT_EQ(made.error().code(), c.code) << c.what;
    }
    EXPECT_EQ(threads(), 0);
    EXPECT_EQ(files_on_disk(), 0u);
}

TEST_F(FormAttachmentTest, AnAttachmentRefusedStoresNoThreadAndNothingNamedAsksNoAttachmentRule) {
    const auto reader = user("reader");
    const attachment_ops::PendingAttachmentFile file{"new.txt", "", "text/plain", "bytes"};
    // The user may open a thread here but may not add files, so the refusal comes from the file
    // alone. The thread, the upload row and the bytes must all be missing afterwards, not just the
    // file.
    auto refused = create(reader, {.uploads = {}, .groups = {}, .file = file});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(ops::refuses_attachment(refused.error())) << "refused as the record, not as what the form attached";
    EXPECT_EQ(refused.error().debug(), "Forbidden file_upload: " + refused.error().message());
    EXPECT_EQ(threads(), 0);
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(files_on_disk(), 0u);

    // The same reader opens a thread naming nothing: no attachment rule answers for it.
    auto plain = create(reader, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(attachments(), 0);
}

}  // namespace
