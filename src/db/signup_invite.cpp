/*
 * Reads and writes sign-up invites through fixed SQL texts, and turns an invite into JSON. Each
 * query function hands a text, a row reader and the parameters, in the order of their $ numbers,
 * to the fetch helpers. The readers ask for columns by the aliases set in the column macros, so a
 * change to one needs the same change in the other. Lookups go by uuid while the writes to an
 * existing invite go by its numeric id, so a caller first reads the row, or locks it when the
 * decision and the write must hold together.
 */
#include "db/signup_invite.hpp"

#include <array>

#include "base/time.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::signup_invite {
namespace {

// Table names are spelled out because the detail queries join user_ twice and its uuid and email
// would otherwise be ambiguous. The aliases restore the plain names that read_invite_fields looks
// up, in selects and in returning clauses alike.
#define INVITE_COLUMNS                                                                                   \
    "signup_invite.id as id, signup_invite.uuid as uuid, signup_invite.created_by_id as created_by_id, " \
    "signup_invite.created_at as created_at, signup_invite.expires_at as expires_at, "                   \
    "signup_invite.status as status, signup_invite.email as email, signup_invite.user_id as user_id, "   \
    "signup_invite.accepted_at as accepted_at"
// The creator is an inner join, as read_detail_fields takes those columns as non-null. The
// accepting user is a left join: an inner one would drop every invite nobody has accepted yet. The
// text ends in a newline so that a where clause can follow directly.
#define DETAIL_SELECT                                                               \
    "select " INVITE_COLUMNS                                                        \
    ",\n"                                                                           \
    "  creator.uuid as created_by_uuid, creator.username as created_by_username,\n" \
    "  creator.name as created_by_name, invited_user.uuid as user_uuid,\n"          \
    "  invited_user.username as user_username, invited_user.name as user_name,\n"   \
    "  invited_user.email as user_email\n"                                          \
    "from signup_invite\n"                                                          \
    "join user_ as creator on creator.id = signup_invite.created_by_id\n"           \
    "left join user_ as invited_user on invited_user.id = signup_invite.user_id\n"

constexpr std::string_view kFindByUuid =
    "-- $1 - uuid\n"
    "select " INVITE_COLUMNS " from signup_invite where signup_invite.uuid = $1::uuid";

// The lock lasts only as long as the surrounding transaction, so the caller must run this and the
// write that depends on it in the same one.
constexpr std::string_view kLockByUuid =
    "-- $1 - uuid\n"
    "select " INVITE_COLUMNS " from signup_invite where signup_invite.uuid = $1::uuid for update";

// Has no condition on the status, so unlike kFindDetailForCreator it also gives deleted invites.
constexpr std::string_view kFindDetailByUuid = "-- $1 - uuid\n" DETAIL_SELECT "where signup_invite.uuid = $1::uuid";

// The creator is tested in the query itself, so another creator's invite and a missing one give
// the same empty result.
constexpr std::string_view kFindDetailForCreator =
    "-- $1 - uuid\n"
    "-- $2 - created_by_id\n" DETAIL_SELECT
    "where signup_invite.uuid = $1::uuid and signup_invite.created_by_id = $2::bigint\n"
    "  and signup_invite.status <> 'deleted'";

// Expiry is not a stored status: 'pending' and 'expired' both select rows stored as pending and
// split them by expires_at, where an invite expiring exactly now counts as expired. A null filter
// means 'all'. With no search text the whole search group is true at once, which is why a uuid
// alone narrows nothing. For an invite without an accepting user the invited_user comparisons are
// null and so cannot make the row match.
#define LIST_HEAD                                                                                           \
    "-- $1 - search_text (optional)\n"                                                                      \
    "-- $2 - search_uuid (optional)\n"                                                                      \
    "-- $3 - created_by_id (optional)\n"                                                                    \
    "-- $4 - status_filter (optional all|pending|accepted|expired)\n"                                       \
    "-- $5 - limit\n"                                                                                       \
    "-- $6 - offset\n"                                                                                      \
    "-- $7 - match_account_emails\n" DETAIL_SELECT                                                          \
    "where signup_invite.status <> 'deleted'\n"                                                             \
    "  and ($3::bigint is null or signup_invite.created_by_id = $3::bigint)\n"                              \
    "  and (case coalesce($4::text, 'all')\n"                                                               \
    "         when 'all' then true\n"                                                                       \
    "         when 'pending' then signup_invite.status = 'pending' and signup_invite.expires_at > now()\n"  \
    "         when 'accepted' then signup_invite.status = 'accepted'\n"                                     \
    "         when 'expired' then signup_invite.status = 'pending' and signup_invite.expires_at <= now()\n" \
    "         else false end)\n"                                                                            \
    "  and ($1::text is null\n"                                                                             \
    "       or ($2::uuid is not null and signup_invite.uuid = $2::uuid)\n"                                  \
    "       or signup_invite.email ilike $1::text\n"                                                        \
    "       or creator.username ilike $1::text\n"                                                           \
    "       or creator.name ilike $1::text\n"                                                               \
    "       or ($7::boolean and creator.email ilike $1::text)\n"                                            \
    "       or invited_user.username ilike $1::text\n"                                                      \
    "       or invited_user.name ilike $1::text\n"                                                          \
    "       or ($7::boolean and invited_user.email ilike $1::text))\n"
// Limit and offset are $5 and $6 although $7 already occurs in the head; the numbers, not the
// places in the text, tie them to the arguments in list().
#define LIST_TAIL "limit $5::bigint offset $6::bigint"

// One text per sort; only the order clause differs.
constexpr std::array<std::string_view, 6> kList{
    LIST_HEAD "order by signup_invite.created_at asc, signup_invite.id asc\n" LIST_TAIL,
    LIST_HEAD "order by signup_invite.created_at desc, signup_invite.id desc\n" LIST_TAIL,
    LIST_HEAD "order by signup_invite.accepted_at asc nulls first, signup_invite.id asc\n" LIST_TAIL,
    LIST_HEAD "order by signup_invite.accepted_at desc nulls last, signup_invite.id desc\n" LIST_TAIL,
    LIST_HEAD "order by signup_invite.expires_at asc, signup_invite.id asc\n" LIST_TAIL,
    LIST_HEAD "order by signup_invite.expires_at desc, signup_invite.id desc\n" LIST_TAIL,
};

// Columns not named here, among them uuid, status and created_at, are left to the table and come
// back through the returning clause.
constexpr std::string_view kCreate =
    "-- $1 - created_by_id\n"
    "-- $2 - expires_at\n"
    "-- $3 - email (optional)\n"
    "insert into signup_invite (created_by_id, expires_at, email)\n"
    "values ($1::bigint, $2::timestamptz, $3::text)\n"
    "returning " INVITE_COLUMNS;

// A null expires_at can mean "keep", since the reader takes that column as never null. An email
// may be null, so it needs the separate flag: with $3 false the stored address stays whatever $4
// holds, and with $3 true and $4 null it is cleared. The status is not looked at.
constexpr std::string_view kUpdate =
    "-- $1 - id\n"
    "-- $2 - expires_at (optional)\n"
    "-- $3 - email_set\n"
    "-- $4 - email (optional)\n"
    "update signup_invite set\n"
    "  expires_at = coalesce($2::timestamptz, signup_invite.expires_at),\n"
    "  email = case when not $3::boolean then signup_invite.email else $4::text end\n"
    "where signup_invite.id = $1::bigint\n"
    "returning " INVITE_COLUMNS;

// Changes the status alone; user_id and accepted_at keep what they had.
constexpr std::string_view kSetStatus =
    "-- $1 - id\n"
    "-- $2 - status\n"
    "update signup_invite set status = $2::text where signup_invite.id = $1::bigint\n"
    "returning " INVITE_COLUMNS;

// Test and change are one statement, so of two acceptances racing for an invite only one can
// succeed: under read committed the second waits for the row, then finds it no longer pending. In
// PostgreSQL now() is the start of the transaction, so time spent waiting for a lock does not
// count towards expiry.
constexpr std::string_view kAccept =
    "-- $1 - id\n"
    "-- $2 - user_id\n"
    "update signup_invite set status = 'accepted', user_id = $2::bigint, accepted_at = now()\n"
    "where signup_invite.id = $1::bigint and signup_invite.status = 'pending' and signup_invite.expires_at > now()\n"
    "returning " INVITE_COLUMNS;

// A window sliding with the clock, not a calendar day: an invite made 23 hours ago counts, one
// made exactly 24 hours ago does not. A count gives a row even for a creator with no invites, so
// the result is then 0 and not NotFound.
constexpr std::string_view kCountLastDay =
    "-- $1 - created_by_id\n"
    "select count(*) as n from signup_invite\n"
    "where created_by_id = $1::bigint and status <> 'deleted' and created_at > now() - interval '24 hours'";

// The values fill SignupInvite by position, so their order must follow its members. Swapping two
// of the same type would still compile.
SignupInvite read_invite_fields(const pg::Row& row) {
    return SignupInvite{row.get<std::int64_t>("id"),
                        row.get<pg::Uuid>("uuid"),
                        row.get<UserId>("created_by_id"),
                        row.get<CreatedAt>("created_at"),
                        row.get<DateTime>("expires_at"),
                        row.get<SignupInviteStatus>("status"),
                        row.get<std::optional<std::string>>("email"),
                        row.get<std::optional<UserId>>("user_id"),
                        row.get<std::optional<DateTime>>("accepted_at")};
}

// The nested invite comes first and is read from the same row. The last four are optional because
// the left join leaves them null until someone accepts.
SignupInviteDetail read_detail_fields(const pg::Row& row) {
    return SignupInviteDetail{read_invite_fields(row),
                              row.get<UserUuid>("created_by_uuid"),
                              row.get<Username>("created_by_username"),
                              row.get<std::string>("created_by_name"),
                              row.get<std::optional<UserUuid>>("user_uuid"),
                              row.get<std::optional<Username>>("user_username"),
                              row.get<std::optional<std::string>>("user_name"),
                              row.get<std::optional<Email>>("user_email")};
}

}  // namespace

