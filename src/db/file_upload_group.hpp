#pragma once
// Upload groups: two or more uploads of one repository gathered in a named, ordered set, and the mixed list in
// which every group and every ungrouped upload stands as one unit. Membership is fixed when the group is made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/file_upload.hpp"

namespace models {

struct FileUploadGroup {
    FileUploadGroupId id;
    FileUploadGroupUuid uuid;
    RepoId repo_id;
    std::string name;
    std::string description;
    UserId created_by_id;
    CreatedAt created_at;
};

struct NewFileUploadGroup {
    RepoId repo_id;
    std::string name;
    std::string description;
    UserId created_by_id;
};

struct FileUploadGroupPosition {
    FileUploadGroupUuid group_uuid;
    std::int32_t position = 0;
};

// A group (kind "group", with group_id and group_uuid) or an upload outside any group (kind "upload", with
// upload_id). A group's size is the total of its active members.
struct UploadUnit {
    std::string kind;
    std::optional<FileUploadGroupId> group_id;
    std::optional<FileUploadGroupUuid> group_uuid;
    std::optional<FileUploadId> upload_id;
    std::string name;
    std::string description;
    std::int64_t size_bytes = 0;
    UserId created_by_id;
    CreatedAt created_at;
};

namespace file_upload_group {

boost::asio::awaitable<DbResult<FileUploadGroup>> create(pg::Executor db, const NewFileUploadGroup& group);
// NotFound unless the group and the upload exist in the same repository.
boost::asio::awaitable<DbResult<void>> add_member(pg::Executor db, FileUploadGroupId group_id, FileUploadId upload_id,
                                                  std::int32_t position);
// In any repository: callers compare repo_id themselves.
boost::asio::awaitable<DbResult<FileUploadGroup>> find_by_uuid(pg::Executor db, const FileUploadGroupUuid& uuid);
// Newest first, at most per_page + 1 rows.
boost::asio::awaitable<DbResult<std::vector<FileUploadGroup>>> list_for_repo(pg::Executor db, RepoId repo_id, std::uint32_t page,
                                                                             std::uint32_t per_page);
// Groups with an active member and ungrouped active uploads, at most per_page + 1 units. The search uuid
// matches member and upload uuids, never a group's own.
boost::asio::awaitable<DbResult<std::vector<UploadUnit>>> search_units(pg::Executor db, RepoId repo_id, const UploadSearch& search,
                                                                       std::uint32_t page, std::uint32_t per_page);
// By position; every member whatever its status.
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> list_members(pg::Executor db, FileUploadGroupId group_id);
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> list_active_members(pg::Executor db, FileUploadGroupId group_id);
// The units of a picker in one statement: the uploads named by id, and the active members of the groups named,
// each member with its group's id (members by position).
struct GroupMember {
    FileUploadGroupId group_id;
    FileUpload upload;
};
boost::asio::awaitable<DbResult<std::vector<GroupMember>>> list_active_members_of(pg::Executor db,
                                                                                  const std::vector<FileUploadGroupId>& groups);
boost::asio::awaitable<DbResult<FileUploadGroup>> update(pg::Executor db, FileUploadGroupId id, std::optional<std::string> name,
                                                         std::optional<std::string> description);
boost::asio::awaitable<DbResult<std::optional<FileUploadGroupPosition>>> find_group_of_upload(pg::Executor db, FileUploadId upload_id);

}  // namespace file_upload_group
}  // namespace models
