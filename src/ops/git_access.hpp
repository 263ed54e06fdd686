#pragma once
// Who the caller of a Git request is and which repository it names, for every Git service alike (the
// reference advertisement, clone and fetch, push): the repository found by its path, the credentials judged
// (an API token, or an account password under the one sign-in throttle of every face), and the access
// decision for the service. The Git face asks once and words the outcome; it reads no store itself.
//
// A push waits for its body after it was admitted, as long as its client takes to send it: what admitted it
// is judged again when its refs move (`judge_write_again`), on a transaction that holds the repository's row
// until the refs have moved, with the rows of the caller's standing, so that an archive, a deletion, a change
// of visibility or of the active flag, a new branch protection, a revoked token, a deactivated user or a
// membership taken away, once committed, are never passed over, and one that comes later waits for the move.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/access.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/protocol/v1.hpp"
#include "ops/sign_in.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::git_access {

// The credentials a Git request carries, read from its first authorization header; unreadable ones are none.
// A Basic password may be an API token; an account password is counted by the sign-in throttle, so it carries
// where it came from.
struct BearerCredentials {
    std::string token;
};
struct BasicCredentials {
    std::string username;
    std::string password;
    sign_in::Client client;
};
using Credentials = std::variant<std::monostate, BearerCredentials, BasicCredentials>;

// The owner part of a Git path, as written there.
struct RepoOwner {
    enum class Kind { Team, User };
    Kind kind;
    std::string name;
};

// A repository a Git request may be served, and by whom.
struct Admitted {
    models::Repo repo;
    std::variant<models::User, models::Team> owner;  // the creating user of a personal repository, or its team
    std::optional<models::User> user;                // nobody for an anonymous read of a public repository
    core::access::Decision decision;
    // The token that signed the caller in, read again when a push's refs move; none for a password, whose
    // user is read again by id (the password is not checked twice).
    std::optional<std::string> token;

    const models::Team* team() const { return std::get_if<models::Team>(&owner); }
};

// Why a Git request is not served.
enum class Refusal {
    NotFound,     // missing, deleted, inactive, or of an inactive team: for every service and every caller
    SignIn,       // nobody signed in, or credentials that sign nobody in
    Forbidden,    // a signed-in caller without the service's right
    StoreFailed,  // the store could not say; nothing is known of the caller or the repository
};

// The repository the path names: NotFound when it is missing, deleted, inactive or of an inactive team.
boost::asio::awaitable<std::expected<Admitted, Refusal>> find_repo(const core::state::AppState& state, const RepoOwner& owner,
                                                                   std::string slug);

// The caller of `found` by `credentials`, and whether it may have `service`.
boost::asio::awaitable<std::expected<Admitted, Refusal>> judge_caller(const core::state::AppState& state, Admitted found,
                                                                      Credentials credentials, git::protocol::Service service);

// `find_repo`, then `judge_caller`: what every Git request asks first.
boost::asio::awaitable<std::expected<Admitted, Refusal>> admit(const core::state::AppState& state, const RepoOwner& owner, std::string slug,
                                                               Credentials credentials, git::protocol::Service service);

// A write judged again and refused: why, and when the store failed, the store's own words for the log.
struct WriteRefusal {
    Refusal refusal;
    std::string store_text;  // empty unless refusal is StoreFailed
    friend bool operator==(const WriteRefusal&, const WriteRefusal&) = default;
};

// A write admitted earlier, judged again on `tx` as it stands now: the repository's row is locked until `tx`
// ends, and so are the rows of the caller's user, token, team and membership (db/held_caller.hpp), then the
// repository, its team, the caller's token (or user) and right are read again. Gives the
// admission as it now stands (its repository and decision fresh), or the refusal.
boost::asio::awaitable<std::expected<Admitted, WriteRefusal>> judge_write_again(pg::Executor tx, const Admitted& admitted);

// A refusal as a push's report words it on each of its references, once its body has been read.
std::string_view refusal_text(Refusal refusal);

}  // namespace ops::git_access
