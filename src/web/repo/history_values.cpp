#include "web/repo/history_values.hpp"

#include "base/unicode.hpp"
#include "tmpl/value.hpp"
#include "web/repo/revisions.hpp"

namespace web::repo {

CommitListEntry commit_list_entry(git_commit* commit) {
    CommitListEntry e;
    std::string_view message = commit_message(commit);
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

git::RevwalkPtr start_walk(git_repository* repo, const git::Oid& tip, const std::optional<git::Oid>& hidden) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return nullptr;
    git::RevwalkPtr walk(raw);
    if (git_revwalk_sorting(walk.get(), GIT_SORT_TIME) != 0) return nullptr;
    if (git_revwalk_push(walk.get(), tip.ptr()) != 0) return nullptr;
    if (hidden && git_revwalk_hide(walk.get(), hidden->ptr()) != 0) return nullptr;
    return walk;
}

std::optional<git::Oid> next_walk_commit(git::RevwalkPtr& walk) {
    // A walk whose steps keep failing (a broken object it cannot get past) is ended rather than retried forever.
    constexpr int kFailuresInARow = 64;
    for (int failures = 0; walk && failures < kFailuresInARow; ++failures) {
        git_oid id;
        int rc = git_revwalk_next(&id, walk.get());
        if (rc == 0) return git::Oid(id);
        if (rc == GIT_ITEROVER) {
            walk.reset();
            break;
        }
        // A step that failed (an unreadable commit) is passed over; the walk goes on.
    }
    walk.reset();
    return std::nullopt;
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
