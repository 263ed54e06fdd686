/*
 * Loads a pull's comparison for a page and turns its changed files into a section that later views
 * can reuse. The load passes failures through one mapping to page errors. For the section, a key
 * is built from the repository, both links and both commits, and the cache is asked first; on a
 * miss the diff is rendered, measured and offered to the cache. The cache pairs a recency list
 * with an index of iterators into it, both guarded by one mutex that is not held while rendering.
 */
#include "web/repo/pull_comparison.hpp"

#include <boost/json/object.hpp>

#include <boost/json/serialize.hpp>

#include "tmpl/value.hpp"
#include "web/repo/diff_view.hpp"
#include "web/templates.hpp"

namespace web::repo {

// Store is tested first because only that branch reads `db()`. Internal keeps its kind; every
// other kind becomes NotFound under the operation's code.
WebError pull_comparison_error(const ops::OpError& error) {
    if (error.is(ops::OpError::Kind::Store)) return error::from_db_error(*error.db());
    // The comparison's codes are the page's own words for what it cannot show.
    return WebError(error.is(ops::OpError::Kind::Internal) ? WebError::Kind::Internal : WebError::Kind::NotFound, error.code());
}

WebTask<PullComparison> load_pull_comparison(const core::state::AppState& state, const std::optional<models::User>& viewer,
                                             const models::Repo& target, const models::RepoPull& pull) {
    auto compared = co_await ops::pull_comparison::load(state, viewer, target, pull);
    if (!compared) co_return std::unexpected(pull_comparison_error(compared.error()));
    co_return std::move(*compared);
}

}  // namespace web::repo

namespace web::repo {

// The key counts twice because both the list entry and the index hold a copy: a 100-byte key with
// a 1000-byte section costs 200 + 1000 + 160 = 1360.
std::size_t SectionCache::cost(const Entry& e) {
    // The list node, the index slot and the two key copies, near enough.
    constexpr std::size_t kOverhead = 160;
    return 2 * e.key.size() + e.section->bytes + kOverhead;
}

std::shared_ptr<const ChangedFiles> SectionCache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto at = index_.find(key);
    if (at == index_.end()) return nullptr;
    // Splicing moves the node without invalidating iterators, so the index needs no update.
    order_.splice(order_.begin(), order_, at->second);
    return at->second->section;
}

void SectionCache::keep(const std::string& key, std::shared_ptr<const ChangedFiles> section) {
    if (!section) return;
    Entry entry{key, std::move(section)};
    const std::size_t needed = cost(entry);
    // This check also lets the eviction loop end with enough room, at the latest when the list is
    // empty.
    if (needed > max_bytes_) return;
    std::lock_guard lock(mutex_);
    if (auto at = index_.find(key); at != index_.end()) {
        // Two views made the same section at once: the one kept already serves.
        order_.splice(order_.begin(), order_, at->second);
        return;
    }
    while (!order_.empty() && bytes_ + needed > max_bytes_) {
        // The cost and the index erase both read the last entry, so the pop must come after them.
        bytes_ -= cost(order_.back());
        index_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(std::move(entry));
    index_.emplace(order_.front().key, order_.begin());
    bytes_ += needed;
}

std::size_t SectionCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t SectionCache::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

SectionCache& changed_files_cache() {
    static SectionCache cache(kChangedFilesCacheBytes);
    return cache;
}

// Two threads missing on the same key both render, and each returns its own section. A failed
// render returns before anything is kept.
std::expected<std::shared_ptr<const ChangedFiles>, WebError> changed_files_section(SectionCache& cache, const core::state::AppState& state,
                                                                                   const models::Repo& target, const PullComparison& c,
                                                                                   const std::string& repo_path,
                                                                                   const std::string& diff_link) {
    const std::string source = c.source_oid.hex(), base = c.target_oid.hex();
    std::string key = target.uuid.to_string();
    for (const std::string* part : {&repo_path, &diff_link, &source, &base}) {
        key += '\n';
        key += *part;
    }
    if (auto kept = cache.find(key)) return kept;
    git_repository* repo = c.repo.get();
    ChangeList list = render_change_list(repo, c.changes, DiffLinks{repo_path, source, base});
    boost::json::object v;
    v["diffs"] = file_diffs_value(list.diffs);
    v["files_changed"] = list.files_changed;
    v["insertions"] = list.insertions;
    v["deletions"] = list.deletions;
    auto keys = std::make_shared<const boost::json::value>(std::move(v));
    tmpl::Map drawn;
    const tmpl::Value shared = tmpl::Value::from_json(keys);
    for (auto& [k, value] : shared.items()) drawn.insert(k, std::move(value));
    drawn.insert("diff_link", tmpl::Value(diff_link));
    auto html = templates::render(state.templates, "repo/_diff_files.html", tmpl::Value(std::move(drawn)));
    if (!html) return std::unexpected(std::move(html.error()));
    auto section = std::make_shared<ChangedFiles>();
    section->html = std::make_shared<const std::string>(std::move(*html));
    // Measured before `keys` is moved into the section, since it is dereferenced here.
    section->bytes = boost::json::serialize(*keys).size() + section->html->size();
    section->keys = std::move(keys);
    // The cache may decline an oversized section; the caller still gets it.
    cache.keep(key, section);
    return section;
}

}  // namespace web::repo
