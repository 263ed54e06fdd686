#pragma once
// Raw file answers: the bytes of one file with a type chosen from the bytes and the name. Text is plain text,
// four image types pass by their extension, everything else is a download stream type; every answer says
// nosniff, so nothing served here (HTML, SVG, scripts) can run as a page of this site.
#include <optional>
#include <string>
#include <string_view>

#include "git/libgit2.hpp"
#include "http/response.hpp"
#include "web/error.hpp"

namespace web::repo {

// "image/png", "image/jpeg", "image/gif" or "image/webp" for a name whose extension says so (letter case
// aside); none otherwise.
std::optional<std::string> image_type_for(std::string_view file_name);
// The text after the last "." that is not the first character; none without one.
std::optional<std::string_view> file_extension(std::string_view file_name);

http::Response file_content_response(std::string content, std::string_view file_name, bool download);

// The file at `path` (trimmed of "/") in the commit's tree, answered as a raw file: NotFound "repo_tree" for an
// unreadable tree or an empty path, "repo_blob" for anything that is not a file there. Blocking.
std::expected<http::Response, WebError> serve_commit_file(git_repository* repo, const git::Oid& commit, std::string_view path,
                                                          bool download);

}  // namespace web::repo
