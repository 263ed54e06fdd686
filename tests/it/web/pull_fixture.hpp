#pragma once
// The pull page suites stand on the thread suites' server and people (owner, outsider, staff, a team's owner
// and member, and their repositories), with pulls made through the world's builders over branches the real
// git client wrote.
#include <string>

#include "db/branch_protection.hpp"
#include "threads_fixture.hpp"

namespace webpulls {

using webthreads::contains;
using webthreads::Fields;
using webthreads::Part;

class WebPulls : public webthreads::WebThreads {
protected:
    // A pull into `target`'s main from a branch of its own holding one more commit.
    static models::RepoPull pull(const models::Repo& target, const models::User& author, const std::string& branch,
                                 const std::string& title, models::RepoPullVisibility visibility = models::RepoPullVisibility::Public) {
        world->commit(target, branch, branch + ".txt", "on " + branch + "\n", "main");
        return world->pull(target, author, {.source_ref = branch, .title = title, .visibility = visibility});
    }
    // Sets columns of a pull by SQL: `set` is e.g. "status = 'draft'".
    static void alter_pull(const models::RepoPull& p, const std::string& set) {
        world->exec("UPDATE repo_pull SET " + set + " WHERE id = " + std::to_string(p.id.value));
    }
    // Marks a pull merged with made-up commits (what the store requires of a merged pull).
    static void mark_merged(const models::RepoPull& p) {
        alter_pull(p,
                   "status = 'merged', merged_by_id = created_by_id, merged_at = now(), merge_commit_oid = repeat('a', 40), "
                   "source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40)");
    }
    static void protect(const models::Repo& repo, models::NewBranchProtection rule) {
        pg::Executor db = world->db();
        auto made = world->run(models::branch_protection::create(db, repo.id, rule));
        if (!made) throw std::runtime_error("branch protection: " + made.error().message());
    }
};

}  // namespace webpulls
