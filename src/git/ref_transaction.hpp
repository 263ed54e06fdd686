#pragma once
// A set of reference edits applied all together or not at all, under the same lock files the Git client
// uses (`refs/heads/x.lock`, `packed-refs.lock`), so that a concurrent git sees the references as taken.
// Each lock file is written and closed as it is made; only its path is kept. A push of any number of
// references therefore holds one descriptor at a time, where a lock held open per reference would run
// into the descriptor limit (and starve every other client of the process) past a few thousand of them.
// The moves are then renames of the lock files onto the references, and a rollback unlinks them.
//
// No reference log is written: the repositories this server makes turn them off, and none is begun here.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace git {

class RefTransaction {
public:
    // Over the reference store of the repository whose common directory is `commondir`.
    explicit RefTransaction(std::string commondir);
    explicit RefTransaction(git_repository* repo);
    // Unlinks every lock file the transaction still holds: an uncommitted transaction changes nothing.
    ~RefTransaction();
    RefTransaction(const RefTransaction&) = delete;
    RefTransaction& operator=(const RefTransaction&) = delete;

    // Takes `name` (a valid full reference name) to point it at `id` on commit. Fails, holding nothing
    // new, when another writer holds the reference (its lock file exists, this transaction's own one
    // included: a name locked twice fails) or a directory of references stands where its file must go.
    std::expected<void, std::string> lock_to_set(std::string_view name, const Oid& id);
    // Takes `name` to remove it on commit, loose file and packed line alike.
    std::expected<void, std::string> lock_to_remove(std::string_view name);
    // Takes `name` and leaves it as it is, so that nobody else moves it until the transaction ends.
    std::expected<void, std::string> lock_to_keep(std::string_view name);

    // Applies every edit, unless a reference set would nest in another reference there will be, or one would
    // nest in it (packed ones included; loose files and directories in the way fail the lock already): removed references leave packed-refs first (one rewrite for all of them, under
    // its own lock), then each set reference's lock file becomes its file and each removed one's loose
    // file goes. A failure before any reference moved leaves every reference as it was; the error says why.
    std::expected<void, std::string> commit();

    std::size_t size() const { return locks_.size(); }

private:
    enum class Action { Set, Remove, Keep };
    struct Lock {
        std::string name;
        Action action;
    };
    std::expected<void, std::string> take(std::string_view name, Action action, const Oid* id);
    std::expected<void, std::string> conflicts() const;
    std::expected<void, std::string> drop_packed(const std::vector<const Lock*>& removed);
    void release_all();

    std::string dir_;  // the common directory, with a trailing slash
    std::vector<Lock> locks_;
    bool unsure_ = false;  // a reference set here had no loose file: packed-refs must be read for clashes
};

}  // namespace git
