#include "db/repo_thread_reply.hpp"

#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::repo_thread {
namespace {

// A reply version row `r` joined with its author `u`. The record's created_at is the reply's creation and its
// updated_at the version's own write time.
#define REPLY_FIELDS                                                                                        \
    " r.id, r.thread_id, r.number, r.version, "                                                             \
    "case when nlevel(r.id_path) > 1 then subpath(r.id_path, nlevel(r.id_path) - 2, 1)::text::integer end " \
    "as parent_reply_number, "                                                                              \
    "r.id_path::text as id_path, r.kind, r.status, r.is_deleted, r.links, r.created_by_id, "                \
    "u.uuid as created_by_uuid, r.reply_created_at as created_at, r.created_at as updated_at, "

#define REPLY_COLUMNS REPLY_FIELDS "r.body, u.username as created_by_username "

// Deleted versions show as placeholders: neither their text nor their author's name.
#define REPLY_COLUMNS_MASKED                                            \
    REPLY_FIELDS                                                        \
    "case when r.is_deleted then '[deleted]' else r.body end as body, " \
    "case when r.is_deleted then '-deleted-' else u.username end as created_by_username "

// A statement of its own for the same reason as the thread numbering: the insert's snapshot must be taken
// after the lock is granted, or two writers compute the same number.
constexpr const char* kLockThread = R"(
-- $1 - thread_id
select id from repo_thread where id = $1 for update
)";

// A new reply, from the CTEs `thread` (the thread's id, no row when there is no such thread) and `parent` (the
// parent's path, no row for a top-level reply), given its kind, status, body, links and author (SQL
// expressions) and whether the reply may be stored (false for a parent that was asked for but is not there); the
// number is taken once the thread's lock is granted. It inserts nothing when the thread is not there.
#define NEW_REPLY(kind, status, body, links, author, allowed)                                                                      \
    "next as (select coalesce(max(n.number), 0) + 1 as number from repo_thread_reply n where n.thread_id = (select id from "       \
    "thread)), "                                                                                                                   \
    "inserted as (insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, links, "                 \
    "created_by_id) select thread.id, next.number, 1, coalesce(parent.id_path, ''::ltree) || text2ltree(next.number::text), " kind \
    ", " status ", " body ", " links "::jsonb, " author " from thread cross join next left join parent on true where " allowed     \
    " returning *) "                                                                                                               \
    "select" REPLY_COLUMNS "from inserted r join user_ u on u.id = r.created_by_id"

// A new reply, top-level or below a parent, in a thread the caller has locked. A parent that is not there
// inserts nothing. Each way to a thread has a statement of its own: a plan made for either, with the other's
// condition beside it, reads every thread of the repository for a thread named by its number.
constexpr const char* kCreateReply = R"(
-- $1 - thread_id
-- $2 - parent reply number (null: a top-level reply)
-- $3 - kind
-- $4 - status
-- $5 - body
-- $6 - links (jsonb)
-- $7 - created_by_id
with thread as (
    select t.id from repo_thread t where t.id = $1::bigint
), parent as (
    select p.id_path
    from repo_thread_reply p
    where $2::integer is not null and p.thread_id = (select id from thread) and p.number = $2::integer and not p.is_deleted
    order by p.version desc
    limit 1
), )" NEW_REPLY("$3", "$4", "$5", "$6", "$7", "($2::integer is null or parent.id_path is not null)");

// A new top-level reply in a thread named by its repository and number, for a caller that sent the thread's lock
// just ahead of it in the same round. A thread that is not there (or deleted) inserts nothing.
constexpr const char* kCreateReplyBehindLock = R"(
-- $1 - repo_id
-- $2 - thread number
-- $3 - kind
-- $4 - status
-- $5 - body
-- $6 - links (jsonb)
-- $7 - created_by_id
with thread as (
    select t.id from repo_thread t where t.repo_id = $1::bigint and t.number = $2::integer and not t.is_deleted
), parent as (
    select null::ltree as id_path where false
), )" NEW_REPLY("$3", "$4", "$5", "$6", "$7", "true");

// What a new version of the reply `number` of the thread `thread` (SQL expressions) is built from: its first
// version, whose time is the reply's, and its newest, locked, which the new one follows. It ends inside the
// insert's select list, where the statement goes on with the version's kind, status, body, links, author and
// creation time.
#define VERSION_BASE(thread, number)                                                                                       \
    "first_version as (select f.created_at from repo_thread_reply f where f.thread_id = " thread " and f.number = " number \
    " and f.version = 1), "                                                                                                \
    "latest as (select l.thread_id, l.number, l.version, l.id_path, l.created_by_id from repo_thread_reply l "             \
    "where l.thread_id = " thread " and l.number = " number                                                                \
    " order by l.version desc limit 1 for update), "                                                                       \
    "inserted as (insert into repo_thread_reply (thread_id, number, version, id_path, kind, status, body, links, "         \
    "created_by_id, reply_created_at) select latest.thread_id, latest.number, latest.version + 1, latest.id_path, "

