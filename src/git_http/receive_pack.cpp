#include "git_http/receive_pack.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "core/repo_dir.hpp"
#include "db/branch_protection.hpp"
#include "face/state.hpp"
#include "ops/push_followups.hpp"
#include "git/leftovers.hpp"
#include "git_http/responses.hpp"
#include "git/protocol/pkt_line.hpp"
#include "git/protocol/receive_pack.hpp"
#include "git/utils/spool.hpp"
#include "http/request.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

namespace git::http {

namespace asio = boost::asio;
using ::http::Request;
using ::http::Response;
using protocol::Service;

namespace {

constexpr std::string_view kRequestType = "application/x-git-receive-pack-request";
constexpr std::string_view kResultType = "application/x-git-receive-pack-result";

Response error(int status, std::string_view message) { return git_error_response(status, Service::ReceivePack, message); }

asio::awaitable<std::optional<std::size_t>> read_request_bytes(Request* req, std::span<char> room) {
    auto n = co_await req->read_some(room);
    if (!n) co_return std::nullopt;
    co_return *n;
}

}  // namespace

asio::awaitable<Response> receive_pack(Request& req) {
    const auto& state = core::state::from(req);
    auto resolved = co_await resolve_repo(state, owner_of(req), std::string(req.param("repo_slug").value_or("")));
    if (!resolved) co_return std::move(resolved.error());
    auto caller = co_await authorize(extract_credentials(req), state, *resolved, Service::ReceivePack);
    if (!caller) co_return std::move(caller.error());
    if (!caller->user) co_return auth_failure_response(false, Service::ReceivePack);
    const models::User& pusher = *caller->user;
    bool owner = core::access::protection_owner(caller->decision);

    auto type = req.header("content-type");
    if (!type || !tabs_and_visible(*type) || !type->starts_with(kRequestType)) co_return Response::empty(415);
    if (protocol::is_protocol_v2(req.header("git-protocol"))) co_return error(400, "protocol version 2 is not supported");

    std::string dir = core::repo_dir_path(state.repos_dir, resolved->repo.uuid).string();
    auto opened = co_await runtime::run_blocking([&] { return open_bare_checked(dir); });
    if (!opened) co_return Response::empty(opened.error() == OpenFault::Missing ? 404 : 500);
    auto repo = std::move(*opened);

    auto rules = co_await models::branch_protection::list_for_repo(pg::Executor(state.db), resolved->repo.id);
    if (!rules) {
        spdlog::error("git::http: failed to load branch protections error={}", rules.error().message());
        co_return error(500, "failed to load branch protections");
    }

    auto spool = git::leftovers::spool_dir(state.repos_dir);
    utils::BodyReader read = [r = &req](std::span<char> room) { return read_request_bytes(r, room); };
    auto spooled = co_await utils::spool_request_body(read, spool, utils::kReceivePackBodyLimit);
    if (!spooled) co_return error(spooled.error() == "failed to create temp file" ? 500 : 400, spooled.error());

    std::string default_branch = resolved->repo.default_branch;
    // 0 handled, 1 the spooled file could not be reopened as the one written
    auto handled = co_await runtime::run_blocking([&]() -> std::pair<int, std::expected<protocol::v1::ReceivePackOutcome, std::string>> {
        std::FILE* f = std::fopen(spooled->path().c_str(), "rbe");
        if (!f) return {1, {}};
        struct stat st {};
        if (::fstat(::fileno(f), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != spooled->dev_ ||
            static_cast<std::uint64_t>(st.st_ino) != spooled->ino_) {
            std::fclose(f);
            return {1, {}};
        }
        auto out = protocol::v1::receive_pack(f, repo.get(), default_branch, owner, *rules);
        std::fclose(f);
        runtime::memory::give_back_soon();
        return {0, std::move(out)};
    });
    repo.reset();
    if (handled.first == 1) co_return error(500, "failed to read request body");
    if (!handled.second) {
        // A request the client wrote wrong is its own fault, answered as such and not logged as ours.
        if (protocol::v1::is_request_fault(handled.second.error())) co_return error(400, handled.second.error());
        spdlog::error("git::http: receive-pack failed error={}", handled.second.error());
        co_return error(500, handled.second.error());
    }

    std::optional<models::Team> team;
    if (const auto* t = std::get_if<models::Team>(&resolved->owner)) team = *t;
    co_await ops::push::run_push_followups(state, resolved->repo, team, pusher, handled.second->updated);

    Response res(200);
    res.header("content-type", std::string(kResultType));
    res.header("pragma", "no-cache");
    res.header("cache-control", "no-cache");
    res.body = std::move(handled.second->report);
    co_return res;
}

}  // namespace git::http
