/*
 * Turns event scopes into text and back, and reads in one query the records that naming a scope or
 * judging access to it needs. Ids are gathered in a ScopeAsk, which is sent at once by
 * read_scope_records or queued by read_scope_records_later and collected with take(); both give
 * ScopeRecords, whose rows are kept sorted by id for binary search. Records already in hand can be
 * put in directly; ask_missing then asks for the gaps and fill_from merges the answer.
 * resolve_number_scope starts from the other end and turns requested names and numbers into a
 * scope of ids.
 */
#include "db/event_scope.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_thread.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace models {

// The form made of ids, as opposed to the names that ScopeRecords::text gives: a pull reads like
// "pull:5/9". parse_scope reads this form back, so a change of prefix or separator has to be made
// in both.
std::string EventScope::text() const {
    switch (kind_) {
        case Kind::Repo: return fmt::format("repo:{}", first_);
        case Kind::Pull: return fmt::format("pull:{}/{}", first_, second_);
        case Kind::Thread: return fmt::format("thread:{}/{}", first_, second_);
        case Kind::Team: return fmt::format("team:{}", first_);
        case Kind::User: return fmt::format("user:{}", first_);
    }
    // Reached just for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new Kind is left without its text.
    return {};
}

// A scope already there leaves the list as it was, so the order of first addition is kept. The
// search is linear, which suits short lists.
void add_scope_once(std::vector<EventScope>& scopes, EventScope scope) {
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
}

// Gives "teams/core/site" for a team's repository and "ann/site" for a user's. The repository
// branch of kScopeRecords builds its locators in the same two forms, so the two have to change
// together.
std::string RepoLocator::text() const {
    if (auto* t = std::get_if<Team>(&value)) return "teams/" + t->team_slug + "/" + t->repo_slug;
    const auto& u = std::get<User>(value);
    return u.username + "/" + u.repo_slug;
}

namespace event_scope {

// Reads a whole text as a positive decimal id. "7", "+7" and "007" all give 7; "", "+", "7x", "
// 7", "0" and "-7" give nothing.
std::optional<std::int64_t> parse_scope_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // With one sign already taken off, a second sign, a space or an empty rest ends here.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number too large for 64 bits is refused, not clamped: 9223372036854775807 still passes,
    // 9223372036854775808 makes from_chars report out of range.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Any negative reading (even "-0") is refused below; only the magnitude needed to fit.
    if (negative || v <= 0) return std::nullopt;
    return v;
}

// Splits at the first colon and compares the prefix exactly, so "Repo:5" fails. Whichever part is
// at fault, the error carries the whole text as it was given.
std::expected<EventScope, ScopeParseError> parse_scope(std::string_view text) {
    auto fail = [&] { return std::unexpected(ScopeParseError{std::string(text)}); };
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail();
    auto prefix = text.substr(0, colon);
    auto rest = text.substr(colon + 1);
    if (prefix == "repo" || prefix == "team" || prefix == "user") {
        auto id = parse_scope_id(rest);
        if (!id) return fail();
        if (prefix == "repo") return EventScope::repo(RepoId{*id});
        if (prefix == "team") return EventScope::team(TeamId{*id});
        return EventScope::user(UserId{*id});
    }
    if (prefix == "pull" || prefix == "thread") {
        // The first slash divides the two ids and the rest must be one number: "pull:5/9" gives
        // repository 5 and pull 9, while "pull:5/9/2" fails because "9/2" is no id.
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return fail();
        auto a = parse_scope_id(rest.substr(0, slash));
        auto b = parse_scope_id(rest.substr(slash + 1));
        if (!a || !b) return fail();
        if (prefix == "pull") return EventScope::pull(RepoId{*a}, RepoPullId{*b});
        return EventScope::thread(RepoId{*a}, RepoThreadId{*b});
    }
    return fail();
}

// Equal sets of scopes give equal lists, whatever their order or repetitions. The order is that of
// the texts, not of the numbers: "repo:10" comes before "repo:9". An empty list is refused as a
// constraint error, so a successful result has at least one string.
DbResult<std::vector<std::string>> scope_strings(const std::vector<EventScope>& scopes) {
    if (scopes.empty()) return std::unexpected(DbError::constraint("event_scopes_not_empty"));
    std::vector<std::string> texts;
    texts.reserve(scopes.size());
    for (const auto& s : scopes) texts.push_back(s.text());
    std::stable_sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace event_scope
}  // namespace models

