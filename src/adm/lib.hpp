#pragma once
// The database commands of voskarn-adm: create, drop and reset the target database and bring its schema
// up to date with the migrations the program carries.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adm/cli.hpp"
#include "adm/error.hpp"

namespace pg {
class Session;
}

namespace adm::lib {

// The name of the migration runner's tracking table.
inline constexpr const char* kTrackingTable = "_voskarn_migrations";

// The target database: the URL path without its leading slashes, which must be exactly one segment.
AdmResult<std::string> database_name_from_url(std::string_view url);
// The same URL pointing at the maintenance database "postgres" (credentials and query kept).
AdmResult<std::string> admin_database_url(std::string_view url);
// The name as a double-quoted SQL identifier, inner quotes doubled.
std::string quote_identifier(std::string_view name);

boost::asio::awaitable<AdmResult<>> create_database(std::string url);
boost::asio::awaitable<AdmResult<>> drop_database(std::string url);
boost::asio::awaitable<AdmResult<>> reset_database(cli::MigrateArgs args);
boost::asio::awaitable<AdmResult<>> run_migrations(cli::MigrateArgs args);
boost::asio::awaitable<AdmResult<>> ensure_migrations_tracked(std::string url);
// Whether a table, view, index or sequence of that name exists in schema public.
boost::asio::awaitable<AdmResult<bool>> relation_exists(pg::Session& session, std::string name);

}  // namespace adm::lib
