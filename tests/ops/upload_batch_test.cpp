// Upload batches against the real database and a temporary uploads directory: rows and byte files are
// stored together or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vtest/world.hpp"
#include "files/upload_storage.hpp"
#include "ops/upload_ops.hpp"

namespace {

namespace fs = std::filesystem;
using ops::upload_ops::UploadBatchFile;
using ops::upload_ops::UploadBatchGroup;
using ops::upload_ops::UploadLimits;
using Kind = ops::OpError::Kind;

// With one user and that user's personal repository.
class UploadBatchTest : public vtest::WorldTest {
protected:
    // A fatal failure inside the base SetUp only returns from that function, so it has to be asked
    // about here. Without the check, user() and repo() would run on a world that was not set up.
    void SetUp() override {
        WorldTest::SetUp();
        if (HasFatalFailure()) return;
        owner_ = user("oona");
        repo_ = repo(owner_, "files");
    }

    models::User owner_;
    // The helpers read this at each call, so a test that assigns another repository changes what
    // batch() uploads to, what the row counts look at and where path_of() points.
    models::Repo repo_;

    // The description carries a space on each side so that a test can tell whether it was trimmed
    // on its way to the row.
    static UploadBatchFile file(std::string name, std::string bytes, std::string type = "text/plain") {
        return UploadBatchFile{std::move(name), " desc ", std::move(type), std::move(bytes)};
    }

    // Runs one batch to its end. The default limits are small enough to reach with short strings:
    // 100 bytes a file, 200 bytes for a whole group and 3 files in a group. The repository is
    // passed as repo_ holds it in memory, which may differ from its row by then.
    ops::Result<ops::upload_ops::UploadBatch> batch(std::vector<UploadBatchFile> files,
                                                    std::optional<UploadBatchGroup> group = std::nullopt,
                                                    UploadLimits limits = UploadLimits{100, 200, 3}) {
        return wait(ops::upload_ops::create_upload_batch(state(), repo_, uploader_ ? *uploader_ : owner_, std::move(files),
                                                         std::move(group), limits));
    }
    std::optional<models::User> uploader_;  // another user than the repository's owner, when set

    std::int64_t upload_rows() {
        return count("select count(*)::bigint as n from file_upload where repo_id = " + std::to_string(repo_.id.value));
    }
    std::int64_t group_rows() {
        return count("select count(*)::bigint as n from file_upload_group where repo_id = " + std::to_string(repo_.id.value));
    }
    // The path comes from the repository's UUID, the upload's own UUID and its content type. The
    // file name has no part in it, so two uploads of one name do not meet, and the extension
    // follows the type.
    fs::path path_of(const models::FileUpload& u) {
        return files::upload_path(state().uploads_dir, repo_.uuid, u.uuid.value, u.content_type);
    }
    // A file that cannot be opened also reads as an empty string, so for an upload of no bytes
    // this alone does not prove that its file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(UploadBatchTest, AGroupsFilesAtTheirPathsWithPositions) {
    // The group's name and description are padded just as the file descriptions are, to show that
    // the first two are trimmed and the last are not.
    auto made = batch({file("a.txt", "alpha"), file("b.png", "\x89PNG\r\n\x1a\n", "image/png"), file("empty", "")},
                      UploadBatchGroup{"  Screens  ", "  about them "});
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(made) << made.error().debug();
    ASSERT_TRUE(made->group);
    EXPECT_EQ(made->group->name, "Screens");
    EXPECT_EQ(made->group->description, "about them");
    ASSERT_EQ(made->uploads.size(), 3u);
    const char* names[] = {"a.txt", "b.png", "empty"};
    const char* bytes[] = {"alpha", "\x89PNG\r\n\x1a\n", ""};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& u = made->uploads[i];
        EXPECT_EQ(u.filename, names[i]);
        EXPECT_EQ(u.description, " desc ") << "file descriptions are stored untrimmed";
        EXPECT_EQ(u.status, models::FileUploadStatus::Active);
        // The length is counted up to the terminating zero, which works because none of these
        // contents has a zero byte: 5 for "alpha", 0 for the empty one.
        EXPECT_EQ(u.size_bytes, static_cast<std::int64_t>(std::string(bytes[i]).size()));
        EXPECT_EQ(read(path_of(u)), bytes[i]);
        // Positions start at 0 and follow the order in which the files were given.
        EXPECT_EQ(count("select position::bigint as n from file_upload_group_member where upload_id = " + std::to_string(u.id.value)),
                  static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(path_of(made->uploads[1]).extension(), ".png");
    // Three, so the upload of no bytes has a file too, which comparing its contents could not
    // show.
    EXPECT_EQ(files_on_disk(), 3u);
}

TEST_F(UploadBatchTest, FilesWithoutAGroupAreIndependentAndDefaultGroupNames) {
    // Each file is exactly at the 100 byte limit and together they make 300, over the 200 allowed
    // to a group. They are accepted because the total is judged for groups only.
    auto made = batch({file("one", std::string(100, 'x')), file("two", std::string(100, 'y')), file("three", std::string(100, 'z'))});
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_FALSE(made->group);
    EXPECT_EQ(group_rows(), 0);
    EXPECT_EQ(count("select count(*)::bigint as n from file_upload_group_member"), 0);

    // A name of nothing but spaces counts as no name, so the group is called after its first file
    // and the number of the others: 3 files give "+ 2 more".
    auto named = batch({file("first.txt", "1"), file("b", "2"), file("c", "3")}, UploadBatchGroup{"   ", ""});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->group->name, "first.txt + 2 more");