constexpr const char* kCreateVersion = R"(
-- $1 - thread_id
-- $2 - reply number
-- $3 - kind
-- $4 - status
-- $5 - body
-- $6 - links (jsonb)
with )" VERSION_BASE("$1", "$2") R"(
           $3, $4, $5, $6::jsonb, latest.created_by_id, first_version.created_at
    from latest, first_version
    returning *
)
select)" REPLY_COLUMNS R"(
from inserted r
join user_ u on u.id = r.created_by_id
)";

// The current version of the reply `number` of the thread `thread` (SQL expressions): its newest live version,
// else its newest. Two probes of the (thread, number, version) index: a reply edited many times is not sorted
// through every version.
#define CURRENT_VERSION(thread, number)                                                                       \
    "(select c.*, 0 as pick from repo_thread_reply c where c.thread_id = " thread " and c.number = " number   \
    " and not c.is_deleted order by c.version desc limit 1) "                                                 \
    "union all (select c.*, 1 from repo_thread_reply c where c.thread_id = " thread " and c.number = " number \
    " order by c.version desc limit 1) "                                                                      \
    "order by pick limit 1"

constexpr const char* kFindReply = R"(
-- $1 - thread_id
-- $2 - reply number
select)" REPLY_COLUMNS_MASKED R"(
from ()" CURRENT_VERSION("$1", "$2") R"() r
join user_ u on u.id = r.created_by_id
)";

// find_reply by the thread's repository and number, for a caller that sent the thread's lock ahead of it in
// the same round, with the unmasked author of the reply answered.
constexpr const char* kFindReplyToChange = R"(
-- $1 - repo_id
-- $2 - thread number
-- $3 - reply number
select)" REPLY_COLUMNS_MASKED R"(,
       a.id as answered_by_id, a.uuid as answered_by_uuid, a.username as answered_by_username
from repo_thread t
cross join lateral ()" CURRENT_VERSION("t.id", "$3") R"() r
join user_ u on u.id = r.created_by_id
left join lateral (
    select p.created_by_id
    from repo_thread_reply p
    where nlevel(r.id_path) > 1 and p.thread_id = t.id
      and p.number = subpath(r.id_path, nlevel(r.id_path) - 2, 1)::text::integer
    limit 1
) parent on true
left join user_ a on a.id = parent.created_by_id
where t.repo_id = $1 and t.number = $2 and not t.is_deleted
)";

// A new version built on the current one, its newest live version, under the thread's lock taken by the
// statement ahead of it in the same round; a reply with no live version takes none, and with $8 only that
// author's reply takes one.
constexpr const char* kChangeReply = R"(
-- $1 - repo_id
-- $2 - thread number
-- $3 - reply number
-- $4 - kind (null: the current version's)
-- $5 - status (null: the current version's)
-- $6 - body (null: the current version's)
-- $7 - links (jsonb; null: the current version's)
-- $8 - the author the reply must have (null: anyone)
with thread as (
    select t.id from repo_thread t where t.repo_id = $1 and t.number = $2 and not t.is_deleted
), current as (
    select c.kind, c.status, c.body, c.links, c.created_by_id
    from repo_thread_reply c
    where c.thread_id = (select id from thread) and c.number = $3 and not c.is_deleted
    order by c.version desc
    limit 1
), )" VERSION_BASE("(select id from thread)", "$3") R"(
           coalesce($4, current.kind), coalesce($5, current.status), coalesce($6, current.body),
           coalesce($7::jsonb, current.links), latest.created_by_id, first_version.created_at
    from latest, first_version, current
    where $8::bigint is null or current.created_by_id = $8::bigint
    returning *
)
select)" REPLY_COLUMNS R"(
from inserted r
join user_ u on u.id = r.created_by_id
)";

constexpr const char* kFindReplyVersion = R"(
-- $1 - thread_id
-- $2 - reply number
-- $3 - version
select)" REPLY_COLUMNS R"(
from repo_thread_reply r
join user_ u on u.id = r.created_by_id
where r.thread_id = $1 and r.number = $2 and r.version = $3 and not r.is_deleted
)";

constexpr const char* kFindReplyVersionAny = R"(
-- $1 - thread_id
-- $2 - reply number
-- $3 - version
select)" REPLY_COLUMNS R"(
from repo_thread_reply r
join user_ u on u.id = r.created_by_id
where r.thread_id = $1 and r.number = $2 and r.version = $3
)";

