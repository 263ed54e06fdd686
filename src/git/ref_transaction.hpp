#pragma once
// A set of reference edits applied all together or not at all, under the same lock files the Git client
// uses (`refs/heads/x.lock`, `packed-refs.lock`), so that a concurrent git sees the references as taken.
// Each lock file is written and closed as it is made; only its path is kept. A push of any number of
// references therefore holds one lock descriptor at a time, where a lock held open per reference would run
// into the descriptor limit (and starve every other client of the process) past a few thousand of them.
// The moves are then renames of the lock files onto the references, and a rollback unlinks them.
//
// It keeps the order of Git's own files backend: every reference is locked and its value checked against
// what the caller expects while the lock is held; removals lock packed-refs and write its new content
// before anything moves; then the set references take their values, packed-refs its new content, and only
// then do the removed references' loose files go, with packed-refs still locked, so that a `git pack-refs`
// cannot pack a removed reference again in between. The locks are let go last.
//
// Given a record directory (ref_lock_leftovers) in a process that runs as a server, the lock files carry the
// transaction's token and the record names the repository and the server, so that what an ended server left
// can be removed while others run. Such a transaction moves nothing once the server's lease is not renewed
// (runtime::server_marks::usable). Without a server, its locks are any other program's: no sweep takes them.
//
// No reference log is written: the repositories this server makes turn them off, and none is begun here.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git/libgit2.hpp"
#include "git/ref_lock_leftovers.hpp"

namespace git {

class RefTransaction {
public:
    // Where commit() is: every lock taken and every value checked; packed-refs locked and its new content
    // staged (removals only); one set reference moved (reached once for each); the set references moved;
    // packed-refs rewritten; the removed loose files gone; every lock let go.
    enum class Step { Locked, PackedStaged, Renamed, Updated, PackedWritten, LooseRemoved, Released };

    // Over the reference store of the repository whose common directory is `commondir`; its lock files
    // recorded under `records` when one is given.
    explicit RefTransaction(std::string commondir, std::filesystem::path records = {});
    explicit RefTransaction(git_repository* repo, std::filesystem::path records = {});
    // Unlinks every lock file the transaction still holds: an uncommitted transaction changes nothing.
    ~RefTransaction();
    RefTransaction(const RefTransaction&) = delete;
    RefTransaction& operator=(const RefTransaction&) = delete;

    // The name of the suites' step (base/test_hold.hpp) that commit() reaches at `s`, with the locks of that
    // step held: "ref-tx-locked", "ref-tx-packed-staged", ... ("ref-tx-renamed" once for each set reference).
    static std::string_view step_name(Step s);

    // Each takes `name` (a valid full reference name); `expected`, when given, is the value the reference
    // must hold for the transaction to apply (the zero id: that it does not exist), read under the lock at
    // commit. A lock fails, holding nothing new, when another writer holds the reference (its lock file
    // exists, this transaction's own one included: a name locked twice fails) or a reference stands in the
    // way of its file that this transaction has not already taken to remove.
    //
    // To point `name` at `id` on commit.
    std::expected<void, std::string> lock_to_set(std::string_view name, const Oid& id, std::optional<Oid> expected = std::nullopt);
    // To remove `name` on commit, loose file and packed line alike.
    std::expected<void, std::string> lock_to_remove(std::string_view name, std::optional<Oid> expected = std::nullopt);
    // To leave `name` as it is, so that nobody else moves it until the transaction ends.
    std::expected<void, std::string> lock_to_keep(std::string_view name, std::optional<Oid> expected = std::nullopt);

    enum class Action { Set, Remove, Keep };
    // One edit of lock_all: `id` is read for a set alone.
    struct Edit {
        std::string_view name;
        Action action;
        Oid id;
        std::optional<Oid> expected;
    };
    // Locks every edit as the calls above would one after the other, and answers the error the first of them
    // in order that fails would answer. A large set's recorded lock files are made by a few threads at once
    // (each holding one descriptor at a time: at most kLockWorkers lock descriptors in all), when no name of
    // it nests in another of it or repeats (whose outcome would hang on which thread came first). A failure
    // lets every lock of the transaction go, those taken before this call too.
    std::expected<void, std::string> lock_all(std::span<const Edit> edits);
    // How many threads make a large set's locks, the calling one included, and from how many set edits on.
    static constexpr std::size_t kLockWorkers = ref_lock_leftovers::kStagingSlots;
    static constexpr std::size_t kParallelFrom = 64;

    // Why commit() failed, and the references that had moved by then: none when it failed before anything
    // moved, else those set (renamed onto their references) or removed (gone from both their loose file and
    // packed-refs) before the step that failed. Whoever tells what the transaction did tells those.
    // `unleased`: it moved nothing because this server's lease is not renewed, which the caller may word as
    // the server not taking work now rather than as a failure.
    struct CommitFailure {
        std::string why;
        std::vector<std::string> moved;
        bool unleased = false;
    };

    // Applies every edit, unless a value is not the expected one, or a reference set would nest in another
    // reference there will be or one would nest in it (packed ones included; loose files and directories in
    // the way fail the lock already). A failure before any reference moved leaves every reference as it was;
    // one after (a rename, packed-refs' rewrite, a removal or a deferred set that failed) names what moved.
    std::expected<void, CommitFailure> commit();

    std::size_t size() const { return locks_.size(); }

private:
    struct Lock {
        std::string name;
        Action action;
        std::optional<Oid> expected;
        std::optional<Oid> loose;  // the loose file's value when the lock was taken
        Oid id;                    // the new value of a set reference
        bool held = true;          // its lock file is there (false: not yet made, or moved onto the reference)
        bool late = false;         // a set reference that moves once the removed ones in its way are gone
        bool applied = false;
        bool moved = false;  // the reference holds its new value (set), or is gone (removed)
    };
    // What making one lock file met: its outcome and errno, and the loose file read under it once taken.
    struct Attempt {
        int rc = -1;
        int err = 0;
        bool file = false;
        bool directory = false;
        std::optional<Oid> id;
    };
    std::expected<void, std::string> open_record();
    Attempt attempt(std::string_view name, std::string_view content, std::size_t slot);
    std::expected<void, std::string> settle(std::string_view name, Action action, const Oid* id, std::optional<Oid> expected,
                                            const Attempt& a);
    std::expected<void, std::string> take(std::string_view name, Action action, const Oid* id, std::optional<Oid> expected);
    bool independent(std::span<const Edit> edits) const;
    void attempt_in_parallel(std::span<const Edit> edits, std::vector<std::optional<Attempt>>& tried);
    void let_go(std::span<const Edit> edits, const std::vector<std::optional<Attempt>>& tried, std::size_t from);
    int make_lock(const std::string& lock, std::string_view content, std::size_t slot = 0);
    bool makes_way(const std::string& path, std::string_view name) const;
    std::expected<void, std::string> check_values(std::string_view packed) const;
    std::expected<void, std::string> conflicts(std::string_view packed) const;
    std::expected<void, std::string> stage_packed(std::string_view packed);
    std::expected<void, std::string> set_deferred();
    void step(Step s) const;
    void release_all();

    std::string dir_;  // the common directory, with a trailing slash
    std::filesystem::path records_;
    std::string server_;  // the server that holds the record: this process's (runtime::server_marks::own_id)
    std::optional<ref_lock_leftovers::Record> record_;
    std::vector<Lock> locks_;
    std::unordered_set<std::string> removing_;  // the names of the removals among them
    bool packed_locked_ = false;
    bool packed_staged_ = false;
    bool unsure_ = false;  // a reference set here had no loose file: packed-refs must be read for clashes
};

}  // namespace git
