/*
 * Keeps named, ordered sets of uploads through fixed SQL statements with bound parameters, one
 * statement to a function. Rows are read by column name in read_group, read_unit or
 * file_upload::read_upload, so a column list and its reader have to change together. A group is
 * inserted first and its members are then added one at a time, at positions the caller picks. No
 * function opens a transaction, so a caller that wants a group and its members to appear together
 * must bring one in the executor. Failures travel back as the error side of a DbResult.
 */
#include "db/file_upload_group.hpp"

#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::file_upload_group {
namespace {

// The spaces at both ends matter: the literal is pasted straight onto its neighbours, and without
// them the statement would read "returningid". The names are the ones read_group asks for.
#define GROUP_COLUMNS " id, uuid, repo_id, name, description, created_by_id, created_at "

constexpr const char* kCreate =
    "-- $1 - repo_id\n"
    "-- $2 - name\n"
    "-- $3 - description\n"
    "-- $4 - created_by_id\n"
    "insert into file_upload_group (repo_id, name, description, created_by_id) values ($1, $2, $3, $4) "
    "returning" GROUP_COLUMNS;

// Inserts from a select instead of plain values: the join on repo_id gives a row only when both
// ids exist and share a repository. A mismatch therefore inserts zero rows without a database
// error, and add_member has to look at the count. The upload's status plays no part here.
constexpr const char* kAddMember = R"(
-- $1 - group id
-- $2 - upload id
-- $3 - position
insert into file_upload_group_member (group_id, upload_id, position)
select g.id, u.id, $3::integer
from file_upload_group g
join file_upload u on u.repo_id = g.repo_id
where g.id = $1::bigint and u.id = $2::bigint
)";

constexpr const char* kFindByUuid =
    "-- $1 - uuid\n"
    "select" GROUP_COLUMNS "from file_upload_group where uuid = $1";

// The id settles ties between groups created at the same instant. Offset paging needs such a fixed
// order, or tied rows could show on two pages or on none.
constexpr const char* kListForRepo =
    "-- $1 - repo_id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select" GROUP_COLUMNS
    "from file_upload_group where repo_id = $1 "
    "order by created_at desc, id desc limit $2 offset $3";

// The columns carry their table's name because the queries join the member table. In the result
// they still arrive under their bare names (id, uuid and so on), so one reader serves all three
// member lists.
#define MEMBER_COLUMNS                                                                                        \
    " file_upload.id, file_upload.uuid, file_upload.repo_id, file_upload.filename, file_upload.description, " \
    "file_upload.content_type, file_upload.size_bytes, file_upload.created_by_id, file_upload.status, "       \
    "file_upload.created_at "

constexpr const char* kListMembers =
    "-- $1 - group id\n"
    "select" MEMBER_COLUMNS
    "from file_upload_group_member m join file_upload on file_upload.id = m.upload_id "
    "where m.group_id = $1 order by m.position";

// Positions are not renumbered: with members at 1, 2 and 3 and the second one not active, the rows
// of 1 and 3 come back, in that order.
constexpr const char* kListActiveMembers =
    "-- $1 - group id\n"
    "select" MEMBER_COLUMNS
    "from file_upload_group_member m join file_upload on file_upload.id = m.upload_id "
    "where m.group_id = $1 and file_upload.status = 'active' order by m.position";

// The groups go in as one array, so many groups still cost one statement. Rows of a group stand
// together, sorted by group id and not in the order the caller named them. A group without an
// active member has no row, and an empty array matches nothing.
constexpr const char* kListActiveMembersOf =
    "-- $1 - group ids\n"
    "select m.group_id," MEMBER_COLUMNS
    "from file_upload_group_member m join file_upload on file_upload.id = m.upload_id "
    "where m.group_id = any($1::bigint[]) and file_upload.status = 'active' order by m.group_id, m.position";

// Since null keeps the old value, neither column can be set to null through this statement. An
// unknown id updates nothing and returns no row.
constexpr const char* kUpdate =
    "-- $1 - id\n"
    "-- $2 - name (null keeps)\n"
    "-- $3 - description (null keeps)\n"
    "update file_upload_group set name = coalesce($2, name), description = coalesce($3, description) "
    "where id = $1 returning" GROUP_COLUMNS;

// The search starts from the member row, so an upload outside any group gives no row at all.
constexpr const char* kFindGroupOfUpload = R"(
-- $1 - upload id
select g.uuid as group_uuid, m.position
from file_upload_group_member m
join file_upload_group g on g.id = m.group_id
where m.upload_id = $1
)";

