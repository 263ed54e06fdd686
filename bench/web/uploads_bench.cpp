// The upload list of a repository over HTTP, against a real voskarn-server and database: 1,000 uploads (700
// ungrouped, 100 groups of 3) beside 4,000 of another repository, at the first page, a full page of 100, a
// deep page, a search, a type filter and the size sort; for 1 and 8 concurrent clients it prints requests
// per second and the p50 and p99 latency. Then one 200 MB download, with the server's resident memory
// before and after it (the file streams, so it stays flat).
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_uploads [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_uploads` sets both up and runs it.)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "files/upload_storage.hpp"
#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

// The resident set of a process in KiB, from /proc.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    constexpr std::uint64_t kBig = 200ull * 1000 * 1000;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{
        .extra_args = {"--uploads-max-size", std::to_string(kBig + 1000), "--uploads-max-group-size", std::to_string(kBig + 1000)},
        .env = {{"VOSKARN_LOG", "error"}},
        .tag = "benchuploads"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto user = world.user("bench");
    const std::string id = std::to_string(user.id.value);
    auto repo = world.repo(user, "store");
    auto other = world.repo(user, "elsewhere");
    const std::string repo_id = std::to_string(repo.id.value);
    world.exec("insert into file_upload (repo_id, filename, description, content_type, size_bytes, created_by_id, created_at) select " +
               repo_id +
               ", 'file-' || g || case when g % 4 = 0 then '.png' else '.txt' end, 'upload ' || g, "
               "case when g % 4 = 0 then 'image/png' else 'text/plain' end, g * 137, " +
               id + ", now() - g * interval '1 minute' from generate_series(1, 1000) g");
    world.exec("insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id) select " +
               std::to_string(other.id.value) + ", 'other-' || g, 'text/plain', g, " + id + " from generate_series(1, 4000) g");
    world.exec("insert into file_upload_group (repo_id, name, created_by_id) select " + repo_id + ", 'Group ' || g, " + id +
               " from generate_series(1, 100) g");
    // The 300 newest uploads go into the groups, three each.
    world.exec(
        "insert into file_upload_group_member (group_id, upload_id, position) "
        "select g.id, u.id, (u.rn - 1) % 3 from (select id, row_number() over (order by id) as gn from file_upload_group where repo_id = " +
        repo_id + ") g join (select id, row_number() over (order by id) as rn from file_upload where repo_id = " + repo_id +
        " and id <= (select min(id) + 299 from file_upload where repo_id = " + repo_id + ")) u on (u.rn - 1) / 3 + 1 = g.gn");
    world.exec("analyze");

    const std::string cookie = webbench::session_cookie(srv, user);
    const std::string list = "/bench/store/uploads";
    std::vector<std::pair<std::string, std::string>> pages = {
        {"page 1", list},
        {"page 1 of 100 rows", list + "?per_page=100"},
        {"page 30 of 40", list + "?per_page=20&page=30"},
        {"search", list + "?search=file-42"},
        {"images only", list + "?content_type=image"},
        {"largest first", list + "?sort=-size"},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 uploads)", seconds);

    // One 200 MB file, stored as the create would store it, then downloaded once.
    world.exec("insert into file_upload (repo_id, filename, content_type, size_bytes, created_by_id, uuid) values (" + repo_id +
               ", 'big.bin', 'application/octet-stream', " + std::to_string(kBig) + ", " + id +
               ", '0b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f')");
    auto big_uuid = base::uuid::parse("0b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f");
    auto path = files::upload_path(std::filesystem::path(srv.work_dir()) / "uploads", repo.uuid, *big_uuid, "application/octet-stream");
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        std::string chunk(1 << 20, 'v');
        for (std::uint64_t written = 0; written < kBig; written += chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), kBig - written)));
    }
    vtest::HttpRequest req;
    req.target = "/bench/store/uploads/0b0e7c55-8a3b-4c1e-9d2f-0a1b2c3d4e5f/content/big.bin";
    req.headers = {{"cookie", cookie}};
    const long before = rss_kib(srv.pid());
    const auto t0 = webbench::Clock::now();
    auto res = vtest::http_request(srv.port(), req);
    const double took = std::chrono::duration<double>(webbench::Clock::now() - t0).count();
    const long after = rss_kib(srv.pid());
    std::printf("\n200 MB download: status %d, %zu bytes in %.2f s (%.0f MB/s); server RSS before %ld KiB, after %ld KiB (%+ld KiB)\n",
                res.status, res.body.size(), took, static_cast<double>(res.body.size()) / 1e6 / took, before, after, after - before);
    return res.status == 200 && res.body.size() == kBig ? 0 : 1;
}
