#pragma once
// Helpers of the REST integration suites: users and teams through the test world, rows the stores do not
// write put straight into the server's database with psql, and JSON requests with a token.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "db/api_token.hpp"
#include "db/enums.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace apitest {

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs `cmd` through the shell and returns its standard output; throws when it fails.
inline std::string sh(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error(std::string("popen failed: ") + std::strerror(errno));
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int rc = pclose(p);
    if (rc != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
    return out;
}

// One statement, its first column of the first row (unaligned, trimmed).
inline std::string sql(const vtest::ServerProcess& srv, const std::string& statement) {
    auto out = sh("psql -X -q -At -v ON_ERROR_STOP=1 -d " + shell_quote(srv.database_url()) + " -c " + shell_quote(statement));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    auto nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

// A user made through the stores (their rules apply: a reserved username is refused) with one active token
// whose text is "tok-<username>"; returns the token text. The store draws a token's text itself, so the
// suites' known text replaces the drawn one's digest.
inline std::string make_user(const vtest::ServerProcess& srv, const std::string& username, bool staff = false) {
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url(), .connections = 1});
    const auto user = world.user(username, {.staff = staff});
    world.token(user);
    std::string token = "tok-" + username;
    world.exec("update api_token set token = '" + models::api_token::digest(token) + "' where user_id = " + std::to_string(user.id.value));
    return token;
}

// The team `slug` (named "<slug> team"), made through the stores on first use and found afterwards, with
// `member` in it in `role` when a member is named.
inline void make_team(const vtest::ServerProcess& srv, const std::string& slug, const std::string& member,
                      const std::string& role = "member") {
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url(), .connections = 1});
    auto found = world.run(models::team::find_by_slug(world.db(), slug));
    if (!found && !found.error().is(models::DbError::Kind::NotFound))
        throw std::runtime_error("team " + slug + ": " + found.error().debug());
    const models::Team team = found ? *found : world.team(slug);
    if (member.empty()) return;
    auto user = world.run(models::user::find_by_username(world.db(), member));
    if (!user) throw std::runtime_error("member " + member + ": " + user.error().debug());
    auto as = models::from_word<models::TeamMemberRole>(role);
    if (!as) throw std::runtime_error("team role " + role);
    world.member(team, *user, *as);
}

inline vtest::HttpResponse call(const vtest::ServerProcess& srv, const std::string& method, const std::string& target,
                                const std::string& token, const std::string& body = "",
                                const std::string& content_type = "application/json") {
    vtest::HttpRequest req;
    req.method = method;
    req.target = target;
    if (!token.empty()) req.headers.push_back({"authorization", "Bearer " + token});
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.body = body;
        if (!content_type.empty()) req.headers.push_back({"content-type", content_type});
    }
    return srv.request(req);
}

inline boost::json::value json(const vtest::HttpResponse& r) { return boost::json::parse(r.body); }

// The error body as "<status> <error>: <detail>", for compact expectations.
inline std::string error_of(const vtest::HttpResponse& r) {
    try {
        auto v = boost::json::parse(r.body);
        return std::to_string(r.status) + " " + std::string(v.at("error").as_string()) + ": " + std::string(v.at("detail").as_string());
    } catch (const std::exception&) { return std::to_string(r.status) + " <not json> " + r.body; }
}

// "200" for a success, else the error as "<status> <error>: <detail>": one text per answer for tables.
inline std::string outcome(const vtest::HttpResponse& r) {
    if (r.status >= 200 && r.status < 300) return std::to_string(r.status);
    return error_of(r);
}

// A member of an answer as text: a string as it stands, anything else as JSON.
inline std::string str(const boost::json::value& v, const char* key) {
    const auto& m = v.at(key);
    return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
}

// The public repository `slug` of the user `username` whose token is `token`, made over the API (default branch
// main); its bare repository's directory, empty when the server refused it.
inline std::string public_repo_dir(const vtest::ServerProcess& srv, const std::string& username, const std::string& token,
                                   const std::string& slug) {
    auto made = call(srv, "POST", "/api/v1/users/" + username + "/repos", token,
                     R"({"name":"n","slug":")" + slug + R"(","visibility":"public","default_branch":"main"})");
    if (made.status != 201) return "";
    const std::string uuid = str(json(made), "uuid");
    return srv.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
}

}  // namespace apitest
