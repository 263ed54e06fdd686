/*
 * Keeps a repository's discussion threads and answers questions about them: lists, reply
 * summaries, participants and links. Macros put together the SQL that several statements share,
 * each function binds its arguments by position, and small readers turn rows into structs by
 * column name. Creation relies on the repository being locked before the next number is worked
 * out, so it takes a transaction. Threads are marked deleted rather than removed, and replies have
 * several versions, so each statement decides for itself which rows count as live.
 */
#include "db/repo_thread.hpp"

#include "base/time.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::repo_thread {
namespace {

// A thread row `t` joined with its creator `u`.
#define THREAD_COLUMNS                                                                                          \
    " t.id, t.uuid, t.repo_id, t.number, t.title, t.body, t.kind, t.status, t.is_deleted, t.priority, t.size, " \
    "t.created_by_id, u.uuid as created_by_uuid, u.username as created_by_username, t.created_at, t.updated_at "

// An aggregate without "group by" yields one row even when nothing matches, so the first thread of
// a repository gets coalesce(null, 0) + 1 = 1. Deleted threads count towards the maximum: with 1,
// 2 and a deleted 3, the next is 4, and no number is used twice while the rows stay. Two writers
// reading the same maximum would choose the same number, hence the lock create_holding_repo takes
// first. The inserted row is aliased `t` so that THREAD_COLUMNS fits it, and the join adds the
// creator's name.
constexpr const char* kCreate = R"(
-- $1 - repo_id
-- $2 - title
-- $3 - body
-- $4 - kind
-- $5 - status
-- $6 - priority
-- $7 - size
-- $8 - created_by_id
with inserted as (
    insert into repo_thread (repo_id, number, title, body, kind, status, is_deleted, priority, size, created_by_id)
    select $1, coalesce(max(t.number), 0) + 1, $2, $3, $4, $5, false, $6, $7, $8
    from repo_thread t
    where t.repo_id = $1
    returning *
)
select)" THREAD_COLUMNS R"(
from inserted t
join user_ u on u.id = t.created_by_id
)";

// The end of both updates: the stamp, the row and its creator.
#define THREAD_UPDATED             \
    "        updated_at = now()\n" \
    "    where id = $1\n"          \
    "    returning *\n"            \
    ")\n"                          \
    "select" THREAD_COLUMNS        \
    "\n"                           \
    "from updated t\n"             \
    "join user_ u on u.id = t.created_by_id\n"

// The set list ends in a comma because THREAD_UPDATED goes on with updated_at, the "where" and the
// closing of the step. Null keeps a column, while an empty text is a value and is stored.
constexpr const char* kUpdate = R"(
-- $1 - id
-- $2 - title (null keeps)
-- $3 - body (null keeps)
-- $4 - kind (null keeps)
-- $5 - status (null keeps)
-- $6 - priority (null keeps)
-- $7 - size (null keeps)
with updated as (
    update repo_thread
    set title = coalesce($2, title),
        body = coalesce($3, body),
        kind = coalesce($4, kind),
        status = coalesce($5, status),
        priority = coalesce($6, priority),
        size = coalesce($7, size),
)" THREAD_UPDATED;

// The same change with no text: the statement does not name title or body, so the search-document trigger,
// which fires for any update naming them and parses the title, the body and every reply again, does not run.
constexpr const char* kUpdateClassification = R"(
-- $1 - id
-- $2 - kind (null keeps)
-- $3 - status (null keeps)
-- $4 - priority (null keeps)
-- $5 - size (null keeps)
with updated as (
    update repo_thread
    set kind = coalesce($2, kind),
        status = coalesce($3, status),
        priority = coalesce($4, priority),
        size = coalesce($5, size),
)" THREAD_UPDATED;

// Only the thread's own row is marked; its replies are left as they are. Deleting again matches
// nothing, so the time of the first deletion stays.
constexpr const char* kDelete = R"(
-- $1 - id
update repo_thread
set is_deleted = true, updated_at = now()
where id = $1 and not is_deleted
returning id
)";

constexpr const char* kFindByNumber = R"(
-- $1 - repo_id
-- $2 - number
select)" THREAD_COLUMNS R"(
from repo_thread t
join user_ u on u.id = t.created_by_id
where t.repo_id = $1 and t.number = $2 and not t.is_deleted
)";

