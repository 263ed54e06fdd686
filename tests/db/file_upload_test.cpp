// Uploads, upload groups and attachments: the searched and sorted lists, the unit list, and the rules that
// keep an attachment on exactly one target.
#include <algorithm>

#include "content_fixture.hpp"
#include "db/content_attachment.hpp"
#include "db/file_upload.hpp"
#include "db/file_upload_group.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_thread.hpp"

namespace {

using namespace models;
using content_test::ContentDb;

// Gives each test two users and two repositories of its own, so that lists and counts taken for
// repo_id see just the uploads that the test made. The helpers fill in what most cases don't care
// about.
class UploadTest : public ContentDb {
protected:
    void SetUp() override {
        ContentDb::SetUp();
        // A skip in the base set-up ends only that function, not this one. Without this check the
        // lines below would go on to use a database that was not set up.
        if (IsSkipped()) return;
        // The counter is shared by all tests of the process, so names made with the tag do not
        // collide: the first test gets "ualice1", the next "ualice2".
        static int n = 0;
        tag = std::to_string(++n);
        alice = user("ualice" + tag);
        bob = user("ubob" + tag);
        repo_id = repo("uploads" + tag, alice);
        other_repo = repo("others" + tag, alice);
    }

    // An id of 0 for the repository, the default, stands for the fixture's own repo_id. The
    // upload's creator is alice in every case.
    FileUpload upload(const std::string& name, const std::string& type, std::int64_t size, RepoId in = {},
                      const std::string& description = "") {
        return must(wait(file_upload::create(db(), NewFileUpload{.repo_id = in.value ? in : repo_id,
                                                                 .filename = name,
                                                                 .description = description,
                                                                 .content_type = type,
                                                                 .created_by_id = alice,
                                                                 .size_bytes = size})));
    }

    // Searches within repo_id and returns the file names in the order of the list, so a comparison
    // covers matching and sorting at once.
    std::vector<std::string> names(const UploadSearch& s, std::uint32_t page = 1, std::uint32_t per_page = 20) {
        std::vector<std::string> out;
        for (const auto& u : must(wait(file_upload::search(db(), repo_id, s, page, per_page)))) out.push_back(u.filename);
        return out;
    }