namespace models::event_scope {

// Reaches the private parts of the ask and its answers from this file only.
struct ScopeAskAccess {
    // Works on a copy, so the ask keeps its ids as they were added. Repetitions are normal there:
    // two pulls of one repository add its id twice.
    static std::vector<std::int64_t> sorted(std::vector<std::int64_t> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    // One ask can go out in two ways, queued on a transaction for a later take() or awaited at
    // once. Both send kGenericPlan first and both results are decoded by read().
    static std::expected<pg::Later, pg::Error> send_later(pg::Executor tx, const ScopeAsk& ask);
    static boost::asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Executor db, const ScopeAsk& ask);
    static DbResult<ScopeRecords> read(const pg::Result& rows);
    static void set(PendingScopeRecords& pending, pg::Later later) { pending.later_.emplace(std::move(later)); }
    static std::optional<pg::Later>& later(PendingScopeRecords& pending) { return pending.later_; }
};

namespace {

// One row per record found, whatever its kind. A repository: its locator as `text` (null for a team's
// repository whose team is gone), `ref` its team, `by_id` its creator, and its access columns; a pull: its
// `number`, `ref` its target repository, `by_id` its author, its visibility; a thread: its `number`; a team:
// its slug; a user: username and uuid; a member of a team whose role can open one of the repositories (a
// private, deleted or withdrawn one, or one whose pull asked for is private): `id` the team, `ref` the user,
// `text` the role.
constexpr std::string_view kScopeRecords =
    "-- $1 - repo_ids\n"
    "-- $2 - pull_ids\n"
    "-- $3 - thread_ids\n"
    "-- $4 - team_ids\n"
    "-- $5 - user_ids\n"
    "-- $6 - member_team_ids\n"
    "select 'repo' as kind, repo.id,\n"
    "  case when repo.team_id is null then user_.username || '/' || repo.slug\n"
    "       else 'teams/' || team.slug || '/' || repo.slug end as text,\n"
    "  repo.team_id as ref, repo.created_by_id as by_id, null::integer as number, null::uuid as uuid,\n"
    "  repo.visibility, repo.status, repo.is_active\n"
    "from repo join user_ on user_.id = repo.created_by_id left join team on team.id = repo.team_id\n"
    "where repo.id = any($1::bigint[])\n"
    "union all\n"
    "select 'pull', p.id, null, p.target_repo_id, p.created_by_id, p.number, null, p.visibility, null, null\n"
    "from repo_pull p where p.id = any($2::bigint[])\n"
    "union all\n"
    "select 'thread', t.id, null, null, null, t.number, null, null, null, null\n"
    "from repo_thread t where t.id = any($3::bigint[]) and not t.is_deleted\n"
    "union all\n"
    "select 'team', team.id, team.slug, null, null, null, null, null, null, null from team where team.id = any($4::bigint[])\n"
    "union all\n"
    "select 'user', user_.id, user_.username, null, null, null, user_.uuid, null, null, null\n"
    "from user_ where user_.id = any($5::bigint[])\n"
    "union all\n"
    "select 'member', m.team_id, m.role, m.user_id, null, null, null, null, null, null\n"
    "from repo r join team_member m on m.team_id = r.team_id\n"
    "where r.id = any($1::bigint[])\n"
    "  and (r.visibility = 'private' or r.status = 'deleted' or not r.is_active\n"
    "       or exists (select 1 from repo_pull p\n"
    "                  where p.id = any($2::bigint[]) and p.target_repo_id = r.id and p.visibility = 'private'))\n"
    "union all\n"
    "select 'member', m.team_id, m.role, m.user_id, null, null, null, null, null, null\n"
    "from team_member m where m.team_id = any($6::bigint[])";

// Set ahead of every read of the records (locally: it ends with the transaction, or with the round's own
// implicit one on the pool). Planned for the ids given, the six branches cost the planner about a millisecond
// a read, most of them for an empty list, where one generic plan reads every list by its primary key whatever
// its length; left to choose, the session keeps planning for the ids, as each such plan looks the cheaper.
constexpr std::string_view kGenericPlan =
    "-- no parameters\n"
    "select set_config('plan_cache_mode', 'force_generic_plan', true)";

std::string repo_text(std::string_view locator) { return "repo:" + std::string(locator); }
// Takes the number a reader sees within the repository, not the record's id: "pull", "ann/site"
// and 12 give "pull:ann/site/12".
std::string numbered_text(std::string_view kind, std::string_view locator, std::int32_t number) {
    return std::string(kind) + ":" + std::string(locator) + "/" + std::to_string(number);
}
std::string team_text(std::string_view slug) { return "team:" + std::string(slug); }
std::string user_text(std::string_view username) { return "user:" + std::string(username); }

// Must give the same text as the SQL of kScopeRecords, so that a repository put in by put_repo is
// named just like one that was read.
std::string team_repo_locator(std::string_view team_slug, const Repo& repo) { return "teams/" + std::string(team_slug) + "/" + repo.slug; }

// The locator of a repository read with its team's slug; nothing for a team's repository read without it.
std::optional<std::string> repo_locator_text(const Repo& repo, const std::optional<TeamSlug>& team_slug) {
    if (!repo.team_id) return repo.created_by_username.value + "/" + repo.slug;
    if (!team_slug) return std::nullopt;
    return team_repo_locator(team_slug->value, repo);
}

// Needs rows sorted by id, which read() and put_row see to; on unsorted rows the binary search
// could miss an id that is there. The pointer leads into the vector, so inserting a row can leave
// it dangling.
template <class V>
const V* find_in(const std::vector<std::pair<std::int64_t, V>>& rows, std::int64_t id) {
    auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const auto& row, std::int64_t v) { return row.first < v; });
    return it != rows.end() && it->first == id ? &it->second : nullptr;
}

