/*
 * Stores upload bodies on disk and settles their content types. A body can be staged below
 * `.staging`, have its type worked out from its bytes, and be renamed to its final path by
 * `place_upload_file`; `write_upload_bytes` writes straight to that path instead. Under the
 * uploads directory the path follows from the two UUIDs and the content type alone, so storing,
 * reading and removing must agree on all three. The blocking file work runs on the runtime's
 * blocking pool, and file errors come back as values.
 */
#include "files/upload_storage.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <utility>

#include <stdlib.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/media_type.hpp"
#include "base/unicode.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_marks.hpp"

namespace files {

namespace fs = std::filesystem;

// The first three characters of the UUID name a folder in between, which spreads the entries over
// at most 4096 folders: a UUID starting with 3f2a lies in the folder 3f2.
fs::path uuid_dir(const fs::path& base, const base::uuid::Uuid& uuid) {
    std::string text = uuid.to_string();
    return base / text.substr(0, 3) / text;
}

std::string declared_or_octet_stream(const std::optional<std::string>& declared) {
    return declared ? *declared : std::string(base::media_type::kOctetStream);
}

// Parameters are cut off and the rest is trimmed and lower-cased, so "Text/HTML; charset=utf-8"
// becomes "text/html". A blank type gives an empty string.
std::string declared_content_type(std::string_view declared) {
    std::string_view head = declared.substr(0, declared.find(';'));
    // Declared types come from outside and may hold any bytes; the white-space trim needs valid UTF-8.
    std::string valid = base::unicode::to_valid_utf8(head);
    return base::unicode::ascii_lower(base::unicode::trim(valid));
}

namespace {

struct ExtensionRow {
    std::string_view type;
    std::string_view extension;
};

// Types outside this table get "bin" from `extension_for`. The extension is part of the stored
// path, so changing or removing a row changes where existing uploads of that type are looked for.
constexpr std::array<ExtensionRow, 16> kExtensions{{
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/xml", "xml"},
    {"application/xml", "xml"},
    {"application/json", "json"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
}};

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// The file signatures, in the order they are tried.
std::string_view sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (b.size() >= 5 && starts_with(b, "%PDF-"sv)) return "application/pdf";
    if (b.size() >= 8 && starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (b.size() >= 3 && starts_with(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (b.size() >= 6 && (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv))) return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its size, so the form name is read at 8. These twelve bytes
    // are the most that a signature here looks at.
    if (b.size() >= 12 && starts_with(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (b.size() >= 4 && starts_with(b, "PK\x03\x04"sv)) return "application/zip";
    if (b.size() >= 2 && starts_with(b, "\x1f\x8b"sv)) return "application/gzip";
    if (b.size() >= 5 && starts_with(b, "<?xml"sv)) return "application/xml";
    return {};
}

// EIO stands in when `errno` is zero, because a zero error code would read as success.
std::error_code current_error() {
    int e = errno;
    return std::error_code(e ? e : EIO, std::generic_category());
}

// Creates missing parent folders, then replaces whatever the file held.
IoResult<void> write_file(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::unexpected(current_error());
    std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::error_code write_error;
    if (written != bytes.size()) write_error = current_error();
    errno = 0;
    // `fclose` flushes what is still buffered, so a full disk may show only here. An earlier write
    // error is kept, as it came first.
    if (std::fclose(f) != 0 && !write_error) write_error = current_error();
    if (write_error) return std::unexpected(write_error);
    return {};
}

IoResult<std::string> read_file(const fs::path& path) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(current_error());
    std::string out;
    std::array<char, 65536> buf;
    while (true) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        out.append(buf.data(), n);
        // A short read means the end or an error, and `ferror` tells them apart after the loop. A
        // file of exactly 65536 bytes takes a second read, which gives 0 bytes.
        if (n < buf.size()) break;
    }
    std::error_code ec;
    if (std::ferror(f)) ec = current_error();
    std::fclose(f);
    if (ec) return std::unexpected(ec);
    return out;
}

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next piece completes.
std::size_t incomplete_tail(std::string_view bytes) {
    // Three bytes back are enough, as a UTF-8 sequence has at most four. A text ending in E2 82
    // gives 2, because E2 opens a sequence of three and only two are there; one ending in E2 82 AC
    // gives 0.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > back ? back : 0;
    }
    return 0;
}

// Reaches the answer of `normalize_content_type` without holding the whole file in memory: one
// pass keeps the first bytes for `sniff` and checks the UTF-8 piece by piece.
IoResult<std::string> normalize_file(const std::string& declared, const fs::path& path) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(current_error());
    std::array<char, 65536> buf;
    std::string head;
    std::string carry;
    bool utf8 = true;
    bool first = true;
    std::error_code ec;
    while (true) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (first) {
            head.assign(buf.data(), std::min<std::size_t>(n, 64));
            first = false;
        }
        if (utf8 && n > 0) {
            // `carry` still holds the cut-off sequence of the piece before, at most three bytes,
            // so a character split across two reads is checked whole.
            carry.append(buf.data(), n);
            std::size_t keep = incomplete_tail(carry);
            utf8 = base::unicode::is_valid_utf8(std::string_view(carry).substr(0, carry.size() - keep));
            carry.erase(0, carry.size() - keep);
        }
        if (n < buf.size()) break;
    }
    if (std::ferror(f)) ec = current_error();
    std::fclose(f);
    if (ec) return std::unexpected(ec);
    // No further piece can complete a sequence left open at the end of the file, so the text is
    // not valid UTF-8.
    if (utf8 && !carry.empty()) utf8 = false;
    std::string cleaned = declared_content_type(declared);
    std::string_view sniffed = sniff(head);
    if (!sniffed.empty()) return std::string(sniffed);
    // Reached only when no signature matched. An empty file counts as UTF-8, so it becomes
    // text/plain too.
    if (cleaned == "application/octet-stream" && utf8) return std::string("text/plain");
    return cleaned;
}

IoResult<void> place_file(const fs::path& staged, const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    // A rename works only within one file system, so `staged` must lie on the same one as the
    // uploads directory.
    fs::rename(staged, path, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

IoResult<void> remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);  // false without error when there was no file
    // Nor is there one where a directory of its path is something else (a write that failed there made none).
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::unexpected(ec);
    return {};
}

// Runs `fn` on the blocking pool; a task that fails abnormally answers an I/O error.
template <class T, class F>
boost::asio::awaitable<IoResult<T>> on_pool(F fn) {
    // Exceptions become an error value inside the task. `fn` is captured by reference, which holds
    // because this coroutine's frame keeps it until the pool has answered.
    auto guarded = [&fn]() -> IoResult<T> {
        try {
            return fn();
        } catch (const std::exception&) { return std::unexpected(std::make_error_code(std::errc::io_error)); }
    };
    IoResult<T> r = co_await runtime::run_blocking(guarded);
    co_return r;
}

// A slice of base64 text that decodes on its own: a multiple of four symbols.
constexpr std::size_t kBase64Slice = std::size_t{4} << 20;

// Decodes slice by slice into a new file, so the decoded bytes held at one time stay small:
// 4194304 symbols give at most 3145728 bytes. An error on the way closes and removes the file; on
// success it is left for the caller to place or remove.
IoResult<fs::path> stage_base64_file(const fs::path& staging, std::string_view text) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(ec);
    std::string name = (staging / "mcp-XXXXXX").string();
    // `mkstemp` overwrites the X's in `name` with the characters it chose and opens the file, so
    // `name` is the real path from here on.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected(current_error());
    auto failed = [&](std::error_code e) -> IoResult<fs::path> {
        ::close(fd);
        std::error_code ignored;
        fs::remove(name, ignored);
        return std::unexpected(e);
    };
    for (std::size_t at = 0; at < text.size(); at += kBase64Slice) {
        auto bytes = base::base64::decode(text.substr(at, kBase64Slice));
        if (!bytes) return failed(std::make_error_code(std::errc::invalid_argument));
        // `write` may take fewer bytes than offered, so the loop goes on from `off`; an
        // interrupted call is repeated.
        for (std::size_t off = 0; off < bytes->size();) {
            const ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(current_error());
            off += static_cast<std::size_t>(n);
        }
    }
    // `failed` is not used here because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const auto e = current_error();
        std::error_code ignored;
        fs::remove(name, ignored);
        return std::unexpected(e);
    }
    return fs::path(name);
}

}  // namespace

