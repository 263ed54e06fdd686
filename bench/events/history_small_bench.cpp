// One page of a user's history on a small site (history_data.hpp: 16 repositories, 1,733 events), this build
// against other builds, in rounds, so that the spread of the rounds shows how far one figure can be trusted.
//
//   GET /api/v1/users/dana/history?per_page=5   anonymously, as "bob" (no tie to dana), as fay (in dana's team),
//   GET /dana/history                           as dana and as staff (token or session)
//
// Every build's server runs at once over its own copy of the same data (the server's default pool of one
// database connection). Each round measures every case: first one client that sends the case's request to
// every build in turn, one request each, the order of the builds turning with every turn, for `seconds` a
// build, so that whatever else the machine does falls on every build within the same milliseconds; then
// `seconds` at 8 clients on each build, in four slices for which the builds take turns. That is done on
// the database never analysed, then again after ANALYZE. For each case and build it prints the median over
// the rounds (and the lowest and highest) of the p50 at 1 client, the rate at 8 clients and the CPU a request
// costs the server and its database session at 1 client; then, for every pair of builds, the median and
// spread of the rounds' ratios: p50 this/other (the goal: at most 1.1) and rate this/other (the goal: at
// least 1/1.1 = 0.91). Naming one build twice (two names, one directory) shows what the bench itself spreads.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template
//     VOSKARN_BENCH_BUILDS="name=<voskarn-server>:<template> ..." bench_event_history_small [seconds] [rounds]
//
// With VOSKARN_BENCH_PIN_SERVERS=<cpus> (e.g. "2-5") every server's threads run on those CPUs, with
// VOSKARN_BENCH_PIN_DATABASE=<cpus> their database sessions, with VOSKARN_BENCH_PIN_CLIENT=<cpus> this
// program's own: all servers alike, so no build gets the quieter cores.
//
// (history_ab.sh sets these up.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <filesystem>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "history_data.hpp"

namespace {

using historybench::Build;

// CPU seconds a process has spent so far (user and system), 0 when it is gone.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 13) return 0;
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPUs of a list such as "2-5,8"; empty when none is given.
std::optional<cpu_set_t> cpus_of(const char* env) {
    const char* list = std::getenv(env);
    if (!list || !*list) return std::nullopt;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto dash = part.find('-');
        const int lo = std::stoi(part.substr(0, dash)), hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    }
    return set;
}

// Every thread of process `pid` on `cpus` (a thread started later inherits it from the one that starts it).
void pin(int pid, const std::optional<cpu_set_t>& cpus) {
    if (!cpus || pid <= 0) return;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sched_setaffinity(std::stoi(task.path().filename().string()), sizeof(cpu_set_t), &*cpus);
}

struct Site {
    Build build;
    std::unique_ptr<vtest::ServerProcess> srv;
    std::unique_ptr<vtest::World> world;
    std::vector<webbench::Case> cases;
    // The server's one database session, found once it has served a request.
    int backend_pid() {
        return static_cast<int>(world->count(
            "select coalesce(max(pid), 0) as n from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
            "and backend_type = 'client backend'"));
    }
};

// One round's figures of a case on a build.
struct Sample {
    double p50_ms = 0, rate8 = 0, server_us = 0, db_us = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* format) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, format, median(v), *lo, *hi);
    return out;
}

// The case answers 200 on the site, else the program ends.
void check_answers(Site& site, const webbench::Case& c) {
    auto first = vtest::http_request(site.srv->port(), c.req);
    if (first.status != 200) {
        std::fprintf(stderr, "%s, %s: status %d\n%s\n", site.build.name.c_str(), c.name.c_str(), first.status, first.body.c_str());
        std::exit(1);
    }
}