    std::string tag;
    UserId alice, bob;
    RepoId repo_id, other_repo;
};

TEST_F(UploadTest, SearchFamiliesTextAndSorts) {
    // The files are chosen to tell the rules apart: mixed case for sorting, two equal sizes, a "%"
    // found only in a description, a "_" found only in a name, and a type "image" without a
    // subtype.
    auto a = upload("A.txt", "text/plain", 10);
    upload("b.png", "image/png", 10, {}, "50% off");
    upload("C.pdf", "application/pdf", 30);
    upload("d_e", "image", 5);
    auto gone = upload("gone.png", "image/png", 1);
    // Deleting is a change of status. The row stays and can still be found by its uuid, but none
    // of the searches below may return it.
    must(wait(file_upload::set_status(db(), gone.id, FileUploadStatus::Deleted)));
    EXPECT_EQ(must(wait(file_upload::find_by_uuid(db(), gone.uuid))).status, FileUploadStatus::Deleted);

    using V = std::vector<std::string>;
    // Families left unset put no limit on the type, while an empty list of families matches
    // nothing. "other" takes in "application/pdf" and also the bare "image", which is why d_e is
    // not found under the family "image".
    struct Case {
        // Text is matched without regard to case against the name and the description: "P" finds
        // b.png and C.pdf, and "50%f" finds b.png through "50% off". The type is not searched, or
        // "P" would also find A.txt by its "text/plain". The uuid counts only together with a
        // text; alone it leaves the list as it is.
        UploadSearch search;
        // Names sort without regard to case, which puts "b.png" between "A.txt" and "C.pdf". With
        // equal sizes the lower id comes first in both directions, so A.txt stays ahead of b.png.
        V expected;
    } cases[] = {
        {{.sort = UploadListSort::Filename}, V{"A.txt", "b.png", "C.pdf", "d_e"}},
        {{.sort = UploadListSort::FilenameDesc}, V{"d_e", "C.pdf", "b.png", "A.txt"}},
        {{.sort = UploadListSort::Size}, V{"d_e", "A.txt", "b.png", "C.pdf"}},  // equal sizes by id
        {{.sort = UploadListSort::SizeDesc}, V{"C.pdf", "b.png", "A.txt", "d_e"}},
        {{.sort = UploadListSort::Created}, V{"A.txt", "b.png", "C.pdf", "d_e"}},
        {{.families = V{"image"}, .sort = UploadListSort::Filename}, V{"b.png"}},
        {{.families = V{"other"}, .sort = UploadListSort::Filename}, V{"C.pdf", "d_e"}},
        {{.families = V{"image", "other"}, .sort = UploadListSort::Filename}, V{"b.png", "C.pdf", "d_e"}},
        {{.families = V{}, .sort = UploadListSort::Filename}, V{}},
        {{.text = std::string("P"), .sort = UploadListSort::Filename}, V{"b.png", "C.pdf"}},
        // Wildcards in the text keep their meaning; a backslash makes the character after it literal.
        {{.text = std::string("%"), .sort = UploadListSort::Filename}, V{"A.txt", "b.png", "C.pdf", "d_e"}},
        {{.text = std::string("_"), .sort = UploadListSort::Filename}, V{"A.txt", "b.png", "C.pdf", "d_e"}},
        {{.text = std::string("a%t"), .sort = UploadListSort::Filename}, V{"A.txt"}},
        {{.text = std::string("d_e"), .sort = UploadListSort::Filename}, V{"d_e"}},
        {{.text = std::string("50%f"), .sort = UploadListSort::Filename}, V{"b.png"}},
        {{.text = std::string("\\_"), .sort = UploadListSort::Filename}, V{"d_e"}},
        {{.text = std::string("\\%"), .sort = UploadListSort::Filename}, V{"b.png"}},
        {{.text = std::string("\\d\\_\\e"), .sort = UploadListSort::Filename}, V{"d_e"}},
        {{.text = std::string("\\"), .sort = UploadListSort::Filename}, V{}},
        {{.text = a.uuid.to_string(), .uuid = a.uuid.value, .sort = UploadListSort::Filename}, V{"A.txt"}},
        {{.uuid = a.uuid.value, .sort = UploadListSort::Filename}, V{"A.txt", "b.png", "C.pdf", "d_e"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(names(cases[i].search), cases[i].expected) << i;

    // One row more than the page size is returned if there is one: a size of 2 gives three names.
    // The extra row tells the caller that another page follows, and the caller has to leave it out
    // of the page shown.
    EXPECT_EQ(names({.sort = UploadListSort::Filename}, 1, 2), (V{"A.txt", "b.png", "C.pdf"}));
    // Page 0 is treated as page 1.
    EXPECT_EQ(names({.sort = UploadListSort::Filename}, 0, 2), names({.sort = UploadListSort::Filename}, 1, 2));
    // Unlike search, list takes the status as a filter: 4 active uploads, and 5 when no status is
    // given, since the deleted one then counts too.
    EXPECT_EQ(must(wait(file_upload::list(db(), repo_id, FileUploadStatus::Active, 1, 20))).size(), 4u);
    EXPECT_EQ(must(wait(file_upload::list(db(), repo_id, std::nullopt, 1, 20))).size(), 5u);

    // Fields that are not set in the update keep their value, so a new description leaves the
    // status alone.
    auto edited = must(wait(file_upload::update(db(), a.id, {.description = std::string("notes")})));
    EXPECT_EQ(edited.description, "notes");
    EXPECT_EQ(edited.status, FileUploadStatus::Active);
    // An update without any change still reports an unknown id instead of succeeding with nothing
    // done.
    auto missing = wait(file_upload::update(db(), FileUploadId{999999}, {}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(DbError::Kind::NotFound));
}

// A backslash that ends the search text stands for itself: the search stays a substring search rather than
// turning the closing wildcard into a literal "%".
TEST_F(UploadTest, ATrailingBackslashIsSearchedAsItself) {
    upload("back\\slash.txt", "text/plain", 1);
    // This name is here to catch the wrong result: if the final backslash escaped the closing
    // wildcard, the search for "50\" would look for a literal "50%" at the end and find this file.
    upload("plan 50%", "text/plain", 1);
    using V = std::vector<std::string>;
    EXPECT_EQ(names({.text = std::string("back\\")}), V{"back\\slash.txt"});
    EXPECT_EQ(names({.text = std::string("50\\")}), V{});
    // The unit list takes the same kind of search text, so it is held to the same rule.
    auto units = [&](const std::string& text) {
        V out;
        for (const auto& u : must(wait(file_upload_group::search_units(db(), repo_id, {.text = text}, 1, 20)))) out.push_back(u.name);
        return out;
    };
    EXPECT_EQ(units("back\\"), V{"back\\slash.txt"});
    EXPECT_EQ(units("50\\"), V{});
}

TEST_F(UploadTest, GroupsGatherUploadsIntoUnits) {
    // Two uploads will be grouped, one stays loose, and one belongs to another repository. The
    // sizes 100, 20 and 7 differ so that the group's total shows which members were counted.
    auto loose = upload("loose.pdf", "application/pdf", 7);
    auto m0 = upload("m0.png", "image/png", 100);
    auto m1 = upload("m1.txt", "text/plain", 20);
    auto foreign = upload("f.txt", "text/plain", 1, other_repo);
    auto group = must(wait(file_upload_group::create(
        db(), NewFileUploadGroup{.repo_id = repo_id, .name = "Batch", .description = "", .created_by_id = alice})));
    ASSERT_TRUE(wait(file_upload_group::add_member(db(), group.id, m0.id, 0)));
    ASSERT_TRUE(wait(file_upload_group::add_member(db(), group.id, m1.id, 1)));
    auto cross = wait(file_upload_group::add_member(db(), group.id, foreign.id, 2));
    ASSERT_FALSE(cross);
    EXPECT_TRUE(cross.error().is(DbError::Kind::NotFound));
    // Position 1 already belongs to m1. A position holds one upload per group, so a caller has to
    // pick a free one; the new upload does not push the old one aside.
    auto taken = wait(file_upload_group::add_member(db(), group.id, loose.id, 1));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().constraint_name(), "file_upload_group_member_position_unique");
    // An upload of another repository at a taken position: nothing is inserted, so no index is asked.
    auto cross_at_taken = wait(file_upload_group::add_member(db(), group.id, foreign.id, 1));
    ASSERT_FALSE(cross_at_taken);
    EXPECT_TRUE(cross_at_taken.error().is(DbError::Kind::NotFound));

    // Each unit is either a whole group or an upload outside any group, so three uploads give two
    // units: the members are not listed again by themselves. The group's size is the sum of its
    // members, 100 + 20 = 120, and it sorts by that sum, ahead of 7.
    auto units = must(wait(file_upload_group::search_units(db(), repo_id, {.sort = UploadListSort::SizeDesc}, 1, 20)));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].kind, "group");
    EXPECT_EQ(units[0].size_bytes, 120);
    EXPECT_EQ(units[1].upload_id, loose.id);
    // A member's uuid finds its group only as the search uuid; the group's own uuid does not.
    auto by_member =
        must(wait(file_upload_group::search_units(db(), repo_id, {.text = m1.uuid.to_string(), .uuid = m1.uuid.value}, 1, 20)));
    ASSERT_EQ(by_member.size(), 1u);
    EXPECT_EQ(by_member[0].group_id, group.id);
    EXPECT_TRUE(
        must(wait(file_upload_group::search_units(db(), repo_id, {.text = group.uuid.to_string(), .uuid = group.uuid.value}, 1, 20)))
            .empty());
    // The group's name matched as a pattern; a backslash makes the character after it literal.
    auto by_pattern = must(wait(file_upload_group::search_units(db(), repo_id, {.text = std::string("b_tch")}, 1, 20)));
    ASSERT_EQ(by_pattern.size(), 1u);
    EXPECT_EQ(by_pattern[0].group_id, group.id);
    auto escaped = must(wait(file_upload_group::search_units(db(), repo_id, {.text = std::string("B\\atch")}, 1, 20)));
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(escaped[0].group_id, group.id);
    EXPECT_TRUE(must(wait(file_upload_group::search_units(db(), repo_id, {.text = std::string("b\\_tch")}, 1, 20))).empty());
    // A group is judged by the types of its members. This one holds an image and a text file, so
    // neither puts it under "other", and the loose PDF is the single match.
    auto others = must(wait(file_upload_group::search_units(db(), repo_id, {.families = std::vector<std::string>{"other"}}, 1, 20)));
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].kind, "upload");

