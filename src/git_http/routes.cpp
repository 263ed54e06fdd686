#include "git_http/routes.hpp"

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/test_hold.hpp"
#include "base/url.hpp"
#include "core/repo_dir.hpp"
#include "face/long_jobs.hpp"
#include "face/state.hpp"
#include "git_http/access.hpp"
#include "git_http/pack_spool.hpp"
#include "git_http/receive_pack.hpp"
#include "git_http/responses.hpp"
#include "git_http/shared_pack.hpp"
#include "git/leftovers.hpp"
#include "git/pack/pack_files.hpp"
#include "git/protocol/pkt_line.hpp"
#include "git/protocol/v1.hpp"
#include "git/protocol/v2.hpp"
#include "face/rate_limit_request.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

namespace git::http {

namespace asio = boost::asio;
using ::http::Request;
using ::http::Response;
using protocol::Service;

namespace {

constexpr size_t kUploadPackBodyLimit = 4194304;
constexpr std::string_view kRequestType = "application/x-git-upload-pack-request";
// A repository whose object store takes at most this is small: its pack takes a fraction of a second to select
// and write whatever the request, so its jobs may take the places kept for small jobs.
constexpr std::uint64_t kSmallStore = 16777216;

std::string repo_dir(const core::state::AppState& state, const models::Repo& repo) {
    return core::repo_dir_path(state.repos_dir, repo.uuid).string();
}

Response with_no_cache(Response res, std::string content_type) {
    res.header("content-type", std::move(content_type));
    res.header("pragma", "no-cache");
    res.header("cache-control", "no-cache");
    return res;
}

// A repository that is not on disk is not found; one that is there but did not open is the server's failure,
// answered as a database failure is and logged as a push logs it, for the client is told nothing of why.
Response open_fault_response(OpenFault fault, const models::Repo& repo) {
    if (fault == OpenFault::Missing) return Response::empty(404);
    VOSKARN_ERROR("failed to open the repository repo_id={}", repo.id.value);
    return Response::empty(500);
}

// The `service` query value: missing or repeated is refused the way the query extraction words it.
std::expected<std::string, Response> service_query(const Request& req) {
    std::optional<std::string> found;
    for (auto& [key, value] : base::url::form_parse(req.query())) {
        if (key != "service") continue;
        if (found) return std::unexpected(Response::text(400, "Failed to deserialize query string: duplicate field `service`"));
        found = std::move(value);
    }
    if (!found) return std::unexpected(Response::text(400, "Failed to deserialize query string: missing field `service`"));
    return *found;
}

asio::awaitable<Response> info_refs(Request& req) {
    auto service_text = service_query(req);
    if (!service_text) co_return std::move(service_text.error());
    Service service;
    if (*service_text == "git-upload-pack") service = Service::UploadPack;
    else if (*service_text == "git-receive-pack") service = Service::ReceivePack;
    else co_return Response::empty(400);
    const auto& state = core::state::from(req);
    auto admitted = co_await admit(req, service);
    if (!admitted) co_return std::move(admitted.error());
    bool v2 = service == Service::UploadPack && protocol::is_protocol_v2(req.header("git-protocol"));
    bool v1 = protocol::is_protocol_v1(req.header("git-protocol"));
    std::string dir = repo_dir(state, admitted->repo);
    std::string default_branch = admitted->repo.default_branch;
    // 0 opened and built, 1 no repository, 2 listing or framing failed, 3 opening failed
    auto built = co_await runtime::run_blocking([&]() -> std::pair<int, std::string> {
        // Where a suite makes the advertisement's task throw.
        base::test_hold::at("git-http-open");
        auto opened = open_bare_checked(dir);
        if (!opened) return {opened.error() == OpenFault::Missing ? 1 : 3, {}};
        auto& repo = *opened;
        if (v2) return {0, protocol::v2::capability_advertisement()};
        auto refs = protocol::list_visible_refs(repo.get(), false);
        if (!refs) return {2, {}};
        protocol::sort_refs(*refs);
        auto body = protocol::v1::advertisement(service, *refs, protocol::head_id(repo.get(), *refs),
                                                protocol::head_target(repo.get(), default_branch), v1);
        if (!body) return {2, {}};
        return {0, std::move(*body)};
    });
    if (built.first == 1) co_return open_fault_response(OpenFault::Missing, admitted->repo);
    if (built.first == 3) co_return open_fault_response(OpenFault::Failed, admitted->repo);
    if (built.first == 2) co_return Response::empty(500);
    Response res(200);
    res.body = std::move(built.second);
    co_return with_no_cache(std::move(res), "application/x-" + std::string(protocol::service_name(service)) + "-advertisement");
}

// The whole body under the limit; nothing when it is larger or its transfer fails.
asio::awaitable<std::optional<std::string>> read_body(Request& req) {
    std::string body;
    char buf[32768];
    while (true) {
        auto n = co_await req.read_some(std::span<char>(buf, sizeof buf));
        if (!n) co_return std::nullopt;
        if (*n == 0) break;
        if (body.size() + *n > kUploadPackBodyLimit) co_return std::nullopt;
        body.append(buf, *n);
    }
    co_return body;
}

std::optional<std::string> gunzip(std::string_view in) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[32768];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > kUploadPackBodyLimit) break;
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || out.size() > kUploadPackBodyLimit) return std::nullopt;
    return out;
}

