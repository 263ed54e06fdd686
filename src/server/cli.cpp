/*
 * Turns the arguments and environment into a ServerCli, or into an exit status once help, the
 * version or an error has been printed. One table of options drives both halves: the command-line
 * library gathers each option's raw text, then that text, or the table's default, goes through a
 * reader chosen by field name. A reader returns nothing on success and a message on failure, and
 * the first failure ends the parse with status 2. Required options left out are gathered and
 * reported together, after the values that were given have been read.
 */
#include "server/cli.hpp"

#include "base/byte_size.hpp"
#include "base/duration.hpp"
#include "base/url.hpp"
#include "limits/subject.hpp"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>

namespace server {

// Reads "a.b.c.d:port" or "[v6]:port", the latter with an optional numeric zone, and resolves no
// host names. Every failure gives the same message, so a caller can tell a bad address from a good
// one only by which alternative the result holds.
std::variant<SocketAddress, std::string> read_socket_address(const std::string& text) {
    const std::string bad = "invalid socket address syntax";
    SocketAddress out;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The size is tested before the character after the bracket is read, so "[::1]" with no
        // port is refused without indexing past the end.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
        std::string inner = text.substr(1, close - 1);
        std::string addr = inner, scope;
        if (auto pct = inner.find('%'); pct != std::string::npos) {
            addr = inner.substr(0, pct);
            scope = inner.substr(pct + 1);
            // Only a numeric zone is taken: "[fe80::1%2]:80" passes, while "%eth0" or a bare "%"
            // is refused.
            if (scope.empty() || scope.find_first_not_of("0123456789") != std::string::npos) return bad;
        }
        in6_addr a;
        // The zone was cut off first because inet_pton knows only the address itself; it is put
        // back in the stored text below.
        if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) return bad;
        out.ip = scope.empty() ? addr : addr + "%" + scope;
        // In "[::1]:80" the bracket closes at 4, the colon is at 5 and the port starts at 6. If
        // nothing follows the colon this is an empty string, which the port check refuses.
        port = text.substr(close + 2);
    } else {
        auto colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the last group, so "::1:80" is refused.
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return bad;
        std::string addr = text.substr(0, colon);
        // Dotted decimal only: four numbers 0-255 without leading zeros.
        in_addr a;
        if (std::count(addr.begin(), addr.end(), '.') != 3 || inet_pton(AF_INET, addr.c_str(), &a) != 1) return bad;
        out.ip = addr;
        port = text.substr(colon + 1);
    }
    // Checked before std::stoul, which would throw on text without digits and would accept a sign
    // or leading blanks. Five digits also fit its result, so a value such as 99999 gets as far as
    // the range test below. Port 0 passes, and so do leading zeros: "00080" is 80.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return bad;
    unsigned long p = std::stoul(port);
    if (p > 65535) return bad;
    out.port = static_cast<std::uint16_t>(p);
    return out;
}

