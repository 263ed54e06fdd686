#include "ops/test_step.hpp"
#include "ops/push.hpp"

#include <algorithm>
#include <utility>

#include "core/repo_dir.hpp"
#include "db/push_rows.hpp"
#include "git/leftovers.hpp"
#include "git/libgit2.hpp"
#include "ops/push_followups.hpp"
#include "base/test_hold.hpp"
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_marks.hpp"
#include "base/log.hpp"
#include "db/push_intent.hpp"
#include "state/app_state.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::protocol::v1::RefTerms;
using git::utils::SpooledBody;
using git::utils::SpoolFault;
using Kind = PushFailure::Kind;

git::protocol::v1::RefJudge direct_push_terms(std::vector<models::BranchProtection> rules, bool owner) {
    return [rules = std::move(rules), owner](std::string_view ref_name) {
        RefTerms terms;
        constexpr std::string_view kBranches = "refs/heads/";
        if (!ref_name.starts_with(kBranches)) return terms;
        const std::string_view branch = ref_name.substr(kBranches.size());
        std::vector<const models::BranchProtection*> binding;
        for (const auto& r : rules)
            if (core::access::protection_binds({r.branch_pattern, r.allow_owner_bypass}, branch, owner)) binding.push_back(&r);
        auto any = [&](auto pred) { return std::any_of(binding.begin(), binding.end(), [&](const auto* r) { return pred(*r); }); };
        if (any([](const auto& r) { return r.require_pull; })) terms.refused = "branch protection requires pull request";
        else if (any([](const auto& r) { return r.require_num_approvals > 0; }))
            terms.refused = "branch protection requires approvals via pull request";
        else if (!owner && any([](const auto& r) { return r.require_owner_merge; }))
            terms.refused = "branch protection requires repo owner for direct push";
        if (any([](const auto& r) { return r.require_fastforward; })) terms.unless_fast_forward = "non-fast-forward";
        if (any([](const auto& r) { return r.require_pull_single_commit; }))
            terms.unless_one_commit = "branch protection requires single-commit update";
        return terms;
    };
}

namespace {

// The repository and the body's file, both made ready in one trip to the blocking pool.
struct Opened {
    git::RepoPtr repo;
    std::expected<SpooledBody, SpoolFault> body;
};

// A body that could not be taken in is answered with the step that failed, whatever the cause (the disk as
// much as the client); only a file found replaced when it is read back is a failure of the server's.
PushFailure spool_failure(SpoolFault fault) {
    std::string text(git::utils::spool_fault_text(fault));
    if (fault == SpoolFault::Replaced) return {Kind::Body, std::move(text), {}};
    return {Kind::Request, std::move(text), {}};
}

// The Git side's failure of a whole push: a request written wrong is the client's, anything else the server's.
PushFailure receive_failure(git::protocol::v1::ReceiveFailure failure) {
    using Fault = git::protocol::v1::ReceiveFailure::Kind;
    return PushFailure{failure.kind == Fault::Request ? Kind::Request : Kind::Server, std::move(failure.message), {}};
}

using models::push_intent::PushIntentId;

bool connection_lost(const models::DbError& e) {
    return e.is(models::DbError::Kind::Driver) && e.driver_error().kind == pg::ErrorKind::Connection;
}

// The repository's push lock on the push's session, and the intent kept under it: the one owner that lets them
// go, on every path. A step that ends the push lets them go as it ends (let_go, or with the judgement's COMMIT);
// an exception thrown while the lock is held is caught where it was taken, and lets it go there. Should the
// session go back to the pool still holding it (a frame destroyed mid-step), its mark has the pool let it go.
class PushLock {
public:
    PushLock(pg::Executor session, models::RepoId repo) : session_(session), repo_(repo) {}

