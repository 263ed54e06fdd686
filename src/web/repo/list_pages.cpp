// The branches page (every branch, marked when the default branch's history holds its head) and the tags
// page (every tag with its tagger and time, by name or by time).
#include <algorithm>
#include <unordered_set>
#include <variant>

#include "base/unicode.hpp"
#include "face/state.hpp"
#include "git/utils/listing.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"
#include "web/repo/page.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

struct BranchEntry {
    std::string name;
    bool is_merged = false;
};

// Every branch in byte order of its name; merged when the commit it names is reachable from the default
// branch's head (all parents followed). A symbolic branch is listed unmerged.
std::vector<BranchEntry> list_branch_entries(git_repository* repo, const std::string& default_branch) {
    std::unordered_set<git::Oid, git::OidHash> merged;
    std::string head_name = "refs/heads/" + default_branch;
    git_oid head{};
    if (git_reference_name_to_id(&head, repo, head_name.c_str()) == 0) {
        git_revwalk* raw = nullptr;
        if (git_revwalk_new(&raw, repo) == 0) {
            git::RevwalkPtr walk(raw);
            if (git_revwalk_push(walk.get(), &head) == 0) {
                git_oid id;
                while (git_revwalk_next(&id, walk.get()) == 0) merged.insert(git::Oid(id));
            }
        }
    }
    std::vector<BranchEntry> out;
    git_reference_iterator* it_raw = nullptr;
    if (git_reference_iterator_new(&it_raw, repo) != 0) return out;
    git::RefIterPtr it(it_raw);
    while (true) {
        git_reference* ref_raw = nullptr;
        int rc = git_reference_next(&ref_raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) continue;
        git::RefPtr ref(ref_raw);
        std::string_view name = git_reference_name(ref.get());
        if (!name.starts_with("refs/heads/") || !base::unicode::is_valid_utf8(name)) continue;
        const git_oid* target = git_reference_target(ref.get());
        out.push_back(BranchEntry{std::string(name.substr(11)), target && merged.contains(git::Oid(*target))});
    }
    std::stable_sort(out.begin(), out.end(), [](const BranchEntry& a, const BranchEntry& b) { return a.name < b.name; });
    return out;
}

boost::json::value forked_value(const std::optional<std::string>& forked_from) {
    if (!forked_from) return nullptr;
    return boost::json::object{{"path", *forked_from}};
}

boost::json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return boost::json::value(*text);
}

// The keys both list pages open with, after their own list; the caller adds the list first.
void head_keys(boost::json::object& c, const RepoContext& ctx, std::string_view what) {
    c["title"] = owner_display_name(ctx.owner) + " / " + ctx.repo.name + " " + std::string(what);
    c["repo"] = models::repo::serialize_repo(ctx.repo);
    c["open_pulls_count"] = ctx.open_pulls_count;
    c["repo_settings_path"] = optional_text(ctx.repo_settings_path);
}

void tail_keys(boost::json::object& c, const RepoContext& ctx, std::string csrf) {
    c["owner_name"] = owner_display_name(ctx.owner);
    c["owner_slug"] = owner_slug(ctx.owner);
    c["owner_path"] = ctx.owner_path;
    c["repo_path"] = ctx.repo_path;
    c["compare_path"] = ctx.repo_path + "/compare";
    c["forked_from"] = forked_value(ctx.forked_from);
    if (ctx.viewer) c["current_user"] = models::user::serialize_user(*ctx.viewer);
    else c["current_user"] = nullptr;
    c["session"] = nullptr;
    c["csrf_token"] = std::move(csrf);
}

// The branch list asks nothing of the request.
std::expected<std::monostate, http::Rejection> no_query(const http::Request&) { return std::monostate{}; }

PageTask branches_body(Loaded<std::monostate>& in) {
    const auto& state = *in.state;
    const RepoContext& context = in.page.context;
    git_repository* repo = in.page.git_repo.get();
    auto branches = co_await runtime::run_blocking([&] { return list_branch_entries(repo, context.repo.default_branch); });
    boost::json::array list;
    for (const auto& b : branches) list.push_back(boost::json::object{{"name", b.name}, {"is_merged", b.is_merged}});
    boost::json::object c;
    head_keys(c, context, "branches");
    c["branches"] = std::move(list);
    tail_keys(c, context, std::move(in.csrf));
    co_return render_page(state.templates, "repo/branches.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

struct TagEntry {
    std::string name;
    std::optional<std::string> creator;
    std::optional<std::string> created_at;
};

// Every tag with its tagger and time. Only an annotated tag has either: a lightweight tag is a name for a
// commit, not a thing anybody made at a time. Blocking.
std::vector<TagEntry> tag_entries(git_repository* repo) {
    std::vector<TagEntry> entries;
    for (auto& t : git::utils::list_tags(repo)) {
        TagEntry e{std::move(t.name), std::move(t.tagger_name), std::nullopt};
        if (t.tagger_time) e.created_at = format_git_time(t.tagger_time->seconds);
        entries.push_back(std::move(e));
    }
    // The reference iterator's order is the store's (loose, then packed); the time orders break ties by name.
    std::stable_sort(entries.begin(), entries.end(), [](const TagEntry& a, const TagEntry& b) { return a.name < b.name; });
    return entries;
}

// The tag list's order as given: "created_at" (oldest first), "-created_at" (newest first); anything else
// lists by name.
std::expected<std::optional<std::string>, http::Rejection> tags_order(const http::Request& req) {
    auto query = http::query(req);
    if (!query) return std::unexpected(std::move(query.error()));
    return query->one("order");
}

// Stable over the name order the entries come in, so equal times keep their names in order; a tag without a
// time comes before every dated one oldest first, after them newest first.
void sort_tags(std::vector<TagEntry>& entries, std::string_view how) {
    if (how == "created_at") {
        std::stable_sort(entries.begin(), entries.end(), [](const TagEntry& a, const TagEntry& b) { return a.created_at < b.created_at; });
    } else if (how == "-created_at") {
        std::stable_sort(entries.begin(), entries.end(), [](const TagEntry& a, const TagEntry& b) {
            if (a.created_at.has_value() != b.created_at.has_value()) return a.created_at.has_value();
            return a.created_at > b.created_at;
        });
    }
}

PageTask tags_body(Loaded<std::optional<std::string>>& in) {
    const auto& state = *in.state;
    const RepoContext& context = in.page.context;
    const std::optional<std::string>& order = in.q;
    git_repository* repo = in.page.git_repo.get();
    auto entries = co_await runtime::run_blocking([&] { return tag_entries(repo); });
    sort_tags(entries, order.value_or(""));
    boost::json::array list;
    for (const auto& e : entries)
        list.push_back(
            boost::json::object{{"name", e.name}, {"creator", optional_text(e.creator)}, {"created_at", optional_text(e.created_at)}});
    boost::json::object c;
    head_keys(c, context, "tags");
    c["tags"] = std::move(list);
    c["query"] = boost::json::object{{"order", optional_text(order)}};
    tail_keys(c, context, std::move(in.csrf));
    co_return render_page(state.templates, "repo/tags.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask branches_page(http::Request& req) { return repo_page(req, no_query, branches_body); }

PageTask tags_page(http::Request& req) { return repo_page(req, tags_order, tags_body); }

}  // namespace

void add_list_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/branches", page(branches_page));
    r.get(owner + "/{repo_slug}/tags", page(tags_page));
}

}  // namespace web::repo