    // Names and types are stored as given: an empty name stays empty, and so does a type a declaration that
    // named none settled to (served as unknown bytes under "bin").
    auto bare = batch({UploadBatchFile{"", "", "", "raw"}, UploadBatchFile{" \t odd name ", "", "text/plain", "t"}});
    ASSERT_TRUE(bare) << bare.error().debug();
    EXPECT_EQ(bare->uploads[0].filename, "");
    EXPECT_EQ(bare->uploads[0].content_type, "");
    EXPECT_EQ(bare->uploads[1].filename, " \t odd name ");
    EXPECT_TRUE(std::filesystem::exists(files::upload_path(state().uploads_dir, repo_.uuid, bare->uploads[0].uuid.value, "")));
    EXPECT_EQ(files::upload_path(state().uploads_dir, repo_.uuid, bare->uploads[0].uuid.value, "").extension(), ".bin");

    using ops::upload_ops::default_group_name;
    // The answers for no file and for one file can only be seen by calling the function directly,
    // since a batch refuses a group of fewer than two files.
    EXPECT_EQ(default_group_name({}), "Upload group");
    EXPECT_EQ(default_group_name({file("only.txt", "")}), "only.txt");
    EXPECT_EQ(default_group_name({file("x", ""), file("y", "")}), "x + 1 more");
}

// Several cases break more than one rule at once, and the refusal expected then fixes which rule
// is judged first. The whole text is compared, so kind, code and wording all count.
TEST_F(UploadBatchTest, RefusedBatchesStoreNothing) {
    struct Case {
        const char* label;
        std::string repo_change;  // SQL assignments, empty for none
        std::vector<UploadBatchFile> files;
        bool group;
        std::string refusal;  // as OpError::debug() writes it
    };
    // One byte over the limit for a single file.
    const std::string big(101, 'x');
    // The order these pin down: the repository's state, then the number of files in a group, then
    // each file's size, then the group's total. The lone file of 101 bytes is refused for being
    // alone, and 100 + 101 bytes is refused for file 'b' although 201 is also over the total. The
    // case for the total itself needs every file within its own limit: 100 + 100 + 1 = 201.
    const std::vector<Case> cases = {
        {"archived, even empty", "status = 'archived'", {}, false, "Archived repo_archived: Archived repos are read-only."},
        // A repository that is gone is not there for new files, as for every write.
        {"deleted", "status = 'deleted'", {file("a", "1")}, false, "NotFound repo_not_found: Repo not found."},
        {"inactive", "is_active = false", {file("a", "1")}, false, "NotFound repo_not_found: Repo not found."},
        {"no files", "", {}, true, "Invalid file_upload_group: At least one upload file is required."},
        {"group of one, even too large",
         "",
         {file("a", big)},
         true,
         "Invalid file_upload_group: An upload group requires at least two files."},
        {"four files over a limit of three",
         "",
         {file("a", ""), file("b", ""), file("c", ""), file("d", "")},
         true,
         "Invalid file_upload_group: An upload group may contain at most 3 files."},
        {"first large file named",
         "",
         {file("ok", "1"), file("big1", big), file("big2", big)},
         false,
         "TooLarge file_upload_size: File 'big1' exceeds the maximum size of 100 bytes."},
        {"a file over its own limit before the group total",
         "",
         {file("a", std::string(100, 'a')), file("b", std::string(101 - 0, 'b'))},
         true,
         "TooLarge file_upload_size: File 'b' exceeds the maximum size of 100 bytes."},
        {"group total over",
         "",
         {file("a", std::string(100, 'a')), file("b", std::string(100, 'b')), file("c", "c")},
         true,
         "TooLarge file_upload_size: The upload group exceeds the maximum aggregate size of 200 bytes."},
        // Every text is judged before anything is stored, whichever face sent it.
        {"a description over its limit",
         "",
         {UploadBatchFile{"a.txt", std::string(1001, 'd'), "text/plain", "a"}},
         false,
         "Invalid validation_error: description must be at most 1000 characters."},
        {"a description at its limit in characters, over it in bytes",
         "",
         {UploadBatchFile{"a.txt", "\xC3\xA9", "text/plain", "a"}, UploadBatchFile{"b.txt", std::string(1001, 'x'), "text/plain", "b"}},
         false,
         "Invalid validation_error: description must be at most 1000 characters."},
        {"a file name over its limit",
         "",
         {UploadBatchFile{std::string(256, 'n'), "", "text/plain", "a"}},
         false,
         "Invalid validation_error: filename must be at most 255 characters."},
        {"a content type over its limit",
         "",
         {UploadBatchFile{"a.txt", "", "text/" + std::string(251, 'x'), "a"}},
         false,
         "Invalid validation_error: content_type must be at most 255 characters."},
        {"a group name over its limit",
         "",
         {file("a", "1"), file("b", "2")},
         true,
         "Invalid validation_error: name must be at most 200 characters."},
    };
    models::Repo original = repo_;
    for (const auto& c : cases) {
        // An altered repository is changed in its row and also passed to the batch in its altered
        // form.
        repo_ = c.repo_change.empty() ? original : world().alter_repo(original, c.repo_change);
        std::optional<UploadBatchGroup> group;
        // The case about the group's name is recognised by its refusal and gets 201 characters,
        // one over the limit. Other groups get an empty name, which is replaced by the default.
        // The refusal about "filename must" would match this search too, but that case has no
        // group and does not come here.
        if (c.group) group = UploadBatchGroup{c.refusal.find("name must") != std::string::npos ? std::string(201, 'g') : "", ""};
        auto refused = batch(c.files, group);
        ASSERT_FALSE(refused) << c.label;
        EXPECT_EQ(refused.error().debug(), c.refusal) << c.label;
        // The cases share one row, so both columns are put back before the next case, which would
        // otherwise be refused for the state this one left.
        if (!c.repo_change.empty()) world().alter_repo(original, "status = 'active', is_active = true");
    }
    repo_ = original;
    // Counted once after all the cases, so a row or file left by any of them shows here. The
    // batches below do store files, so these counts must stay ahead of them.
    EXPECT_EQ(upload_rows(), 0);
    EXPECT_EQ(group_rows(), 0);
    EXPECT_EQ(files_on_disk(), 0u);

    // A content type is stored as it was settled, a media type or not: its download answers one that is not as
    // unknown bytes.
    for (const std::string type : {"text/plain\x01", "text/pl\xEF\xBF\xBDin", "plain"}) {
        auto kept = batch({UploadBatchFile{"t.txt", "", type, "t"}}, std::nullopt);
        ASSERT_TRUE(kept) << kept.error().debug();
        EXPECT_EQ(kept->uploads.front().content_type, type);
    }

    // Limits are inclusive: three members, a file of exactly the maximum size and a total of exactly 200.
    auto at_limits = batch({file("a", std::string(100, 'a')), file("b", std::string(99, 'b')), file("c", "c")}, UploadBatchGroup{"g", ""});
    EXPECT_TRUE(at_limits) << at_limits.error().debug();
}

// The batch asks the upload right itself: a face that forgot to ask stores nothing for a mere reader.
TEST_F(UploadBatchTest, OnlyThoseWhoMayUploadStoreFiles) {
    uploader_ = user("rita");  // reads the public repository, stands nowhere in it
    auto refused = batch({file("a.txt", "1")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "Forbidden file_upload: Repository membership or ownership is required to upload files.");
    EXPECT_EQ(upload_rows(), 0);
    EXPECT_EQ(files_on_disk(), 0u);

    auto member = user("mick");
    auto team = world().team("crew", {{member, models::TeamMemberRole::Member}});
    // The owner is still owner_, so what lets mick upload is his membership of the team the
    // repository belongs to. The row counts look at this new repository from here on.
    repo_ = world().repo(owner_, "shared", {.team = team.id});
    uploader_ = member;
    auto stored = batch({file("a.txt", "1")});
    EXPECT_TRUE(stored) << stored.error().debug();
}

TEST_F(UploadBatchTest, AnUnwritableUploadsDirectoryLeavesNoRowAndNoFile) {
    // Tests run as root, for whom permission bits do not refuse a write: a regular file where the uploads
    // directory should be refuses it for everyone.
    fs::create_directories(dir());
    // The stream is a temporary, so the file is written and closed before the batch begins.
    std::ofstream(dir() / "plain-file") << "x";
    state().uploads_dir = dir() / "plain-file";
    auto failed = batch({file("a", "1"), file("b", "2")}, UploadBatchGroup{"g", ""});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug(), "Internal upload_write: Could not write upload bytes.");
    // The rows go with the failed write: neither the uploads nor their group are left behind.
    EXPECT_EQ(upload_rows(), 0);
    EXPECT_EQ(group_rows(), 0);
}

TEST_F(UploadBatchTest, AFailedSecondWriteRemovesTheFirstAndNeverWritesTheThird) {
    // The second upload's UUID is fixed so that a directory can stand at its file's path.
    exec(R"sql(
        create function test_fixed_upload_uuid() returns trigger language plpgsql as $$
        begin
          if new.filename = 'second.txt' then new.uuid := '00000000-0000-4000-8000-000000000002'; end if;
          return new;
        end $$;
        create trigger test_fixed_upload_uuid before insert on file_upload
          for each row execute function test_fixed_upload_uuid())sql");
    // This must be the same UUID as in the trigger above, or the directory would stand at a path
    // no upload uses and the second write would succeed.
    auto second = *base::uuid::parse("00000000-0000-4000-8000-000000000002");
    // A directory at the file's exact path makes writing there fail. The type has to be the one
    // file() gives by default, because the extension is part of the path.
    fs::create_directories(files::upload_path(state().uploads_dir, repo_.uuid, second, "text/plain"));
    auto failed = batch({file("first.txt", "1"), file("second.txt", "2"), file("third.txt", "3")});
    // Dropped before the first assertion, since a failing ASSERT returns at once and would leave
    // the trigger in the database.
    exec("drop trigger test_fixed_upload_uuid on file_upload; drop function test_fixed_upload_uuid()");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Internal);
    EXPECT_EQ(upload_rows(), 0);
    EXPECT_EQ(files_on_disk(), 0u);
}