// The client address as the rate limits read it: the key of a pack answer's place among the long jobs.
std::string client_key(const Request& req) {
    auto address = face::rate_limit::client_address(req);
    return address ? address->text() : req.peer_ip();
}

// What the gate of pack jobs is told of a job of the repository in `dir` before it runs: small when its store is.
asio::awaitable<runtime::JobGate::Size> pack_job_size(const std::string& dir) {
    const bool small = co_await runtime::run_blocking([&] { return pack::store_within(dir, kSmallStore); });
    co_return small ? runtime::JobGate::Size::Small : runtime::JobGate::Size::Large;
}

// A pack answer's place among the long jobs.
asio::awaitable<std::expected<runtime::JobGate::Permit, Response>> enter_pack_jobs(Request& req, runtime::JobGate::Size size) {
    const auto& state = core::state::from(req);
    auto entered = co_await face::long_jobs::enter(*state.pack_jobs, client_key(req), size);
    co_return entered;
}

// What the writer holds while it runs: the job, its place among the pack jobs (held only while it writes, never
// while it waits for a client that does not read), and where the pack waits for the connection: the answer's own
// spool, or the pack several answers share (then `client_gone` is the pack's own: every reader has left).
struct Writing {
    protocol::UploadJob job;
    std::optional<runtime::JobGate::Permit> permit;
    std::shared_ptr<runtime::JobGate> gate;
    std::string client;
    runtime::JobGate::Size size = runtime::JobGate::Size::Large;
    std::stop_token client_gone;
    std::unique_ptr<PackSpool> spool;
    std::shared_ptr<SharedPack> shared;
    runtime::Runtime* rt = nullptr;
};

// How long a writer that was refused its place again (the gate's waiting room was full) waits before it asks
// once more.
constexpr auto kRetakePause = std::chrono::milliseconds(200);

// Takes the writer's place among the pack jobs again, on the writer's thread: it waits in the gate's line like
// any new answer. False once the client is gone.
bool retake_place(Writing& w) {
    std::mutex mu;
    std::condition_variable_any pause;
    while (!w.client_gone.stop_requested()) {
        auto gate = w.gate;
        auto entered = asio::co_spawn(
                           w.rt->next_io(),
                           [gate, key = w.client, size = w.size]() -> asio::awaitable<std::optional<runtime::JobGate::Permit>> {
                               co_return co_await gate->enter(key, size);
                           },
                           asio::use_future)
                           .get();
        if (entered) {
            w.permit.emplace(std::move(*entered));
            return true;
        }
        std::unique_lock lock(mu);
        pause.wait_for(lock, w.client_gone, kRetakePause, [] { return false; });
    }
    return false;
}

void write_answer(Writing& w) {
    w.job.select.stop = w.client_gone;
    if (w.shared) {
        protocol::run_upload_pack(std::move(w.job), *w.shared);
        w.shared->finish();
        w.shared.reset();
    } else {
        protocol::run_upload_job(std::move(w.job), *w.spool);
        w.spool->finish();
        w.spool.reset();
    }
    w.permit.reset();
    runtime::memory::give_back_soon();
}