// The search text (between two wildcards, substring_pattern) keeps its own wildcards, and a backslash makes the
// character after it literal, as in the upload search.
constexpr const char* kSearchUnits = R"(
-- $1 - repo_id
-- $2 - content-type families (text[], null for no family filter)
-- $3 - search pattern: the search text between two wildcards (null for none)
-- $4 - search uuid (null for none; only with a search text)
-- $5 - sort text
-- $6 - limit
-- $7 - offset
with params as (
    select $3::text as pattern,
           array(select f || '/%' from unnest(array_remove($2::text[], 'other')) f) as family_patterns,
           coalesce('other' = any($2::text[]), false) as other_family
), units as (
    select 'group' as kind, g.id as group_id, g.uuid as group_uuid, null::bigint as upload_id,
           g.name, g.description, sum(u.size_bytes)::bigint as size_bytes, g.created_by_id, g.created_at
    from file_upload_group g
    join file_upload_group_member m on m.group_id = g.id
    join file_upload u on u.id = m.upload_id and u.status = 'active'
    cross join params
    where g.repo_id = $1::bigint
    group by g.id, params.pattern, params.family_patterns, params.other_family
    having ($2::text[] is null
            or bool_or(u.content_type like any (params.family_patterns)
                       or (params.other_family and u.content_type not like 'image/%'
                           and u.content_type not like 'video/%' and u.content_type not like 'text/%')))
       and ($3::text is null
            or g.name ilike params.pattern
            or g.description ilike params.pattern
            or bool_or(($4::uuid is not null and u.uuid = $4::uuid)
                       or u.filename ilike params.pattern
                       or u.description ilike params.pattern))
    union all
    select 'upload', null::bigint, null::uuid, u.id,
           u.filename, u.description, u.size_bytes, u.created_by_id, u.created_at
    from file_upload u
    left join file_upload_group_member m on m.upload_id = u.id
    cross join params
    where u.repo_id = $1::bigint and u.status = 'active' and m.upload_id is null
      and ($2::text[] is null
           or u.content_type like any (params.family_patterns)
           or (params.other_family and u.content_type not like 'image/%'
               and u.content_type not like 'video/%' and u.content_type not like 'text/%'))
      and ($3::text is null
           or ($4::uuid is not null and u.uuid = $4::uuid)
           or u.filename ilike params.pattern
           or u.description ilike params.pattern)
)
select kind, group_id, group_uuid, upload_id, name, description, size_bytes, created_by_id, created_at
from units
order by case when $5::text = 'filename' then lower(name) end asc,
         case when $5::text = '-filename' then lower(name) end desc,
         case when $5::text = 'created' then created_at end asc,
         case when $5::text = '-created' then created_at end desc,
         case when $5::text = 'size' then size_bytes end asc,
         case when $5::text = '-size' then size_bytes end desc,
         created_at desc,
         coalesce(group_id, upload_id) desc
limit $6::bigint offset $7::bigint
)";