// By team, then user, each membership once.
void sort_members(std::vector<ScopeRecords::MemberRow>& members) {
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return std::pair(a.team_id, a.user_id) < std::pair(b.team_id, b.user_id); });
    members.erase(std::unique(members.begin(), members.end(),
                              [](const auto& a, const auto& b) { return a.team_id == b.team_id && a.user_id == b.user_id; }),
                  members.end());
}

// Removes no repetitions, unlike sort_members: the read gives a record of these kinds at most
// once, as each is selected by its own id.
template <class V>
void sort_rows(std::vector<std::pair<std::int64_t, V>>& rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

// Asks for what it takes to name the scope. A pull's or thread's text begins with its repository's
// locator, so pull 9 of repository 5 adds 5 to repos_ and 9 to pulls_. Repetitions are left in and
// dropped on sending.
void ScopeAsk::add(const EventScope& scope) {
    switch (scope.kind()) {
        case EventScope::Kind::Repo: repos_.push_back(scope.repo_id().value); break;
        case EventScope::Kind::Pull:
            repos_.push_back(scope.repo_id().value);
            pulls_.push_back(scope.pull_id().value);
            break;
        case EventScope::Kind::Thread:
            repos_.push_back(scope.repo_id().value);
            threads_.push_back(scope.thread_id().value);
            break;
        case EventScope::Kind::Team: teams_.push_back(scope.team_id().value); break;
        case EventScope::Kind::User: users_.push_back(scope.user_id().value); break;
    }
}

// Asks for what access is judged by, which is less than add() asks for: a thread adds its
// repository alone, as a thread row carries no visibility. Team and user scopes name no
// repository, so they have to leave before repo_id() is used.
void ScopeAsk::add_access(const EventScope& scope) {
    if (scope.kind() == EventScope::Kind::Team || scope.kind() == EventScope::Kind::User) return;
    repos_.push_back(scope.repo_id().value);
    if (scope.kind() == EventScope::Kind::Pull) pulls_.push_back(scope.pull_id().value);
}

// Gives the text made of names, or nothing when a part of it is not held, such as a pull whose own
// row is there but whose repository is not. A deleted thread has no text either, since the read
// passes over it.
std::optional<std::string> ScopeRecords::text(const EventScope& scope) const {
    // Null in two cases that end alike here: the repository is not held, or it is held without a
    // locator because its team is gone.
    auto locator = [&]() -> const std::string* {
        const auto* row = find_in(repos_, scope.repo_id().value);
        return row && row->locator ? &*row->locator : nullptr;
    };
    switch (scope.kind()) {
        case EventScope::Kind::Repo:
            if (const auto* loc = locator()) return repo_text(*loc);
            return std::nullopt;
        case EventScope::Kind::Pull:
            if (const auto* loc = locator())
                if (const auto* p = find_in(pulls_, scope.pull_id().value)) return numbered_text("pull", *loc, p->number);
            return std::nullopt;
        case EventScope::Kind::Thread:
            if (const auto* loc = locator())
                if (const auto* n = find_in(threads_, scope.thread_id().value)) return numbered_text("thread", *loc, *n);
            return std::nullopt;
        case EventScope::Kind::Team:
            if (const auto* slug = find_in(teams_, scope.team_id().value)) return team_text(*slug);
            return std::nullopt;
        case EventScope::Kind::User:
            if (const auto* person = user(scope.user_id())) return user_text(person->username.value);
            return std::nullopt;
    }
    return std::nullopt;
}

// Null from these three means that the record is not held, whether it does not exist or was never
// asked for. The pointers lead into the rows, so use them before the next put or fill_from, which
// may move or replace what they point at.
const ScopeRecords::Person* ScopeRecords::user(UserId id) const { return find_in(users_, id.value); }
const ScopeRecords::RepoRow* ScopeRecords::repo(RepoId id) const { return find_in(repos_, id.value); }
const ScopeRecords::PullRow* ScopeRecords::pull(RepoPullId id) const { return find_in(pulls_, id.value); }

std::expected<pg::Later, pg::Error> ScopeAskAccess::send_later(pg::Executor tx, const ScopeAsk& ask) {
    // The setting has to be queued ahead of the read, because it governs how that read is planned.
    // If queueing it fails, the read is not queued at all.
    if (auto plan = tx.later(kGenericPlan); !plan) return std::unexpected(std::move(plan.error()));
    // The six lists share one type, so swapping two would compile and search the wrong tables.
    // Their order here and in send() has to follow $1 to $6 of kScopeRecords.
    return tx.later_behind_savepoint(kScopeRecords, sorted(ask.repos_), sorted(ask.pulls_), sorted(ask.threads_), sorted(ask.teams_),
                                     sorted(ask.users_), sorted(ask.member_teams_));
}

boost::asio::awaitable<std::expected<pg::Result, pg::Error>> ScopeAskAccess::send(pg::Executor db, const ScopeAsk& ask) {
    // Awaited here, where `db` lives: the executor's coroutine reads it as it runs.
    co_return co_await db.run_after(std::string(kGenericPlan), std::string(kScopeRecords),
                                    pg::make_params(sorted(ask.repos_), sorted(ask.pulls_), sorted(ask.threads_), sorted(ask.teams_),
                                                    sorted(ask.users_), sorted(ask.member_teams_)));
}

// Sorts the mixed rows into one list per kind by their `kind` column. A row that cannot be decoded
// fails the whole read, while one that lacks a column its kind needs, such as a pull without a
// number, is passed over.
DbResult<ScopeRecords> ScopeAskAccess::read(const pg::Result& rows) {
    // The branches of the union share these columns and fill those they do not use with null, so
    // all but `kind` and `id` are optional. What `ref` holds depends on the kind: a team, a target
    // repository or a member's user.
    struct Fields {
        std::string kind;
        std::int64_t id = 0;
        std::optional<std::string> text;
        std::optional<std::int64_t> ref, by_id;
        std::optional<std::int32_t> number;
        std::optional<UserUuid> uuid;
        std::optional<std::string> visibility, status;
        std::optional<bool> is_active;
    };
    auto decode = [](const pg::Row& r) {
        return Fields{r.get<std::string>("kind"),
                      r.get<std::int64_t>("id"),
                      r.get<std::optional<std::string>>("text"),
                      r.get<std::optional<std::int64_t>>("ref"),
                      r.get<std::optional<std::int64_t>>("by_id"),
                      r.get<std::optional<std::int32_t>>("number"),
                      r.get<std::optional<UserUuid>>("uuid"),
                      r.get<std::optional<std::string>>("visibility"),
                      r.get<std::optional<std::string>>("status"),
                      r.get<std::optional<bool>>("is_active")};
    };
    ScopeRecords out;
    for (const auto& row : rows) {
        auto f = pg::decode_row(row, decode);
        if (!f) return db_fail(std::move(f.error()));
        if (f->kind == "repo") {
            // A repository whose locator is null is kept all the same: it cannot be named, but its
            // access columns are still there to judge by. A null visibility does not equal
            // "public", so such a row counts as not public.
            out.repos_.emplace_back(f->id,
                                    ScopeRecords::RepoRow{std::move(f->text), f->ref, f->by_id.value_or(0), f->visibility == "public",
                                                          f->status.value_or("active"), f->is_active.value_or(true)});
        } else if (f->kind == "pull" && f->number) {
            out.pulls_.emplace_back(f->id,
                                    ScopeRecords::PullRow{*f->number, f->ref.value_or(0), f->visibility == "public", f->by_id.value_or(0)});
        } else if (f->kind == "thread" && f->number) {
            out.threads_.emplace_back(f->id, *f->number);
        } else if (f->kind == "team" && f->text) {
            out.teams_.emplace_back(f->id, std::move(*f->text));
        } else if (f->kind == "user" && f->text && f->uuid) {
            out.users_.emplace_back(f->id, ScopeRecords::Person{std::move(*f->uuid), Username{std::move(*f->text)}});
        } else if (f->kind == "member" && f->ref) {
            // Of the role, just whether it is "owner" is kept; the other roles become alike here.
            out.members_.push_back(ScopeRecords::MemberRow{f->id, *f->ref, f->text == "owner"});
        }
    }
    // The statement has no ORDER BY and UNION ALL promises no order, so the rows are sorted here
    // before find_in may search them.
    sort_rows(out.repos_);
    sort_rows(out.pulls_);
    sort_rows(out.threads_);
    sort_rows(out.teams_);
    sort_rows(out.users_);
    // Led by the repositories (a plan that reads no member of a team no repository names): a team of two of
    // them gives its members twice.
    sort_members(out.members_);
    return out;
}

// An empty ask gives empty records without going to the database. Ids that were not found are no
// error: their rows are simply absent from the result.
boost::asio::awaitable<DbResult<ScopeRecords>> read_scope_records(pg::Executor db, const ScopeAsk& ask) {
    if (ask.empty()) co_return ScopeRecords{};
    auto rows = co_await ScopeAskAccess::send(db, ask);
    if (!rows) co_return db_fail(std::move(rows.error()));
    co_return ScopeAskAccess::read(*rows);
}

// Queues the read and returns before its rows are looked at; a failure of the query itself shows
// in take(). For an empty ask nothing is queued, and the pending value without a result is what
// take() turns into empty records.
DbResult<PendingScopeRecords> read_scope_records_later(pg::Executor tx, const ScopeAsk& ask) {
    PendingScopeRecords pending;
    if (ask.empty()) return pending;
    auto later = ScopeAskAccess::send_later(tx, ask);
    if (!later) return db_fail(std::move(later.error()));
    ScopeAskAccess::set(pending, std::move(*later));
    return pending;
}

DbResult<ScopeRecords> PendingScopeRecords::take() {
    auto& later = ScopeAskAccess::later(*this);
    if (!later) return ScopeRecords{};
    auto rows = later->take();
    // Cleared before the outcome is looked at, so the result is taken once whether the read worked
    // or failed. A second take() gives empty records, not the same rows or the same error again.
    later.reset();
    if (!rows) return db_fail(std::move(rows.error()));
    return ScopeAskAccess::read(*rows);
}

// Answers line up with `scopes` by position, repetitions included. For {repo 5, repo 5, user 8}
// with user 8 gone, the result is the repository's text twice and then nothing, while repository 5
// is asked for once. The call as a whole fails just when the read fails.
boost::asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> load_scope_entities(pg::Executor db,
                                                                                              const std::vector<EventScope>& scopes) {
    ScopeAsk ask;
    for (const auto& s : scopes) ask.add(s);
    auto read = co_await read_scope_records(db, ask);
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::vector<std::optional<std::string>> out;
    out.reserve(scopes.size());
    for (const auto& s : scopes) out.push_back(read->text(s));
    co_return out;
}

namespace {

// Puts `value` under `id` in rows kept by id, in place of one there.
template <class V>
void put_row(std::vector<std::pair<std::int64_t, V>>& rows, std::int64_t id, V value) {
    // The place found is also where a new id belongs, so the rows stay sorted without another
    // sort: putting 5 into {3, 7} inserts it before 7.
    auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const auto& row, std::int64_t v) { return row.first < v; });
    if (it != rows.end() && it->first == id) it->second = std::move(value);
    else rows.emplace(it, id, std::move(value));
}