// Case `c` at one client on every site in turn, one request each, the first site of a turn moving on by one
// every turn, `seconds` a site; then at 8 clients on each site, `seconds` each in slices, `order` turning.
std::vector<Sample> sample(std::vector<Site>& sites, std::size_t c, const std::vector<std::size_t>& order, double seconds) {
    const std::size_t n = sites.size();
    const auto server_cpus = cpus_of("VOSKARN_BENCH_PIN_SERVERS"), database_cpus = cpus_of("VOSKARN_BENCH_PIN_DATABASE");
    std::vector<int> backends(n);
    std::vector<double> server0(n), db0(n);
    for (std::size_t b = 0; b < n; ++b) {
        check_answers(sites[b], sites[b].cases[c]);
        backends[b] = sites[b].backend_pid();
        pin(sites[b].srv->pid(), server_cpus);
        pin(backends[b], database_cpus);
        server0[b] = cpu_seconds(sites[b].srv->pid());
        db0[b] = backends[b] ? cpu_seconds(backends[b]) : 0;
    }
    std::vector<std::vector<double>> latencies(n);
    std::size_t failures = 0;
    const auto end = webbench::Clock::now() + std::chrono::duration<double>(seconds * static_cast<double>(n));
    for (std::size_t turn = 0; webbench::Clock::now() < end; ++turn)
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t b = (k + turn) % n;
            const auto t0 = webbench::Clock::now();
            if (vtest::http_request(sites[b].srv->port(), sites[b].cases[c].req).status != 200) ++failures;
            latencies[b].push_back(std::chrono::duration<double, std::milli>(webbench::Clock::now() - t0).count());
        }
    std::vector<Sample> out(n);
    for (std::size_t b = 0; b < n; ++b) {
        auto& l = latencies[b];
        std::sort(l.begin(), l.end());
        const double requests = std::max<double>(1, static_cast<double>(l.size()));
        out[b].p50_ms = l.empty() ? 0 : l[l.size() / 2];
        out[b].server_us = (cpu_seconds(sites[b].srv->pid()) - server0[b]) * 1e6 / requests;
        out[b].db_us = backends[b] ? (cpu_seconds(backends[b]) - db0[b]) * 1e6 / requests : 0;
    }
    // The rate at 8 clients in slices, the builds taking turns at each, so that a slower stretch of the
    // machine falls on all of them.
    constexpr int kSlices = 4;
    std::vector<double> answered(n);
    for (int slice = 0; slice < kSlices; ++slice)
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t b = order[(k + static_cast<std::size_t>(slice)) % n];
            auto eight = webbench::measure(sites[b].srv->port(), sites[b].cases[c].req, 8, seconds / kSlices);
            failures += eight.failures;
            answered[b] += eight.per_second * seconds / kSlices;
        }
    for (std::size_t b = 0; b < n; ++b) out[b].rate8 = answered[b] / seconds;
    if (failures) {
        std::fprintf(stderr, "%s: %zu failures\n", sites[0].cases[c].name.c_str(), failures);
        std::exit(1);
    }
    return out;
}

// samples[case][build] over the rounds.
using Samples = std::vector<std::vector<std::vector<Sample>>>;

void report(const std::vector<Site>& sites, const Samples& samples, const char* stats) {
    const auto of = [](const std::vector<Sample>& s, double Sample::*field) {
        std::vector<double> v;
        for (const auto& x : s) v.push_back(x.*field);
        return v;
    };
    std::printf("\n%s: median [lowest-highest] over the rounds\n", stats);
    std::printf("  %-26s %-12s %-22s %-26s %-20s %-20s\n", "case", "build", "p50 ms, 1 client", "requests/s, 8 clients",
                "server CPU us/req", "database CPU us/req");
    for (std::size_t c = 0; c < samples.size(); ++c)
        for (std::size_t b = 0; b < sites.size(); ++b) {
            const auto& s = samples[c][b];
            std::printf(
                "  %-26s %-12s %-22s %-26s %-20s %-20s\n", b ? "" : sites[0].cases[c].name.c_str(), sites[b].build.name.c_str(),
                spread(of(s, &Sample::p50_ms), "%.2f [%.2f-%.2f]").c_str(), spread(of(s, &Sample::rate8), "%.0f [%.0f-%.0f]").c_str(),
                spread(of(s, &Sample::server_us), "%.0f [%.0f-%.0f]").c_str(), spread(of(s, &Sample::db_us), "%.0f [%.0f-%.0f]").c_str());
        }
    for (std::size_t a = 0; a < sites.size(); ++a)
        for (std::size_t b = a + 1; b < sites.size(); ++b) {
            std::printf("\n%s: %s against %s, median [lowest-highest] of the rounds' ratios\n", stats, sites[a].build.name.c_str(),
                        sites[b].build.name.c_str());
            std::printf("  %-26s %-24s %-24s %s\n", "case", "p50 1 client (<= 1.1)", "rate 8 clients (>= 0.91)", "met");
            for (std::size_t c = 0; c < samples.size(); ++c) {
                std::vector<double> p50, rate;
                for (std::size_t r = 0; r < samples[c][0].size(); ++r) {
                    const auto &mine = samples[c][a][r], &theirs = samples[c][b][r];
                    p50.push_back(theirs.p50_ms > 0 ? mine.p50_ms / theirs.p50_ms : 0);
                    rate.push_back(theirs.rate8 > 0 ? mine.rate8 / theirs.rate8 : 0);
                }
                const bool met = median(p50) <= 1.1 && median(rate) >= 1 / 1.1;
                std::printf("  %-26s %-24s %-24s %s\n", sites[0].cases[c].name.c_str(), spread(p50, "%.2fx [%.2f-%.2f]").c_str(),
                            spread(rate, "%.2fx [%.2f-%.2f]").c_str(), met ? "yes" : "NO");
            }
        }
    std::fflush(stdout);
}

