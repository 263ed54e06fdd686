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
    enum class Action { Set, Remove, Keep };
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
    std::expected<void, std::string> take(std::string_view name, Action action, const Oid* id, std::optional<Oid> expected);
    int make_lock(const std::string& lock, std::string_view content);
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
