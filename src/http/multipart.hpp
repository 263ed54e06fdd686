#pragma once
// multipart/form-data bodies. File parts stream to temporary files as they arrive (a large upload is
// never held in memory); text parts are kept, up to a small limit each.
//
//   auto parts = co_await http::multipart_body(req);
//   for (auto& p : *parts) if (p.file) std::filesystem::rename(p.file->path(), dest), p.file->release();
#include "http/extract.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {

// A temporary file removed when the last owner lets go, unless released.
class TempFile {
public:
    explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The caller takes the file over (after moving it away, for instance).
    std::filesystem::path release() {
        released_ = true;
        return path_;
    }

private:
    std::filesystem::path path_;
    bool released_ = false;
};

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;  // present for file parts
    std::string content_type;             // a valid media type as sent; empty when the part has none
    std::string text;                     // the value of a text part
    std::shared_ptr<TempFile> file;       // the content of a file part
    std::uint64_t size = 0;               // bytes of the value or the file
};

// The reader's own limits that a caller may answer each in its own words.
enum class MultipartLimit {
    FilePart,       // a file part passed `max_file_part` (413)
    FileTotal,      // the file parts together passed `max_file_total` (413)
    FileCount,      // one file part more than `max_files` (400)
    PartMediaType,  // a part's content type is not a valid media type (400)
};

struct MultipartOptions {
    std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
    std::string prefix = "voskarn-upload-";
    std::size_t max_text_part = 1024 * 1024;
    std::size_t max_parts = 1000;
    // A file part longer than this is refused (413) as soon as it passes the limit, before the rest of the
    // body is read; none: only the route's body limit applies.
    std::optional<std::uint64_t> max_file_part;
    // File parts together longer than this are refused (413) as soon as they pass it.
    std::optional<std::uint64_t> max_file_total;
    // One file part more than this is refused (400) before any of its bytes is read.
    std::optional<std::size_t> max_files;
    // Asked before a file part's bytes are stored, with that part's headers and the parts read before it;
    // a rejection ends the body there (a form whose token must be checked before any file reaches the disk).
    std::function<std::optional<Rejection>(const MultipartPart& part, const std::vector<MultipartPart>& earlier)> before_file;
    // When set, a body refused inside a part (after its headers were read) leaves that part's name here, so
    // that a route can say which of its fields could not be read; refusals between parts leave it alone.
    std::string* failed_in = nullptr;
    // When set, a body refused for one of the MultipartLimit leaves which here; any other refusal leaves it
    // alone. A caller tells the refusals apart by this, never by their texts.
    std::optional<MultipartLimit>* limit_passed = nullptr;
};

// The texts of the refusals of those limits.
inline constexpr std::string_view kFilePartTooLarge = "A file part exceeds the maximum upload size";
inline constexpr std::string_view kFilePartsTooLarge = "The file parts exceed their maximum total size";
inline constexpr std::string_view kTooManyFileParts = "Too many file parts";
// A part whose content-type header is not a valid media type (base::media_type::valid): refused, status 400,
// as soon as its headers are read, before any of its bytes is stored.
inline constexpr std::string_view kInvalidPartMediaType = "A part's content type is not a valid media type";

// The boundary of a multipart/form-data content type; nullopt when it has none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Rejections: 400 "Invalid `boundary` for `multipart/form-data` request" (no multipart content type or no
// boundary), 400 "Error parsing `multipart/form-data` request" (broken body, a text part over its limit, too
// many parts), 400 kInvalidPartMediaType, 413 when the body passes the route's limit or a file part passes `max_file_part`. Whatever
// the outcome, no temporary file of a refused body is left behind.
asio::awaitable<std::expected<std::vector<MultipartPart>, Rejection>> multipart_body(Request& req, const MultipartOptions& opts);
// With the default options. (No default argument: g++ 12 destroys a temporary argument of a coroutine
// twice when the call stands in a co_await.)
asio::awaitable<std::expected<std::vector<MultipartPart>, Rejection>> multipart_body(Request& req);

}  // namespace http