    asio::awaitable<models::DbResult<void>> take(models::UserId pusher, const std::string& server_id,
                                                 const std::vector<models::push_intent::RefCommand>& commands) {
        auto kept = co_await models::push_intent::record_and_hold(session_, repo_, pusher, server_id, commands);
        if (!kept) co_return std::unexpected(std::move(kept.error()));
        intent_ = *kept;
        co_return models::DbResult<void>{};
    }
    bool held() const { return intent_.has_value() && !released_; }
    // From here on the references may move: the intent stays for the events, whatever happens.
    void moving() { moving_ = true; }
    // Sent with the judgement's COMMIT on `tx`: the lock, and the intent too when nothing moved.
    void let_go_later(pg::Executor tx, bool moved_nothing) {
        if (!held()) return;
        if (moved_nothing) moving_ = false;
        auto sent =
            moving_ ? models::push_intent::release_later(tx, repo_) : models::push_intent::drop_and_release_later(tx, *intent_, repo_);
        if (!sent) VOSKARN_ERROR("could not let the push's intent go error={} repo_id={}", sent.error().message(), repo_.value);
        else sent_.emplace(std::move(*sent));
    }
    // The session's connection is gone (the store restarted, the network cut): the lock went with the session
    // on the store's side, and there is nobody to ask to let it go.
    void lost() { released_ = true; }
    // Once the COMMIT's round was read: whether what went with it let the lock go.
    void settle() {
        if (sent_ && sent_->settle(session_)) released_ = true;
        sent_.reset();
    }
    // Lets the lock go now, and the intent with it unless the references may have moved.
    asio::awaitable<void> let_go() {
        if (!held()) co_return;
        // Two awaits, not one conditional expression: g++ 12 destroys the temporaries of a co_await inside ?:
        // twice, so the error's text was read after it was freed whenever the release failed.
        models::DbResult<void> done;
        if (moving_) done = co_await models::push_intent::release(session_, repo_);
        else done = co_await models::push_intent::drop_and_release(session_, *intent_, repo_);
        // A connection gone took the lock with it, on the store's side: the failure that cut the push off is told
        // where the push is answered, once.
        if (!done && connection_lost(done.error()))
            VOSKARN_INFO("the push's lock went with its lost connection error={} repo_id={}", done.error().message(), repo_.value);
        else if (!done) VOSKARN_ERROR("could not let the push's lock go error={} repo_id={}", done.error().message(), repo_.value);
        released_ = true;
    }
    // The intent the events' unit removes: none when nothing moved (it went with the lock).
    std::optional<PushIntentId> intent_for_events() const { return moving_ ? intent_ : std::nullopt; }

private:
    pg::Executor session_;
    models::RepoId repo_;
    std::optional<PushIntentId> intent_;
    std::optional<models::push_intent::ReleaseSent> sent_;
    bool moving_ = false;
    bool released_ = false;
};

// What the push did, judged again and applied under the lock.
struct Judged {
    std::expected<git::protocol::v1::ReceivePackOutcome, PushFailure> applied;
    std::expected<git_access::Admitted, git_access::WriteRefusal> now;
    // What moved of a push whose reference transaction failed part-way: told as an applied push's is.
    std::vector<git::protocol::v1::UpdatedRef> moved_anyway;
};

}  // namespace