// Unlike put_row, leaves a row that is already held as it is and copies in just the ids that are
// absent.
template <class V>
void fill_rows(std::vector<std::pair<std::int64_t, V>>& rows, const std::vector<std::pair<std::int64_t, V>>& from) {
    for (const auto& [id, value] : from)
        if (!find_in(rows, id)) put_row(rows, id, value);
}

// Whether a team's role can open the repository to a viewer: the members' condition of the read.
bool roles_can_matter(const ScopeRecords::RepoRow& row) {
    // Has to agree with the condition on the repository in the first member branch of
    // kScopeRecords. That branch also looks for private pulls, which ask_missing weighs for
    // itself. A repository without a team has no roles, so it gives false.
    return row.team_id && (!row.is_public || row.status == "deleted" || !row.is_active);
}

}  // namespace

// A team's repository given without the team's slug is dropped without notice, as it could not be
// named; ask_missing then treats it as not held and asks for it. No members are put in here, so
// for a held repository they have to be asked for separately.
void ScopeRecords::put_repo(const Repo& repo, const std::optional<TeamSlug>& team_slug) {
    auto locator = repo_locator_text(repo, team_slug);
    if (!locator) return;
    std::optional<std::int64_t> team;
    if (repo.team_id) team = repo.team_id->value;
    put_row(repos_, repo.id.value,
            RepoRow{std::move(locator), team, repo.created_by_id.value, repo.visibility == RepoVisibility::Public,
                    std::string(word(repo.status)), repo.is_active});
    // Reading *team_slug is sound here: for a team's repository without a slug, repo_locator_text
    // gave nothing and the method has already returned.
    if (repo.team_id) put_team(*repo.team_id, *team_slug);
}

