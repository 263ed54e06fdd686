/*
 * A shell script written to a temporary directory stands in for the server program, so the limits
 * hold from the server's first instruction. Once it runs, the constructor adds the user, token and
 * repository rows through `psql`, then creates the bare repository where the new row's uuid places
 * it.
 */
#pragma once
// A server started under `prlimit` with the limits a test gives it (a file-size bound, a descriptor limit), with
// alice, her token and her empty repository "proj" on disk.
#include <filesystem>
#include <fstream>
#include <string>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace git_test {

class LimitedServer {
public:
    // `limits`: prlimit's options, such as "--fsize=65536" or "--nofile=256:256".
    LimitedServer(const std::string& limits, const char* tag, const std::string& token)
        : server(options(wrap, limits, tag)), world(vtest::WorldOptions{.database_url = server.database_url()}) {
        using vtest::git_cli::quote;
        const std::string user = std::to_string(world.user("alice", {.email = "alice@example.org"}).id.value);
        // The table gets only the token's SHA-256 in hex; the test keeps the plain text.
        psql("insert into api_token (token, name, user_id) values (encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex'), 'git', " +
             user + ")");
        const std::string uuid = psql("insert into repo (created_by_id, name, slug) values (" + user + ", 'proj', 'proj') returning uuid");
        // The uuid's first three characters name the parent directory: "abcdef00-..." lies in
        // "abc/abcdef00-...".
        dir = server.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
        std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
        vtest::git_cli::sh("git init -q --bare -b main " + quote(dir));
    }

    // Declaration order matters: `options` writes into `wrap` before `server` starts, and `world`
    // needs the server's database URL.
    vtest::TempDir wrap;
    vtest::ServerProcess server;
    vtest::World world;
    std::string dir;

private:
    std::string psql(const std::string& sql) {
        using vtest::git_cli::quote;
        // Trailing newlines are cut because the result goes straight into a path.
        auto out = vtest::git_cli::sh("psql -qAt " + quote(server.database_url()) + " -c " + quote(sql));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static vtest::ServerProcess::Options options(const vtest::TempDir& wrap, const std::string& limits, const char* tag) {
        const std::string script = wrap / "limited-server";
        {
            std::ofstream out(script);
            // `exec` keeps the process id, so signals sent to the started process reach the
            // server, not a shell.
            out << "#!/bin/sh\nexec prlimit " << limits << " -- " << vtest::git_cli::quote(vtest::program_path("voskarn-server"))
                << " \"$@\"\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        vtest::ServerProcess::Options opts;
        opts.tag = tag;
        opts.program = script;
        return opts;
    }
};

}  // namespace git_test
