#pragma once
// Database connection strings with their passwords hidden, for every message that names one. Both forms the
// database client reads are covered: a URL ("postgres://user:secret@host/db?password=secret") and a
// key=value string ("host=h password='se cret'"); a malformed one is masked as far as it reads, leaning
// toward hiding more.
//
//   spdlog::error("connect to {}", base::conninfo::mask(url));
//   return base::conninfo::mask_in(client_error, url);
#include <string>
#include <string_view>

namespace base::conninfo {

// The text that stands for each hidden password.
inline constexpr std::string_view kMask = "****";

// `conninfo` with every password replaced by kMask: the password of a URL's user information, the value of
// each `password` query parameter (its name percent-decoded, in any letter case), the value of each
// `password` key of a key=value string (quoted or not), and those of a URL or key=value string given as the
// value of `dbname`.
std::string mask(std::string_view conninfo);

// `message` (one that may quote `conninfo` or pieces of it, as the database client's parse faults do) with
// each occurrence of `conninfo` masked, and every password of it hidden wherever the message quotes it in
// double quotes, or anywhere when it is at least four bytes long (as written and percent-decoded).
std::string mask_in(std::string_view message, std::string_view conninfo);

}  // namespace base::conninfo