// With VOSKARN_BENCH_STATEMENTS=<n> (and pg_stat_statements loaded, which history_ab.sh does when it is set):
// what `n` requests of each case send to the database on each build, per request: each statement's calls, its
// planning and execution time and its rows, the most costly first.
void print_statements(std::vector<Site>& sites, int requests, const char* stats) {
    std::printf("\n%s: statements of one request (%d requests each): calls, plan ms, exec ms, rows, statement\n", stats, requests);
    for (std::size_t c = 0; c < sites[0].cases.size(); ++c)
        for (auto& site : sites) {
            const auto& one = site.cases[c];
            site.world->exec("select pg_stat_statements_reset()");
            for (int k = 0; k < requests; ++k) vtest::http_request(site.srv->port(), one.req);
            pg::Executor db = site.world->db();
            const auto n = std::to_string(requests);
            auto row = site.world->run(db.query_one(
                "select coalesce(string_agg(format('    %5s %6s %6s %5s  %s', round(calls::numeric / " + n +
                ", 2), round((total_plan_time / " + n + ")::numeric, 3), round((total_exec_time / " + n +
                ")::numeric, 3), round(rows::numeric / greatest(calls, 1), 1), left(regexp_replace(query, '\\s+', ' ', 'g'), 110)), "
                "E'\\n' order by total_plan_time + total_exec_time desc), '') as t, "
                "round(sum(total_plan_time + total_exec_time)::numeric / " +
                n +
                ", 3)::text as total, "
                "round(sum(calls)::numeric / " +
                n +
                ", 1)::text as calls "
                "from pg_stat_statements where dbid = (select oid from pg_database where datname = current_database()) "
                "and query not like '%pg_stat_statements%'"));
            if (!row) {
                std::fprintf(stderr, "pg_stat_statements: %s\n", row.error().message.c_str());
                std::exit(1);
            }
            std::printf("  %s, %s: %s statements, %s ms in the database\n%s\n", one.name.c_str(), site.build.name.c_str(),
                        row->get<std::string>("calls").c_str(), row->get<std::string>("total").c_str(), row->get<std::string>("t").c_str());
        }
    std::fflush(stdout);
}

void run_rounds(std::vector<Site>& sites, int rounds, double seconds, const char* stats) {
    const std::size_t cases = sites[0].cases.size();
    Samples samples(cases, std::vector<std::vector<Sample>>(sites.size()));
    for (int r = 0; r < rounds; ++r) {
        std::printf("%s: round %d of %d, load %s\n", stats, r + 1, rounds, webbench::load_average().c_str());
        std::fflush(stdout);
        for (std::size_t c = 0; c < cases; ++c) {
            std::vector<std::size_t> order;
            for (std::size_t k = 0; k < sites.size(); ++k) order.push_back((k + static_cast<std::size_t>(r) + c) % sites.size());
            auto got = sample(sites, c, order, seconds);
            for (std::size_t b = 0; b < sites.size(); ++b) samples[c][b].push_back(got[b]);
        }
    }
    report(sites, samples, stats);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::printf("load before: %s\n", webbench::load_average().c_str());
    if (const auto client = cpus_of("VOSKARN_BENCH_PIN_CLIENT")) sched_setaffinity(0, sizeof(cpu_set_t), &*client);
    std::vector<Site> sites;
    for (const auto& build : historybench::builds_to_measure()) {
        // A tag of its own: the database a server makes is named after it, and all run at once.
        Site site{build, historybench::start_server(build, "benchsmall" + std::to_string(sites.size())), nullptr, {}};
        site.world = std::make_unique<vtest::World>(vtest::WorldOptions{.database_url = site.srv->database_url()});
        site.world->exec("alter table event set (autovacuum_enabled = false)");
        site.world->exec("alter table repo set (autovacuum_enabled = false)");
        const auto readers = historybench::add_people(*site.world);
        historybench::fill_small(*site.world);
        site.cases = historybench::history_cases(*site.srv, *site.world, readers);
        sites.push_back(std::move(site));
    }
    const char* statements = std::getenv("VOSKARN_BENCH_STATEMENTS");
    const int requests = statements ? std::atoi(statements) : 0;
    if (requests > 0)
        for (auto& site : sites) site.world->exec("create extension if not exists pg_stat_statements");
    for (const char* stats : {"never analysed", "analysed"}) {
        if (std::string(stats) == "analysed")
            for (auto& site : sites) site.world->exec("analyze");
        if (requests > 0) print_statements(sites, requests, stats);
        if (rounds > 0) run_rounds(sites, rounds, seconds, stats);
    }
    std::printf("load after: %s\n", webbench::load_average().c_str());
    return 0;
}
