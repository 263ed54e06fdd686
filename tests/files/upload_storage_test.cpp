// Upload bytes on disk: content-type cleaning and sniffing, the file's place, and the file operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/upload_storage.hpp"
#include "vtest/co_test.hpp"
#include "vtest/git_cli.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

base::uuid::Uuid uuid(const char* text) { return *base::uuid::parse(text); }

const std::string kPng = "\x89PNG\r\n\x1a\n rest"s;

TEST(ContentType, NormalisationAndExtensionTable) {
    struct Case {
        std::string declared;
        std::string bytes;
        std::string type;
        std::string extension;
    };
    const Case cases[] = {
        {" Image/PNG; charset=x", kPng, "image/png", "png"},
        {"text/plain", "%PDF-1.7 ...", "application/pdf", "pdf"},
        {"image/svg+xml", "<?xml version=\"1.0\"?><svg/>", "application/xml", "xml"},
        {"image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", "svg"},
        {"application/octet-stream", "plain words", "text/plain", "txt"},
        {"application/octet-stream", "\xff\xfe\xfd", "application/octet-stream", "bin"},
        {"application/octet-stream", "", "text/plain", "txt"},
        {"image/gif", "GIF89", "image/gif", "gif"},  // five bytes: too short to sniff
        {"application/octet-stream", "GIF87a", "image/gif", "gif"},
        {"application/octet-stream", "RIFF\x01\x02\x03\x04WEB", "text/plain", "txt"},  // eleven bytes
        {"application/octet-stream", "RIFF\x01\x02\x03\x04WEBPVP8", "image/webp", "webp"},
        {"", "\x1f\x8b", "application/gzip", "gz"},
        {"application/octet-stream", "\x1f", "text/plain", "txt"},  // one byte is never sniffed
        {"application/x-gzip", "not gzip", "application/x-gzip", "gz"},
        {"application/x-gzip", "\x1f\x8b\x08", "application/gzip", "gz"},
        {"\tTEXT/Markdown  ", "# title", "text/markdown", "md"},
        // A declaration that cleans to nothing settles to nothing, whatever the bytes, but a signature.
        {";charset=utf-8", "abc", "", "bin"},
        {"", "abc", "", "bin"},
        {"  ", "", "", "bin"},
        {"", "\xff\xfe", "", "bin"},
        {"video/mp4",
         "\x00\x00\x00\x18"
         "ftypmp42"s,
         "video/mp4", "bin"},
        {"text/html", "<html></html>", "text/html", "html"},
        {"application/zip", "PK\x03\x04...", "application/zip", "zip"},
        {"image/jpeg", "\xff\xd8\xff\xe0", "image/jpeg", "jpg"},
        {"\xc2\xa0text/csv\xe3\x80\x80", "a,b", "text/csv", "csv"},  // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        std::string type = files::normalize_content_type(c.declared, c.bytes);
        EXPECT_EQ(type, c.type) << c.declared;
        EXPECT_EQ(files::extension_for(type), c.extension) << c.declared;
    }
    EXPECT_EQ(files::declared_content_type("  "), "");
    EXPECT_EQ(files::extension_for("Application/X-GZIP; q=1"), "gz");
}

TEST(UploadPath, ComponentsFromBothUuidsAndTheStoredType) {
    auto repo = uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    auto upload = uuid("ABCDEF01-2345-6789-abcd-ef0123456789");
    fs::path p = files::upload_path("data/uploads", repo, upload, "image/jpeg");
    EXPECT_EQ(p, fs::path("data/uploads/0f1/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/abc/"
                          "abcdef01-2345-6789-abcd-ef0123456789.jpg"));
    EXPECT_TRUE(p.is_relative());
    EXPECT_EQ(files::upload_path("/srv/u", repo, upload, "video/mp4").extension(), ".bin");
}

TEST(UploadBytes, WriteReadRemoveCreatesDirectoriesAndToleratesMissingFiles) {
    vtest::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "not" / "yet";
    auto repo = uuid("11111111-2222-3333-4444-555555555555");
    auto upload = uuid("66666666-7777-8888-9999-000000000000");
    std::string bytes = "line one\n\0binary"s;

    auto removed_first = vtest::block_on(files::remove_upload_bytes(dir, repo, upload, "text/plain"));
    EXPECT_TRUE(removed_first) << "removing a file never written succeeds";

    auto written = vtest::block_on(files::write_upload_bytes(dir, repo, upload, "text/plain", bytes));
    ASSERT_TRUE(written) << written.error().message();
    fs::path path = files::upload_path(dir, repo, upload, "text/plain");
    EXPECT_EQ(fs::file_size(path), bytes.size());

    auto read = vtest::block_on(files::read_upload_bytes(dir, repo, upload, "text/plain"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);

    // Another stored type names another file.
    EXPECT_FALSE(vtest::block_on(files::read_upload_bytes(dir, repo, upload, "image/png")));

    EXPECT_TRUE(vtest::block_on(files::remove_upload_bytes(dir, repo, upload, "text/plain")));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(path.parent_path())) << "directories stay";
    auto gone = vtest::block_on(files::read_upload_bytes(dir, repo, upload, "text/plain"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
}

TEST(UploadBytes, FailuresAreErrorValues) {
    vtest::TempDir tmp;
    // A regular file where a directory must be: creating the directories fails and nothing is written.
    fs::path blocked = fs::path(tmp.path()) / "blocked";
    std::ofstream(blocked) << "x";
    auto repo = uuid("11111111-2222-3333-4444-555555555555");
    auto upload = uuid("66666666-7777-8888-9999-000000000000");
    auto written = vtest::block_on(files::write_upload_bytes(blocked, repo, upload, "text/plain", "abc"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::not_a_directory);
    // No file can be under it, so the clean-up of that write has nothing to remove and no failure to tell.
    EXPECT_TRUE(vtest::block_on(files::remove_upload_bytes(blocked, repo, upload, "text/plain")));
    EXPECT_TRUE(fs::is_regular_file(blocked));

    // A directory at the file's own path: the write fails, and removing it is an error, not a success.
    fs::path dir = fs::path(tmp.path()) / "u";
    fs::create_directories(files::upload_path(dir, repo, upload, "text/plain") / "inner");
    EXPECT_FALSE(vtest::block_on(files::write_upload_bytes(dir, repo, upload, "text/plain", "abc")));
    EXPECT_FALSE(vtest::block_on(files::remove_upload_bytes(dir, repo, upload, "text/plain")));
}

}  // namespace