    // Deleting an upload does not take it out of its group: list_members still gives both, and
    // list_active_members leaves out the deleted one.
    must(wait(file_upload::set_status(db(), m0.id, FileUploadStatus::Deleted)));
    EXPECT_EQ(must(wait(file_upload_group::list_members(db(), group.id))).size(), 2u);
    EXPECT_EQ(must(wait(file_upload_group::list_active_members(db(), group.id))).front().id, m1.id);
    // The size now counts active members alone, so the group drops from 120 to 20. In ascending
    // order the loose file with 7 comes first, and the group is second.
    units = must(wait(file_upload_group::search_units(db(), repo_id, {.sort = UploadListSort::Size}, 1, 20)));
    EXPECT_EQ(units[1].size_bytes, 20);
    // With no active member left the group is no longer a unit, and the loose file alone remains.
    must(wait(file_upload::set_status(db(), m1.id, FileUploadStatus::Deleted)));
    EXPECT_EQ(must(wait(file_upload_group::search_units(db(), repo_id, {}, 1, 20))).size(), 1u);

    // The membership is still found for a deleted upload, at its old position.
    auto pos = must(wait(file_upload_group::find_group_of_upload(db(), m1.id)));
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->group_uuid, group.uuid);
    EXPECT_EQ(pos->position, 1);
    // Being in no group is an ordinary answer: the call succeeds and holds an empty value, so
    // there is no NotFound to handle.
    EXPECT_FALSE(must(wait(file_upload_group::find_group_of_upload(db(), loose.id))));
    // The absent name is kept as it was; only the description changes.
    EXPECT_EQ(must(wait(file_upload_group::update(db(), group.id, std::nullopt, std::string("d")))).name, "Batch");
    // The group itself still exists and is listed here, although the search for units has dropped
    // it.
    EXPECT_EQ(must(wait(file_upload_group::list_for_repo(db(), repo_id, 0, 20))).size(), 1u);
}

