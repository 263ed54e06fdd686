#pragma once
// The start-up code lives in namespace server: a namespace named main cannot share the program with its
// main function.
//
// The command line of voskarn-server: ServerCli (-E/--env and the ServeArgs group). Every option also reads
// its environment variable; values pass the same readers whether they come from the command line, the
// environment or a default.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace server {

struct SocketAddress {
    std::string ip;  // without brackets
    std::uint16_t port = 0;
};

struct ServeArgs {
    SocketAddress listen;
    std::string base_url;  // absolute URL, serialised
    std::optional<std::string> api_base_url;
    std::optional<std::string> git_base_url;
    std::string database_url;
    std::uint32_t database_max_connections = 1;
    std::chrono::nanoseconds database_progress_timeout{};
    std::chrono::nanoseconds database_lock_timeout{};
    std::optional<std::filesystem::path> templates_dir;
    std::optional<std::filesystem::path> static_dir;
    std::filesystem::path repos_dir;
    std::filesystem::path uploads_dir;
    std::uint64_t uploads_max_size = 0;
    std::uint32_t uploads_max_group_members = 0;
    std::uint64_t uploads_max_group_size = 0;
    std::chrono::nanoseconds sse_timeout{};
    std::chrono::nanoseconds sse_keepalive_interval{};
    std::chrono::nanoseconds sse_retry{};
    std::chrono::nanoseconds rate_limit_settings_cache{};
    std::chrono::nanoseconds timer_tick_interval{};
    std::chrono::nanoseconds server_lease{};
    std::chrono::nanoseconds write_timeout{};
    // Long blocking jobs of one kind (pack answers, path history walks) at once; 0 derives it from the processors.
    std::uint32_t long_jobs = 0;
    std::uint32_t long_jobs_per_address = 4;
    // Background Git jobs (fork clones) at once, in all and for one user; 0 derives them from the processors.
    std::uint32_t background_git_jobs = 0;
    std::uint32_t background_git_jobs_per_user = 0;
    std::chrono::nanoseconds header_timeout{};
    std::chrono::nanoseconds session_lifetime{};
    std::uint32_t max_connections_per_address = 0;
    std::uint32_t max_event_streams_per_user = 0;
    // Peers whose x-forwarded-for names the client, as IP address texts; empty trusts no header.
    std::vector<std::string> trusted_proxies;
};

struct ServerCli {
    std::optional<std::filesystem::path> env;
    ServeArgs serve;
};

inline constexpr const char* kServerVersion = "0.3.0";

// Either the parsed command line, or the exit status after the parser printed help, the version (0) or a
// refusal (2).
struct CliExit {
    int status;
};
std::variant<ServerCli, CliExit> parse_command_line(const std::vector<std::string>& args);

// The value readers, exposed for tests. Each answers the refusal reason.
std::variant<SocketAddress, std::string> read_socket_address(const std::string& text);

}  // namespace server