// Compares against sort_text instead of keeping texts of its own, so the two cannot drift apart. A
// new sort must be added to this list, or its text will not parse.
std::optional<SignupInviteSort> parse_sort(std::string_view text) {
    for (auto s : {SignupInviteSort::Created, SignupInviteSort::CreatedDesc, SignupInviteSort::Accepted, SignupInviteSort::AcceptedDesc,
                   SignupInviteSort::Expires, SignupInviteSort::ExpiresDesc})
        if (sort_text(s) == text) return s;
    return std::nullopt;
}

// The enum value is the index, so the texts stand in the order of SignupInviteSort; a leading "-"
// means descending.
std::string_view sort_text(SignupInviteSort sort) {
    static constexpr std::array<std::string_view, 6> texts{"created", "-created", "accepted", "-accepted", "expires", "-expires"};
    return texts[static_cast<std::size_t>(sort)];
}

Task<SignupInvite> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return fetch::one(db, kFindByUuid, read_invite_fields, uuid); }

Task<SignupInvite> lock_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return fetch::one(db, kLockByUuid, read_invite_fields, uuid); }

Task<SignupInviteDetail> find_detail_by_uuid(pg::Executor db, const pg::Uuid& uuid) {
    return fetch::one(db, kFindDetailByUuid, read_detail_fields, uuid);
}