// The lock is the one every reply write takes on its thread (directly, or through the search-document
// trigger), so checks made after it see the replies as the writes before them left them.
constexpr const char* kLockByNumber = R"(
-- $1 - repo_id
-- $2 - number
select)" THREAD_COLUMNS R"(
from repo_thread t
join user_ u on u.id = t.created_by_id
where t.repo_id = $1 and t.number = $2 and not t.is_deleted
for no key update of t
)";

// Has no test of is_deleted, so a deleted thread is found as well; the caller has to look at that
// field itself.
constexpr const char* kFindByNumberAny = R"(
-- $1 - repo_id
-- $2 - number
select)" THREAD_COLUMNS R"(
from repo_thread t
join user_ u on u.id = t.created_by_id
where t.repo_id = $1 and t.number = $2
)";

// Rows come in no set order, a repeated id gives one row, and unknown or deleted ids give none.
// Match the results by id, never by their place in the input.
constexpr const char* kFindByIds = R"(
-- $1 - ids (bigint[])
select)" THREAD_COLUMNS R"(
from repo_thread t
join user_ u on u.id = t.created_by_id
where t.id = any($1::bigint[]) and not t.is_deleted
)";

// Reply number 0 stands for the thread itself, which works because a row of the second half
// carries the number it was asked about. With $1 = {7, 8} and thread 8 deleted, the first half
// returns (8, 0). With $2 = {7} and $3 = {3}, the second half returns (7, 3) if no version of that
// reply is live. The second half never looks at the thread, so a live reply of a deleted thread is
// not reported unless its thread is also in $1.
constexpr const char* kGoneContent = R"(
-- $1 - thread ids (bigint[])
-- $2 - thread ids of the replies (bigint[])
-- $3 - reply numbers, in the order of $2 (int[])
select v.id as thread_id, 0 as reply_number
from unnest($1::bigint[]) as v(id)
where not exists (select 1 from repo_thread t where t.id = v.id and not t.is_deleted)
union all
select v.thread_id, v.number as reply_number
from unnest($2::bigint[], $3::int[]) as v(thread_id, number)
where not exists (
    select 1 from repo_thread_reply r where r.thread_id = v.thread_id and r.number = v.number and not r.is_deleted
)
)";

// A null filter passes every thread, whereas an empty array would pass none, since nothing equals
// any element of it. Values within one filter are alternatives, and the filters together must all
// hold. The search wants its words next to each other and in order, after English stemming. Both
// list forms use $1 to $6 for these, so their own parameters start at $7.
#define THREAD_LIST_FILTERS                                     \
    "where t.repo_id = $1 and not t.is_deleted "                \
    "and ($2::text[] is null or t.status = any($2::text[])) "   \
    "and ($3::text[] is null or t.priority = any($3::text[])) " \
    "and ($4::text[] is null or t.kind = any($4::text[])) "     \
    "and ($5::text[] is null or t.size = any($5::text[])) "     \
    "and ($6::text is null or t.search_document @@ phraseto_tsquery('english', $6::text)) "

// Activity counts every reply row, deleted versions included: a later deletion does not move a thread back.
#define THREAD_LIST_PARAMS                              \
    "-- $1 - repo_id\n"                                 \
    "-- $2 - status filter (text[], null for none)\n"   \
    "-- $3 - priority filter (text[], null for none)\n" \
    "-- $4 - kind filter (text[], null for none)\n"     \
    "-- $5 - size filter (text[], null for none)\n"     \
    "-- $6 - phrase search (null for none)\n"

// Activity counts every reply row, deleted versions included: a later deletion does not move a thread back.
// The newest reply of each thread is one index lookup, not a join of every reply row.
#define THREAD_LIST_BY_ACTIVITY(DIRECTION)                                                                          \
    THREAD_LIST_PARAMS                                                                                              \
    "-- $7 - limit\n"                                                                                               \
    "-- $8 - offset\n"                                                                                              \
    "select" THREAD_COLUMNS                                                                                         \
    ", greatest(t.updated_at, coalesce(a.last_reply, t.created_at)) as activity_at "                                \
    "from repo_thread t "                                                                                           \
    "join user_ u on u.id = t.created_by_id "                                                                       \
    "left join lateral (select max(r.created_at) as last_reply from repo_thread_reply r "                           \
    "                   where r.thread_id = t.id) a on true " THREAD_LIST_FILTERS "order by activity_at " DIRECTION \
    ", t.number " DIRECTION                                                                                         \
    " "                                                                                                             \
    "limit $7 offset $8"