namespace {

// One row for each option. A new row needs a branch in apply for its field, or any value it gets
// ends in "unknown field".
struct OptionDef {
    const char* field;
    // Must hold a long form starting with "--", as long_flag looks for it to name the option in
    // errors.
    const char* flags;
    const char* env;
    const char* value_name;
    const char* help;
    const char* default_text;  // nullptr: none
    // Looked at only when the row has no default text; a default always satisfies the option.
    bool required;
    const char* long_help = nullptr;  // what --help shows in place of `help`; -h shows `help`
};

// Field order is the order of the help output.
const OptionDef kOptionDefs[] = {
    {"listen", "-l,--listen", "LISTEN", "LISTEN", "Address for the HTTP server to listen on", "127.0.0.1:7327", false},
    {"base_url", "--base-url", "BASE_URL", "BASE_URL", "Canonical public base URL used for absolute links", nullptr, true},
    {"api_base_url", "--api-base-url", "API_BASE_URL", "API_BASE_URL", "Canonical public base URL for the API surface", nullptr, false,
     "Canonical public base URL for the API surface.\n\nDefaults to `{BASE_URL}api/` when not provided."},
    {"git_base_url", "--git-base-url", "GIT_BASE_URL", "GIT_BASE_URL", "Canonical public base URL for git clone operations", nullptr, false,
     "Canonical public base URL for git clone operations.\n\nDefaults to `BASE_URL` when not provided."},
    {"database_url", "--database-url", "DATABASE_URL", "DATABASE_URL", "Database URL", nullptr, true,
     "Database URL.\n\nExample: `postgres://localhost/voskarn`"},
    {"database_max_connections", "--database-max-connections", "DATABASE_MAX_CONNECTIONS", "DATABASE_MAX_CONNECTIONS",
     "Max DB connections for the server", "1", false},
    {"database_progress_timeout", "--database-progress-timeout", "DATABASE_PROGRESS_TIMEOUT", "DATABASE_PROGRESS_TIMEOUT",
     "How long a database round (a statement or a batch, sent and answered) may move nothing either way before its "
     "connection is closed and the request answered with the database's failure.  Keep it above the longest "
     "statement the server runs: lock calls bound theirs at 5s",
     "60s", false},
    {"database_lock_timeout", "--database-lock-timeout", "DATABASE_LOCK_TIMEOUT", "DATABASE_LOCK_TIMEOUT",
     "How long a statement may wait for a row or other lock before it fails and the request answers with the "
     "database's failure, so a lock held from outside the server holds only the requests that need it.  Keep it "
     "below the 30s a request waits for a free database connection",
     "10s", false},
    {"templates_dir", "--templates-dir", "TEMPLATES_DIR", "TEMPLATES_DIR", "Directory containing web templates", nullptr, false},
    {"static_dir", "--static-dir", "STATIC_DIR", "STATIC_DIR", "Directory containing static web assets", nullptr, false},
    {"repos_dir", "--repos-dir", "REPOS_DIR", "REPOS_DIR", "Directory containing git repositories", nullptr, true},
    {"uploads_dir", "--uploads-dir", "UPLOADS_DIR", "UPLOADS_DIR", "Directory containing file uploads", nullptr, true},
    {"uploads_max_size", "--uploads-max-size", "UPLOADS_MAX_SIZE", "UPLOADS_MAX_SIZE", "Maximum file upload size", "10 MiB", false},
    {"uploads_max_group_members", "--uploads-max-group-members", "UPLOADS_MAX_GROUP_MEMBERS", "UPLOADS_MAX_GROUP_MEMBERS",
     "Maximum number of files in one upload group", "50", false},
    {"uploads_max_group_size", "--uploads-max-group-size", "UPLOADS_MAX_GROUP_SIZE", "UPLOADS_MAX_GROUP_SIZE",
     "Maximum aggregate byte size of one upload group", "100 MiB", false},
    {"sse_timeout", "--sse-timeout", "VOSKARN_SSE_TIMEOUT", "SSE_TIMEOUT", "Maximum lifetime of an SSE connection", "5m", false},
    {"sse_keepalive_interval", "--sse-keepalive-interval", "VOSKARN_SSE_KEEPALIVE_INTERVAL", "SSE_KEEPALIVE_INTERVAL",
     "Keepalive interval for SSE comment frames", "60s", false},
    {"sse_retry", "--sse-retry", "VOSKARN_SSE_RETRY", "SSE_RETRY", "SSE reconnect retry hint", "0s", false},
    {"rate_limit_settings_cache", "--rate-limit-settings-cache", "RATE_LIMIT_SETTINGS_CACHE", "RATE_LIMIT_SETTINGS_CACHE",
     "How long to cache rate limit settings in memory before reloading from the database.  `0s` means re-read on every access", "0s",
     false},
    {"timer_tick_interval", "--timer-tick-interval", "TIMER_TICK_INTERVAL", "TIMER_TICK_INTERVAL",
     "How often the timer scheduler looks for due timers", "30s", false},
    {"server_lease", "--server-lease", "SERVER_LEASE", "SERVER_LEASE",
     "How long this server's lease in the database's table of servers lasts; it is renewed every quarter of it, and once "
     "it lapses other servers take what this one owned",
     "20s", false},
    {"write_timeout", "--write-timeout", "WRITE_TIMEOUT", "WRITE_TIMEOUT",
     "How long a write to a client may make no progress before the connection is closed and the work behind its "
     "answer stops",
     "15s", false},
    {"long_jobs", "--long-jobs", "LONG_JOBS", "LONG_JOBS",
     "Most long jobs of one kind (Git pack answers, commit lists filtered by a path) running at once; 0 picks one per "
     "processor, at most a quarter of the blocking threads",
     "0", false},
    {"long_jobs_per_address", "--long-jobs-per-address", "LONG_JOBS_PER_ADDRESS", "LONG_JOBS_PER_ADDRESS",
     "Most long jobs of one kind running at once for one client address; more wait briefly for their turn, then "
     "are answered 503",
     "4", false},
    {"background_git_jobs", "--background-git-jobs", "BACKGROUND_GIT_JOBS", "BACKGROUND_GIT_JOBS",
     "Most background Git jobs (fork clones) running at once; more wait their turn, their forks pending; 0 picks one "
     "per four processors, at most an eighth of the blocking threads",
     "0", false},
    {"background_git_jobs_per_user", "--background-git-jobs-per-user", "BACKGROUND_GIT_JOBS_PER_USER", "BACKGROUND_GIT_JOBS_PER_USER",
     "Most background Git jobs running at once for one user; 0 means one", "0", false},
    {"header_timeout", "--header-timeout", "HEADER_TIMEOUT", "HEADER_TIMEOUT",
     "How long a client may take to send a request's header, and how long an idle connection stays open", "15s", false},
    {"max_connections_per_address", "--max-connections-per-address", "MAX_CONNECTIONS_PER_ADDRESS", "MAX_CONNECTIONS_PER_ADDRESS",
     "Open connections one client address may hold; trusted proxies are not capped", "256", false},
    {"max_event_streams_per_user", "--max-event-streams-per-user", "MAX_EVENT_STREAMS_PER_USER", "MAX_EVENT_STREAMS_PER_USER",
     "Event streams (REST tail and MCP feed) one user may hold open at once", "16", false},
    {"session_lifetime", "--session-lifetime", "SESSION_LIFETIME", "SESSION_LIFETIME",
     "How long a web sign-in lasts before the session counts as signed out", "30d", false},
    {"trusted_proxies", "--trusted-proxies", "TRUSTED_PROXIES", "TRUSTED_PROXIES",
     "Comma-separated IP addresses of reverse proxies whose `x-forwarded-for` header names the client of a "
     "request.  Empty (the default) trusts no such header",
     nullptr, false},
};

// The part of the flags from "--" on: "-l,--listen" gives "--listen". Without a "--" the position
// would be npos and substr would throw.
std::string long_flag(const OptionDef& s) {
    std::string f = s.flags;
    auto p = f.find("--");
    return f.substr(p);
}

// Decimal digits with at most one leading plus, so "+7" is 7 while "-7" and " 7" are refused.
// `out` is written only on success.
std::optional<std::string> read_u32(const std::string& v, std::uint32_t& out) {
    std::string_view d = v;
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    // An empty text and a lone "+" both leave no digits, but they get different messages.
    if (d.empty()) return v.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    if (d.find_first_not_of("0123456789") != std::string_view::npos) return "invalid digit found in string";
    std::uint64_t n = 0;
    for (char c : d) {
        n = n * 10 + (c - '0');
        // Tested at every digit, not at the end: n is at most 4294967295 before each step, so ten
        // times it plus 9 still fits 64 bits and a text of any length cannot wrap round to a small
        // number. "4294967296" is refused at its last digit.
        if (n > 0xffffffffULL) return "number too large to fit in target type";
    }
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
}

// What is kept is the parsed URL written out again, not the text as typed, so later code sees the
// parser's form of it.
std::optional<std::string> read_url(const std::string& v, std::string& out) {
    auto u = base::url::parse(v);
    if (!u) return u.error();
    out = u->to_string();
    return std::nullopt;
}

// Sets no lower bound of its own; fields that cannot work with zero refuse it in apply after this
// returns.
std::optional<std::string> read_duration(const std::string& v, std::chrono::nanoseconds& out) {
    auto d = base::duration::parse(v);
    if (!d) return d.error();
    out = *d;
    return std::nullopt;
}

std::optional<std::string> read_bytes(const std::string& v, std::uint64_t& out) {
    auto b = base::byte_size::parse(v);
    if (!b) return b.error();
    out = *b;
    return std::nullopt;
}

// Refuses only an empty text. Whether the path exists, or is a directory, is not looked at here.
std::optional<std::string> read_path(const std::string& v, std::filesystem::path& out) {
    if (v.empty()) return "a value is required but none was supplied";
    out = v;
    return std::nullopt;
}

// Comma-separated IPv4 or IPv6 addresses (no ports, brackets, zones or ranges); blanks around entries are ignored.
std::optional<std::string> read_address_list(const std::string& v, std::vector<std::string>& out) {
    // The list is replaced, not added to. After an error it may hold the entries read before the
    // bad one.
    out.clear();
    std::size_t start = 0;
    // `<=` lets the loop run once more after a trailing comma, when start equals the size: substr
    // then gives an empty entry, which is skipped, and the missing comma ends the loop.
    while (start <= v.size()) {
        std::size_t comma = v.find(',', start);
        std::string entry = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For an entry of blanks alone the search gives npos and this erases everything; the next
        // search gives npos too, and npos + 1 is 0, so that erase works on the empty string
        // without harm.
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty()) {
            // The rate limiter's own reader: an address taken here is one it can hold.
            if (!limits::subject::IpAddress::parse(entry)) return "invalid IP address: " + entry;
            out.push_back(entry);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

// Applies one reader to the raw text of a field.
std::optional<std::string> apply(std::string_view field, const std::string& v, ServeArgs& a) {
    if (field == "listen") {
        auto r = read_socket_address(v);
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        a.listen = std::get<SocketAddress>(r);
        return std::nullopt;
    }
    if (field == "base_url") return read_url(v, a.base_url);
    // The optional is filled before the reader runs, so after an error it holds an empty string;
    // the caller gives up the whole parse then. With no value given this branch is not reached and
    // the optional stays as it was.
    if (field == "api_base_url") return read_url(v, a.api_base_url.emplace());
    if (field == "git_base_url") return read_url(v, a.git_base_url.emplace());
    if (field == "database_url") {
        // Kept as typed, with no check of its form. As this branch returns no error, the text,
        // which can hold a password, does not reach the message that quotes an invalid value.
        a.database_url = v;
        return std::nullopt;
    }
    if (field == "database_max_connections") {
        if (auto e = read_u32(v, a.database_max_connections)) return e;
        // A pool of no connections could never serve a request.
        if (a.database_max_connections == 0) return "must be at least 1";
        return std::nullopt;
    }
    if (field == "database_progress_timeout") {
        if (auto e = read_duration(v, a.database_progress_timeout)) return e;
        // Without a bound a round the server stopped answering holds its connection, and its row locks, for ever.
        if (a.database_progress_timeout.count() == 0) return "must be greater than zero";
        return std::nullopt;
    }
    if (field == "database_lock_timeout") {
        if (auto e = read_duration(v, a.database_lock_timeout)) return e;
        // Without a bound one statement waiting on a lock held from outside holds its connection as long as
        // that lock, and with a small pool every other request waits behind it.
        if (a.database_lock_timeout.count() == 0) return "must be greater than zero";
        return std::nullopt;
    }
    if (field == "templates_dir") return read_path(v, a.templates_dir.emplace());
    if (field == "static_dir") return read_path(v, a.static_dir.emplace());
    if (field == "repos_dir") return read_path(v, a.repos_dir);
    if (field == "uploads_dir") return read_path(v, a.uploads_dir);
    if (field == "uploads_max_size") return read_bytes(v, a.uploads_max_size);
    if (field == "uploads_max_group_members") return read_u32(v, a.uploads_max_group_members);
    if (field == "uploads_max_group_size") return read_bytes(v, a.uploads_max_group_size);
    if (field == "sse_timeout") return read_duration(v, a.sse_timeout);
    if (field == "sse_keepalive_interval") return read_duration(v, a.sse_keepalive_interval);
    if (field == "sse_retry") return read_duration(v, a.sse_retry);
    if (field == "rate_limit_settings_cache") return read_duration(v, a.rate_limit_settings_cache);
    if (field == "timer_tick_interval") {
        if (auto e = read_duration(v, a.timer_tick_interval)) return e;
        // The schedulers need a positive period; refusing here beats schedulers that never tick.
        if (a.timer_tick_interval.count() == 0) return "must be greater than zero";
        return std::nullopt;
    }
    if (field == "server_lease") {
        if (auto e = read_duration(v, a.server_lease)) return e;
        // A lease renewed every quarter of it needs a quarter of at least a millisecond.
        if (a.server_lease < std::chrono::milliseconds(40)) return "must be at least 40ms";
        return std::nullopt;
    }
    if (field == "write_timeout") {
        if (auto e = read_duration(v, a.write_timeout)) return e;
        // No timeout at all would let one client that stops reading hold its answer's work for ever.
        if (a.write_timeout.count() == 0) return "must be greater than zero";
        return std::nullopt;
    }
    // Zero is let through because it has a meaning here, a number picked from the processors; the
    // limit per address below has no such meaning and refuses it.
    if (field == "long_jobs") return read_u32(v, a.long_jobs);
    if (field == "long_jobs_per_address") {
        if (auto e = read_u32(v, a.long_jobs_per_address)) return e;
        if (a.long_jobs_per_address == 0) return "must be at least 1";
        return std::nullopt;
    }
    if (field == "background_git_jobs") return read_u32(v, a.background_git_jobs);
    if (field == "background_git_jobs_per_user") return read_u32(v, a.background_git_jobs_per_user);
    if (field == "header_timeout") {
        if (auto e = read_duration(v, a.header_timeout)) return e;
        // Without a bound a client that never finishes its header holds a descriptor for ever.
        if (a.header_timeout.count() == 0) return "must be greater than zero";
        return std::nullopt;
    }
    if (field == "max_connections_per_address" || field == "max_event_streams_per_user") {
        // Both fields follow the same rule, so one reference picks the target and the reading and
        // the zero test are written once.
        auto& n = field == "max_connections_per_address" ? a.max_connections_per_address : a.max_event_streams_per_user;
        if (auto e = read_u32(v, n)) return e;
        if (n == 0) return "must be at least 1";
        return std::nullopt;
    }
    if (field == "session_lifetime") {
        if (auto e = read_duration(v, a.session_lifetime)) return e;
        // A sign-in that lasts no time would count as signed out as soon as it was made.
        if (a.session_lifetime.count() == 0) return "must be greater than zero";
        return std::nullopt;
    }
    if (field == "trusted_proxies") return read_address_list(v, a.trusted_proxies);
    // Reached only when a row of kOptionDefs names a field that has no branch above.
    return "unknown field";
}

// Prints to standard error and returns the status for the caller to exit with; it does not exit
// itself. The usage line is written by hand, so a change to which options are required in
// kOptionDefs has to be made here too.
int usage_error(const std::string& message) {
    std::fprintf(stderr,
                 "error: %s\n\nUsage: voskarn-server [OPTIONS] --base-url <BASE_URL> --database-url <DATABASE_URL> "
                 "--repos-dir <REPOS_DIR> --uploads-dir <UPLOADS_DIR>\n\nFor more information, try '--help'.\n",
                 message.c_str());
    return 2;
}

}  // namespace

// args[0] is taken to be the program's name and skipped. Help and version go to standard output
// with status 0, errors to standard error with status 2; the process is ended by the caller, not
// here.
std::variant<ServerCli, CliExit> parse_command_line(const std::vector<std::string>& args) {
    CLI::App app{"Voskarn server", "voskarn-server"};
    // An option given twice is an error instead of one value silently winning. This stands before
    // the options are added because each copies the defaults as it is created.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // -h lists the short help texts, --help the long ones where an option has them.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    // The library's separate "all help" flag is used so that --help raises another exception than
    // -h and the two can print different texts.
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", std::string("voskarn-server ") + kServerVersion, "Print version");
    app.get_formatter()->column_width(40);

    std::string env_file;
    auto* env_opt = app.add_option("-E,--env", env_file, "Load environment variables from the given dotenv file before parsing")
                        ->type_name("ENV")
                        ->check([](const std::string& v) {
                            // A check's non-empty result is the library's error text, so an empty
                            // path surfaces as a ParseError below and ends as a usage error.
                            return v.empty() ? std::string("a value is required but none was supplied") : std::string();
                        });

    // Sized in full before the loop: each option keeps a reference to its element, and a vector
    // that grew would move the strings and leave those references dangling.
    std::vector<std::string> raw(std::size(kOptionDefs));
    std::vector<CLI::Option*> opts;
    for (std::size_t i = 0; i < std::size(kOptionDefs); ++i) {
        const OptionDef& s = kOptionDefs[i];
        // The library reads the environment variable only when the flag is absent, so the command
        // line wins. Requiredness is not told to it, which lets the code below list all missing
        // options at once.
        auto* o = app.add_option(s.flags, raw[i], s.help)->type_name(s.value_name)->envname(s.env);
        // This only shows the default in the help; raw[i] stays empty, and the default is put in
        // by hand after the parse.
        if (s.default_text) o->default_str(s.default_text);
        opts.push_back(o);
    }

    // The library's parse of a vector takes arguments from its back, so they go in reversed:
    // "--listen", "[::1]:80" becomes "[::1]:80", "--listen". The size test keeps begin() + 1 from
    // passing the end when args is empty.
    std::vector<std::string> rev(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    std::reverse(rev.begin(), rev.end());
    try {
        // Help and version requests are exceptions derived from ParseError, so their handlers must
        // stay ahead of the ParseError one, or a plain --help would end as a usage error.
        app.parse(rev);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return CliExit{0};
    } catch (const CLI::CallForAllHelp&) {
        // opts and kOptionDefs share their indexes, so each long text lands on its own option. The
        // descriptions are swapped only here, which leaves the short ones for -h.
        for (std::size_t i = 0; i < std::size(kOptionDefs); ++i)
            if (kOptionDefs[i].long_help) opts[i]->description(kOptionDefs[i].long_help);
        std::cout << app.help();
        return CliExit{0};
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << "\n";
        return CliExit{0};
    } catch (const CLI::ParseError& e) { return CliExit{usage_error(e.what())}; }

    ServerCli cli;
    // Only the path is handed back; this function does not open the file.
    if (env_opt->count() > 0) cli.env = env_file;
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < std::size(kOptionDefs); ++i) {
        const OptionDef& s = kOptionDefs[i];
        // The count covers a value taken from the environment as well as one from the command
        // line.
        bool given = opts[i]->count() > 0;
        // With neither a value nor a default, the field keeps what a fresh ServeArgs holds and no
        // reader runs.
        if (!given && !s.default_text) {
            if (s.required) missing.push_back(fmt::format("  {} <{}>", long_flag(s), s.value_name));
            continue;
        }
        // Defaults go through the same readers as typed text, so "10 MiB" becomes a byte count in
        // one place only. A default its reader refuses would stop every start that does not set
        // the option.
        std::string value = given ? raw[i] : std::string(s.default_text);
        // The first bad value ends the parse, ahead of the report of missing options, so a command
        // line with both faults hears of the value first. A zero for the limit per address reads:
        // invalid value '0' for '--long-jobs-per-address <LONG_JOBS_PER_ADDRESS>': must be at
        // least 1.
        if (auto err = apply(s.field, value, cli.serve))
            return CliExit{usage_error(fmt::format("invalid value '{}' for '{} <{}>': {}", value, long_flag(s), s.value_name, *err))};
    }
    if (!missing.empty()) {
        std::string m = "the following required arguments were not provided:";
        // Each entry already carries its indent and value name, as in "  --base-url <BASE_URL>",
        // and they come in the table's order.
        for (const auto& x : missing) m += "\n" + x;
        return CliExit{usage_error(m)};
    }
    return cli;
}

}  // namespace server
