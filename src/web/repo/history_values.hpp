#pragma once
// What the history pages share: the listed commit and its template form, the revision walk they step through
// (committer time, newest first, all parents; failed steps skipped), the page position value, and the
// one-file diff fragment that the commit and compare pages load on demand.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/paging.hpp"
#include "state/app_state.hpp"
#include "git/libgit2.hpp"
#include "web/page.hpp"
#include "web/repo/diff_view.hpp"

namespace web::repo {

struct CommitListEntry {
    std::string message;  // the first line, trimmed; "" when not UTF-8
    std::string short_id;
    std::string id;
    std::string author;
    std::string committed_at;  // "" when the committer time does not read
};
CommitListEntry commit_list_entry(git_commit* commit);

// {next, previous, results}; each result {message, short_id, id, author, committed_at}.
boost::json::object commit_list_value(const core::paging::Page<CommitListEntry>& page);
// {page_num, per_page} as the query gave them.
boost::json::object page_position_value(std::uint32_t page_num, std::uint32_t per_page);

// A walk from `tip` by committer time, newest first, through all parents, each commit once: the next commit is
// always the newest not yet visited among those reached so far. Without `hidden` it reads commits only as far
// as it is stepped (a first page of history costs a page of commits); with `hidden` it leaves out what that
// commit reaches (libgit2's limited walk). Failed steps (unreadable commits) are skipped by next_walk_commit.
class HistoryWalk {
public:
    HistoryWalk() = default;
    HistoryWalk(git_repository* repo, const git::Oid& tip, const std::optional<git::Oid>& hidden);
    HistoryWalk(HistoryWalk&&) = default;
    HistoryWalk& operator=(HistoryWalk&&) = default;

    // One step: a commit id, a failed step (nullopt with `failed` set), or the end (nullopt).
    std::optional<git::Oid> step(bool& failed);

private:
    struct Queued {
        std::int64_t time = 0;
        std::uint64_t order = 0;  // reached earlier goes first among equal times
        git::Oid id;
        bool operator<(const Queued& o) const { return time != o.time ? time < o.time : order > o.order; }
    };
    void reach(const git::Oid& id);

    git_repository* repo_ = nullptr;
    git::RevwalkPtr limited_;    // set when commits are hidden
    std::vector<Queued> queue_;  // a heap
    std::unordered_set<git::Oid, git::OidHash> seen_;
    std::uint64_t reached_ = 0;
    bool ended_ = true;
};

HistoryWalk start_walk(git_repository* repo, const git::Oid& tip, const std::optional<git::Oid>& hidden = std::nullopt);
// The next commit the walk yields; failed steps are skipped, and after the end every call ends at once.
std::optional<git::Oid> next_walk_commit(HistoryWalk& walk);

// One page of the commits `tip` reaches and `hidden` does not, in the walk's order; unreadable commits are
// passed over. Blocking.
core::paging::Page<CommitListEntry> commit_list_page(git_repository* repo, const git::Oid& tip, const git::Oid& hidden,
                                                     const core::paging::Paging& paging);

boost::json::value optional_text_value(const std::optional<std::string>& text);

// "repo/commit_diff_body.html" with {diff, diff_index}.
PageResult render_diff_body(const core::state::AppState& state, const FileDiff& diff, std::uint64_t index);

}  // namespace web::repo
