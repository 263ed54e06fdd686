#pragma once
// The bytes of every upload live in the uploads directory at a path computed from the repository UUID, the
// upload UUID and the content type stored in the upload row; no path is stored anywhere. Callers always pass
// the stored content type, so write, read and remove of one upload meet the same file.
//
// The file operations run on the blocking pool while the calling coroutine waits; each answers the
// operating system's error, never throws.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/uuid.hpp"

namespace files {

template <class T>
using IoResult = std::expected<T, std::error_code>;

// base / the first three characters of the UUID text / the whole UUID text.
std::filesystem::path uuid_dir(const std::filesystem::path& base, const base::uuid::Uuid& uuid);

// The text before the first ";", trimmed of Unicode white space, ASCII letters lower-cased; may be empty.
std::string declared_content_type(std::string_view declared);

// The declared type every face passes to normalize_content_type: the text as given, white space and ";" included
// (cleaning makes those the empty type), or "application/octet-stream" for a file that declares none.
std::string declared_or_octet_stream(const std::optional<std::string>& declared);

// The file extension of a content type (cleaned first); "bin" for anything not in the table.
std::string_view extension_for(std::string_view content_type);

// The staging place every server of the uploads directory shares: inside it, so storing a staged file is a rename.
std::filesystem::path staging_root(const std::filesystem::path& uploads_dir);
// Where this process's upload bodies stream while a request is read: its own folder in the staging place, named
// after its server's id (runtime::server_marks::own_folder_name), or the place itself when it has none. A
// folder whose server has ended is removed by a live server's pass once the database says so (files::sweep_staging).
std::filesystem::path staging_dir(const std::filesystem::path& uploads_dir);
// Makes the staging directory when it is missing, on the blocking pool; false when it cannot be made.
boost::asio::awaitable<bool> make_staging_dir(std::filesystem::path uploads_dir);

std::filesystem::path upload_path(const std::filesystem::path& uploads_dir, const base::uuid::Uuid& repo_uuid,
                                  const base::uuid::Uuid& upload_uuid, std::string_view content_type);

// The content type to store: a recognised file signature always wins; otherwise the cleaned declared type,
// except that a declared "application/octet-stream" over valid UTF-8 (or nothing) becomes "text/plain". A
// declared type that cleans to nothing (empty, blank, or beginning with ";") stays empty, stored under "bin".
// Callers with no declaration at all pass "application/octet-stream". Any declared text is taken: the result
// is a valid media type only when the declared one is (base::media_type::valid).
std::string normalize_content_type(std::string_view declared, std::string_view bytes);

// The same judgement over a file's bytes, read in pieces on the blocking pool (the file is never held whole);
// an unreadable file is an error.
boost::asio::awaitable<IoResult<std::string>> normalize_file_content_type(std::string declared, std::filesystem::path file);

// Moves a file already written elsewhere on the same file system (a staged request part) to the upload's
// path, creating the missing directories.
boost::asio::awaitable<IoResult<void>> place_upload_file(std::filesystem::path uploads_dir, base::uuid::Uuid repo_uuid,
                                                         base::uuid::Uuid upload_uuid, std::string content_type,
                                                         std::filesystem::path staged);

// Decodes `text`, base64 that base::base64::decoded_size accepted, into a new file in `staging` (made when
// missing) a slice at a time, so that the bytes are never held whole beside the text. The file's path; the
// caller stores or removes it.
boost::asio::awaitable<IoResult<std::filesystem::path>> stage_base64(std::filesystem::path staging, std::string_view text);

// Creates the missing directories, then the file (truncating an existing one). A failed write may leave a
// partial file: callers remove it.
boost::asio::awaitable<IoResult<void>> write_upload_bytes(std::filesystem::path uploads_dir, base::uuid::Uuid repo_uuid,
                                                          base::uuid::Uuid upload_uuid, std::string content_type, std::string bytes);
boost::asio::awaitable<IoResult<std::string>> read_upload_bytes(std::filesystem::path uploads_dir, base::uuid::Uuid repo_uuid,
                                                                base::uuid::Uuid upload_uuid, std::string content_type);
// A file that does not exist counts as removed; directories stay.
boost::asio::awaitable<IoResult<void>> remove_upload_bytes(std::filesystem::path uploads_dir, base::uuid::Uuid repo_uuid,
                                                           base::uuid::Uuid upload_uuid, std::string content_type);

}  // namespace files
