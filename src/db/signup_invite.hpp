#pragma once
// Sign-up invites: reads, the paged list, and the writes of the invite pages, the REST API and the tools.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/paging.hpp"
#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct SignupInvite {
    std::int64_t id = 0;
    pg::Uuid uuid;
    UserId created_by_id;
    CreatedAt created_at;
    DateTime expires_at;
    SignupInviteStatus status = SignupInviteStatus::Pending;
    std::optional<std::string> email;
    std::optional<UserId> user_id;
    std::optional<DateTime> accepted_at;
};

struct SignupInviteDetail {
    SignupInvite invite;
    UserUuid created_by_uuid;
    Username created_by_username;
    std::string created_by_name;
    // All present or all absent, following invite.user_id.
    std::optional<UserUuid> user_uuid;
    std::optional<Username> user_username;
    std::optional<std::string> user_name;
    std::optional<Email> user_email;
};

enum class SignupInviteSort { Created, CreatedDesc, Accepted, AcceptedDesc, Expires, ExpiresDesc };

struct NewSignupInvite {
    UserId created_by_id;
    DateTime expires_at;
    std::optional<std::string> email;
};

struct SignupInviteChanges {
    std::optional<DateTime> expires_at;
    bool email_set = false;            // `email` counts only when set
    std::optional<std::string> email;  // absent with email_set clears the address
};

namespace signup_invite {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// "created", "-created", "accepted", "-accepted", "expires", "-expires", compared exactly.
std::optional<SignupInviteSort> parse_sort(std::string_view text);
std::string_view sort_text(SignupInviteSort sort);

// Whatever the status, deleted invites included.
Task<SignupInvite> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);
// find_by_uuid, the row locked until the transaction ends (an acceptance waits for a change, and the other way).
Task<SignupInvite> lock_by_uuid(pg::Executor db, const pg::Uuid& uuid);
Task<SignupInviteDetail> find_detail_by_uuid(pg::Executor db, const pg::Uuid& uuid);
// Only a non-deleted invite of that creator; anything else is NotFound.
Task<SignupInviteDetail> find_detail_for_creator(pg::Executor db, const pg::Uuid& uuid, UserId creator);

struct ListFilter {
    std::optional<std::string> search_text;  // matched as an ILIKE pattern ("%" and "_" are wildcards)
    std::optional<pg::Uuid> search_uuid;     // counts only together with a search text
    // The creator's and the accepting user's account addresses are searched only for a viewer who may read
    // them (staff); otherwise a search would let anyone test guesses of an address they are never shown.
    bool match_account_emails = false;
    std::optional<UserId> created_by;
    std::optional<std::string> status;  // "all", "pending", "accepted", "expired"; any other lists nothing
    SignupInviteSort sort = SignupInviteSort::CreatedDesc;
};

// Never lists deleted invites; at most one row more than the page size.
Task<std::vector<SignupInviteDetail>> list(pg::Executor db, const ListFilter& filter, const core::paging::Paging& paging);

Task<SignupInvite> create(pg::Executor db, const NewSignupInvite& invite);
Task<SignupInvite> update(pg::Executor db, std::int64_t id, const SignupInviteChanges& changes);
Task<SignupInvite> set_status(pg::Executor db, std::int64_t id, SignupInviteStatus status);

// Marks a pending, unexpired invite accepted by `user`; an invite that does not qualify is NotFound and
// stays unchanged.
Task<SignupInvite> accept(pg::Executor db, std::int64_t id, UserId user);

// Invites of `creator` made in the last 24 hours, deleted ones not counted.
Task<std::int64_t> count_created_last_24h(pg::Executor db, UserId creator);

// uuid, created_at, expires_at, status, email, accepted_at, in that order.
boost::json::object serialize_signup_invite(const SignupInvite& invite);

}  // namespace signup_invite
}  // namespace models
