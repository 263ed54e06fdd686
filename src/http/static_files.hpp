#pragma once
// Files of one directory under a URL prefix ("/static"). A path that would leave the directory ("..",
// encoded or not, backslashes, NUL, symbolic links pointing outside) is not found. A folder, the prefix itself
// included, answers with its "index.html" (never a listing); without one it is not found. Each answer carries an
// entity tag of the content (If-None-Match answers 304) and "cache-control: no-cache"; text types go out
// gzip-compressed to clients that take it. Files are read, hashed and compressed once, again when they change.
#include "http/router.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace http {

Router static_files(std::string prefix, std::filesystem::path dir);

// The content type for a file name by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view filename);

}  // namespace http