// Starts the writer and answers with the spool's body. The writer runs on a thread of its own rather than on the
// blocking pool: a client that reads slowly or not at all may keep it waiting for as long as the write timeout
// allows, and that wait must hold neither a place among the pack jobs nor a thread the other work needs.
//
// With a share key, the answer joins the pack of that key when one is written or kept (its permit goes back at
// once: it writes nothing), else it writes one that later answers of the key may join.
Response stream_job(Writing writing, const std::optional<std::string>& share_key, const std::filesystem::path& spool_dir,
                    PackSpool::Limits limits) {
    std::shared_ptr<::http::BodyStream> body;
    if (share_key) {
        auto joined = SharedPack::join(*share_key, std::move(writing.job.preamble), spool_dir,
                                       SharedPack::Limits{.memory = limits.memory, .file = limits.file, .all_files = limits.all_files});
        if (!joined.writer)
            return with_no_cache(Response::streamed(200, std::string(kUploadPackResult), joined.body), std::string(kUploadPackResult));
        writing.job.preamble.clear();
        writing.client_gone = joined.writer->stopped();
        writing.shared = std::move(joined.writer);
        body = std::move(joined.body);
    } else {
        writing.spool = std::make_unique<PackSpool>(spool_dir, writing.client_gone, limits);
        body = writing.spool->body();
    }
    writing.rt = runtime::Runtime::current();
    auto shared = std::make_shared<Writing>(std::move(writing));
    auto set_pacing = [&shared](PackSpool::Pacing pacing) {
        if (shared->shared) shared->shared->set_pacing(std::move(pacing));
        else shared->spool->set_pacing(std::move(pacing));
    };
    if (shared->gate && shared->permit)
        set_pacing(PackSpool::Pacing{[w = shared.get()] { w->permit.reset(); }, [w = shared.get()] { return retake_place(*w); }});
    try {
        std::thread([shared] {
            try {
                write_answer(*shared);
            } catch (...) { runtime::log_task_failure("git pack writer", std::current_exception()); }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the blocking pool writes it, holding its place throughout as it once did.
        set_pacing({});
        runtime::spawn([shared]() -> asio::awaitable<void> { co_await runtime::run_blocking([&] { write_answer(*shared); }); });
    }
    return with_no_cache(Response::streamed(200, std::string(kUploadPackResult), body), std::string(kUploadPackResult));
}

enum class Command { V1, LsRefs, Fetch };

// Where and how much an answer may spool ahead of its client.
struct SpoolPlace {
    std::filesystem::path dir;
    PackSpool::Limits limits;
};

SpoolPlace spool_place(const core::state::AppState& state) {
    PackSpool::Limits limits;
    limits.file = state.pack_spool_file;
    limits.all_files = state.pack_spool_all;
    return SpoolPlace{git::leftovers::spool_dir(state.repos_dir), limits};
}

// What the blocking step before an answer gives: the prepared answer and, for a pack other answers may share, its key.
struct Prepare {
    protocol::Prepared prepared;
    std::optional<std::string> share_key;
};

// Prepares with `make` and keys the job's pack for sharing.
template <class Make>
std::expected<Prepare, OpenFault> prepare_in(const std::string& dir, Make make) {
    // Where a suite makes the task that prepares an upload-pack answer throw.
    base::test_hold::at("git-http-open");
    auto opened = open_bare_checked(dir);
    if (!opened) return std::unexpected(opened.error());
    Prepare out{make(opened->get()), std::nullopt};
    if (auto* job = std::get_if<protocol::UploadJob>(&out.prepared)) out.share_key = protocol::pack_share_key(opened->get(), *job);
    return out;
}

Response answer(Prepare prepare, Command command, std::optional<runtime::JobGate::Permit> permit, runtime::JobGate::Size size,
                const Request& req, std::stop_token client_gone) {
    protocol::Prepared& prepared = prepare.prepared;
    if (auto* refusal = std::get_if<protocol::Refusal>(&prepared)) {
        if (command == Command::Fetch) return v2_error_response(refusal->status, refusal->message, refusal->side_band);
        return git_error_response(refusal->status, Service::UploadPack, refusal->message);
    }
    if (auto* complete = std::get_if<protocol::Complete>(&prepared)) {
        if (command == Command::V1) return nak_response();  // the one finished v1 answer: no wants
        Response res(200);
        res.body = std::move(complete->body);
        return with_no_cache(std::move(res), std::string(kUploadPackResult));
    }
    const auto& state = core::state::from(req);
    auto place = spool_place(state);
    return stream_job(Writing{std::move(std::get<protocol::UploadJob>(prepared)), std::move(permit), state.pack_jobs, client_key(req), size,
                              std::move(client_gone), nullptr, nullptr},
                      prepare.share_key, place.dir, place.limits);
}

asio::awaitable<Response> upload_pack(Request& req) {
    const auto& state = core::state::from(req);
    auto admitted = co_await admit(req, Service::UploadPack);
    if (!admitted) co_return std::move(admitted.error());

    auto type = req.header("content-type");
    if (!type || !tabs_and_visible(*type) || !type->starts_with(kRequestType)) co_return Response::empty(415);
    auto raw = co_await read_body(req);
    if (!raw) co_return Response::empty(400);

    std::string body = std::move(*raw);
    if (auto enc = req.header("content-encoding"); enc && tabs_and_visible(*enc)) {
        std::string lower(*enc);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view trimmed = protocol::trim_ws(lower);
        if (!trimmed.empty() && lower != "identity") {
            if (lower.find("gzip") == std::string::npos) co_return Response::empty(415);
            auto decoded = co_await runtime::run_blocking([&] { return gunzip(body); });
            if (!decoded) co_return Response::empty(400);
            body = std::move(*decoded);
        }
    }

    std::string dir = repo_dir(state, admitted->repo);
    // The body is read: from here on the connection tells when its client leaves, and the work stops then.
    std::stop_token client_gone = req.client_gone();
    if (!protocol::is_protocol_v2(req.header("git-protocol"))) {
        const auto size = co_await pack_job_size(dir);
        auto permit = co_await enter_pack_jobs(req, size);
        if (!permit) co_return std::move(permit.error());
        if (client_gone.stop_requested()) co_return Response::empty(503);  // nobody reads it
        auto prepared = co_await runtime::run_blocking(
            [&] { return prepare_in(dir, [&](git_repository* repo) { return protocol::v1::prepare_upload(repo, dir, body); }); });
        if (!prepared) co_return open_fault_response(prepared.error(), admitted->repo);
        co_return answer(std::move(*prepared), Command::V1, std::move(*permit), size, req, std::move(client_gone));
    }

    std::string object_format;
    auto request = protocol::v2::parse_request(body, &object_format);
    if (!request) co_return git_error_response(400, Service::UploadPack, request.error());
    std::string default_branch = admitted->repo.default_branch;
    bool is_fetch = request->command == "fetch";
    // Listing references is short work; a fetch takes a place among the pack jobs.
    std::optional<runtime::JobGate::Permit> permit;
    auto size = runtime::JobGate::Size::Large;
    if (is_fetch) {
        size = co_await pack_job_size(dir);
        auto entered = co_await enter_pack_jobs(req, size);
        if (!entered) co_return std::move(entered.error());
        permit.emplace(std::move(*entered));
        if (client_gone.stop_requested()) co_return Response::empty(503);  // nobody reads it
    }
    const bool unsupported_format = !object_format.empty() && object_format != "sha1";
    auto prepared = co_await runtime::run_blocking([&] {
        return prepare_in(dir, [&](git_repository* repo) -> protocol::Prepared {
            if (unsupported_format) return protocol::Refusal{400, "unsupported object format"};
            if (request->command == "ls-refs") {
                auto listed = protocol::v2::ls_refs(repo, default_branch, request->args);
                if (!listed) return protocol::Refusal{400, listed.error()};
                return protocol::Complete{std::move(*listed)};
            }
            if (is_fetch) return protocol::v2::fetch(repo, dir, request->args);
            return protocol::Refusal{400, "unsupported protocol v2 command"};
        });
    });
    if (!prepared) co_return open_fault_response(prepared.error(), admitted->repo);
    // Refusals decided before the command ran are plain git error answers; fetch words its own.
    if (auto* refusal = std::get_if<protocol::Refusal>(&prepared->prepared); refusal && (!is_fetch || unsupported_format))
        co_return git_error_response(refusal->status, Service::UploadPack, refusal->message);
    co_return answer(std::move(*prepared), is_fetch ? Command::Fetch : Command::LsRefs, std::move(permit), size, req,
                     std::move(client_gone));
}

}  // namespace

::http::Router routes() {
    ::http::Router r;
    for (const char* owner : {"/teams/{team_slug}/{repo_slug}", "/{username}/{repo_slug}"}) {
        std::string o = owner;
        r.get(o + "/info/refs", info_refs, ::http::BodyKind::Stream);
        r.post(o + "/git-upload-pack", upload_pack, ::http::BodyKind::Stream);
        r.post(o + "/git-receive-pack", receive_pack, ::http::BodyKind::Stream);
    }
    return r;
}

}  // namespace git::http
