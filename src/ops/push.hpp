#pragma once
// A push, as one operation: the repository opened, its branch-protection rules read, each reference update
// judged by them under the push's own owner rule, the Git layer told to apply what may be applied, and the
// follow-ups run for what changed. The face reads the request, hands the body over and words the outcome.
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
#include "ops/git_access.hpp"
#include "git/protocol/receive_pack.hpp"
#include "git/utils/spool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::push {

// What a direct push may do to each reference under `rules`, for a pusher who is the push owner
// (`core::access::push_owner`) or not: on a branch a binding rule (`core::access::protection_binds`)
// that asks for a pull, for approvals, or for the owner's merge refuses the update, one that asks for
// fast-forwards or single commits sets that term. Tags are bound by none.
git::protocol::v1::RefJudge direct_push_terms(std::vector<models::BranchProtection> rules, bool owner);

// Why a push was not carried out.
struct PushFailure {
    enum class Kind {
        Missing,      // the repository has no directory to push into
        StoreFailed,  // the store failed (reading the rules, or judging the push again where its refs move):
                      // the server's fault, for the log alone (`message` says what failed, `detail` the store's
                      // error), never worded to a Git client
        Unopened,     // the repository's files are there but did not open: for the log alone
        Request,      // the client sent the request wrong, or its body could not be taken in (made, read,
                      // written, held under the limit): the step's text is the client's to see
        Body,         // the body's file was found replaced when read back: the server's fault, its text the
                      // client's to see
        Server,       // the Git side failed
    };
    Kind kind = Kind::Server;
    std::string message;  // the failure's text: the client's but for StoreFailed and Unopened; empty for Missing
    std::string detail;   // what the store said, for StoreFailed
};

// Carries out the push of the caller `admitted` for a write: the repository is opened and its rules are read
// before `body` is taken in (under the receive-pack limit). Once the body has come, the push's commands are
// kept as its intent (db/push_intent.hpp), so that a push cut off once its refs have moved is finished by a
// live server once this one has ended (ops/push_finish.hpp); then the write is judged again as it stands then
// (`ops::git_access::judge_write_again`, the repository's row and the pusher's standing held until the refs
// have moved) and the rules are read again, and held, there: a push no longer allowed is answered with each
// of its references refused for the reason, and the others are applied under `direct_push_terms` of the rules
// as they stand. The follow-ups run for what changed, the last of them removing the intent. Gives the
// report-status bytes (empty unless the client asked for them).
boost::asio::awaitable<std::expected<std::string, PushFailure>> receive(const core::state::AppState& state,
                                                                        const git_access::Admitted& admitted,
                                                                        const git::utils::BodyReader& body);

}  // namespace ops::push
