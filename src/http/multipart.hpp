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
    std::optional<std::string> filename;      // the part's filename parameter, when it has one
    std::optional<std::string> content_type;  // the part's content-type header as sent; none when it has none
    std::string text;                         // the value of a text part, in UTF-8 (base::charset::decode of
                                              // its bytes in the charset its content type names)
    std::shared_ptr<TempFile> file;           // the content of a file part
    std::uint64_t size = 0;                   // bytes of the value or the file
};

// Why the reader refused a body: a caller words each kind its own way and never reads the status or the
// text of the frame's own answer to tell them apart.
enum class MultipartFault {
    Boundary,   // no multipart/form-data content type with a boundary (400)
    Malformed,  // broken framing or part headers, too many parts, text that is not readable text (400)
    BodyLimit,  // the body passed the route's limit (413)
    TextPart,   // a text part passed `max_text_part` (400)
    FilePart,   // a file part passed `max_file_part` (413)
    FileTotal,  // the file parts together passed `max_file_total` (413)
    FileCount,  // one file part more than `max_files` (400)
    FileName,   // a file part without a filename where `filename_required` (400)
    Refused,    // the route's `guard` refused the body
    Storage,    // a temporary file could not be made or written (500)
};

struct MultipartRefusal {
    MultipartFault fault = MultipartFault::Malformed;
    // The name of the part whose headers were read when the body was refused; none between parts.
    std::optional<std::string> part;
    Rejection rejection;  // the frame's own answer

    Response response() const { return rejection.response(); }
};

// Which parts a route reads, by name (compared exactly, letter case included).
struct PartNames {
    // A part of one of these names is a file part, whether it carries a filename or not; a part of any other
    // name never is.
    std::vector<std::string> files;
    // The text parts; none: every part that is not a file part. A part of a name in neither list is passed
    // over unread: it is not kept and counts toward no limit.
    std::optional<std::vector<std::string>> texts;
};

// Where the reader asks the route's guard (`MultipartOptions::guard`).
enum class MultipartStep {
    TextRead,   // a text part the route reads was read whole; it is the last of the parts read so far
    FileAhead,  // a file part's headers were read: before the reader's own checks of it and before any byte is stored
    FileRead,   // a file part was read whole within the reader's limits (its file closed), before the next part is asked for;
                // it is the last of the parts read so far
    Refusing,   // the reader is about to refuse the body for a fault of its own (not for a missing boundary)
};

struct MultipartOptions {
    std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
    std::string prefix = "voskarn-upload-";
    std::size_t max_text_part = 1024 * 1024;
    std::size_t max_parts = 1000;
    // None: a part with a filename is a file part, every other a text part.
    std::optional<PartNames> names;
    // A file part without a filename ends the body as soon as its headers are read, before any of its bytes.
    bool filename_required = false;
    // A file part longer than this is refused (413) as soon as it passes the limit, before the rest of the
    // body is read; none: only the route's body limit applies.
    std::optional<std::uint64_t> max_file_part;
    // File parts together longer than this are refused (413) as soon as they pass it.
    std::optional<std::uint64_t> max_file_total;
    // One file part more than this is refused (400) before any of its bytes is read.
    std::optional<std::size_t> max_files;
    // Asked with the parts read so far at each step of `MultipartStep` (`part`: the text or file part just read,
    // or the file part ahead; none when refusing). A rejection ends the body there, in the guard's words: what a
    // route refuses for the parts it has read (a form's token, the repository behind it, a part it judges as it
    // comes) comes before whatever the rest of the body holds, and before any file of a refused body reaches the
    // disk.
    using Guard =
        std::function<std::optional<Rejection>(MultipartStep step, const MultipartPart* part, const std::vector<MultipartPart>& earlier)>;
    Guard guard;
};

// The texts of the frame's answers to those limits.
inline constexpr std::string_view kFilePartTooLarge = "A file part exceeds the maximum upload size";
inline constexpr std::string_view kFilePartsTooLarge = "The file parts exceed their maximum total size";
inline constexpr std::string_view kTooManyFileParts = "Too many file parts";
inline constexpr std::string_view kFilePartWithoutName = "A file part has no filename";

// The boundary of a multipart/form-data content type; nullopt when it has none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The parts kept, in body order. The frame's answers: 400 "Invalid `boundary` for `multipart/form-data`
// request" (no multipart content type or no boundary), 400 "Error parsing `multipart/form-data` request"
// (broken body, a text part over its limit, too many parts, a part's name, file name or content type that holds
// NUL or is not UTF-8, a text part that does not read in its charset or holds NUL), 413 when the body
// passes the route's limit or a file part passes `max_file_part`. Whatever the outcome, no temporary file of
// a refused body is left behind.
using MultipartResult = std::expected<std::vector<MultipartPart>, MultipartRefusal>;
asio::awaitable<MultipartResult> multipart_body(Request& req, const MultipartOptions& opts);
// With the default options. (No default argument: g++ 12 destroys a temporary argument of a coroutine
// twice when the call stands in a co_await.)
asio::awaitable<MultipartResult> multipart_body(Request& req);

}  // namespace http