// The case whose field was not chosen is null for every row, so all rows tie on it and the next
// key decides. For 'created_at' the first key is null throughout, the second sorts, and the number
// settles equal times, which keeps pages from overlapping on ties. The null activity_at gives the
// rows the same columns as the activity form, so one reader serves both.
#define THREAD_LIST_BY_FIELD(DIRECTION)                                                                                                 \
    THREAD_LIST_PARAMS                                                                                                                  \
    "-- $7 - sort field ('number' or 'created_at')\n"                                                                                   \
    "-- $8 - limit\n"                                                                                                                   \
    "-- $9 - offset\n"                                                                                                                  \
    "select" THREAD_COLUMNS                                                                                                             \
    ", null::timestamptz as activity_at "                                                                                               \
    "from repo_thread t "                                                                                                               \
    "join user_ u on u.id = t.created_by_id " THREAD_LIST_FILTERS "order by case when $7::text = 'number' then t.number end " DIRECTION \
    ", "                                                                                                                                \
    "case when $7::text = 'created_at' then t.created_at end " DIRECTION                                                                \
    ", "                                                                                                                                \
    "t.number " DIRECTION                                                                                                               \
    " "                                                                                                                                 \
    "limit $8 offset $9"

// A sort direction cannot be a bound parameter, so each one is a statement of its own. Activity is
// the later of the thread's last update and its newest reply: updated on day 3 with a reply on day
// 5, it sorts as day 5. The aggregate in the lateral join gives null for a thread without replies,
// and the creation time then takes its place.
constexpr const char* kListByActivity = THREAD_LIST_BY_ACTIVITY("asc");
constexpr const char* kListByActivityDesc = THREAD_LIST_BY_ACTIVITY("desc");
constexpr const char* kListByField = THREAD_LIST_BY_FIELD("asc");
constexpr const char* kListByFieldDesc = THREAD_LIST_BY_FIELD("desc");

// A deleted reply still counts for the flags while it stands as a placeholder over live replies, but it is
// not counted as a reply.
constexpr const char* kReplySummaries = R"(
-- $1 - thread ids (bigint[])
with current_rows as (
    select distinct on (r.thread_id, r.number) r.thread_id, r.number, r.id_path, r.kind, r.is_deleted
    from repo_thread_reply r
    where r.thread_id = any($1::bigint[])
    order by r.thread_id, r.number, r.is_deleted asc, r.version desc
), visible as (
    select c.*
    from current_rows c
    where not c.is_deleted
       or exists (select 1 from current_rows d
                  where d.thread_id = c.thread_id and d.number <> c.number and not d.is_deleted
                    and d.id_path <@ c.id_path)
)
select t.id as thread_id,
       count(v.number) filter (where not v.is_deleted) as reply_count,
       coalesce(bool_or(v.kind = 'proposal'), false) as has_proposal,
       coalesce(bool_or(v.kind = 'decision'), false) as has_decision,
       coalesce(bool_or(v.kind = 'implementation'), false) as has_implementation
from repo_thread t
left join visible v on v.thread_id = t.id
where t.id = any($1::bigint[])
group by t.id
)";

// The creator ranks first; then repliers by the time of their first live reply, then by username.
#define PARTICIPANT_RANKING(THREAD_TEST, REPLY_TEST)                                                    \
    "with candidates as ( "                                                                             \
    "    select t.id as thread_id, t.created_by_id as user_id, 0 as class, t.created_at as first_seen " \
    "    from repo_thread t where " THREAD_TEST                                                         \
    " "                                                                                                 \
    "    union all "                                                                                    \
    "    select r.thread_id, r.created_by_id, 1, min(r.created_at) "                                    \
    "    from repo_thread_reply r where " REPLY_TEST                                                    \
    " and not r.is_deleted "                                                                            \
    "    group by r.thread_id, r.created_by_id "                                                        \
    "), entries as ( "                                                                                  \
    "    select thread_id, user_id, min(class) as class, min(first_seen) as first_seen "                \
    "    from candidates group by thread_id, user_id "                                                  \
    ") "                                                                                                \
    "select e.thread_id, u.username as participant_username, "                                          \
    "       row_number() over (partition by e.thread_id order by e.class, e.first_seen, u.username) "   \
    "           as participant_rank, "                                                                  \
    "       count(*) over (partition by e.thread_id) as participant_count "                             \
    "from entries e join user_ u on u.id = e.user_id "

