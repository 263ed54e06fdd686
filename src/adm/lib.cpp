#include "adm/lib.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "adm/migrator.hpp"
#include "base/conninfo_mask.hpp"
#include "pg/pool.hpp"

namespace adm::lib {
namespace {

using boost::asio::awaitable;

constexpr const char* kExampleUrl = "postgres://voskarn:password@localhost:5432/voskarn";

// One connection with the pool that owns it; the session is released before the pool goes.
struct Connection {
    std::shared_ptr<pg::Pool> pool;
    std::optional<pg::Session> session;
};

awaitable<std::expected<Connection, pg::Error>> connect_one(const std::string& url) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto pool = pg::Pool::create(executor, {.url = url, .max_connections = 1});
    if (!pool) co_return std::unexpected(pool.error());
    auto session = co_await (*pool)->session();
    if (!session) co_return std::unexpected(session.error());
    co_return Connection{*pool, std::move(*session)};
}

AdmResult<boost::urls::url> parse_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_scheme())
        return std::unexpected(AdmError(parsed ? "relative URL without a base" : parsed.error().message())
                                   .context(fmt::format("parse {}", base::conninfo::mask(url))));
    return boost::urls::url(*parsed);
}

constexpr const char* kDatabaseExists =
    "-- $1 - database name\n"
    "select exists(select 1 from pg_database where datname = $1) as exists";

constexpr const char* kTerminateConnections =
    "-- $1 - database name\n"
    "select pg_terminate_backend(pid) from pg_stat_activity where datname = $1 and pid <> pg_backend_pid()";

constexpr const char* kRelationExists =
    "-- $1 - qualified relation name (\"public.<name>\")\n"
    "select to_regclass($1) is not null as exists";

// A database name cannot be bound as a parameter, so these two statements are built at run time, the name
// going in only as an identifier quoted by quote_identifier.
std::string create_database_sql(std::string_view name) {
    return "-- no parameters\n"
           "create database " +
           quote_identifier(name);
}

std::string drop_database_sql(std::string_view name) {
    return "-- no parameters\n"
           "drop database if exists " +
           quote_identifier(name);
}

}  // namespace

AdmResult<std::string> database_name_from_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    std::string_view path = parsed->encoded_path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty())
        return std::unexpected(AdmError(fmt::format("database URL must include a database name, for example {}", kExampleUrl)));
    if (path.find('/') != std::string_view::npos)
        return std::unexpected(AdmError("database URL path must contain exactly one database name"));
    // Connections made from this URL read the name percent-decoded; the name created and dropped must be
    // the same one they reach.
    return boost::urls::pct_string_view(boost::urls::string_view(path.data(), path.size())).decode();
}

AdmResult<std::string> admin_database_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    parsed->set_encoded_path("/postgres");
    return std::string(parsed->buffer());
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

awaitable<AdmResult<>> create_database(std::string url) {
    auto name = database_name_from_url(url);
    if (!name) co_return std::unexpected(name.error());
    auto admin_url = admin_database_url(url);
    if (!admin_url) co_return std::unexpected(admin_url.error());

    auto conn = co_await connect_one(*admin_url);
    if (!conn) co_return std::unexpected(from_pg(conn.error()).context("connect to admin database"));
    pg::Executor ex(*conn->session);

    auto exists = co_await ex.query_one(kDatabaseExists, *name);
    if (!exists) co_return std::unexpected(from_pg(exists.error()).context("check database existence"));
    if (exists->get<bool>("exists")) co_return AdmResult<>{};

    auto created = co_await ex.execute(create_database_sql(*name));
    if (!created) co_return std::unexpected(from_pg(created.error()).context(fmt::format("create database {}", *name)));
    co_return AdmResult<>{};
}

awaitable<AdmResult<>> drop_database(std::string url) {
    auto name = database_name_from_url(url);
    if (!name) co_return std::unexpected(name.error());
    auto admin_url = admin_database_url(url);
    if (!admin_url) co_return std::unexpected(admin_url.error());

    auto conn = co_await connect_one(*admin_url);
    if (!conn) co_return std::unexpected(from_pg(conn.error()).context("connect to admin database"));
    pg::Executor ex(*conn->session);

    auto terminated = co_await ex.query(kTerminateConnections, *name);
    if (!terminated)
        co_return std::unexpected(from_pg(terminated.error()).context(fmt::format("terminate active connections to {}", *name)));

    auto dropped = co_await ex.execute(drop_database_sql(*name));
    if (!dropped) co_return std::unexpected(from_pg(dropped.error()).context(fmt::format("drop database {}", *name)));
    co_return AdmResult<>{};
}

awaitable<AdmResult<>> reset_database(cli::MigrateArgs args) {
    if (auto r = co_await drop_database(args.database.database_url); !r) co_return r;
    if (auto r = co_await create_database(args.database.database_url); !r) co_return r;
    co_return co_await run_migrations(std::move(args));
}

awaitable<AdmResult<bool>> relation_exists(pg::Session& session, std::string name) {
    auto row = co_await pg::Executor(session).query_one(kRelationExists, "public." + name);
    if (!row) co_return std::unexpected(from_pg(row.error()).context(fmt::format("check relation {}", name)));
    co_return row->get<bool>("exists");
}

awaitable<AdmResult<>> ensure_migrations_tracked(std::string url) {
    auto conn = co_await connect_one(url);
    if (!conn) co_return std::unexpected(from_pg(conn.error()).context(fmt::format("connect to database {}", base::conninfo::mask(url))));
    auto tracked = co_await relation_exists(*conn->session, kTrackingTable);
    if (!tracked) co_return std::unexpected(tracked.error());
    auto users = co_await relation_exists(*conn->session, "user_");
    if (!users) co_return std::unexpected(users.error());
    if (*users && !*tracked)
        co_return std::unexpected(
            AdmError(fmt::format("database schema exists but is not tracked by {} migrations; run `voskarn-adm migrate reset-db "
                                 "--database-url=...` to recreate it with tracked migration state",
                                 kRunnerName)));
    co_return AdmResult<>{};
}

awaitable<AdmResult<>> run_migrations(cli::MigrateArgs args) {
    const std::string& url = args.database.database_url;
    if (auto r = co_await ensure_migrations_tracked(url); !r) co_return r;

    auto executor = co_await boost::asio::this_coro::executor;
    // A pool of zero connections could never hand one out; the runner needs one.
    std::size_t max = std::max<std::uint32_t>(args.database_max_connections, 1);
    auto pool = pg::Pool::create(executor, {.url = url, .max_connections = max});
    auto connect_error = [&](const pg::Error& e) {
        return from_pg(e).context(fmt::format("connect to database {}", base::conninfo::mask(url)));
    };
    if (!pool) co_return std::unexpected(connect_error(pool.error()));
    auto session = co_await (*pool)->session();
    if (!session) co_return std::unexpected(connect_error(session.error()));

    auto applied = co_await migrator::run(*session, migrations::all());
    if (!applied) co_return std::unexpected(applied.error().context("apply pending migrations"));
    co_return AdmResult<>{};
}

}  // namespace adm::lib
