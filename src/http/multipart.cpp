#include "http/multipart.hpp"

#include "base/charset.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http {

TempFile::~TempFile() {
    if (released_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

namespace {

const Rejection kBadBoundary{400, "Invalid `boundary` for `multipart/form-data` request"};
const Rejection kBadBody{400, "Error parsing `multipart/form-data` request"};
const Rejection kFileTooLarge{413, std::string(kFilePartTooLarge)};
const Rejection kFilesTooLarge{413, std::string(kFilePartsTooLarge)};
const Rejection kTooManyFiles{400, std::string(kTooManyFileParts)};
const Rejection kNoFileName{400, std::string(kFilePartWithoutName)};

std::string lower(std::string_view s) {
    std::string o(s);
    for (auto& c : o)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return o;
}

// Whether the quote at `at` ends a quoted parameter value: only spaces lie between it and the next ";" or
// the end of the header value.
bool closes_quoted(std::string_view value, std::size_t at) {
    std::size_t next = at + 1;
    while (next < value.size() && (value[next] == ' ' || value[next] == '\t')) ++next;
    return next == value.size() || value[next] == ';';
}

// The value of `param` in a header value like `form-data; name="a"; filename="b.txt"`. A quote inside a
// quoted value that does not end it (`filename=""><b>.svg"`, from a client that left the file's own quote
// unescaped) is part of the value, so that the name is kept rather than cut to nothing.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && value[i] == ' ') ++i;
        auto eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = lower(value.substr(i, eq - i));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::size_t v = eq + 1;
        std::string out;
        if (v < value.size() && value[v] == '"') {
            ++v;
            while (v < value.size() && !(value[v] == '"' && closes_quoted(value, v))) {
                if (value[v] == '\\' && v + 1 < value.size()) ++v;
                out += value[v++];
            }
            i = value.find(';', v);
        } else {
            auto end = value.find(';', v);
            out = std::string(value.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
            while (!out.empty() && out.back() == ' ') out.pop_back();
            i = end;
        }
        if (key == param) return out;
    }
    return std::nullopt;
}

struct FileSink {
    int fd = -1;
    std::shared_ptr<TempFile> file;
    std::string pending;
};

// Creates the temporary file (blocking: on the pool).
std::expected<FileSink, std::string> open_temp(const MultipartOptions& o) {
    std::string tmpl = (o.temp_dir / (o.prefix + "XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    FileSink s;
    s.fd = fd;
    s.file = std::make_shared<TempFile>(tmpl);
    return s;
}

// 0 once all of `data` is written, else the failed write's errno (ENOSPC on a full disk, EFBIG past the
// process's file-size limit).
int write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view ct) {
    auto semi = ct.find(';');
    std::string type = lower(ct.substr(0, semi));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (type != "multipart/form-data") return std::nullopt;
    auto b = header_param(ct, "boundary");
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

enum class Use { File, Text, Skip };

// How a part is read, by its name (and, without names, by whether it carries a filename).
Use use_of(const MultipartOptions& o, const MultipartPart& part) {
    if (!o.names) return part.filename ? Use::File : Use::Text;
    if (listed(o.names->files, part.name)) return Use::File;
    if (!o.names->texts || listed(*o.names->texts, part.name)) return Use::Text;
    return Use::Skip;
}

// The body reader of one multipart request. Member coroutines instead of capturing lambdas: g++ 12
// miscompiles capturing coroutine lambdas defined inside another coroutine.
class Reader {
public:
    Reader(Request& req, MultipartOptions opts) : req_(req), opts_(std::move(opts)) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // A part abandoned midway (a refusal, a broken body, a client gone) still holds its open descriptor.
    ~Reader() {
        if (sink_ && sink_->fd >= 0) ::close(sink_->fd);
    }

    // The parts, or the refusal of the first fault; the route's guard is asked before the reader's own.
    asio::awaitable<MultipartResult> run(std::string boundary) {
        auto read = co_await read_parts(std::move(boundary));
        if (!read) {
            if (read.error().fault != MultipartFault::Refused) {
                if (auto refused = ask_guard(MultipartStep::Refusing, nullptr)) co_return std::unexpected(std::move(*refused));
            }
            co_return std::unexpected(std::move(read.error()));
        }
        co_return std::move(parts_);
    }

private:
    asio::awaitable<std::expected<void, MultipartRefusal>> read_parts(std::string boundary) {
        const std::string first = "--" + boundary;
        delim_ = "\r\n--" + boundary;
        // Preamble up to the first boundary line.
        for (;;) {
            auto p = buf_.find(first);
            if (p != std::string::npos) {
                buf_.erase(0, p + first.size());
                break;
            }
            if (buf_.size() > first.size()) buf_.erase(0, buf_.size() - first.size());
            auto m = co_await more();
            if (!m) co_return std::unexpected(std::move(m.error()));
        }
        for (;;) {
            // After a boundary: "--" ends the body, CRLF starts a part.
            while (buf_.size() < 2) {
                auto m = co_await more();
                if (!m) co_return std::unexpected(std::move(m.error()));
            }
            if (buf_.compare(0, 2, "--") == 0) break;
            if (buf_.compare(0, 2, "\r\n") != 0) co_return std::unexpected(malformed());
            buf_.erase(0, 2);
            if (parts_.size() >= opts_.max_parts) co_return std::unexpected(malformed());
            auto part = co_await read_part();
            if (!part) co_return std::unexpected(std::move(part.error()));
            if (!*part) continue;
            parts_.push_back(std::move(**part));
            const auto step = parts_.back().file ? MultipartStep::FileRead : MultipartStep::TextRead;
            if (auto refused = ask_guard(step, &parts_.back())) co_return std::unexpected(std::move(*refused));
        }
        co_return std::expected<void, MultipartRefusal>{};
    }

    // The route guard's refusal at this step, if it has one.
    std::optional<MultipartRefusal> ask_guard(MultipartStep step, const MultipartPart* part) const {
        if (!opts_.guard) return std::nullopt;
        auto refused = opts_.guard(step, part, parts_);
        if (!refused) return std::nullopt;
        return refuse(MultipartFault::Refused, std::move(*refused));
    }

    // A refusal of the kind given, in the part being read if any.
    MultipartRefusal refuse(MultipartFault fault, Rejection answer) const { return MultipartRefusal{fault, reading_, std::move(answer)}; }
    MultipartRefusal malformed() const { return refuse(MultipartFault::Malformed, kBadBody); }
    // The server's own fault, so logged: the staged file of the part is removed with the part.
    MultipartRefusal storage(int error) const {
        VOSKARN_ERROR("a file part could not be written to staging error={}", std::strerror(error));
        return refuse(MultipartFault::Storage, Rejection{500, "Failed to store the upload"});
    }

    // Pulls more body into buf_; an early end of the body is a broken request.
    asio::awaitable<std::expected<void, MultipartRefusal>> more() {
        if (eof_) co_return std::unexpected(malformed());
        auto n = co_await req_.read_some(std::span<char>(chunk_, sizeof chunk_));
        if (!n) {
            const auto fault = n.error() == BodyError::TooLarge ? MultipartFault::BodyLimit : MultipartFault::Malformed;
            co_return std::unexpected(refuse(fault, body_rejection(n.error())));
        }
        if (*n == 0) {
            eof_ = true;
            co_return std::unexpected(malformed());
        }
        buf_.append(chunk_, *n);
        co_return std::expected<void, MultipartRefusal>{};
    }

    // 0, or the errno of the write that failed.
    asio::awaitable<int> flush(bool force) {
        if (!sink_ || sink_->pending.empty() || (!force && sink_->pending.size() < 256 * 1024)) co_return 0;
        std::string data = std::move(sink_->pending);
        sink_->pending.clear();
        int fd = sink_->fd;
        auto write_job = [fd, data = std::move(data)] { return write_all(fd, data); };
        int error = co_await runtime::run_blocking(std::move(write_job));
        co_return error;
    }

    // A refusal when the part may not hold these bytes; a skipped part holds none of them.
    std::optional<MultipartRefusal> emit(MultipartPart& part, Use use, std::string_view bytes) {
        if (use == Use::Skip) return std::nullopt;
        part.size += bytes.size();
        if (sink_) {
            file_total_ += bytes.size();
            if (opts_.max_file_part && part.size > *opts_.max_file_part) return passed(MultipartFault::FilePart);
            if (opts_.max_file_total && file_total_ > *opts_.max_file_total) return passed(MultipartFault::FileTotal);
            sink_->pending.append(bytes);
            return std::nullopt;
        }
        if (part.text.size() + bytes.size() > opts_.max_text_part) return refuse(MultipartFault::TextPart, kBadBody);
        part.text.append(bytes);
        return std::nullopt;
    }

    // The part read, or none for a part passed over.
    asio::awaitable<std::expected<std::optional<MultipartPart>, MultipartRefusal>> read_part() {
        std::size_t hend;
        while ((hend = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (buf_.size() > 16384) co_return std::unexpected(malformed());
            auto m = co_await more();
            if (!m) co_return std::unexpected(std::move(m.error()));
        }
        MultipartPart part;
        bool has_disposition = false;
        std::string_view headers(buf_.data(), hend);
        std::size_t i = 0;
        while (i < headers.size()) {
            auto e = headers.find("\r\n", i);
            auto line = headers.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name = lower(line.substr(0, colon));
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                if (name == "content-disposition") {
                    has_disposition = true;
                    if (auto n = header_param(value, "name")) part.name = *n;
                    part.filename = header_param(value, "filename");
                } else if (name == "content-type") {
                    part.content_type = std::string(value);
                }
            }
            if (e == std::string_view::npos) break;
            i = e + 2;
        }
        if (!has_disposition) co_return std::unexpected(malformed());
        buf_.erase(0, hend + 4);
        const Use use = use_of(opts_, part);
        if (use != Use::Skip) {
            // Names and text values are text the system stores or looks up: invalid UTF-8 or NUL is bad input.
            if (!base::unicode::is_readable_text(part.name) || (part.filename && !base::unicode::is_readable_text(*part.filename)))
                co_return std::unexpected(malformed());
            // A part's declared type is text the system stores as well.
            if (part.content_type && !base::unicode::is_readable_text(*part.content_type)) co_return std::unexpected(malformed());
            reading_ = part.name;
        }

        sink_.reset();
        if (use == Use::File) {
            if (auto refused = ask_guard(MultipartStep::FileAhead, &part)) co_return std::unexpected(std::move(*refused));
            if (opts_.max_files && files_ >= *opts_.max_files) co_return std::unexpected(passed(MultipartFault::FileCount));
            if (opts_.filename_required && !part.filename) co_return std::unexpected(passed(MultipartFault::FileName));
            ++files_;
            auto open_job = [o = opts_] { return open_temp(o); };
            auto opened = co_await runtime::run_blocking(std::move(open_job));
            if (!opened) {
                VOSKARN_ERROR("a file part could not be staged error={}", opened.error());
                co_return std::unexpected(refuse(MultipartFault::Storage, Rejection{500, "Failed to store the upload: " + opened.error()}));
            }
            sink_ = std::move(*opened);
            part.file = sink_->file;
        }
        // The part's bytes run to the next delimiter; bytes that cannot begin one move on at once.
        for (;;) {
            auto p = buf_.find(delim_);
            if (p != std::string::npos) {
                if (auto refused = emit(part, use, std::string_view(buf_).substr(0, p))) co_return std::unexpected(std::move(*refused));
                buf_.erase(0, p + delim_.size());
                break;
            }
            if (buf_.size() > delim_.size()) {
                std::size_t safe = buf_.size() - delim_.size();
                if (auto refused = emit(part, use, std::string_view(buf_).substr(0, safe))) co_return std::unexpected(std::move(*refused));
                buf_.erase(0, safe);
            }
            if (int error = co_await flush(false)) co_return std::unexpected(storage(error));
            auto m = co_await more();
            if (!m) co_return std::unexpected(std::move(m.error()));
        }
        if (sink_) {
            int error = co_await flush(true);
            int fd = sink_->fd;
            sink_->fd = -1;
            auto close_job = [fd] { return ::close(fd) == 0 ? 0 : errno; };
            int closed = co_await runtime::run_blocking(std::move(close_job));
            if (error || closed) co_return std::unexpected(storage(error ? error : closed));
            sink_.reset();
        } else if (use == Use::Text) {
            // A text part is read in the charset its own type names; what does not read in it is refused.
            std::optional<std::string> charset;
            if (part.content_type) charset = base::charset::of_media_type(*part.content_type);
            auto text = base::charset::decode(part.text, charset);
            if (!text || !base::unicode::is_readable_text(*text)) co_return std::unexpected(malformed());
            part.text = std::move(*text);
        }
        reading_.reset();
        if (use == Use::Skip) co_return std::optional<MultipartPart>{};
        co_return std::optional<MultipartPart>(std::move(part));
    }

    // The refusal of one of the reader's own limits.
    MultipartRefusal passed(MultipartFault fault) const {
        switch (fault) {
            case MultipartFault::FilePart: return refuse(fault, kFileTooLarge);
            case MultipartFault::FileTotal: return refuse(fault, kFilesTooLarge);
            case MultipartFault::FileCount: return refuse(fault, kTooManyFiles);
            default: break;
        }
        return refuse(MultipartFault::FileName, kNoFileName);
    }

    Request& req_;
    MultipartOptions opts_;
    std::vector<MultipartPart> parts_;    // the parts kept so far, in body order
    std::optional<std::string> reading_;  // the name of the part whose headers were read and bytes are not done
    std::uint64_t file_total_ = 0;
    std::size_t files_ = 0;
    std::string buf_;
    std::string delim_;
    bool eof_ = false;
    char chunk_[65536];
    std::optional<FileSink> sink_;
};

}  // namespace

asio::awaitable<MultipartResult> multipart_body(Request& req) {
    MultipartOptions opts;
    auto parts = co_await multipart_body(req, opts);
    co_return parts;
}

asio::awaitable<MultipartResult> multipart_body(Request& req, const MultipartOptions& opts) {
    auto ct = req.header("content-type");
    auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
    if (!boundary) co_return std::unexpected(MultipartRefusal{MultipartFault::Boundary, std::nullopt, kBadBoundary});
    // Named values only in the co_await: g++ 12 frees non-trivial temporaries there too early.
    auto reader = std::make_unique<Reader>(req, opts);
    std::string b = *boundary;
    auto parts = co_await reader->run(std::move(b));
    co_return parts;
}

}  // namespace http
