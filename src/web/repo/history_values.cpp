/*
 * Walks a repository's commits newest first and turns them into the JSON values and diff fragment
 * that the history templates take. For a list, commit_list_page drives the work: start_walk builds
 * a HistoryWalk, next_walk_commit steps it past failures, and commit_list_entry reads each commit
 * kept for the page. The walk has two modes, libgit2's own revwalk when a commit is hidden and a
 * heap of reached commits otherwise, and both answer through step.
 */
#include "web/repo/history_values.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "tmpl/value.hpp"
#include "web/repo/revisions.hpp"

namespace web::repo {

CommitListEntry commit_list_entry(git_commit* commit) {
    CommitListEntry e;
    std::string_view message = commit_message(commit);
    // The whole message is checked, so a bad byte in the body also leaves the title empty. "Fix
    // parser\r\n\r\nDetails" is cut at the first newline, then loses its \r, giving "Fix parser";
    // without a newline, find returns npos and substr keeps everything.
    if (base::unicode::is_valid_utf8(message)) {
        std::string_view line = message.substr(0, message.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        e.message = std::string(base::unicode::trim(line));
    }
    e.id = git::Oid(*git_commit_id(commit)).hex();
    e.short_id = e.id.substr(0, 8);
    e.author = commit_author(commit).name;
    e.committed_at = committed_at_text(commit);
    return e;
}

boost::json::object commit_list_value(const core::paging::Page<CommitListEntry>& page) {
    return page.to_json([](const CommitListEntry& e) {
        boost::json::object o;
        o["message"] = e.message;
        o["short_id"] = e.short_id;
        o["id"] = e.id;
        o["author"] = e.author;
        o["committed_at"] = e.committed_at;
        return o;
    });
}

boost::json::object page_position_value(std::uint32_t page_num, std::uint32_t per_page) {
    boost::json::object o;
    o["page_num"] = page_num;
    o["per_page"] = per_page;
    return o;
}

HistoryWalk::HistoryWalk(git_repository* repo, const git::Oid& tip, const std::optional<git::Oid>& hidden) : repo_(repo), ended_(false) {
    if (hidden) {
        git_revwalk* raw = nullptr;
        if (git_revwalk_new(&raw, repo) != 0) {
            ended_ = true;
            return;
        }
        // From here limited_ owns the walk, so the reset below frees it. A setup that fails yields
        // no commits at all, rather than a history that still shows the hidden ones.
        limited_.reset(raw);
        if (git_revwalk_sorting(raw, GIT_SORT_TIME) != 0 || git_revwalk_push(raw, tip.ptr()) != 0 ||
            git_revwalk_hide(raw, hidden->ptr()) != 0) {
            limited_.reset();
            ended_ = true;
        }
        return;
    }
    reach(tip);
}

void HistoryWalk::reach(const git::Oid& id) {
    if (!seen_.insert(id).second) return;
    std::int64_t time = 0;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo_, id.ptr()) == 0) {
        time = static_cast<std::int64_t>(git_commit_time(raw));
        git_commit_free(raw);
    }
    // An unreadable commit is still queued: stepping onto it is the failed step the caller skips.
    queue_.push_back(Queued{time, reached_++, id});
    std::push_heap(queue_.begin(), queue_.end());
}

std::optional<git::Oid> HistoryWalk::step(bool& failed) {
    failed = false;
    if (ended_) return std::nullopt;
    if (limited_) {
        git_oid id;
        int rc = git_revwalk_next(&id, limited_.get());
        if (rc == 0) return git::Oid(id);
        if (rc != GIT_ITEROVER) {
            failed = true;
            return std::nullopt;
        }
        limited_.reset();
        ended_ = true;
        return std::nullopt;
    }
    if (queue_.empty()) {
        ended_ = true;
        seen_.clear();
        return std::nullopt;
    }
    // The heap's top is the newest queued commit: after a tip with parents dated 200 and 250, the
    // one dated 250 comes first. Its parents are queued before its id is returned, so the next
    // step weighs them too.
    std::pop_heap(queue_.begin(), queue_.end());
    git::Oid id = queue_.back().id;
    queue_.pop_back();
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo_, id.ptr()) != 0) {
        failed = true;
        return std::nullopt;
    }
    git::CommitPtr commit(raw);
    unsigned parents = git_commit_parentcount(raw);
    for (unsigned i = 0; i < parents; ++i)
        if (const git_oid* p = git_commit_parent_id(raw, i)) reach(git::Oid(*p));
    return id;
}

HistoryWalk start_walk(git_repository* repo, const git::Oid& tip, const std::optional<git::Oid>& hidden) {
    return HistoryWalk(repo, tip, hidden);
}

std::optional<git::Oid> next_walk_commit(HistoryWalk& walk) {
    // A walk whose steps keep failing (a broken object it cannot get past) is ended rather than retried forever.
    constexpr int kFailuresInARow = 64;
    for (int failures = 0; failures < kFailuresInARow; ++failures) {
        bool failed = false;
        auto id = walk.step(failed);
        if (id || !failed) return id;
    }
    // A default-constructed walk has ended_ set, so later calls return nullopt without touching
    // the repository.
    walk = HistoryWalk();
    return std::nullopt;
}

core::paging::Page<CommitListEntry> commit_list_page(git_repository* repo, const git::Oid& tip, const git::Oid& hidden,
                                                     const core::paging::Paging& paging) {
    const std::uint32_t per_page = paging.page_size();
    const std::uint64_t skip = static_cast<std::uint64_t>(paging.offset());
    std::vector<CommitListEntry> entries;
    // `hidden` is a plain Oid here, so the optional is always set and the list always takes the
    // limited walk.
    HistoryWalk walk = start_walk(repo, tip, hidden);
    // Runs until one entry more than the page is held or the walk ends: with 20 per page and an
    // offset of 40, positions 0 to 39 are passed over and up to 21 entries gathered. A commit
    // whose lookup fails below uses up its position but adds no entry.
    for (std::uint64_t position = 0; entries.size() <= per_page; ++position) {
        auto id = next_walk_commit(walk);
        if (!id) break;
        if (position < skip) continue;
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, id->ptr()) != 0) continue;
        git::CommitPtr commit(raw);
        entries.push_back(commit_list_entry(commit.get()));
    }
    return paging.fill(std::move(entries));
}

boost::json::value optional_text_value(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return boost::json::value(*text);
}

PageResult render_diff_body(const core::state::AppState& state, const FileDiff& diff, std::uint64_t index) {
    boost::json::object k;
    k["diff"] = file_diff_value(diff);
    k["diff_index"] = index;
    return render_page(state.templates, "repo/commit_diff_body.html", tmpl::Value::from_json(boost::json::value(std::move(k))));
}

}  // namespace web::repo
