#include "http/static_files.hpp"

#include "base/hex.hpp"
#include "runtime/runtime.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <expected>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>

namespace http {

std::string_view content_type_for(std::string_view name) {
    auto dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos)
        for (char c : name.substr(dot + 1)) ext += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    struct E {
        const char* ext;
        const char* type;
    };
    static const E table[] = {
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"txt", "text/plain"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"map", "application/json"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"xml", "application/xml"},
        {"webmanifest", "application/manifest+json"},
    };
    for (const auto& e : table)
        if (ext == e.ext) return e.type;
    return "application/octet-stream";
}

namespace {

// The decoded rest of the path, refused when any piece could step outside the directory.
bool safe_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
    std::size_t i = 0;
    for (;;) {
        auto j = rel.find('/', i);
        auto seg = rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (j == std::string_view::npos) return true;
        i = j + 1;
    }
}

// One file as it is served: its bytes, the gzip form of text types, and the entity tag of its content. Kept
// until the file's size or time changes, so a file is read, hashed and compressed once.
struct Served {
    std::filesystem::file_time_type mtime;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const std::string> gzip;  // null when not worth it
    std::string etag;                         // "<hash>" for the plain bytes; the gzip form adds "-gz"
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Served>, std::less<>> files;
};

bool compressible(std::string_view type) {
    return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" || type == "application/xml" ||
           type == "application/manifest+json" || type == "application/wasm";
}

std::string content_hash(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return base::hex::encode(std::string_view(reinterpret_cast<const char*>(md), 16));
}

std::shared_ptr<const std::string> gzip_of(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END || out.size() >= bytes.size()) return nullptr;
    return std::make_shared<const std::string>(std::move(out));
}

// Why a file is not served: it is not there (or not inside the directory), or it is there and could not be read
// (the process out of descriptors, say), which is the server's failure and never "not found".
enum class StaticFault { Missing, Unreadable };

// A file inside the directory, and the name its type is judged by. `rel` empty names the directory itself.
struct Found {
    std::shared_ptr<const Served> served;
    std::string name;
};

// Where `path` leads once every link is followed, when that stays inside `root` (the root itself included).
std::optional<std::filesystem::path> inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    auto target = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    // Symbolic links are followed only while they stay inside the directory.
    auto r = target.lexically_relative(root);
    if (r.empty() || r.native().starts_with("..")) return std::nullopt;
    return target;
}

std::expected<Found, StaticFault> read_inside(const std::filesystem::path& dir, const std::string& rel, Cache& cache) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto root = fs::canonical(dir, ec);
    if (ec) return std::unexpected(StaticFault::Missing);
    auto target = inside(root, rel.empty() ? root : root / rel);
    if (!target) return std::unexpected(StaticFault::Missing);
    std::string name = rel;
    // A folder answers with its index page, never with a listing; the page is judged inside as any file is.
    if (fs::is_directory(*target, ec)) {
        target = inside(root, *target / "index.html");
        if (!target) return std::unexpected(StaticFault::Missing);
        name = "index.html";
    }
    if (!fs::is_regular_file(*target, ec)) return std::unexpected(StaticFault::Missing);
    const auto mtime = fs::last_write_time(*target, ec);
    if (ec) return std::unexpected(StaticFault::Missing);
    const auto size = fs::file_size(*target, ec);
    if (ec) return std::unexpected(StaticFault::Missing);
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.files.find(target->native());
        if (it != cache.files.end() && it->second->mtime == mtime && it->second->size == size) return Found{it->second, std::move(name)};
    }
    std::ifstream in(*target, std::ios::binary);
    if (!in) return std::unexpected(StaticFault::Unreadable);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(StaticFault::Unreadable);
    auto served = std::make_shared<Served>();
    served->mtime = mtime;
    served->size = size;
    auto body = std::make_shared<const std::string>(ss.str());
    served->etag = content_hash(*body);
    if (body->size() >= 256 && compressible(content_type_for(name))) served->gzip = gzip_of(*body);
    served->body = std::move(body);
    std::lock_guard lock(cache.mutex);
    cache.files[target->native()] = served;
    return Found{std::move(served), std::move(name)};
}

// Whether an If-None-Match list names the tag (either form, weak or strong) or is "*".
bool none_match(std::string_view header, std::string_view etag) {
    for (std::size_t at = 0; at < header.size();) {
        auto comma = header.find(',', at);
        std::string_view item = header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        at = comma == std::string_view::npos ? header.size() : comma + 1;
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == "*") return true;
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item.size() < 2 || item.front() != '"' || item.back() != '"') continue;
        item = item.substr(1, item.size() - 2);
        if (item.ends_with("-gz")) item.remove_suffix(3);
        if (item == etag) return true;
    }
    return false;
}

// Whether the client takes gzip: the coding (or "*") listed without q=0.
bool accepts_gzip(std::string_view header) {
    for (std::size_t at = 0; at < header.size();) {
        auto comma = header.find(',', at);
        std::string_view item = header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        at = comma == std::string_view::npos ? header.size() : comma + 1;
        auto semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
        while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
        std::string lower;
        for (char c : coding) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (lower != "gzip" && lower != "*") continue;
        if (semi == std::string_view::npos) return true;
        std::string_view params = item.substr(semi + 1);
        auto q = params.find("q=");
        if (q == std::string_view::npos) return true;
        std::string_view value = params.substr(q + 2);
        return !(value.starts_with("0") && value.find_first_not_of("0. ") == std::string_view::npos);
    }
    return false;
}

}  // namespace

Router static_files(std::string prefix, std::filesystem::path dir) {
    Router r;
    auto shared = std::make_shared<const std::filesystem::path>(std::move(dir));
    auto cache = std::make_shared<Cache>();
    auto serve = [shared, cache](Request& req) -> asio::awaitable<Response> {
        std::string rel(req.param("path").value_or(""));
        // "dir/" names the folder as "dir" does; the prefix alone, with or without its "/", the root folder.
        if (rel.ends_with('/')) rel.pop_back();
        if (!rel.empty() && !safe_relative(rel)) co_return Response(404);
        Cache* c = cache.get();
        auto job = [shared, rel, c] { return read_inside(*shared, rel, *c); };
        auto read = co_await runtime::run_blocking(std::move(job));
        if (!read) co_return Response(read.error() == StaticFault::Missing ? 404 : 500);
        std::shared_ptr<const Served> file = std::move(read->served);
        const std::string& name = read->name;
        const bool gzip = file->gzip && accepts_gzip(req.header("accept-encoding").value_or(""));
        Response res(200);
        // Stored, but asked again every time: a page never runs an old script beside a new stylesheet, and
        // the question costs a 304 without a body.
        res.headers.set("cache-control", "no-cache");
        res.headers.set("etag", "\"" + file->etag + (gzip ? "-gz" : "") + "\"");
        if (file->gzip) res.headers.set("vary", "accept-encoding");
        if (auto asked = req.header("if-none-match"); asked && none_match(*asked, file->etag)) {
            res.status = 304;
            co_return res;
        }
        res.headers.set("content-type", std::string(content_type_for(name)));
        if (gzip) {
            res.headers.set("content-encoding", "gzip");
            res.body = *file->gzip;
        } else {
            res.body = *file->body;
        }
        co_return res;
    };
    r.get(prefix, serve);
    r.get(prefix + "/", serve);
    r.get(prefix + "/{*path}", serve);
    return r;
}

}  // namespace http
