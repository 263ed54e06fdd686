#pragma once
// Team memberships: the yes-or-no tests every access rule asks, one membership with its team and user, the
// membership writes, and the member lists. The tests read team_member alone, so neither a team's nor a
// user's is_active takes part; callers that care read those flags from find_member_detail.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/listing.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace models {

struct TeamMember {
    TeamId team_id;
    UserId user_id;
    TeamMemberRole role = TeamMemberRole::Member;
    CreatedAt created_at;
};

// One membership with its team's and its user's public fields; no internal ids.
struct TeamMemberDetail {
    TeamSlug team_slug;
    std::string team_name;
    IsActive team_is_active;
    CreatedAt team_created_at;
    UserId user_id;
    UserUuid user_uuid;
    Username user_username;
    Email user_email;
    std::string user_name;
    IsStaff user_is_staff;
    IsActive user_is_active;
    CreatedAt user_created_at;
    TeamMemberRole role = TeamMemberRole::Member;
    CreatedAt created_at;
};

struct TeamMemberActivity {
    UserUuid user_uuid;
    Username user_username;
    std::string user_name;
    std::string activity;  // empty when the user has no activity row
    std::optional<DateTime> activity_updated_at;
};

// The user search passes a member when any given text matches ("or"); email, username and name are
// case-insensitive substring matches in which "%" and "_" act as wildcards.
struct TeamMemberListFilter {
    std::optional<TeamMemberRole> role;
    std::optional<bool> user_is_active;
    std::optional<UserUuid> user_uuid;
    std::optional<std::string> user_email;
    std::optional<std::string> user_username;
    std::optional<std::string> user_name;
    std::optional<ListOrder> order;  // "created_at" of the membership
};

namespace team {

// True when the user has a membership row of the team (role owner or member).
Task<bool> is_member(pg::Executor db, const TeamRow& team, UserId user_id);
Task<bool> is_owner(pg::Executor db, const TeamRow& team, UserId user_id);
// NotFound when the team does not exist or the user holds no membership in it.
Task<TeamMemberDetail> find_member_detail(pg::Executor db, const TeamRow& team, UserId user_id);

// The membership a write returned (add_member, update_member_role) with the team and the user it was written
// for, as the transaction read them: what find_member_detail would read back, without its statement.
TeamMemberDetail member_detail(const TeamRow& team, const User& user, const TeamMember& written);

// The role field of the member forms: exactly "owner" or "member".
std::expected<TeamMemberRole, std::string> parse_member_role(std::string_view text);

// An existing membership is Constraint "unique_team_member"; a missing team or user the foreign key's name.
Task<TeamMember> add_member(pg::Executor db, const TeamRow& team, UserId user_id, TeamMemberRole role);
Task<std::optional<TeamMember>> find_member(pg::Executor db, TeamId team_id, UserId user_id);
// The user's memberships among `team_ids`, in no defined order; an empty list sends no statement.
Task<std::vector<TeamMember>> find_memberships(pg::Executor db, UserId user_id, const std::vector<TeamId>& team_ids);
// Does not look at how many owners remain. NotFound when there is no such membership.
Task<TeamMember> update_member_role(pg::Executor db, TeamId team_id, UserId user_id, TeamMemberRole role);
Task<void> remove_member(pg::Executor db, TeamId team_id, UserId user_id);
// Locks the team row until the transaction ends, then counts its owners in a statement of its own, so the
// count sees what a membership write that held the lock before left.
Task<std::int64_t> lock_owner_count(pg::Executor db, TeamId team_id);
// Whether the user is an owner or member of the team, with that membership row locked (for share) until the
// transaction ends: a removal waits for what was judged on it.
Task<bool> lock_membership(pg::Executor db, TeamId team_id, UserId user_id);

// Order: the membership's created_at when asked, then the user's id ascending.
Task<std::vector<TeamMemberDetail>> list_members(pg::Executor db, const TeamRow& team, const TeamMemberListFilter& filter,
                                                 const ListPage& page);
Task<std::vector<TeamMemberDetail>> list_members_unfiltered(pg::Executor db, const TeamRow& team, const ListPage& page);
// Active members only. `direction` "asc" or "desc" orders by activity time, members without one last;
// any other text orders by user id alone.
Task<std::vector<TeamMemberActivity>> list_member_activity(pg::Executor db, TeamId team_id, std::string_view direction,
                                                           const ListPage& page);

// The thirteen keys in record order, role as "owner" or "member", no nulls.
boost::json::object serialize_member_detail(const TeamMemberDetail& detail);
// The same for a viewer who may not see the member's contact details (core::access::sees_contact_of):
// "user_email" null and "user_is_staff" false.
boost::json::object serialize_member_detail(const TeamMemberDetail& detail, bool contact);

}  // namespace team
}  // namespace models