// Keeps the pull and its author, but not its repository: text() for the pull still needs that from
// put_repo or from a read.
void ScopeRecords::put_pull(const RepoPull& pull) {
    put_row(pulls_, pull.id.value,
            PullRow{pull.number, pull.target_repo_id.value, pull.visibility == RepoPullVisibility::Public, pull.created_by_id.value});
    put_user(pull.created_by_id, pull.created_by_uuid, pull.created_by_username);
}

void ScopeRecords::put_thread(RepoThreadId thread, std::int32_t number) { put_row(threads_, thread.value, number); }
void ScopeRecords::put_team(TeamId team, const TeamSlug& slug) { put_row(teams_, team.value, slug.value); }
void ScopeRecords::put_user(UserId user, const UserUuid& uuid, const Username& username) {
    put_row(users_, user.value, Person{uuid, username});
}

// Adds to `ask` what these records lack for the scope, so that held records are not read again.
// With `access` false the records for the text are enough; with it true, team members are asked
// for too where a role could decide.
void ScopeRecords::ask_missing(const EventScope& scope, bool access, ScopeAsk& ask) const {
    switch (scope.kind()) {
        case EventScope::Kind::Team:
            if (!find_in(teams_, scope.team_id().value)) ask.add_team(scope.team_id());
            return;
        case EventScope::Kind::User:
            if (!user(scope.user_id())) ask.add_user(scope.user_id());
            return;
        case EventScope::Kind::Repo:
        case EventScope::Kind::Pull:
        case EventScope::Kind::Thread: break;
    }
    const auto* held = repo(scope.repo_id());
    // A repository not held is read whole: its members come with it where they can matter.
    if (!held) ask.add_repo(scope.repo_id());
    const PullRow* held_pull = nullptr;
    if (scope.kind() == EventScope::Kind::Pull) {
        held_pull = pull(scope.pull_id());
        if (!held_pull) ask.add_pull(scope.pull_id());
    }
    if (scope.kind() == EventScope::Kind::Thread && !find_in(threads_, scope.thread_id().value)) ask.add_thread(scope.thread_id());
    // Members are asked for by team just when the repository is held and belongs to one. A
    // repository not held goes into $1, whose member branch brings them along, and a user's own
    // repository has none.
    if (!access || !held || !held->team_id) return;
    // A pull not held counts as possibly private, since its visibility is unknown until it is
    // read. With public, active repository 5 of team 2 held and pull 9 not, the ask gets pull 9
    // and the members of team 2; the member branch led by repositories would not give them, as 5
    // is not among the ids sent.
    const bool pull_may_be_private = scope.kind() == EventScope::Kind::Pull && (!held_pull || !held_pull->is_public);
    if (roles_can_matter(*held) || pull_may_be_private) ask.add_members(TeamId{*held->team_id});
}

