#pragma once
// A push, as an operation: the repository's branch-protection rules decide which of its reference updates may
// be applied (by the rule merges are judged by), the Git layer applies them, and the follow-ups run for what
// changed. The face reads the request and answers it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "db/branch_protection.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/libgit2.hpp"
#include "git/protocol/receive_pack.hpp"
#include "git/utils/spool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::push {

// What a direct push may do to each reference under `rules`, for a pusher who is the protection owner
// (`core::access::protection_owner`) or not: on a branch a binding rule (`core::access::protection_binds`)
// that asks for a pull, for approvals, or for the owner's merge refuses the update, one that asks for
// fast-forwards or single commits sets that term. Tags are bound by none.
git::protocol::v1::RefJudge direct_push_terms(std::vector<models::BranchProtection> rules, bool owner);

// Why a push was not carried out.
struct PushFailure {
    enum class Kind {
        Store,    // the rules could not be read: the database failed
        Body,     // the spooled body could not be opened again as the file written
        Request,  // the client wrote the request wrong
        Server,   // the Git side failed
    };
    Kind kind = Kind::Server;
    std::string message;  // the fixed text of the Git failure; empty for Store
};

// The terms a direct push by the pusher of `access` meets on each reference of `repo`, from the repository's
// rules as they are now: `direct_push_terms` of them. Read before the body is taken in.
boost::asio::awaitable<std::expected<git::protocol::v1::RefJudge, PushFailure>> read_terms(const core::state::AppState& state,
                                                                                           const models::Repo& repo,
                                                                                           const core::access::Decision& access);

// Applies the push `body` carries to `repo`, opened as `opened` (closed once the refs are applied), each
// reference under `terms`; then runs the follow-ups for what changed. Gives the report-status bytes (empty
// unless the client asked for them).
boost::asio::awaitable<std::expected<std::string, PushFailure>> apply(const core::state::AppState& state, const models::Repo& repo,
                                                                      const std::optional<models::Team>& team, const models::User& pusher,
                                                                      const git::protocol::v1::RefJudge& terms, git::RepoPtr opened,
                                                                      const git::utils::SpooledBody& body);

}  // namespace ops::push