// A creator who also replied appears among the candidates twice, with class 0 and class 1.
// Grouping by thread and user keeps the smaller class, so that person is listed once, at rank 1.
// Ranks start again at 1 for each thread.
constexpr const char* kParticipantsForThreads =
    "-- $1 - thread ids (bigint[])\n"
    "select * from (" PARTICIPANT_RANKING("t.id = any($1::bigint[])", "r.thread_id = any($1::bigint[])") ") p "
    "order by p.thread_id, p.participant_rank";

// Rank and count are worked out in the inner query, before the limit cuts the rows. With 5
// participants, limit 2 and offset 2 return ranks 3 and 4, each with a count of 5. A page past the
// end has no rows and so gives no count either.
constexpr const char* kListParticipants =
    "-- $1 - thread id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select * from (" PARTICIPANT_RANKING("t.id = $1", "r.thread_id = $1") ") p "
    "order by p.participant_rank limit $2 offset $3";

// Links count from each reply's newest live version only; a reply with no live version links nothing.
#define LINKED_THREADS(LINK_TEST)                                                            \
    "select distinct t.number, t.title, t.kind, t.status, t.is_deleted, t.priority, t.size " \
    "from repo_thread t "                                                                    \
    "join lateral ( "                                                                        \
    "    select distinct on (r.number) r.links "                                             \
    "    from repo_thread_reply r "                                                          \
    "    where r.thread_id = t.id and not r.is_deleted "                                     \
    "    order by r.number, r.version desc "                                                 \
    ") lv on true "                                                                          \
    "where t.repo_id = $1 and not t.is_deleted and " LINK_TEST                               \
    " "                                                                                      \
    "order by t.number"

// Containment asks for one element that has both this kind and this target; other keys in the
// element do not matter. The path must be equal to the last character, so a link to a directory is
// not found by a file inside it.
constexpr const char* kFindByLink =
    "-- $1 - repo_id\n"
    "-- $2 - path\n" LINKED_THREADS("lv.links @> jsonb_build_array(jsonb_build_object('kind', 'path', 'target', $2::text))");

// The target is compared as a JSON string, and in jsonb the string "12" and the number 12 differ.
// This is why the pull number is bound as text.
constexpr const char* kFindByPullLink =
    "-- $1 - repo_id\n"
    "-- $2 - pull number as decimal text\n" LINKED_THREADS(
        "lv.links @> jsonb_build_array(jsonb_build_object('kind', 'pull', 'target', $2::text))");

// A target is an abbreviation of the commit id, however short; the empty target would link every commit and
// links none. Elements that are not objects are passed over, not an error.
constexpr const char* kFindByCommit =
    "-- $1 - repo_id\n"
    "-- $2 - commit id text\n" LINKED_THREADS(
        "exists (select 1 from jsonb_array_elements(lv.links) l "
        "        where l->>'kind' = 'commit' and l->>'target' <> '' "
        "          and position(l->>'target' in $2::text) = 1)");