// Where both sides have a record, the one already held stays. Memberships are joined from both
// sides instead, so the same one may arrive twice.
void ScopeRecords::fill_from(const ScopeRecords& read) {
    fill_rows(repos_, read.repos_);
    fill_rows(pulls_, read.pulls_);
    fill_rows(threads_, read.threads_);
    fill_rows(teams_, read.teams_);
    fill_rows(users_, read.users_);
    if (read.members_.empty()) return;
    members_.insert(members_.end(), read.members_.begin(), read.members_.end());
    // The appended members break the order by team and user, and may repeat held ones; this
    // restores both.
    sort_members(members_);
}

boost::asio::awaitable<DbResult<Repo>> find_repo_by_locator(pg::Executor db, const RepoLocator& locator) {
    if (const auto* t = std::get_if<RepoLocator::Team>(&locator.value))
        co_return co_await repo::find_by_team_slug(db, t->team_slug, t->repo_slug);
    const auto& u = std::get<RepoLocator::User>(locator.value);
    co_return co_await repo::find_by_username(db, u.username, u.repo_slug);
}

// Names and numbers become ids here, so pull number 12 of "ann/site" may come out as "pull:5/9".
// The first lookup that fails ends the work and its error is passed on unchanged. `caller` is read
// for the self scope alone.
boost::asio::awaitable<DbResult<EventScope>> resolve_number_scope(pg::Executor db, const RequestedScope& requested,
                                                                  std::optional<UserId> caller) {
    const auto& v = requested.value;
    if (std::holds_alternative<RequestedScope::Self>(v)) {
        // Self without a caller is a constraint error, distinct from a lookup that finds nothing,
        // and is given without a query.
        if (!caller) co_return std::unexpected(DbError::constraint("self scope requires authentication"));
        co_return EventScope::user(*caller);
    }
    if (const auto* u = std::get_if<RequestedScope::User>(&v)) {
        auto user = co_await user::find_by_username(db, u->username);
        if (!user) co_return std::unexpected(std::move(user.error()));
        co_return EventScope::user(user->id);
    }
    if (const auto* t = std::get_if<RequestedScope::Team>(&v)) {
        auto team = co_await team::find_by_slug(db, t->slug);
        if (!team) co_return std::unexpected(std::move(team.error()));
        co_return EventScope::team(team->id);
    }
    if (const auto* r = std::get_if<RequestedScope::Repo>(&v)) {
        auto repo = co_await find_repo_by_locator(db, r->locator);
        if (!repo) co_return std::unexpected(std::move(repo.error()));
        co_return EventScope::repo(repo->id);
    }
    if (const auto* p = std::get_if<RequestedScope::Pull>(&v)) {
        auto repo = co_await find_repo_by_locator(db, p->locator);
        if (!repo) co_return std::unexpected(std::move(repo.error()));
        // The repository has to be found first, because the number is looked up within it by its
        // id.
        auto pull = co_await repo_pull::find_by_number(db, repo->id, p->number);
        if (!pull) co_return std::unexpected(std::move(pull.error()));
        co_return EventScope::pull(repo->id, pull->id);
    }
    // The last alternative is taken without a test. If RequestedScope gains another kind, it needs
    // a branch above, or std::get throws std::bad_variant_access here.
    const auto& t = std::get<RequestedScope::Thread>(v);
    auto repo = co_await find_repo_by_locator(db, t.locator);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto thread = co_await repo_thread::find_by_number(db, repo->id, t.number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    co_return EventScope::thread(repo->id, thread->id);
}

}  // namespace models::event_scope
