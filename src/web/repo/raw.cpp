#include "web/repo/raw.hpp"

#include <array>

#include "base/unicode.hpp"
#include "http/headers.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes{{
    {"gif", "image/gif"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"pnz", "image/png"},
    {"webp", "image/webp"},
}};

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

std::string_view trim_slashes(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file_name.substr(dot + 1);
}

std::optional<std::string> image_type_for(std::string_view file_name) {
    auto ext = file_extension(file_name);
    if (!ext) return std::nullopt;
    std::string lower = base::unicode::ascii_lower(*ext);
    for (const auto& [e, type] : kImageTypes)
        if (e == lower) return std::string(type);
    return std::nullopt;
}

http::Response file_content_response(std::string content, std::string_view file_name, bool download) {
    std::string type = "application/octet-stream";
    if (is_text(content)) type = "text/plain; charset=utf-8";
    else if (auto image = image_type_for(file_name)) type = *image;
    http::Response res(200);
    res.header("content-type", std::move(type));
    res.header("x-content-type-options", "nosniff");
    if (download) res.header("content-disposition", http::attachment_disposition(file_name));
    res.body = std::move(content);
    return res;
}

std::expected<http::Response, WebError> serve_commit_file(git_repository* repo, const git::Oid& commit_id, std::string_view path,
                                                          bool download) {
    git_commit* c_raw = nullptr;
    if (git_commit_lookup(&c_raw, repo, commit_id.ptr()) != 0) return std::unexpected(not_found("repo_commit"));
    git::CommitPtr commit(c_raw);
    git_tree* t_raw = nullptr;
    if (git_commit_tree(&t_raw, commit.get()) != 0) return std::unexpected(not_found("repo_tree"));
    git::TreePtr root(t_raw);
    std::string_view trimmed = trim_slashes(path);
    if (trimmed.empty()) return std::unexpected(not_found("repo_tree"));
    // Each segment is matched byte for byte, walking down one tree at a time ("." and ".." are plain names).
    git::TreePtr current;
    git_tree* dir = root.get();
    std::size_t pos = 0;
    git::Oid last;
    while (true) {
        std::size_t slash = trimmed.find('/', pos);
        std::string name(trimmed.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        const git_tree_entry* e = git_tree_entry_byname(dir, name.c_str());
        if (!e || name.find('\0') != std::string::npos) return std::unexpected(not_found("repo_blob"));
        last = git::Oid(*git_tree_entry_id(e));
        if (slash == std::string_view::npos) break;
        git_tree* sub = nullptr;
        if (git_tree_lookup(&sub, repo, last.ptr()) != 0) return std::unexpected(not_found("repo_blob"));
        current.reset(sub);
        dir = sub;
        pos = slash + 1;
    }
    git_blob* b_raw = nullptr;
    if (git_blob_lookup(&b_raw, repo, last.ptr()) != 0) return std::unexpected(not_found("repo_blob"));
    git::BlobPtr blob(b_raw);
    std::string content(static_cast<const char*>(git_blob_rawcontent(blob.get())), static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    return file_content_response(std::move(content), path_file_name(trimmed), download);
}

}  // namespace web::repo