constexpr const char* kListReplyVersions = R"(
-- $1 - thread_id
-- $2 - reply number
select)" REPLY_COLUMNS R"(
from repo_thread_reply r
join user_ u on u.id = r.created_by_id
where r.thread_id = $1 and r.number = $2 and not r.is_deleted
order by r.version desc
)";

constexpr const char* kListVersionNumbers = R"(
-- $1 - thread_id
-- $2 - reply numbers
select number, version from repo_thread_reply
where thread_id = $1 and number = any($2::int[]) and not is_deleted
order by number, version desc
)";

constexpr const char* kSoftDeleteReply = R"(
-- $1 - thread_id
-- $2 - reply number
update repo_thread_reply
set is_deleted = true
where thread_id = $1 and number = $2 and not is_deleted
)";

constexpr const char* kSoftDeleteReplyVersion = R"(
-- $1 - thread_id
-- $2 - reply number
-- $3 - version
update repo_thread_reply
set is_deleted = true
where thread_id = $1 and number = $2 and version = $3 and not is_deleted
)";

constexpr const char* kHasLiveVersions = R"(
-- $1 - thread_id
-- $2 - reply number
select exists (
    select 1 from repo_thread_reply where thread_id = $1 and number = $2 and not is_deleted
) as found
)";

// The current row of every reply of one thread ($1), and which of them lists show: live replies, and deleted
// ones that still stand over a live reply.
#define TREE_SETS                                                                                    \
    "with current_rows as ( "                                                                        \
    "    select distinct on (c.number) c.* "                                                         \
    "    from repo_thread_reply c "                                                                  \
    "    where c.thread_id = $1 "                                                                    \
    "    order by c.number, c.is_deleted asc, c.version desc "                                       \
    "), visible as ( "                                                                               \
    "    select v.* "                                                                                \
    "    from current_rows v "                                                                       \
    "    where not v.is_deleted "                                                                    \
    "       or exists (select 1 from current_rows d "                                                \
    "                  where d.number <> v.number and not d.is_deleted and d.id_path <@ v.id_path) " \
    ") "

constexpr const char* kHasDescendants =
    "-- $1 - thread_id\n"
    "-- $2 - reply number\n" TREE_SETS
    "select exists ( "
    "    select 1 from current_rows me "
    "    join current_rows d on d.id_path <@ me.id_path and d.number <> me.number and not d.is_deleted "
    "    where me.number = $2 "
    ") as found";

// A top-level reply's activity is the latest write among its own current version and its live descendants'.
#define TOP_LEVEL_ACTIVITY                                                  \
    "greatest(c.created_at, (select max(d.created_at) from current_rows d " \
    "                        where d.id_path <@ c.id_path and d.number <> c.number and not d.is_deleted))"

constexpr const char* kListReplies = "-- $1 - thread_id\n" TREE_SETS "select" REPLY_COLUMNS_MASKED
                                     "from visible r join user_ u on u.id = r.created_by_id "
                                     "order by r.id_path, r.reply_created_at, r.id";

#define REPLIES_GROUPED_BY_TOP_LEVEL(ORDER)                         \
    "-- $1 - thread_id\n" TREE_SETS                                 \
    ", places as ( "                                                \
    "    select c.id_path, row_number() over (order by " ORDER      \
    ") as place "                                                   \
    "    from (select c.*, " TOP_LEVEL_ACTIVITY                     \
    " as activity_at "                                              \
    "          from current_rows c where nlevel(c.id_path) = 1) c " \
    ") "                                                            \
    "select" REPLY_COLUMNS_MASKED                                   \
    "from visible r "                                               \
    "join places p on p.id_path @> r.id_path "                      \
    "join user_ u on u.id = r.created_by_id "                       \
    "order by p.place, r.id_path"

constexpr const char* kListRepliesByActivity = REPLIES_GROUPED_BY_TOP_LEVEL("c.activity_at asc, c.number asc");
constexpr const char* kListRepliesByActivityDesc = REPLIES_GROUPED_BY_TOP_LEVEL("c.activity_at desc, c.number desc");
constexpr const char* kListRepliesByCreatedDesc = REPLIES_GROUPED_BY_TOP_LEVEL("c.reply_created_at desc, c.number desc");