// Reads by column name, so the order in THREAD_COLUMNS is free, but each name here must be in that
// list. The creator's uuid and name come from the joined user row, so a statement using this
// reader needs that join.
RepoThread read_thread(const pg::Row& row) {
    return RepoThread{
        .id = row.get<RepoThreadId>("id"),
        .uuid = row.get<pg::Uuid>("uuid"),
        .repo_id = row.get<RepoId>("repo_id"),
        .number = row.get<std::int32_t>("number"),
        .title = row.get<std::string>("title"),
        .body = row.get<std::string>("body"),
        .kind = row.get<RepoThreadKind>("kind"),
        .status = row.get<RepoThreadStatus>("status"),
        .is_deleted = row.get<bool>("is_deleted"),
        .priority = row.get<RepoThreadPriority>("priority"),
        .size = row.get<RepoThreadSize>("size"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .created_by_uuid = row.get<UserUuid>("created_by_uuid"),
        .created_by_username = row.get<Username>("created_by_username"),
        .created_at = row.get<CreatedAt>("created_at"),
        .updated_at = row.get<DateTime>("updated_at"),
    };
}

// Fits the columns of LINKED_THREADS, which carry the thread's number but not its id or texts.
LinkedThreadRow read_linked(const pg::Row& row) {
    return LinkedThreadRow{
        .number = row.get<std::int32_t>("number"),
        .title = row.get<std::string>("title"),
        .kind = row.get<RepoThreadKind>("kind"),
        .status = row.get<RepoThreadStatus>("status"),
        .is_deleted = row.get<bool>("is_deleted"),
        .priority = row.get<RepoThreadPriority>("priority"),
        .size = row.get<RepoThreadSize>("size"),
    };
}

ThreadParticipantRow read_participant(const pg::Row& row) {
    return ThreadParticipantRow{
        .thread_id = row.get<RepoThreadId>("thread_id"),
        .participant_username = row.get<std::string>("participant_username"),
        .participant_rank = row.get<std::int64_t>("participant_rank"),
        .participant_count = row.get<std::int64_t>("participant_count"),
    };
}

}  // namespace