// `text` is only a view: the caller must keep its bytes alive until the awaitable finishes.
boost::asio::awaitable<IoResult<fs::path>> stage_base64(fs::path staging, std::string_view text) {
    auto job = [&staging, text] { return stage_base64_file(staging, text); };
    IoResult<fs::path> r = co_await on_pool<fs::path>(job);
    co_return r;
}

std::string_view extension_for(std::string_view content_type) {
    std::string cleaned = declared_content_type(content_type);
    for (const auto& row : kExtensions) {
        if (row.type == cleaned) return row.extension;
    }
    return "bin";
}

fs::path staging_root(const fs::path& uploads_dir) { return uploads_dir / ".staging"; }

// Without an id of its own the server stages in the place itself, where `sweep_staging` goes by a
// file's age instead of its owner.
fs::path staging_dir(const fs::path& uploads_dir) {
    const std::string own = runtime::server_marks::own_id();
    if (own.empty()) return staging_root(uploads_dir);
    return staging_root(uploads_dir) / runtime::server_marks::own_folder_name(own);
}

boost::asio::awaitable<bool> make_staging_dir(fs::path uploads_dir) {
    // A staged body is this server's until it is stored: none is begun while its lease is not renewed.
    if (!runtime::server_marks::usable()) co_return false;
    auto job = [dir = staging_dir(uploads_dir)] {
        std::error_code ec;
        fs::create_directories(dir, ec);
        return !ec;
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

// The last component `uuid_dir` gives for the upload is not used as a folder but becomes the file
// name: a PNG lies in the folder of its repository, then in one of three characters, as the
// upload's UUID with ".png".
fs::path upload_path(const fs::path& uploads_dir, const base::uuid::Uuid& repo_uuid, const base::uuid::Uuid& upload_uuid,
                     std::string_view content_type) {
    fs::path dir = uuid_dir(uuid_dir(uploads_dir, repo_uuid), upload_uuid);
    std::string name = dir.filename().string();
    name += '.';
    name += extension_for(content_type);
    return dir.replace_filename(name);
}

// The signature decides first, so bytes starting with "%PDF-" are application/pdf even when
// declared text/html. Without one, only application/octet-stream is refined: JSON text declared
// that way becomes text/plain, while a declared application/json stays.
std::string normalize_content_type(std::string_view declared, std::string_view bytes) {
    std::string cleaned = declared_content_type(declared);
    std::string_view sniffed = sniff(bytes);
    if (!sniffed.empty()) return std::string(sniffed);
    if (cleaned == "application/octet-stream" && base::unicode::is_valid_utf8(bytes)) return "text/plain";
    return cleaned;
}

boost::asio::awaitable<IoResult<void>> write_upload_bytes(fs::path uploads_dir, base::uuid::Uuid repo_uuid, base::uuid::Uuid upload_uuid,
                                                          std::string content_type, std::string bytes) {
    fs::path path = upload_path(uploads_dir, repo_uuid, upload_uuid, content_type);
    // The job refers to values in this coroutine's frame, which lives on until the pool has
    // answered.
    auto job = [&path, &bytes] { return write_file(path, bytes); };
    IoResult<void> r = co_await on_pool<void>(job);
    co_return r;
}

boost::asio::awaitable<IoResult<std::string>> normalize_file_content_type(std::string declared, fs::path file) {
    auto job = [&declared, &file] { return normalize_file(declared, file); };
    IoResult<std::string> r = co_await on_pool<std::string>(job);
    co_return r;
}

// On success nothing is left at `staged`; when the rename fails the file stays there.
boost::asio::awaitable<IoResult<void>> place_upload_file(fs::path uploads_dir, base::uuid::Uuid repo_uuid, base::uuid::Uuid upload_uuid,
                                                         std::string content_type, fs::path staged) {
    fs::path path = upload_path(uploads_dir, repo_uuid, upload_uuid, content_type);
    auto job = [&staged, &path] { return place_file(staged, path); };
    IoResult<void> r = co_await on_pool<void>(job);
    co_return r;
}

boost::asio::awaitable<IoResult<std::string>> read_upload_bytes(fs::path uploads_dir, base::uuid::Uuid repo_uuid,
                                                                base::uuid::Uuid upload_uuid, std::string content_type) {
    fs::path path = upload_path(uploads_dir, repo_uuid, upload_uuid, content_type);
    auto job = [&path] { return read_file(path); };
    IoResult<std::string> r = co_await on_pool<std::string>(job);
    co_return r;
}

// A type with another extension leads to another path, and since a missing file is no error, the
// call would then answer success with the stored file still in place.
boost::asio::awaitable<IoResult<void>> remove_upload_bytes(fs::path uploads_dir, base::uuid::Uuid repo_uuid, base::uuid::Uuid upload_uuid,
                                                           std::string content_type) {
    fs::path path = upload_path(uploads_dir, repo_uuid, upload_uuid, content_type);
    auto job = [&path] { return remove_file(path); };
    IoResult<void> r = co_await on_pool<void>(job);
    co_return r;
}

}  // namespace files