TEST_F(UploadTest, AttachmentsTargetExactlyOneThingOnce) {
    auto tx = begin();
    auto thread = must(wait(repo_thread::create(tx, NewRepoThread{.repo_id = repo_id,
                                                                  .title = "t",
                                                                  .kind = RepoThreadKind::Discussion,
                                                                  .status = RepoThreadStatus::Open,
                                                                  .priority = RepoThreadPriority::Now,
                                                                  .size = RepoThreadSize::Small,
                                                                  .created_by_id = alice})));
    auto pull = must(wait(repo_pull::create(tx, NewRepoPull{.target_repo_id = repo_id,
                                                            .target_ref = "main",
                                                            .source_repo_id = repo_id,
                                                            .source_ref = "topic",
                                                            .title = "p",
                                                            .created_by_id = alice})));
    // The commit has to come before the first attachment. The attachments are made through db(),
    // outside this transaction, and could not refer to a thread or pull that is not yet committed.
    commit(tx);
    auto file = upload("a.txt", "text/plain", 3);
    // Each call attaches the same file, so the results below differ by target and by user alone.
    auto attach = [&](AttachmentTarget t, UserId by) {
        return wait(content_attachment::create(db(), {.file_upload_id = file.id, .target = t, .attached_by_id = by}));
    };
    struct Case {
        AttachmentTarget target;
        const char* constraint;
    } refused[] = {
        {{}, "content_attachment_one_entity"},
        {{.thread_id = thread.id, .pull_id = pull.id}, "content_attachment_one_entity"},
    };
    // No target and two targets break the same rule, so both are reported under one constraint
    // name.
    for (const auto& c : refused) {
        auto r = attach(c.target, alice);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().constraint_name(), c.constraint);
    }
    auto on_pull = attach({.pull_id = pull.id}, bob);
    ASSERT_TRUE(on_pull);
    EXPECT_FALSE(on_pull->thread_id);
    // The pair of pull and upload has to be unique. Who attaches plays no part: bob's attachment
    // blocks alice's.
    auto twice = attach({.pull_id = pull.id}, alice);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().constraint_name(), "content_attachment_pull_upload");
    // One attachment has one target, but a file may have several attachments: the thread takes the
    // file that is already on the pull.
    ASSERT_TRUE(attach({.thread_id = thread.id}, alice));

    // Deleting the upload leaves its attachments in place. The list still shows the entry, with
    // the status that tells a reader the file is gone.
    must(wait(file_upload::set_status(db(), file.id, FileUploadStatus::Deleted)));
    auto listed = must(wait(content_attachment::list_for_target(db(), {.pull_id = pull.id})));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, FileUploadStatus::Deleted);
    // The uploader and the person who attached the file are reported separately; bob attached what
    // alice uploaded.
    EXPECT_EQ(listed[0].created_by_username.value, "ualice" + tag);
    EXPECT_EQ(listed[0].attached_by_username.value, "ubob" + tag);
    // An empty target lists nothing. It must not be read as a missing filter that returns every
    // attachment.
    EXPECT_TRUE(must(wait(content_attachment::list_for_target(db(), {}))).empty());

    // Detach under the row lock; a second detach waits for the first and then finds nothing.
    auto tx1 = begin();
    auto tx2 = begin();
    // This lookup locks the attachment's row until tx1 ends, so the removal further down acts on a
    // row that nobody else can change meanwhile.
    auto found = must(wait(content_attachment::find_by_upload_and_target(tx1, file.uuid, {.pull_id = pull.id})));
    // The spawned lookup outlives this statement: what it reads by reference must be named, not a temporary.
    const AttachmentTarget pull_target{.pull_id = pull.id};
    auto second = spawn(content_attachment::find_by_upload_and_target(tx2, file.uuid, pull_target));
    // Waits until a session is really held up by a lock. Without it, the check that the second
    // lookup is not ready could pass merely because the lookup had not started.
    run_until_lock_waiter();
    EXPECT_FALSE(second.ready());
    must(wait(content_attachment::remove(pg::Executor(tx1), found.id)));
    // The commit must come before settle: the second lookup is waiting for the lock that tx1
    // holds, and settling it earlier would wait for a result that cannot arrive.
    commit(tx1);
    auto r2 = settle(std::move(second));
    // Once the lock is released the second lookup sees that the row was deleted and reports
    // NotFound, not the attachment as it was when the lookup began.
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().is(DbError::Kind::NotFound));
    // Removing an attachment that is already gone is reported as an error, so a caller can tell a
    // real removal from a repeated one.
    auto again = wait(content_attachment::remove(db(), found.id));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(DbError::Kind::NotFound));
}

}  // namespace