// Gives a thread its JSON form. The numeric ids of the thread, its repository and its creator are
// left out; uuids and the thread number identify them instead. Enum values are written as their
// words.
boost::json::object serialize_thread(const RepoThread& t) {
    boost::json::object o;
    o["uuid"] = t.uuid.to_string();
    o["number"] = t.number;
    o["title"] = t.title;
    o["body"] = t.body;
    o["kind"] = word(t.kind);
    o["status"] = word(t.status);
    o["is_deleted"] = t.is_deleted;
    o["priority"] = word(t.priority);
    o["size"] = word(t.size);
    o["created_by_uuid"] = t.created_by_uuid.to_string();
    o["created_by_username"] = t.created_by_username.value;
    // Times are written as RFC 3339 text, because JSON has no type for them.
    o["created_at"] = base::time::format_rfc3339(t.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(t.updated_at.value);
    return o;
}

// Creates a thread and also returns what the lock on the repository read, so the caller can judge
// the repository without another query. It takes a transaction because the lock must outlast its
// own statement and still be held when the insert reads the highest number.
boost::asio::awaitable<DbResult<CreatedThread>> create_holding_repo(pg::Transaction& tx, const NewRepoThread& thread) {
    pg::Executor db(tx);
    // The lock is a statement of its own, in the insert's round: inside the insert it would not help, because the
    // insert's snapshot would be taken before the wait and its max(number) would miss the number the other
    // writer just committed.
    auto locked = models::repo::lock_later(db, thread.repo_id);
    // This covers only a failure to queue the lock; whether the lock was obtained is known after
    // the round has run.
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    auto created = co_await fetch::one(db, kCreate, read_thread, thread.repo_id, thread.title, thread.body, thread.kind, thread.status,
                                       thread.priority, thread.size, thread.created_by_id);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The lock's answer arrives with the insert's round, so it can be taken only once the fetch
    // above has finished. If it is an error, the thread is not reported as created, and the caller
    // has to roll the transaction back.
    auto standing = locked->take();
    if (!standing) co_return std::unexpected(std::move(standing.error()));
    co_return CreatedThread{std::move(*created), *standing};
}

// For callers with no use for the repository's state: numbering and locking are the same, and only
// the thread is passed on.
boost::asio::awaitable<DbResult<RepoThread>> create(pg::Transaction& tx, const NewRepoThread& thread) {
    auto created = co_await create_holding_repo(tx, thread);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::move(created->thread);
}

boost::asio::awaitable<DbResult<RepoThread>> update(pg::Executor db, RepoThreadId id, const RepoThreadUpdate& change) {
    // The test is whether a text was given, not whether it differs or is empty. Setting the body
    // to "" therefore takes the full update, while a change of status alone takes the one that
    // spares the search document.
    if (!change.title && !change.body)
        co_return co_await fetch::one(db, kUpdateClassification, read_thread, id, change.kind, change.status, change.priority, change.size);
    co_return co_await fetch::one(db, kUpdate, read_thread, id, change.title, change.body, change.kind, change.status, change.priority,
                                  change.size);
}

// Returns only the id, as the statement reads nothing else back. A thread already deleted gives no
// row, the same outcome as an unknown id.
boost::asio::awaitable<DbResult<RepoThreadId>> remove(pg::Executor db, RepoThreadId id) {
    co_return co_await fetch::one(
        db, kDelete, [](const pg::Row& r) { return r.get<RepoThreadId>("id"); }, id);
}

boost::asio::awaitable<DbResult<RepoThread>> find_by_number(pg::Executor db, RepoId repo_id, std::int32_t number) {
    co_return co_await fetch::one(db, kFindByNumber, read_thread, repo_id, number);
}

// PostgreSQL holds a row lock until the transaction ends, so `db` should be running one. Outside a
// transaction the lock would be gone as soon as this statement finished, and checks made
// afterwards would prove nothing.
boost::asio::awaitable<DbResult<RepoThread>> lock_by_number(pg::Executor db, RepoId repo_id, std::int32_t number) {
    co_return co_await fetch::one(db, kLockByNumber, read_thread, repo_id, number);
}

// Queues the locking read to travel with the transaction's next statement, saving a round trip. An
// error here means it could not be queued. The row is turned into a thread later, by the reader
// handed to PendingThread.
DbResult<PendingThread> lock_by_number_later(pg::Executor tx, RepoId repo_id, std::int32_t number) {
    auto later = tx.later(kLockByNumber, repo_id, number);
    if (!later) return db_fail(std::move(later.error()));
    return PendingThread(std::move(*later), read_thread);
}

boost::asio::awaitable<DbResult<RepoThread>> find_by_number_any(pg::Executor db, RepoId repo_id, std::int32_t number) {
    co_return co_await fetch::one(db, kFindByNumberAny, read_thread, repo_id, number);
}

boost::asio::awaitable<DbResult<std::vector<RepoThread>>> find_by_ids(pg::Executor db, const std::vector<RepoThreadId>& ids) {
    // With no ids the answer is known, so the database is not asked.
    if (ids.empty()) co_return std::vector<RepoThread>{};
    co_return co_await fetch::all(db, kFindByIds, read_thread, ids);
}

// `reply_threads` and `reply_numbers` are parallel: entry i of both names one reply. They must be
// equally long, because unnest fills the shorter one with nulls and a null number would match no
// reply.
boost::asio::awaitable<DbResult<std::vector<GoneContent>>> gone_content(pg::Executor db, const std::vector<RepoThreadId>& thread_ids,
                                                                        const std::vector<RepoThreadId>& reply_threads,
                                                                        const std::vector<std::int32_t>& reply_numbers) {
    auto read = [](const pg::Row& row) { return GoneContent{row.get<RepoThreadId>("thread_id"), row.get<std::int32_t>("reply_number")}; };
    co_return co_await fetch::all(db, kGoneContent, read, thread_ids, reply_threads, reply_numbers);
}

// Lists one page of live threads, choosing among four statements by the sort. The limit is one
// above the page size, so an extra row tells the caller that more threads follow.
boost::asio::awaitable<DbResult<std::vector<RepoThreadListRow>>> list(pg::Executor db, RepoId repo_id, const ThreadListFilter& filter,
                                                                      ThreadListSort sort, std::uint32_t page, std::uint32_t per_page) {
    const ListPage window{page, per_page};
    const std::int64_t limit = window.limit_plus_one();
    const std::int64_t offset = window.offset();
    // The filters are bound as arrays of words, the form in which the columns are compared.
    const auto status = words_of(filter.status);
    const auto priority = words_of(filter.priority);
    const auto kind = words_of(filter.kind);
    const auto size = words_of(filter.size);
    // One reader for all four statements; activity_at is optional because it is null when sorting
    // by a field.
    auto read = [](const pg::Row& r) { return RepoThreadListRow{read_thread(r), r.get<std::optional<DateTime>>("activity_at")}; };
    if (sort == ThreadListSort::Activity || sort == ThreadListSort::ActivityDesc) {
        // The order status, priority, kind, size follows $2 to $5. All four are text arrays, so
        // PostgreSQL would accept two of them swapped and simply return the wrong threads.
        co_return co_await fetch::all(db, sort == ThreadListSort::Activity ? kListByActivity : kListByActivityDesc, read, repo_id, status,
                                      priority, kind, size, filter.search, limit, offset);
    }
    // Sorts other than those by activity are split into a direction and a field. NumberDesc is not
    // ascending but is by number, so it runs kListByFieldDesc with "number"; a value named in
    // neither test sorts by created_at, newest first.
    const bool ascending = sort == ThreadListSort::Created || sort == ThreadListSort::Number;
    const bool by_number = sort == ThreadListSort::Number || sort == ThreadListSort::NumberDesc;
    const std::string field = by_number ? "number" : "created_at";
    // The field takes $7 here, which moves limit and offset to $8 and $9, one place further than
    // in the activity form.
    co_return co_await fetch::all(db, ascending ? kListByField : kListByFieldDesc, read, repo_id, status, priority, kind, size,
                                  filter.search, field, limit, offset);
}

// Each reply number is first reduced to one row, a live version before a deleted one and then the
// highest version. A deleted reply is kept only if a live one lies below it in the tree. If reply
// 1 is a deleted proposal with live reply 2 beneath it, reply_count is 1 and has_proposal is true.
// A thread without replies still gets a row, with 0 and three false flags, but an unknown id gets
// none.
boost::asio::awaitable<DbResult<std::vector<ThreadReplySummary>>> reply_summaries(pg::Executor db, const std::vector<RepoThreadId>& ids) {
    co_return co_await fetch::all(
        db, kReplySummaries,
        [](const pg::Row& r) {
            return ThreadReplySummary{
                .thread_id = r.get<RepoThreadId>("thread_id"),
                .reply_count = r.get<std::int64_t>("reply_count"),
                .has_proposal = r.get<bool>("has_proposal"),
                .has_decision = r.get<bool>("has_decision"),
                .has_implementation = r.get<bool>("has_implementation"),
            };
        },
        ids);
}

// Returns every participant of every thread asked for, with no limit, ordered by thread and then
// rank. A caller that shows only the first few can stop at a rank and still has the total from
// participant_count.
boost::asio::awaitable<DbResult<std::vector<ThreadParticipantRow>>> participants_for_threads(pg::Executor db,
                                                                                             const std::vector<RepoThreadId>& ids) {
    co_return co_await fetch::all(db, kParticipantsForThreads, read_participant, ids);
}

boost::asio::awaitable<DbResult<std::vector<ThreadParticipantRow>>> list_participants(pg::Executor db, RepoThreadId id, std::int64_t limit,
                                                                                      std::int64_t offset) {
    co_return co_await fetch::all(db, kListParticipants, read_participant, id, limit, offset);
}

// Only the newest live version of a reply counts, so a link dropped in a later edit no longer
// finds the thread. A thread linking the path from several replies is listed once.
boost::asio::awaitable<DbResult<std::vector<LinkedThreadRow>>> find_by_link(pg::Executor db, RepoId repo_id, const std::string& path) {
    co_return co_await fetch::all(db, kFindByLink, read_linked, repo_id, path);
}

boost::asio::awaitable<DbResult<std::vector<LinkedThreadRow>>> find_by_pull_link(pg::Executor db, RepoId repo_id,
                                                                                 std::int32_t pull_number) {
    // Plain decimal digits without padding, to equal the stored target exactly: 12 becomes "12",
    // which does not match "012".
    const std::string target = std::to_string(pull_number);
    co_return co_await fetch::all(db, kFindByPullLink, read_linked, repo_id, target);
}

// Pass the full commit id, since a stored target matches when the id begins with it. The target
// "ab12" links the id "ab12cd34", but a search for "ab" would not find it. Letter case counts in
// this comparison.
boost::asio::awaitable<DbResult<std::vector<LinkedThreadRow>>> find_by_commit(pg::Executor db, RepoId repo_id,
                                                                              const std::string& commit_id) {
    co_return co_await fetch::all(db, kFindByCommit, read_linked, repo_id, commit_id);
}

}  // namespace models::repo_thread
