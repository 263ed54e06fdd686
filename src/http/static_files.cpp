#include "http/static_files.hpp"

#include "runtime/runtime.hpp"

#include <fstream>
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
        {"css", "text/css"}, {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
        {"html", "text/html"}, {"htm", "text/html"}, {"txt", "text/plain"}, {"svg", "image/svg+xml"},
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"map", "application/json"}, {"wasm", "application/wasm"},
        {"pdf", "application/pdf"}, {"xml", "application/xml"}, {"webmanifest", "application/manifest+json"},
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

struct FileRead {
    bool found = false;
    std::string body;
};

FileRead read_inside(const std::filesystem::path& dir, const std::string& rel) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto root = fs::canonical(dir, ec);
    if (ec) return {};
    auto target = fs::canonical(root / rel, ec);
    if (ec) return {};
    // Symbolic links are followed only while they stay inside the directory.
    auto r = target.lexically_relative(root);
    if (r.empty() || r.native().starts_with("..")) return {};
    if (!fs::is_regular_file(target, ec)) return {};
    std::ifstream in(target, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return FileRead{true, ss.str()};
}

}  // namespace

Router static_files(std::string prefix, std::filesystem::path dir) {
    Router r;
    auto shared = std::make_shared<const std::filesystem::path>(std::move(dir));
    r.get(prefix + "/{*path}", [shared](Request& req) -> asio::awaitable<Response> {
        std::string rel(req.param("path").value_or(""));
        if (!safe_relative(rel)) co_return Response(404);
        auto job = [shared, rel] { return read_inside(*shared, rel); };
        FileRead file = co_await runtime::run_blocking(std::move(job));
        if (!file.found) co_return Response(404);
        Response res(200);
        res.headers.set("content-type", std::string(content_type_for(rel)));
        res.body = std::move(file.body);
        co_return res;
    });
    return r;
}

}  // namespace http