Task<SignupInviteDetail> find_detail_for_creator(pg::Executor db, const pg::Uuid& uuid, UserId creator) {
    return fetch::one(db, kFindDetailForCreator, read_detail_fields, uuid, creator);
}

// The body starts only when the result is awaited and holds its filter and paging by reference, so
// both must live until it finishes.
Task<std::vector<SignupInviteDetail>> list(pg::Executor db, const ListFilter& f, const core::paging::Paging& paging) {
    // kList is in enum order too. Each text breaks ties by id, so equal times cannot shuffle rows
    // between pages, and the nulls clauses make each accepted_at order the exact reverse of the
    // other.
    auto sql = kList[static_cast<std::size_t>(f.sort)];
    // Asks for one row beyond the page, so a page of 20 fetches up to 21 and the extra row can
    // show that another page follows. The email switch comes last because it is $7.
    co_return co_await fetch::all(db, sql, read_detail_fields, substring_pattern(f.search_text), f.search_uuid, f.created_by, f.status,
                                  paging.limit_plus_one(), paging.offset(), f.match_account_emails);
}

Task<SignupInvite> create(pg::Executor db, const NewSignupInvite& invite) {
    return fetch::one(db, kCreate, read_invite_fields, invite.created_by_id, invite.expires_at, invite.email);
}

Task<SignupInvite> update(pg::Executor db, std::int64_t id, const SignupInviteChanges& c) {
    return fetch::one(db, kUpdate, read_invite_fields, id, c.expires_at, c.email_set, c.email);
}

Task<SignupInvite> set_status(pg::Executor db, std::int64_t id, SignupInviteStatus status) {
    return fetch::one(db, kSetStatus, read_invite_fields, id, status);
}

Task<SignupInvite> accept(pg::Executor db, std::int64_t id, UserId user) { return fetch::one(db, kAccept, read_invite_fields, id, user); }

Task<std::int64_t> count_created_last_24h(pg::Executor db, UserId creator) {
    return fetch::one(
        db, kCountLastDay, [](const pg::Row& row) { return row.get<std::int64_t>("n"); }, creator);
}

// The status is written as stored, so an expired invite still reads as pending and a client has to
// look at expires_at. The creator and the accepting user are left out.
boost::json::object serialize_signup_invite(const SignupInvite& i) {
    boost::json::object o;
    o["uuid"] = i.uuid.to_string();
    o["created_at"] = base::time::format_rfc3339(i.created_at.value);
    o["expires_at"] = base::time::format_rfc3339(i.expires_at.value);
    o["status"] = std::string(word(i.status));
    // An absent value is written as null, not skipped, so the object has the same keys for every
    // invite.
    if (i.email) o["email"] = *i.email;
    else o["email"] = nullptr;
    if (i.accepted_at) o["accepted_at"] = base::time::format_rfc3339(i.accepted_at->value);
    else o["accepted_at"] = nullptr;
    return o;
}

}  // namespace models::signup_invite
