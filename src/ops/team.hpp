#pragma once
// Where a team is created and changed and its members are added, given a role and removed, for every face.
// Writes admit staff and the team's owners; only staff change a slug. Each write stores its event in the same
// unit of work (member events make live streams forget what the member could see). A team keeps at least
// one owner: its last owner is neither removed nor made a plain member.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::team {

// The team whose slug equals `slug` exactly, active or not; NotFound "not_found" "team with slug '<slug>'
// not found.".
boost::asio::awaitable<Result<models::Team>> find(pg::Executor db, std::string_view slug);
// Who sees inside a team (its members, its private repositories): staff and its members of either role.
inline bool sees_inside(const models::User& user, bool member) { return user.is_staff.value || member; }
// Who changes a team (its settings, members and repositories, deleted ones too): staff and its owners.
inline bool manages(const models::User& user, bool owner) { return user.is_staff.value || owner; }

// `sees_inside`: staff pass without a query; otherwise owners and members; else Forbidden "staff_or_member".
boost::asio::awaitable<Result<void>> require_member(pg::Executor db, const models::TeamRow& team, const models::User& user);
boost::asio::awaitable<Result<void>> require_member(pg::Executor db, const models::TeamRow& team, const core::access::Viewer& viewer);
// `manages`: staff pass without a query; otherwise owners; else Forbidden "staff_or_owner".
boost::asio::awaitable<Result<void>> require_owner(pg::Executor db, const models::TeamRow& team, const models::User& user);

struct CreateInput {
    std::string name;
    std::string slug;
    // The creator becomes its first owner; staff may instead make a team nobody belongs to yet.
    bool creator_owns = true;
    // An inactive team is made active and deactivated in the same unit of work; its event shows it as made.
    bool is_active = true;
};

// Any user; with `creator_owns` the creator becomes its first owner. The Caller forms of the writes judge a
// token in the unit's first round, beside the team's lookup, ahead of every other refusal; the User forms are
// the judged caller's.
boost::asio::awaitable<Result<models::Team>> create(const core::state::AppState& state, Caller& caller, const CreateInput& input);
boost::asio::awaitable<Result<models::Team>> create(const core::state::AppState& state, const models::User& actor,
                                                    const CreateInput& input);
// The same, for a page form: its one-time value is noted with the team.
boost::asio::awaitable<Result<models::Team>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input,
                                                    const FormOnce<models::Team>& once);

boost::asio::awaitable<Result<models::Team>> update(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                                    const models::TeamChanges& changes);
boost::asio::awaitable<Result<models::Team>> update(const core::state::AppState& state, const models::User& actor, std::string_view slug,
                                                    const models::TeamChanges& changes);

// The membership as stored after the write, with its team and user.
boost::asio::awaitable<Result<models::TeamMemberDetail>> add_member(const core::state::AppState& state, Caller& caller,
                                                                    std::string_view slug, std::string_view username,
                                                                    models::TeamMemberRole role);
boost::asio::awaitable<Result<models::TeamMemberDetail>> add_member(const core::state::AppState& state, const models::User& actor,
                                                                    std::string_view slug, std::string_view username,
                                                                    models::TeamMemberRole role);
// The same, for a page form: its one-time value is noted with the membership.
boost::asio::awaitable<Result<models::TeamMemberDetail>> add_member(const core::state::AppState& state, const models::User& actor,
                                                                    std::string_view slug, std::string_view username,
                                                                    models::TeamMemberRole role,
                                                                    const FormOnce<models::TeamMemberDetail>& once);
boost::asio::awaitable<Result<models::TeamMemberDetail>> set_member_role(const core::state::AppState& state, Caller& caller,
                                                                         std::string_view slug, std::string_view username,
                                                                         models::TeamMemberRole role);
boost::asio::awaitable<Result<models::TeamMemberDetail>> set_member_role(const core::state::AppState& state, const models::User& actor,
                                                                         std::string_view slug, std::string_view username,
                                                                         models::TeamMemberRole role);
boost::asio::awaitable<Result<void>> remove_member(const core::state::AppState& state, Caller& caller, std::string_view slug,
                                                   std::string_view username);
boost::asio::awaitable<Result<void>> remove_member(const core::state::AppState& state, const models::User& actor, std::string_view slug,
                                                   std::string_view username);

// Conflict "last_owner" "A team must keep at least one owner.".
OpError last_owner();

}  // namespace ops::team