// The repository is judged on its row held to the commit: an archive begun before the batch makes it wait,
// and once that archive commits the batch is refused and stores nothing, never a file in an archived one.
TEST_F(UploadBatchTest, AnArchiveUnderWayIsWaitedForAndRefusesTheBatch) {
    // A transaction of the test's own, left open so that its update keeps the repository's row
    // locked until the commit further down.
    auto tx = wait(db().begin());
    ASSERT_TRUE(tx) << tx.error().message;
    auto archived =
        wait(pg::Executor(*tx).execute("-- $1 - id\nupdate repo set status = 'archived' where id = $1::bigint", repo_.id.value));
    ASSERT_TRUE(archived) << archived.error().message;
    // Started without waiting for it: batch() would block here for good, as the archive that the
    // batch waits for is committed only later by this same thread. repo_ still says active in
    // memory, so a refusal as archived can only come from the row.
    auto made = spawn(
        ops::upload_ops::create_upload_batch(state(), repo_, owner_, {file("late.txt", "late")}, std::nullopt, UploadLimits{100, 200, 3}));
    const std::string waiting =
        "select count(*)::bigint as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends as soon as some connection to this database waits for a lock or the batch is over,
    // looking about every 20 milliseconds. The deadline turns a batch that does neither into a
    // failure instead of a hang.
    while (count(waiting) == 0 && made.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the batch neither waited nor ended";
    // The loop above also ends when the batch has finished, so this tells the two endings apart:
    // still running means it is held up by the lock.
    EXPECT_NE(made.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the batch went past the archive under way";
    // Gives the row's lock free, and the batch goes on to read the archived status.
    ASSERT_TRUE(wait(tx->commit()));
    auto stored = settle(made);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), Kind::Archived);
    EXPECT_EQ(upload_rows(), 0);
    EXPECT_EQ(files_on_disk(), 0u);
}

TEST_F(UploadBatchTest, AFailedCommitRemovesEveryWrittenFile) {
    // A deferred constraint trigger fires at COMMIT and not at the insert, so the rows go in and
    // the bytes are written before anything fails.
    exec(R"sql(
        create function test_refuse_at_commit() returns trigger language plpgsql as $$
        begin raise exception 'refused at commit'; end $$;
        create constraint trigger test_refuse_at_commit after insert on file_upload
          deferrable initially deferred for each row execute function test_refuse_at_commit())sql");
    auto failed = batch({file("a", "1"), file("b", "2")}, UploadBatchGroup{"g", ""});
    exec("drop trigger test_refuse_at_commit on file_upload; drop function test_refuse_at_commit()");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Store);
    // The stage tells this from a statement refused earlier in the transaction, and a failed write
    // of bytes has the kind Internal instead of Store.
    EXPECT_EQ(failed.error().stage(), ops::OpError::Stage::Commit);
    EXPECT_EQ(upload_rows(), 0);
    EXPECT_EQ(files_on_disk(), 0u);
    EXPECT_TRUE(fs::exists(state().uploads_dir)) << "the bytes were written before the commit failed";
}

}  // namespace