// What a thread page needs of the whole thread, from one pass over its current rows: a page of its top-level
// replies (none when $2 is 0), the reply summary and the pull link targets of every visible reply (a deleted
// one with a live reply below it still names what it linked). Every row of the answer carries
// the summary and the targets; with no reply on the page one row carries them alone. A deleted row is visible
// while a live row lies beneath it, found through the thread's path index. A top-level reply's activity is
// the latest write among its own current version and its live descendants', all of which share its first
// label: a window over the thread, no join a generic plan could run once per reply.
#define THREAD_PAGE_OVERVIEW(ORDER, OUTER_ORDER)                                                                            \
    "-- $1 - thread_id\n"                                                                                                   \
    "-- $2 - limit\n"                                                                                                       \
    "-- $3 - offset\n"                                                                                                      \
    "with current_rows as materialized ( "                                                                                  \
    "    select distinct on (c.number) c.* from repo_thread_reply c where c.thread_id = $1 "                                \
    "    order by c.number, c.is_deleted asc, c.version desc "                                                              \
    "), visible as ( "                                                                                                      \
    "    select v.number, v.kind, v.is_deleted, v.links from current_rows v "                                               \
    "    where not v.is_deleted "                                                                                           \
    "       or exists (select 1 from repo_thread_reply d where d.thread_id = $1 and d.id_path <@ v.id_path "                \
    "                  and d.number <> v.number and not d.is_deleted) "                                                     \
    "), summary as ( "                                                                                                      \
    "    select count(*) filter (where not is_deleted) as reply_count, "                                                    \
    "           coalesce(bool_or(kind = 'proposal'), false) as has_proposal, "                                              \
    "           coalesce(bool_or(kind = 'decision'), false) as has_decision, "                                              \
    "           coalesce(bool_or(kind = 'implementation'), false) as has_implementation, "                                  \
    "           (select coalesce(array_agg(distinct l.value ->> 'target'), '{}'::text[]) "                                  \
    "            from visible c, "                                                                                          \
    "                 jsonb_array_elements(case when jsonb_typeof(c.links) = 'array' then c.links else '[]'::jsonb end) l " \
    "            where jsonb_typeof(l.value) = 'object' "                                                                   \
    "              and jsonb_typeof(l.value -> 'kind') = 'string' "                                                         \
    "              and jsonb_typeof(l.value -> 'target') = 'string' "                                                       \
    "              and btrim(l.value ->> 'kind', E' \\t\\r\\n') = 'pull') as pull_targets "                                 \
    "    from visible "                                                                                                     \
    "), tops as ( "                                                                                                         \
    "    select c.*, greatest(c.created_at, max(c.created_at) filter (where below) over top) as activity_at, "              \
    "           coalesce(bool_or(below) over top, false) as live_below "                                                    \
    "    from (select c.*, not c.is_deleted and nlevel(c.id_path) > 1 as below from current_rows c) c "                     \
    "    window top as (partition by subpath(c.id_path, 0, 1)) "                                                            \
    "), page as ( "                                                                                                         \
    "    select" REPLY_COLUMNS_MASKED                                                                                       \
    ", r.activity_at, r.reply_created_at "                                                                                  \
    "    from tops r "                                                                                                      \
    "    join user_ u on u.id = r.created_by_id "                                                                           \
    "    where nlevel(r.id_path) = 1 and (not r.is_deleted or r.live_below) "                                               \
    "    order by " ORDER                                                                                                   \
    " "                                                                                                                     \
    "    limit $2 offset $3 "                                                                                               \
    ") "                                                                                                                    \
    "select s.reply_count, s.has_proposal, s.has_decision, s.has_implementation, s.pull_targets, r.* "                      \
    "from summary s left join page r on true "                                                                              \
    "order by " OUTER_ORDER

constexpr const char* kOverviewByActivity = THREAD_PAGE_OVERVIEW("r.activity_at asc, r.number asc", "r.activity_at asc, r.number asc");
constexpr const char* kOverviewByActivityDesc =
    THREAD_PAGE_OVERVIEW("r.activity_at desc, r.number desc", "r.activity_at desc, r.number desc");
constexpr const char* kOverviewByCreated =
    THREAD_PAGE_OVERVIEW("r.reply_created_at asc, r.number asc", "r.reply_created_at asc, r.number asc");
constexpr const char* kOverviewByCreatedDesc =
    THREAD_PAGE_OVERVIEW("r.reply_created_at desc, r.number desc", "r.reply_created_at desc, r.number desc");

// The parent's own state does not matter: a placeholder parent shows its visible children like a live one.
constexpr const char* kChildReplies =
    "-- $1 - thread_id\n"
    "-- $2 - parent reply number\n"
    "-- $3 - limit\n"
    "-- $4 - offset\n" TREE_SETS "select" REPLY_COLUMNS_MASKED
    "from visible r "
    "join current_rows p on p.number = $2 "
    "join user_ u on u.id = r.created_by_id "
    "where r.id_path <@ p.id_path and nlevel(r.id_path) = nlevel(p.id_path) + 1 "
    "order by r.number "
    "limit $3 offset $4";