asio::awaitable<std::expected<std::string, PushFailure>> receive(const core::state::AppState& state, const git_access::Admitted& admitted,
                                                                 const git::utils::BodyReader& body) {
    const models::Repo& repo = admitted.repo;
    const std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
    const std::filesystem::path spool_dir = git::leftovers::spool_dir(state.repos_dir);
    auto opened = co_await runtime::run_blocking([&]() -> std::expected<Opened, git::OpenFault> {
        auto git_repo = git::open_bare_checked(dir);
        if (!git_repo) return std::unexpected(git_repo.error());
        return Opened{std::move(*git_repo), SpooledBody::make(spool_dir)};
    });
    if (!opened) {
        if (opened.error() == git::OpenFault::Missing) co_return std::unexpected(PushFailure{Kind::Missing, {}, {}});
        co_return std::unexpected(PushFailure{Kind::Unopened, "failed to open the repository", {}});
    }

    // A push given up before it is applied closes the repository and removes the body's file (and its
    // quarantine) on the blocking pool too, as the applying trip does.
    std::optional<git::protocol::v1::TakenPush> taken_push;
    auto release = [&]() -> asio::awaitable<void> {
        co_await runtime::run_blocking([&] {
            std::optional<git::protocol::v1::TakenPush> dropped_push = std::move(taken_push);
            dropped_push.reset();
            Opened dropped = std::move(*opened);
        });
    };
    std::optional<PushFailure> failure;
    // Read before the body is taken in, so that a store that cannot serve them costs no body; they are read
    // again where the refs move. A body's file that could not be made is told after them, as taking the body in.
    auto rules = co_await models::branch_protection::list_for_repo(pg::Executor(state.db), repo.id);
    if (!rules) failure = PushFailure{Kind::StoreFailed, "failed to load branch protections", rules.error().message()};
    if (!failure && !opened->body) failure = spool_failure(opened->body.error());
    if (!failure) {
        auto taken = co_await git::utils::spool_request_body(body, *opened->body, git::utils::kReceivePackBodyLimit);
        if (!taken) failure = spool_failure(taken.error());
    }
    if (failure) {
        co_await release();
        co_return std::unexpected(std::move(*failure));
    }

    // The commands read and the pack taken in, on the blocking pool; the body's file is removed there.
    using Intake = std::expected<git::protocol::v1::Intake, PushFailure>;
    auto intake = co_await runtime::run_blocking([&]() -> Intake {
        SpooledBody spooled = std::move(*opened->body);
        auto f = spooled.read_back();
        if (!f) return std::unexpected(spool_failure(f.error()));
        auto out = git::protocol::v1::take_in_push(*f, opened->repo.get());
        std::fclose(*f);
        if (out) return std::move(*out);
        return std::unexpected(receive_failure(std::move(out.error())));
    });
    if (!intake) {
        co_await release();
        co_return std::unexpected(std::move(intake.error()));
    }
    if (auto* answered = std::get_if<git::protocol::v1::ReceivePackOutcome>(&*intake)) {
        std::string report = std::move(answered->report);
        co_await release();
        co_return std::move(report);
    }
    taken_push.emplace(std::move(std::get<git::protocol::v1::TakenPush>(*intake)));

    // What the push is about to do is kept before anything moves, under the repository's push lock that this
    // session holds until its references have moved: a push cut off after that is finished by a live server
    // once this one has ended, its events and pull bookkeeping as this one would have stored them.
    auto got = co_await state.db->session();
    if (!got) {
        co_await release();
        co_return std::unexpected(PushFailure{Kind::StoreFailed, "failed to judge the push again", got.error().message});
    }
    std::optional<pg::Session> session(std::move(*got));
    PushLock lock(pg::Executor(*session), repo.id);
    pg::Executor held(*session);
    // The steps under the lock: each way out that moved nothing lets the lock go with the intent.
    auto under_lock = [&]() -> asio::awaitable<std::expected<Judged, PushFailure>> {
        if (admitted.user) {
            std::vector<models::push_intent::RefCommand> commands;
            commands.reserve(taken_push->commands.size());
            for (const auto& c : taken_push->commands) commands.push_back({c.name, c.old_id.hex(), c.new_id.hex()});
            auto kept = co_await lock.take(admitted.user->id, runtime::server_marks::own_id(), commands);
            if (!kept) {
                co_await release();
                co_return std::unexpected(PushFailure{Kind::StoreFailed, "failed to keep the push's intent", kept.error().message()});
            }
        }
        co_await ops::test_step("push-held");
        // The body has come, as late as its client chose: the write is judged again as it stands now, on a
        // transaction that holds the repository's row until the refs have moved, and the rules that bind the
        // refs are the ones read there.
        auto tx = co_await held.begin();
        if (!tx) {
            co_await release();
            co_await lock.let_go();
            co_return std::unexpected(PushFailure{Kind::StoreFailed, "failed to judge the push again", tx.error().message});
        }
        auto now = co_await git_access::judge_write_again(pg::Executor(*tx), admitted);
        std::optional<std::string> refused;
        git::protocol::v1::RefJudge terms;
        std::optional<PushFailure> failure;
        if (!now && now.error().refusal == git_access::Refusal::StoreFailed) {
            failure = PushFailure{Kind::StoreFailed, "failed to judge the push again", now.error().store_text};
        } else if (!now) {
            refused = std::string(git_access::refusal_text(now.error().refusal));
        } else {
            // Held with the rest until the refs have moved: an edit of a rule waits for the move.
            auto rules = co_await models::branch_protection::list_for_repo_held(pg::Executor(*tx), repo.id);
            if (rules) terms = direct_push_terms(std::move(*rules), core::access::push_owner(now->decision));
            else failure = PushFailure{Kind::StoreFailed, "failed to load branch protections", rules.error().message()};
        }
        if (failure) {
            co_await release();
            auto ended = co_await tx->rollback();
            (void)ended;
            co_await lock.let_go();
            co_return std::unexpected(std::move(*failure));
        }

        const std::string default_branch = now ? now->repo.default_branch : repo.default_branch;
        using Applied = std::expected<git::protocol::v1::ReceivePackOutcome, PushFailure>;
        std::vector<git::protocol::v1::UpdatedRef> moved_anyway;
        lock.moving();
        auto applied = co_await runtime::run_blocking([&]() -> Applied {
            // Closed, and the quarantine removed, here on the blocking pool, whatever happens.
            const git::RepoPtr git_repo = std::move(opened->repo);
            git::protocol::v1::TakenPush push = std::move(*taken_push);
            taken_push.reset();
            base::test_hold::at("push-apply");
            if (refused) return git::protocol::v1::refuse_push(push, *refused);
            auto out = git::protocol::v1::apply_push(push, git_repo.get(), default_branch, terms);
            runtime::memory::give_back_soon();
            base::test_hold::at("push-applied");
            if (out) return std::move(*out);
            moved_anyway = std::move(out.error().moved);
            return std::unexpected(receive_failure(std::move(out.error())));
        });
        co_await ops::test_step("push-commit");
        // Nothing else was written on the transaction: its end lets the repository's row go, and the push lock
        // goes with its COMMIT (the refs moved: the intent stays for the events), or the intent too when nothing
        // moved. A push whose reference transaction failed moved what the transaction says moved before it failed:
        // those keep the intent, for their events and follow-ups.
        lock.let_go_later(pg::Executor(*tx), applied ? applied->updated.empty() : moved_anyway.empty());
        auto ended = co_await tx->commit();
        if (ended) lock.settle();
        else VOSKARN_ERROR("could not let the push's intent go error={} repo_id={}", ended.error().message, repo.id.value);
        if (!ended && ended.error().kind == pg::ErrorKind::Connection) lock.lost();
        // A COMMIT refused skipped the statements sent with it: the lock, which the session keeps, goes on its own
        // before the session goes back to the pool (the other pushes of the repository wait for it).
        co_await lock.let_go();
        co_return Judged{std::move(applied), std::move(now), std::move(moved_anyway)};
    };
    std::optional<Judged> judged;
    std::optional<PushFailure> stopped;
    std::exception_ptr thrown;
    try {
        auto done = co_await under_lock();
        if (done) judged.emplace(std::move(*done));
        else stopped.emplace(std::move(done.error()));
    } catch (...) { thrown = std::current_exception(); }
    if (thrown) {
        // Whatever threw (a blocking task rethrows here), the lock goes before the exception goes on.
        co_await lock.let_go();
        co_await release();
        session.reset();
        std::rethrow_exception(thrown);
    }
    session.reset();
    if (stopped) co_return std::unexpected(std::move(*stopped));
    auto& applied = judged->applied;
    auto& now = judged->now;
    const auto intent = lock.intent_for_events();
    // A push refused on its judgement moved nothing; a failed one may have moved some of its references.
    const auto& updated = applied ? applied->updated : judged->moved_anyway;
    if (now && !updated.empty()) {
        std::optional<models::Team> team;
        if (const auto* t = now->team()) team = *t;
        co_await run_push_followups(state, now->repo, team, *now->user, updated, intent);
    }
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return std::move(applied->report);
}

}  // namespace ops::push
