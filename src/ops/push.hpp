#pragma once
// A push, as one operation: the repository opened, its branch-protection rules read, each reference update
// judged by the rule merges are judged by, the Git layer told to apply what may be applied, and the follow-ups
// run for what changed. The face reads the request, hands the body over and words the outcome.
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
        Missing,   // the repository has no directory to push into
        Unserved,  // the server failed before Git was asked (the store, the repository's files): its message
                   // is for the log, not for a Git client
        Request,   // the client sent the body or the request wrong
        Body,      // the body's file could not be made, written, or read back as written: the server's fault,
                   // its text the client's to see
        Server,    // the Git side failed
    };
    Kind kind = Kind::Server;
    std::string message;  // the failure's text, for the client but for Unserved (for the log alone); empty for Missing
};

// Carries out the push of `pusher`, whose access to `repo` (owned by `team`, or by a user) is `access`: the
// repository is opened and the rules are read before `body` is taken in (under the receive-pack limit), the
// updates are applied under `direct_push_terms` of the rules, then the follow-ups run for what changed. Gives
// the report-status bytes (empty unless the client asked for them).
boost::asio::awaitable<std::expected<std::string, PushFailure>> receive(const core::state::AppState& state, const models::Repo& repo,
                                                                        const std::optional<models::Team>& team, const models::User& pusher,
                                                                        const core::access::Decision& access,
                                                                        const git::utils::BodyReader& body);

}  // namespace ops::push