// A reply under several requested roots belongs to the group of the one asked for first.
#define REPLY_SUBTREES(MORE_PARAMS)                                                                          \
    "-- $1 - thread_id\n"                                                                                    \
    "-- $2 - root reply numbers (int4[], in the order asked)\n"                                              \
    "-- $3 - maximum depth below a root\n" MORE_PARAMS TREE_SETS                                             \
    ", roots as ( "                                                                                          \
    "    select c.id_path, min(g.ord) as ord "                                                               \
    "    from unnest($2::int4[]) with ordinality as g(number, ord) "                                         \
    "    join current_rows c on c.number = g.number "                                                        \
    "    group by c.id_path "                                                                                \
    ") "                                                                                                     \
    "select * from ( "                                                                                       \
    "    select" REPLY_COLUMNS_MASKED                                                                        \
    ", r.id_path as tree_path, "                                                                             \
    "           (select min(k.ord) from roots k "                                                            \
    "            where r.id_path <@ k.id_path and nlevel(r.id_path) <= nlevel(k.id_path) + $3) as root_ord " \
    "    from visible r join user_ u on u.id = r.created_by_id "                                             \
    ") s "                                                                                                   \
    "where s.root_ord is not null "                                                                          \
    "order by s.root_ord, s.tree_path"

constexpr const char* kReplySubtrees = REPLY_SUBTREES("");
// The same rows for a page: each root's rows are found through the thread's path index, so the statement
// reads the rows under the roots and never the rest of the thread. The lookups are subqueries kept apart
// (`offset 0`): one index search per root, whatever a generic plan guesses of their number. A deleted row is kept
// only while a live row lies beneath it. At most $4 rows.
constexpr const char* kReplySubtreesCapped =
    "-- $1 - thread_id\n"
    "-- $2 - root reply numbers (int4[], in the order asked)\n"
    "-- $3 - maximum depth below a root\n"
    "-- $4 - most rows answered\n"
    "with roots as ( "
    "    select c.id_path, nlevel(c.id_path) as lvl, min(g.ord) as ord "
    "    from unnest($2::int4[]) with ordinality as g(number, ord) "
    "    cross join lateral (select b.id_path from repo_thread_reply b "
    "                        where b.thread_id = $1 and b.number = g.number offset 0) c "
    "    group by c.id_path "
    "), in_reach as ( "
    "    select distinct on (x.number) x.*, k.ord as root_ord "
    "    from roots k "
    "    cross join lateral (select b.* from repo_thread_reply b "
    "                        where b.thread_id = $1 and b.id_path <@ k.id_path "
    "                          and nlevel(b.id_path) <= k.lvl + $3 offset 0) x "
    "    order by x.number, x.is_deleted asc, x.version desc, k.ord "
    ") "
    "select" REPLY_COLUMNS_MASKED
    "from in_reach r join user_ u on u.id = r.created_by_id "
    "where not r.is_deleted "
    "   or exists (select 1 from repo_thread_reply d where d.thread_id = $1 and d.id_path <@ r.id_path "
    "              and d.number <> r.number and not d.is_deleted) "
    "order by r.root_ord, r.id_path "
    "limit $4";

// Every ancestor, whether or not it would be listed, masked when deleted.
constexpr const char* kReplyAncestors =
    "-- $1 - thread_id\n"
    "-- $2 - reply number\n" TREE_SETS "select" REPLY_COLUMNS_MASKED
    "from current_rows r "
    "join current_rows me on me.number = $2 "
    "join user_ u on u.id = r.created_by_id "
    "where r.id_path @> me.id_path and r.number <> me.number "
    "order by nlevel(r.id_path), r.number";

// Each parent and its children are found through the thread's indexes (searches per parent kept apart as in
// the subtrees, the rest of the thread unread); a deleted child counts while a live row lies beneath it.
constexpr const char* kCountChildren =
    "-- $1 - thread_id\n"
    "-- $2 - parent reply numbers (int4[])\n"
    "with parents as ( "
    "    select distinct c.number, c.id_path "
    "    from unnest($2::int4[]) as g(number) "
    "    cross join lateral (select b.number, b.id_path from repo_thread_reply b "
    "                        where b.thread_id = $1 and b.number = g.number offset 0) c "
    "), children as ( "
    "    select distinct on (x.number) x.number, x.id_path, x.is_deleted, p.number as parent "
    "    from parents p "
    "    cross join lateral (select b.number, b.id_path, b.is_deleted, b.version from repo_thread_reply b "
    "                        where b.thread_id = $1 and b.id_path <@ p.id_path "
    "                          and nlevel(b.id_path) = nlevel(p.id_path) + 1 offset 0) x "
    "    order by x.number, x.is_deleted asc, x.version desc "
    ") "
    "select k.parent as parent_reply_number, count(*) as child_count "
    "from children k "
    "where not k.is_deleted "
    "   or exists (select 1 from repo_thread_reply d where d.thread_id = $1 and d.id_path <@ k.id_path "
    "              and d.number <> k.number and not d.is_deleted) "
    "group by k.parent";