FileUploadGroup read_group(const pg::Row& row) {
    return FileUploadGroup{
        .id = row.get<FileUploadGroupId>("id"),
        .uuid = row.get<FileUploadGroupUuid>("uuid"),
        .repo_id = row.get<RepoId>("repo_id"),
        .name = row.get<std::string>("name"),
        .description = row.get<std::string>("description"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .created_at = row.get<CreatedAt>("created_at"),
    };
}

// The ids are optional because the two halves of the union in kSearchUnits fill different ones: a
// group row leaves upload_id null, an upload row leaves both group columns null. A union takes its
// column names from the first half, so an upload's filename arrives here as name. The query casts
// a group's sum to bigint because PostgreSQL sums bigint values into a numeric.
UploadUnit read_unit(const pg::Row& row) {
    return UploadUnit{
        .kind = row.get<std::string>("kind"),
        .group_id = row.get<std::optional<FileUploadGroupId>>("group_id"),
        .group_uuid = row.get<std::optional<FileUploadGroupUuid>>("group_uuid"),
        .upload_id = row.get<std::optional<FileUploadId>>("upload_id"),
        .name = row.get<std::string>("name"),
        .description = row.get<std::string>("description"),
        .size_bytes = row.get<std::int64_t>("size_bytes"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .created_at = row.get<CreatedAt>("created_at"),
    };
}

}  // namespace

// The id, uuid and creation time come back from the database through the returning clause. A new
// group has no members, and search_units joins active members, so the group does not show there
// until it has one.
boost::asio::awaitable<DbResult<FileUploadGroup>> create(pg::Executor db, const NewFileUploadGroup& group) {
    co_return co_await fetch::one(db, kCreate, read_group, group.repo_id, group.name, group.description, group.created_by_id);
}

boost::asio::awaitable<DbResult<void>> add_member(pg::Executor db, FileUploadGroupId group_id, FileUploadId upload_id,
                                                  std::int32_t position) {
    auto inserted = co_await db.execute(kAddMember, group_id, upload_id, position);
    if (!inserted) co_return db_fail(inserted.error());
    // The statement succeeded but added nothing. With a group in repository 5 and an upload in
    // repository 6 the join finds no pair, the count is 0 and the caller gets NotFound.
    if (*inserted == 0) co_return std::unexpected(DbError::not_found());
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<FileUploadGroup>> find_by_uuid(pg::Executor db, const FileUploadGroupUuid& uuid) {
    co_return co_await fetch::one(db, kFindByUuid, read_group, uuid);
}

boost::asio::awaitable<DbResult<std::vector<FileUploadGroup>>> list_for_repo(pg::Executor db, RepoId repo_id, std::uint32_t page,
                                                                             std::uint32_t per_page) {
    // Page 3 with 20 per page gives limit 21 and offset 40; a 21st row tells the caller that page
    // 4 exists.
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kListForRepo, read_group, repo_id, window.limit_plus_one(), window.offset());
}

// Families {image, other} become the pattern "image/%" plus the other_family flag: image/png
// passes by the pattern, application/pdf because it is neither image, video nor text. A group
// passes when one active member matches, yet its size still sums all active members, since the
// test stands in "having" and not in "where". The family and the text may be matched by different
// members of a group.
boost::asio::awaitable<DbResult<std::vector<UploadUnit>>> search_units(pg::Executor db, RepoId repo_id, const UploadSearch& search,
                                                                       std::uint32_t page, std::uint32_t per_page) {
    // The text turns on one of the six "case" sort keys; the others are null on all rows and order
    // nothing. A text that fits none leaves creation time and id to decide.
    const std::string sort = upload_sort_text(search.sort);
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kSearchUnits, read_unit, repo_id, search.families, substring_pattern(search.text), search.uuid, sort,
                                  window.limit_plus_one(), window.offset());
}

boost::asio::awaitable<DbResult<std::vector<FileUpload>>> list_members(pg::Executor db, FileUploadGroupId group_id) {
    co_return co_await fetch::all(db, kListMembers, file_upload::read_upload, group_id);
}

boost::asio::awaitable<DbResult<std::vector<FileUpload>>> list_active_members(pg::Executor db, FileUploadGroupId group_id) {
    co_return co_await fetch::all(db, kListActiveMembers, file_upload::read_upload, group_id);
}

boost::asio::awaitable<DbResult<std::vector<GroupMember>>> list_active_members_of(pg::Executor db,
                                                                                  const std::vector<FileUploadGroupId>& groups) {
    // One row serves twice: its group_id tags the member, and the remaining columns go to the same
    // reader as in the single-group lists.
    auto read = [](const pg::Row& r) { return GroupMember{r.get<FileUploadGroupId>("group_id"), file_upload::read_upload(r)}; };
    co_return co_await fetch::all(db, kListActiveMembersOf, read, groups);
}

// Answers with the row as it stands after the change, kept values included. With both values
// absent the statement still runs and returns the group unchanged.
boost::asio::awaitable<DbResult<FileUploadGroup>> update(pg::Executor db, FileUploadGroupId id, std::optional<std::string> name,
                                                         std::optional<std::string> description) {
    co_return co_await fetch::one(db, kUpdate, read_group, id, name, description);
}

boost::asio::awaitable<DbResult<std::optional<FileUploadGroupPosition>>> find_group_of_upload(pg::Executor db, FileUploadId upload_id) {
    // Being in no group is an ordinary answer here, so it comes back as an empty optional and not
    // as an error.
    co_return co_await fetch::opt(
        db, kFindGroupOfUpload,
        [](const pg::Row& r) {
            return FileUploadGroupPosition{.group_uuid = r.get<FileUploadGroupUuid>("group_uuid"),
                                           .position = r.get<std::int32_t>("position")};
        },
        upload_id);
}

}  // namespace models::file_upload_group
