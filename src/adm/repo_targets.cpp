#include "adm/repo_targets.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/repo_dir.hpp"
#include "pg/pool.hpp"

namespace adm::repo_targets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocatorShape = "repo locator must look like `teams/<team_slug>/<repo_slug>` or `<username>/<repo_slug>`";

// The two locator forms are looked up apart, so that teams/acme/site never finds user acme's repository.
// A repository is found by its name only while it holds it, as the server finds it: a failed fork's row keeps
// its slug but holds no place. Repository slugs that hold their place are unique per owner without regard to
// letter case, so each gives at most one row.
constexpr const char* kTeamRepoUuid = R"sql(-- $1 - owner_slug
-- $2 - repo_slug
select repo.uuid as uuid
from repo join team on team.id = repo.team_id
where lower(team.slug) = lower($1::text) and lower(repo.slug) = lower($2::text) and repo.holds_slug)sql";

constexpr const char* kUserRepoUuid = R"sql(-- $1 - owner_slug
-- $2 - repo_slug
select repo.uuid as uuid
from repo join user_ on user_.id = repo.created_by_id
where repo.team_id is null and lower(user_.username) = lower($1::text) and lower(repo.slug) = lower($2::text) and repo.holds_slug)sql";

struct Locator {
    bool team = false;
    std::string owner;
    std::string slug;
};

std::optional<Locator> split_locator(const std::string& value) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto slash = value.find('/', start);
        pieces.push_back(value.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.size() == 2 && pieces[0] != "teams") return Locator{false, pieces[0], pieces[1]};
    if (pieces.size() == 3 && pieces[0] == "teams") return Locator{true, pieces[1], pieces[2]};
    return std::nullopt;
}

boost::asio::awaitable<AdmResult<base::uuid::Uuid>> look_up(pg::Pool& pool, const Locator& locator) {
    auto context = [&](AdmError cause) {
        return AdmError(fmt::format("resolve repo locator {}/{}", locator.owner, locator.slug), std::move(cause));
    };
    auto rows = co_await pg::Executor(pool).query(locator.team ? kTeamRepoUuid : kUserRepoUuid, locator.owner, locator.slug);
    if (!rows) co_return std::unexpected(context(from_pg(rows.error())));
    if (rows->empty()) co_return std::unexpected(context(AdmError("no rows returned by a query that expected to return at least one row")));
    if (rows->size() > 1) co_return std::unexpected(context(AdmError("the locator names more than one repository")));
    auto uuid = (*rows)[0].try_get<pg::Uuid>("uuid");
    if (!uuid) co_return std::unexpected(context(from_pg(uuid.error())));
    co_return *uuid;
}

void skipped(const std::string& line) { fmt::print(stderr, "{}\n", line); }

// The entry's own type, a symbolic link not followed.
std::optional<fs::file_type> entry_type(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    if (ec) return std::nullopt;
    return status.type();
}

// Calls `fn` for each entry; an entry the listing cannot produce costs one line and ends that listing.
template <class F>
void for_each_entry(fs::directory_iterator it, const std::string& failure_line, F fn) {
    std::error_code ec;
    while (it != fs::directory_iterator()) {
        fn(*it);
        it.increment(ec);
        if (ec) {
            skipped(failure_line);
            return;
        }
    }
}

void add_repo_dir(const fs::directory_entry& entry, std::vector<RepoTarget>& targets) {
    auto type = entry_type(entry);
    if (!type) {
        skipped(fmt::format("{}: could not read repo entry metadata", entry.path().string()));
        return;
    }
    if (*type != fs::file_type::directory) return;
    std::string name = entry.path().filename().string();
    std::optional<base::uuid::Uuid> uuid;
    if (base::unicode::is_valid_utf8(name))
        if (auto parsed = base::uuid::parse(name)) uuid = *parsed;
    if (!uuid) {
        skipped(fmt::format("{}: expected repo UUID directory name", entry.path().string()));
        return;
    }
    targets.push_back({*uuid, entry.path()});
}

}  // namespace

fs::path repo_dir_path(const fs::path& repos_dir, const base::uuid::Uuid& uuid) { return core::repo_dir_path(repos_dir, uuid); }

boost::asio::awaitable<AdmResult<std::vector<RepoTarget>>> resolve_repo_targets(pg::Pool& pool, const fs::path& repos_dir,
                                                                                const std::vector<std::string>& values) {
    std::vector<RepoTarget> targets;
    targets.reserve(values.size());
    for (const auto& value : values) {
        if (value.find('/') == std::string::npos) {
            auto uuid = base::uuid::parse(value);
            if (!uuid) co_return std::unexpected(AdmError(fmt::format("parse repository UUID {}", value), AdmError(uuid.error())));
            targets.push_back({*uuid, repo_dir_path(repos_dir, *uuid)});
            continue;
        }
        auto locator = split_locator(value);
        if (!locator) co_return std::unexpected(AdmError(kLocatorShape));
        auto uuid = co_await look_up(pool, *locator);
        if (!uuid) co_return std::unexpected(uuid.error().context(fmt::format("resolve repo locator {} to a repository UUID", value)));
        targets.push_back({*uuid, repo_dir_path(repos_dir, *uuid)});
    }
    co_return targets;
}

std::vector<RepoTarget> scan_repos_root(const fs::path& repos_dir) {
    std::vector<RepoTarget> targets;
    std::error_code ec;
    fs::directory_iterator root(repos_dir, ec);
    if (ec) {
        skipped(fmt::format("{}: could not read repository root", repos_dir.string()));
        return targets;
    }
    for_each_entry(root, fmt::format("could not read bucket entry under {}", repos_dir.string()), [&](const fs::directory_entry& bucket) {
        auto type = entry_type(bucket);
        if (!type) {
            skipped(fmt::format("{}: could not read bucket entry metadata", bucket.path().string()));
            return;
        }
        // Every directory is a bucket, whatever its name.
        if (*type != fs::file_type::directory) return;
        std::error_code bec;
        fs::directory_iterator inner(bucket.path(), bec);
        if (bec) {
            skipped(fmt::format("{}: could not read bucket", bucket.path().string()));
            return;
        }
        for_each_entry(inner, fmt::format("could not read repo entry under {}", bucket.path().string()),
                       [&](const fs::directory_entry& entry) { add_repo_dir(entry, targets); });
    });
    return targets;
}

}  // namespace adm::repo_targets