RepoThreadReply read_reply(const pg::Row& row) {
    return RepoThreadReply{
        .id = row.get<RepoThreadReplyId>("id"),
        .thread_id = row.get<RepoThreadId>("thread_id"),
        .number = row.get<std::int32_t>("number"),
        .version = row.get<std::int32_t>("version"),
        .parent_reply_number = row.get<std::optional<std::int32_t>>("parent_reply_number"),
        .id_path = row.get<std::string>("id_path"),
        .kind = row.get<RepoThreadReplyKind>("kind"),
        .status = row.get<RepoThreadReplyStatus>("status"),
        .is_deleted = row.get<bool>("is_deleted"),
        .body = row.get<std::string>("body"),
        .links = row.get<pg::Json>("links"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .created_by_uuid = row.get<UserUuid>("created_by_uuid"),
        .created_by_username = row.get<Username>("created_by_username"),
        .created_at = row.get<CreatedAt>("created_at"),
        .updated_at = row.get<DateTime>("updated_at"),
    };
}

bool read_found(const pg::Row& row) { return row.get<bool>("found"); }

}  // namespace

boost::json::object serialize_reply(const RepoThreadReply& r) {
    boost::json::object o;
    o["number"] = r.number;
    o["version"] = r.version;
    if (r.parent_reply_number) o["parent_reply_number"] = *r.parent_reply_number;
    o["kind"] = word(r.kind);
    o["status"] = word(r.status);
    o["is_deleted"] = r.is_deleted;
    o["body"] = r.body;
    // The column is jsonb, so its text always parses; a value that somehow does not is written as null.
    boost::system::error_code ec;
    auto links = boost::json::parse(r.links.text, ec);
    o["links"] = ec ? boost::json::value(nullptr) : std::move(links);
    o["created_by_uuid"] = r.created_by_uuid.to_string();
    o["created_by_username"] = r.created_by_username.value;
    o["created_at"] = base::time::format_rfc3339(r.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(r.updated_at.value);
    return o;
}

std::string write_reply(const RepoThreadReply& r, bool sorted_links) {
    std::string out;
    out.reserve(320 + r.body.size() + r.links.text.size());
    out += "{\"number\":";
    out += std::to_string(r.number);
    out += ",\"version\":";
    out += std::to_string(r.version);
    if (r.parent_reply_number) {
        out += ",\"parent_reply_number\":";
        out += std::to_string(*r.parent_reply_number);
    }
    out += ",\"kind\":";
    base::json::append_quoted(out, word(r.kind));
    out += ",\"status\":";
    base::json::append_quoted(out, word(r.status));
    out += ",\"is_deleted\":";
    out += r.is_deleted ? "true" : "false";
    out += ",\"body\":";
    base::json::append_quoted(out, r.body);
    out += ",\"links\":";
    // Most replies link nothing, and the store writes no links as this text.
    if (r.links.text == "[]") {
        out += "[]";
    } else {
        boost::system::error_code ec;
        auto links = boost::json::parse(r.links.text, ec);
        if (ec) out += "null";
        else out += sorted_links ? base::json::write_sorted(links) : base::json::write(links);
    }
    out += ",\"created_by_uuid\":";
    base::json::append_quoted(out, r.created_by_uuid.to_string());
    out += ",\"created_by_username\":";
    base::json::append_quoted(out, r.created_by_username.value);
    out += ",\"created_at\":";
    base::json::append_quoted(out, base::time::format_rfc3339(r.created_at.value));
    out += ",\"updated_at\":";
    base::json::append_quoted(out, base::time::format_rfc3339(r.updated_at.value));
    out += '}';
    return out;
}

boost::asio::awaitable<DbResult<RepoThreadReply>> create_reply(pg::Transaction& tx, RepoThreadId thread_id,
                                                               std::optional<std::int32_t> parent, const ReplyContent& content,
                                                               UserId author, ThreadLock lock) {
    pg::Executor db(tx);
    if (lock == ThreadLock::Take)
        if (auto locked = co_await db.query(kLockThread, thread_id); !locked) co_return db_fail(locked.error());
    co_return co_await fetch::one(db, kCreateReply, read_reply, thread_id, parent, content.kind, content.status, content.body,
                                  content.links, author);
}

boost::asio::awaitable<DbResult<RepoThreadReply>> create_reply_behind_lock(pg::Transaction& tx, RepoId repo_id, std::int32_t thread_number,
                                                                           const ReplyContent& content, UserId author) {
    co_return co_await fetch::one(pg::Executor(tx), kCreateReplyBehindLock, read_reply, repo_id, thread_number, content.kind,
                                  content.status, content.body, content.links, author);
}

boost::asio::awaitable<DbResult<RepoThreadReply>> create_reply_version(pg::Transaction& tx, RepoThreadId thread_id, std::int32_t number,
                                                                       const ReplyContent& content, ThreadLock lock) {
    pg::Executor db(tx);
    if (lock == ThreadLock::Take)
        if (auto locked = co_await db.query(kLockThread, thread_id); !locked) co_return db_fail(locked.error());
    co_return co_await fetch::one(db, kCreateVersion, read_reply, thread_id, number, content.kind, content.status, content.body,
                                  content.links);
}

boost::asio::awaitable<DbResult<RepoThreadReply>> find_reply(pg::Executor db, RepoThreadId thread_id, std::int32_t number) {
    co_return co_await fetch::one(db, kFindReply, read_reply, thread_id, number);
}

namespace {

// The reply as kFindReplyToChange gives it, with the author of the reply it answers.
ReplyToChange read_reply_to_change(const pg::Row& row) {
    ReplyToChange out{read_reply(row), std::nullopt};
    if (auto id = row.get<std::optional<UserId>>("answered_by_id"))
        out.answered = ReplyToChange::Author{*id, row.get<UserUuid>("answered_by_uuid"), row.get<Username>("answered_by_username")};
    return out;
}

}  // namespace

DbResult<PendingReply> find_reply_to_change_later(pg::Executor tx, RepoId repo_id, std::int32_t thread_number, std::int32_t number) {
    auto later = tx.later(kFindReplyToChange, repo_id, thread_number, number);
    if (!later) return db_fail(std::move(later.error()));
    return PendingReply(std::move(*later), read_reply_to_change);
}

boost::asio::awaitable<DbResult<std::optional<RepoThreadReply>>> change_reply_behind_lock(pg::Transaction& tx, RepoId repo_id,
                                                                                          std::int32_t thread_number, std::int32_t number,
                                                                                          const ReplyChange& change,
                                                                                          std::optional<UserId> only_author) {
    co_return co_await fetch::opt(pg::Executor(tx), kChangeReply, read_reply, repo_id, thread_number, number, change.kind, change.status,
                                  change.body, change.links, only_author);
}

boost::asio::awaitable<DbResult<RepoThreadReply>> find_reply_version(pg::Executor db, RepoThreadId thread_id, std::int32_t number,
                                                                     std::int32_t version) {
    co_return co_await fetch::one(db, kFindReplyVersion, read_reply, thread_id, number, version);
}

boost::asio::awaitable<DbResult<RepoThreadReply>> find_reply_version_any(pg::Executor db, RepoThreadId thread_id, std::int32_t number,
                                                                         std::int32_t version) {
    co_return co_await fetch::one(db, kFindReplyVersionAny, read_reply, thread_id, number, version);
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_versions(pg::Executor db, RepoThreadId thread_id,
                                                                                   std::int32_t number) {
    co_return co_await fetch::all(db, kListReplyVersions, read_reply, thread_id, number);
}

boost::asio::awaitable<DbResult<std::vector<ReplyVersionNumber>>> list_version_numbers(pg::Executor db, RepoThreadId thread_id,
                                                                                       const std::vector<std::int32_t>& numbers) {
    auto read = [](const pg::Row& row) { return ReplyVersionNumber{row.get<std::int32_t>("number"), row.get<std::int32_t>("version")}; };
    co_return co_await fetch::all(db, kListVersionNumbers, read, thread_id, numbers);
}

boost::asio::awaitable<DbResult<void>> soft_delete_reply(pg::Executor db, RepoThreadId thread_id, std::int32_t number) {
    auto changed = co_await db.execute(kSoftDeleteReply, thread_id, number);
    if (!changed) co_return db_fail(changed.error());
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<bool>> soft_delete_reply_version(pg::Executor db, RepoThreadId thread_id, std::int32_t number,
                                                                 std::int32_t version) {
    auto changed = co_await db.execute(kSoftDeleteReplyVersion, thread_id, number, version);
    if (!changed) co_return db_fail(changed.error());
    co_return *changed > 0;
}

boost::asio::awaitable<DbResult<bool>> has_live_versions(pg::Executor db, RepoThreadId thread_id, std::int32_t number) {
    co_return co_await fetch::one(db, kHasLiveVersions, read_found, thread_id, number);
}

boost::asio::awaitable<DbResult<bool>> has_descendants(pg::Executor db, RepoThreadId thread_id, std::int32_t number) {
    co_return co_await fetch::one(db, kHasDescendants, read_found, thread_id, number);
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_replies(pg::Executor db, RepoThreadId thread_id) {
    co_return co_await fetch::all(db, kListReplies, read_reply, thread_id);
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_replies_sorted(pg::Executor db, RepoThreadId thread_id,
                                                                                   ThreadListSort sort) {
    const char* sql = kListReplies;
    switch (sort) {
        case ThreadListSort::Activity: sql = kListRepliesByActivity; break;
        case ThreadListSort::ActivityDesc: sql = kListRepliesByActivityDesc; break;
        case ThreadListSort::CreatedDesc: sql = kListRepliesByCreatedDesc; break;
        // Path order already is creation order within the tree.
        case ThreadListSort::Created:
        case ThreadListSort::Number:
        case ThreadListSort::NumberDesc: break;
    }
    co_return co_await fetch::all(db, sql, read_reply, thread_id);
}

boost::asio::awaitable<DbResult<ThreadPageOverview>> thread_page_overview(pg::Executor db, RepoThreadId thread_id, std::uint32_t page,
                                                                          std::uint32_t per_page, ThreadListSort sort, bool with_replies) {
    const char* sql = kOverviewByCreated;
    switch (sort) {
        case ThreadListSort::Activity: sql = kOverviewByActivity; break;
        case ThreadListSort::ActivityDesc: sql = kOverviewByActivityDesc; break;
        case ThreadListSort::CreatedDesc: sql = kOverviewByCreatedDesc; break;
        case ThreadListSort::Created:
        case ThreadListSort::Number:
        case ThreadListSort::NumberDesc: break;
    }
    const ListPage window{page, per_page};
    const std::int64_t limit = with_replies ? window.limit_plus_one() : 0;
    struct Row {
        ThreadReplySummary summary;
        std::vector<std::string> pull_targets;
        std::optional<RepoThreadReply> reply;
    };
    auto read = [thread_id](const pg::Row& row) -> std::expected<Row, pg::Error> {
        Row out;
        out.summary = ThreadReplySummary{
            .thread_id = thread_id,
            .reply_count = row.get<std::int64_t>("reply_count"),
            .has_proposal = row.get<bool>("has_proposal"),
            .has_decision = row.get<bool>("has_decision"),
            .has_implementation = row.get<bool>("has_implementation"),
        };
        out.pull_targets = row.get<std::vector<std::string>>("pull_targets");
        if (row.get<std::optional<std::int64_t>>("id")) out.reply = read_reply(row);
        if (auto failed = row.status(); !failed) return std::unexpected(std::move(failed.error()));
        return out;
    };
    auto rows = co_await fetch::all(db, sql, read, thread_id, limit, window.offset());
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    ThreadPageOverview out;
    for (auto& r : *rows) {
        out.summary = r.summary;
        out.pull_targets = std::move(r.pull_targets);
        if (r.reply) out.replies.push_back(std::move(*r.reply));
    }
    co_return out;
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_top_level_replies(pg::Executor db, RepoThreadId thread_id,
                                                                                      std::uint32_t page, std::uint32_t per_page,
                                                                                      ThreadListSort sort) {
    auto overview = co_await thread_page_overview(db, thread_id, page, per_page, sort, true);
    if (!overview) co_return std::unexpected(std::move(overview.error()));
    co_return std::move(overview->replies);
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_child_replies(pg::Executor db, RepoThreadId thread_id,
                                                                                  std::int32_t parent, std::uint32_t page,
                                                                                  std::uint32_t per_page) {
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kChildReplies, read_reply, thread_id, parent, window.limit_plus_one(), window.offset());
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_subtrees(pg::Executor db, RepoThreadId thread_id,
                                                                                   const std::vector<std::int32_t>& roots,
                                                                                   std::int32_t max_depth) {
    co_return co_await fetch::all(db, kReplySubtrees, read_reply, thread_id, roots, max_depth);
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_subtrees(pg::Executor db, RepoThreadId thread_id,
                                                                                   const std::vector<std::int32_t>& roots,
                                                                                   std::int32_t max_depth, std::int64_t max_rows) {
    co_return co_await fetch::all(db, kReplySubtreesCapped, read_reply, thread_id, roots, max_depth, max_rows);
}

boost::asio::awaitable<DbResult<std::vector<std::string>>> linked_pull_targets(pg::Executor db, RepoThreadId thread_id) {
    auto overview = co_await thread_page_overview(db, thread_id, 1, 1, ThreadListSort::Created, false);
    if (!overview) co_return std::unexpected(std::move(overview.error()));
    co_return std::move(overview->pull_targets);
}

boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_ancestors(pg::Executor db, RepoThreadId thread_id,
                                                                                    std::int32_t number) {
    co_return co_await fetch::all(db, kReplyAncestors, read_reply, thread_id, number);
}

boost::asio::awaitable<DbResult<std::vector<ReplyChildCount>>> count_children(pg::Executor db, RepoThreadId thread_id,
                                                                              const std::vector<std::int32_t>& parents) {
    co_return co_await fetch::all(
        db, kCountChildren,
        [](const pg::Row& r) {
            return ReplyChildCount{
                .parent_reply_number = r.get<std::int32_t>("parent_reply_number"),
                .child_count = r.get<std::int64_t>("child_count"),
            };
        },
        thread_id, parents);
}

}  // namespace models::repo_thread
