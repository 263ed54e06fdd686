/*
 * Turns a thread page's query and stored rows into the URLs, labels and JSON objects its templates
 * print. A query is parsed into a ThreadViewQuery, and those values are then written back into the
 * links and forms so that the reader keeps the same view while moving around. Stored reference
 * links go from JSON text to ReplyLink records and then to display links, with pulls looked up in
 * a map and commits in the git repository. The reply tree is built last: build_reply_nodes walks a
 * parent-to-children map and calls reply_views for each reply, which reads what the caller has
 * gathered in a ReplyViewContext. That context, with its attachment sections above all, has to be
 * filled before the tree is built.
 */
#include "web/repo/thread_values.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "git/utils/revision.hpp"
#include "ops/reply.hpp"
#include "web/form_once.hpp"
#include "web/repo/revisions.hpp"
#include "web/repo/values.hpp"

namespace web::repo {

namespace {

// These overloads write an absent value as JSON null, so a template finds the key present whether
// or not the reader gave a value.
boost::json::value opt_value(const std::optional<std::int32_t>& v) {
    if (!v) return nullptr;
    return *v;
}
boost::json::value opt_value(const std::optional<std::uint32_t>& v) {
    if (!v) return nullptr;
    return *v;
}
boost::json::value opt_value(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return boost::json::value(*v);
}

// Appends to a query that starts out empty; the separator depends on that, so the leading "?" is
// left to the caller. Only the value is encoded, so keys must be plain literals.
void add_pair(std::string& query, std::string_view key, std::string_view value) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += form_encoded(value);
}

// Absent values add nothing: reply_root 5 and page 2 alone give "reply_root=5&page=2". A present
// value is written as it stands, even a page of 0.
std::string view_query_text(std::optional<std::int32_t> reply_root, const std::optional<std::string>& sort,
                            std::optional<std::uint32_t> page, std::optional<std::uint32_t> per_page, std::optional<std::int32_t> version) {
    std::string q;
    if (reply_root) add_pair(q, "reply_root", std::to_string(*reply_root));
    if (sort) add_pair(q, "sort", *sort);
    if (page) add_pair(q, "page", std::to_string(*page));
    if (per_page) add_pair(q, "per_page", std::to_string(*per_page));
    if (version) add_pair(q, "version", std::to_string(*version));
    return q;
}

// An empty query leaves the path bare, with no trailing "?".
std::string with_query(std::string path, const std::string& query) {
    if (!query.empty()) path += "?" + query;
    return path;
}

// Raises 0 to 1 for page and page size, so forms and reply links built from a context never carry
// a zero.
std::uint32_t at_least_one(std::uint32_t n) { return n == 0 ? 1 : n; }

}  // namespace

// Keys are read one after another and the first bad one ends the call, so with several bad values
// the order here decides which rejection the reader sees. Nothing is clamped or checked for
// meaning: a page of 0 or an unknown sort passes through as given.
std::expected<ThreadViewQuery, http::Rejection> thread_view_query(const http::Request& req) {
    auto q = http::query(req);
    if (!q) return std::unexpected(std::move(q.error()));
    ThreadViewQuery out;
    auto reply_root = q->integer<std::int32_t>("reply_root");
    if (!reply_root) return std::unexpected(std::move(reply_root.error()));
    auto sort = q->one("sort");
    if (!sort) return std::unexpected(std::move(sort.error()));
    auto page = q->integer<std::uint32_t>("page");
    if (!page) return std::unexpected(std::move(page.error()));
    auto per_page = q->integer<std::uint32_t>("per_page");
    if (!per_page) return std::unexpected(std::move(per_page.error()));
    auto version = q->integer<std::int32_t>("version");
    if (!version) return std::unexpected(std::move(version.error()));
    out.reply_root = *reply_root;
    out.sort = std::move(*sort);
    out.page = *page;
    out.per_page = *per_page;
    out.version = *version;
    return out;
}

boost::json::object view_query_value(const ThreadViewQuery& q) {
    return boost::json::object{{"reply_root", opt_value(q.reply_root)},
                               {"sort", opt_value(q.sort)},
                               {"page", opt_value(q.page)},
                               {"per_page", opt_value(q.per_page)},
                               {"version", opt_value(q.version)}};
}

// The "-activity" spelling has no test of its own; it reaches the default along with absent and
// unknown texts.
ReplySort reply_sort_of(const std::optional<std::string>& text) {
    if (!text) return ReplySort::ActivityDesc;
    if (*text == "activity") return ReplySort::Activity;
    if (*text == "created") return ReplySort::Created;
    if (*text == "-created") return ReplySort::CreatedDesc;
    return ReplySort::ActivityDesc;
}

// Gives the spelling that reply_sort_of reads back to the same value. ActivityDesc leaves the
// switch for the final return, which also means every path returns a text.
std::string_view reply_sort_name(ReplySort sort) {
    switch (sort) {
        case ReplySort::Activity: return "activity";
        case ReplySort::Created: return "created";
        case ReplySort::CreatedDesc: return "-created";
        case ReplySort::ActivityDesc: break;
    }
    return "-activity";
}

std::string thread_href(std::string_view repo_path, std::int32_t number, std::optional<std::int32_t> reply_root,
                        const std::optional<std::string>& sort, std::optional<std::uint32_t> page, std::optional<std::uint32_t> per_page) {
    std::string path = std::string(repo_path) + "/threads/" + std::to_string(number);
    // The version slot is passed as none: a version belongs to a single reply's page, not to the
    // thread page.
    return with_query(std::move(path), view_query_text(reply_root, sort, page, per_page, std::nullopt));
}

std::string reply_href(std::string_view repo_path, std::int32_t number, std::int32_t reply_number, const ThreadViewQuery& view) {
    std::string path = std::string(repo_path) + "/threads/" + std::to_string(number) + "/replies/" + std::to_string(reply_number);
    return with_query(std::move(path), view_query_text(view.reply_root, view.sort, view.page, view.per_page, view.version));
}

// Order and duplicates are kept as stored. Text that does not parse, or whose top level is not an
// array, gives an empty list instead of an error, while one bad item drops only itself.
std::vector<ReplyLink> parse_reply_links(const pg::Json& links) {
    std::vector<ReplyLink> out;
    boost::system::error_code ec;
    // The overload with an error code reports bad JSON through ec instead of throwing.
    boost::json::value doc = boost::json::parse(links.text, ec);
    if (ec || !doc.is_array()) return out;
    for (const auto& item : doc.as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        const auto* kind = o.if_contains("kind");
        const auto* target = o.if_contains("target");
        // if_contains gives null for a missing key, so the pointers are tested before the types.
        if (!kind || !target || !kind->is_string() || !target->is_string()) continue;
        auto k = base::unicode::trim(std::string_view(kind->as_string()));
        auto t = base::unicode::trim(std::string_view(target->as_string()));
        if (k.empty() || t.empty()) continue;
        out.push_back(ReplyLink{std::string(k), std::string(t)});
    }
    return out;
}

// Leading zeros are accepted, so "+007" reads as 7, while a sign alone or any inner space gives
// none.
std::optional<std::int32_t> read_link_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        // The limit is one above the 32-bit maximum because the sign is applied later:
        // "-2147483648" needs 2147483648 here. Stopping inside the loop also keeps a long run of
        // digits from overflowing the 64-bit value.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    // Settles the one value the loop lets through for both signs: 2147483648 is refused when
    // positive and kept when negated.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Targets that are not numbers are skipped. A pull linked twice appears twice, and no check is
// made that the pull exists.
std::vector<std::int32_t> linked_pull_numbers(const std::vector<ReplyLink>& links) {
    std::vector<std::int32_t> out;
    for (const auto& l : links)
        if (l.kind == "pull")
            if (auto n = read_link_number(l.target)) out.push_back(*n);
    return out;
}

namespace {

// The commit a visible name or id (abbreviated ids included, as people copy them from the pages) names, with
// the first line of its message; none for anything else, an annotated tag too.
std::optional<std::pair<std::string, std::string>> resolve_commit_link(git_repository* repo, std::string_view target) {
    // Without a repository every commit link falls back to its plain, unlinked label.
    if (!repo) return std::nullopt;
    auto id = resolve_visible_object(repo, target);
    if (!id) return std::nullopt;
    git_commit* raw = nullptr;
    // The lookup asks for a commit, so an id that names another type of object fails here and
    // counts as unresolved.
    if (git_commit_lookup(&raw, repo, id->ptr()) != 0) return std::nullopt;
    // The smart pointer takes over the raw commit. The message belongs to that commit, so the
    // views below hold only while it lives, and the result is copied into strings before
    // returning.
    git::CommitPtr commit(raw);
    const char* message = git_commit_message(commit.get());
    std::string_view text = message ? std::string_view(message) : std::string_view();
    // A message that is not valid UTF-8 is treated as empty, since JSON text must be UTF-8; the
    // commit itself still resolves and gets its link.
    if (!base::unicode::is_valid_utf8(text)) text = {};
    // With no line feed, find returns npos and substr takes the whole message.
    auto first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    return std::pair{id->hex(), std::string(base::unicode::trim(first))};
}

boost::json::object link_view(std::string label, std::optional<std::string> href, std::optional<std::string> meta, std::string_view kind,
                              bool monospace) {
    return boost::json::object{
        {"label", std::move(label)}, {"href", opt_value(href)}, {"meta", opt_value(meta)}, {"kind", kind}, {"monospace", monospace}};
}

}  // namespace

// Each link that parses yields one entry, in stored order. A pull or commit that cannot be found
// keeps its text as a label with a null href, so the reader still sees what was written.
boost::json::array reference_link_views(std::string_view repo_path, std::string_view default_branch, git_repository* repo,
                                        const PullsByNumber& pulls, const pg::Json& links) {
    boost::json::array out;
    const std::string base(repo_path);
    for (const auto& l : parse_reply_links(links)) {
        if (l.kind == "path") {
            // The link is made from the text alone, against the default branch; whether the path
            // exists there is not checked.
            out.push_back(link_view(l.target, base + "/branches/" + path_segment(default_branch) + "/blob/" + path_segments(l.target),
                                    "default branch " + std::string(default_branch), "path", true));
        } else if (l.kind == "pull") {
            auto n = read_link_number(l.target);
            // An unreadable number is mapped to end(), so it shares the branch for a pull that is
            // not in the map.
            auto found = n ? pulls.find(*n) : pulls.end();
            if (found != pulls.end()) {
                const auto& p = *found->second;
                // Label and address use the found pull's own number, so a stored target of "+7"
                // shows as "Pull #7".
                out.push_back(link_view("Pull #" + std::to_string(p.number), base + "/pulls/" + std::to_string(p.number),
                                        p.title + " \xC2\xB7 " + std::string(models::word(p.status)), "pull", false));
            } else {
                out.push_back(link_view("pull:" + l.target, std::nullopt, std::nullopt, "pull", false));
            }
        } else if (l.kind == "commit") {
            if (auto c = resolve_commit_link(repo, l.target)) {
                std::optional<std::string> meta;
                // An empty first line leaves meta null rather than an empty text.
                if (!c->second.empty()) meta = c->second;
                // The label shows the first 8 digits of the id, while the address carries the full
                // id, even when the stored target was a branch name or a short id.
                out.push_back(link_view(c->first.substr(0, 8), base + "/commit/" + c->first, std::move(meta), "commit", true));
            } else {
                out.push_back(link_view("commit " + l.target, std::nullopt, std::nullopt, "commit", true));
            }
        } else if (l.kind == "branch") {
            out.push_back(link_view("branch " + l.target, base + "/branches/" + path_segment(l.target), std::nullopt, "branch", true));
        } else {
            out.push_back(link_view(l.kind + ":" + l.target, std::nullopt, std::nullopt, "unknown", false));
        }
    }
    return out;
}

// A null summary leaves the count at 0 and the three flags false. Completeness comes from the
// thread's status alone, so it does not depend on the replies.
ThreadLifecycle thread_lifecycle(const models::RepoThread& thread, const models::ThreadReplySummary* summary) {
    ThreadLifecycle out;
    if (summary) {
        out.reply_count = summary->reply_count;
        out.has_proposal = summary->has_proposal;
        out.has_decision = summary->has_decision;
        out.has_implementation = summary->has_implementation;
    }
    out.is_complete = thread.status == models::RepoThreadStatus::Closed || thread.status == models::RepoThreadStatus::Done;
    return out;
}

boost::json::object thread_lifecycle_value(const ThreadLifecycle& l) {
    return boost::json::object{{"reply_count", l.reply_count},
                               {"has_proposal", l.has_proposal},
                               {"has_decision", l.has_decision},
                               {"has_implementation", l.has_implementation},
                               {"is_complete", l.is_complete}};
}

// Only a count of exactly 1 takes the singular, so no replies reads "0 replies". Of the priorities
// only Now is shown, and a linked pull count of 0 adds no part.
std::string thread_summary_line(const models::RepoThread& thread, std::int64_t reply_count, std::size_t linked_pulls) {
    constexpr std::string_view dot = " \xC2\xB7 ";
    std::string line = std::to_string(reply_count) + (reply_count == 1 ? " reply" : " replies");
    line += dot;
    line += models::word(thread.kind);
    line += dot;
    line += models::word(thread.size);
    if (thread.priority == models::RepoThreadPriority::Now) {
        line += dot;
        line += "now";
    }
    if (linked_pulls != 0) {
        line += dot;
        line += std::to_string(linked_pulls) + " linked " + (linked_pulls == 1 ? "pull" : "pulls");
    }
    return line;
}

std::string body_preview(std::string_view body) {
    // The body as written, on one line: a carriage return stays, so a CRLF line end shows as CR and a space.
    std::string text(base::unicode::trim(body));
    std::replace(text.begin(), text.end(), '\n', ' ');
    constexpr std::size_t limit = 180;
    // A text of exactly 180 bytes is returned whole. Past this test the text is longer than the
    // limit, so the byte at index 180 exists and can be examined.
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    // Back to the start of the character byte 180 falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The cut byte is the first one dropped. If a three-byte character fills bytes 179 to 181, the
    // cut moves from 180 back to 179 and the whole character goes. The dots come on top, so a
    // result can reach 183 bytes.
    text.resize(cut);
    return text + "...";
}

boost::json::object thread_value(const models::RepoThread& thread) { return models::repo_thread::serialize_thread(thread); }

// Starts from the shared serialization and moves its values over one by one, so the keys stand in
// the order written here. A value is gone from the shared object once moved, so each key may be
// taken only once.
boost::json::object reply_version_value(const models::RepoThreadReply& reply) {
    boost::json::object shared = models::repo_thread::serialize_reply(reply);
    boost::json::object o;
    o["id"] = reply.id.value;
    o["thread_id"] = reply.thread_id.value;
    for (const char* key : {"number", "version"}) o[key] = std::move(shared[key]);
    // Taken from the row rather than from the shared object, with null for a top-level reply.
    o["parent_reply_number"] = opt_value(reply.parent_reply_number);
    for (const char* key : {"kind", "status", "is_deleted", "body", "links"}) o[key] = std::move(shared[key]);
    o["created_by_id"] = reply.created_by_id.value;
    for (const char* key : {"created_by_uuid", "created_by_username", "created_at", "updated_at"}) o[key] = std::move(shared[key]);
    return o;
}

// The parent is the reply being answered, or none for a new top-level reply; reply_root is only
// the reader's current focus, and the two are independent. form_once starts as null, and
// reply_views fills it when there is a viewer.
boost::json::object reply_form(const std::string& csrf_token, std::optional<std::int32_t> parent, std::optional<std::int32_t> reply_root,
                               const std::optional<std::string>& sort, std::uint32_t page, std::uint32_t per_page,
                               const std::string& next) {
    return boost::json::object{{"parent_reply_number", opt_value(parent)},
                               {"kind", "comment"},
                               {"status", "open"},
                               {"body", ""},
                               {"reply_root", opt_value(reply_root)},
                               {"sort", opt_value(sort)},
                               {"page", at_least_one(page)},
                               {"per_page", at_least_one(per_page)},
                               {"next", next},
                               {"csrf_token", csrf_token},
                               {"form_once", nullptr}};
}

namespace {

// Counts the dots in a dotted id path: "12" is depth 0 and "12.15.20" is depth 2. An empty path
// counts as 0 too.
std::size_t path_depth(std::string_view id_path) {
    if (id_path.empty()) return 0;
    return static_cast<std::size_t>(std::count(id_path.begin(), id_path.end(), '.'));
}

// The delete and status forms need only the view to return to and the token, so both use this one
// shape.
boost::json::object action_form(const ReplyViewContext& x) {
    return boost::json::object{{"reply_root", opt_value(x.reply_root)},
                               {"sort", opt_value(x.sort)},
                               {"page", at_least_one(x.page)},
                               {"per_page", at_least_one(x.per_page)},
                               {"next", x.next},
                               {"csrf_token", x.csrf_token}};
}

}  // namespace

// Takes the children already built and places them last. The context is only read, so the same one
// serves the whole tree.
boost::json::object reply_views(const models::RepoThreadReply& r, boost::json::array children, const ReplyViewContext& x) {
    const std::size_t d = path_depth(r.id_path);
    std::size_t depth = d;
    // Under a focused reply depths restart at its direct children: with focus_depth 1, a reply at
    // 2 shows as 0 and one at 3 as 1. The comparison comes first because the values are unsigned,
    // and subtracting for a reply at or above the focus would wrap to a huge number.
    if (x.focus) depth = d > x.focus_depth ? d - (x.focus_depth + 1) : 0;
    auto count_it = x.child_counts.find(r.number);
    // Comes from the context's counts, not from the size of the children array, so a reply can
    // report children that are not nested here.
    const std::int64_t child_count = count_it == x.child_counts.end() ? 0 : count_it->second;
    // The viewer is tested first because the right is asked with the dereferenced viewer; with
    // nobody signed in the answer is false.
    const bool may_change = x.viewer && ops::reply::change_right(x.decision, r, *x.viewer);
    const std::uint32_t page = at_least_one(x.page), per_page = at_least_one(x.per_page);

    // Falls back to the reply's own version when the context lists none, so the version links
    // always have at least one entry.
    std::vector<std::int32_t> versions{r.version};
    if (auto v = x.versions.find(r.number); v != x.versions.end() && !v->second.empty()) versions = v->second;
    // Two or more versions make the reply's own link name the version shown; with a single version
    // the link stays without one.
    const bool pinned = versions.size() >= 2;
    boost::json::array version_links;
    for (std::int32_t v : versions) {
        ThreadViewQuery at{x.reply_root, x.sort, page, per_page, v};
        version_links.push_back(boost::json::object{
            {"number", v}, {"href", reply_href(x.repo_path, x.thread_number, r.number, at)}, {"is_current", v == r.version}});
    }
    // A deleted reply gets an empty list even if the context holds links for it.
    boost::json::array links;
    if (!r.is_deleted)
        if (auto l = x.link_views.find(r.id.value); l != x.link_views.end()) links = l->second;

    // The edit, delete, update and status addresses all grow from this path.
    const std::string base = x.repo_path + "/threads/" + std::to_string(x.thread_number) + "/replies/" + std::to_string(r.number);
    std::string edit_query;
    if (x.reply_root) add_pair(edit_query, "reply_root", std::to_string(*x.reply_root));
    if (x.sort) add_pair(edit_query, "sort", *x.sort);
    // Page and page size are always added, so the text after "/edit?" is never empty. The version
    // is left out.
    add_pair(edit_query, "page", std::to_string(page));
    add_pair(edit_query, "per_page", std::to_string(per_page));

    // A missing entry is treated as a programming error, not as "no attachments": the caller must
    // supply a section for every reply it passes, including deleted ones and those with nothing
    // attached.
    auto section = x.attachments.find(r.number);
    if (section == x.attachments.end()) throw std::logic_error("attachment section must be loaded for every visible reply");

    boost::json::object o;
    o["number"] = r.number;
    o["version"] = r.version;
    o["versions"] = std::move(version_links);
    o["id_label"] = "r" + std::to_string(r.number);
    o["kind"] = models::word(r.kind);
    o["status"] = models::word(r.status);
    o["is_deleted"] = r.is_deleted;
    o["body"] = r.body;
    o["links"] = std::move(links);
    o["created_by"] = r.created_by_username.value;
    if (r.is_deleted) o["author_href"] = nullptr;
    else o["author_href"] = "/" + r.created_by_username.value;
    o["created_at"] = base::time::format_rfc3339(r.created_at.value);
    o["parent_reply_number"] = opt_value(r.parent_reply_number);
    o["depth"] = depth;
    o["has_children"] = child_count > 0;
    o["child_count"] = child_count;
    // The three outer levels, depths 0 to 2, start open and deeper ones start closed. Under a
    // focus the restarted depth counts, so a focused branch opens three levels of its own.
    o["default_children_open"] = depth < 3;
    // Only a rejected reply starts with its body folded.
    o["body_is_open"] = r.status != models::RepoThreadReplyStatus::Rejected;
    o["can_edit_body"] = may_change && !r.is_deleted;
    o["can_edit_metadata"] = may_change && !r.is_deleted;
    if (r.is_deleted) {
        o["reply_href"] = nullptr;
    } else {
        ThreadViewQuery at{x.reply_root, x.sort, page, per_page, pinned ? std::optional(r.version) : std::nullopt};
        o["reply_href"] = reply_href(x.repo_path, x.thread_number, r.number, at);
    }
    // Makes this reply the new root and goes to page 1, since the current page number counts
    // through a different list. Sort and page size carry over.
    o["branch_href"] = thread_href(x.repo_path, x.thread_number, r.number, x.sort, 1u, per_page);
    o["edit_href"] = base + "/edit?" + edit_query;
    o["delete_href"] = base + "/delete";
    o["update_href"] = base + "/update";
    o["status_toggle_href"] = base + "/status";
    o["reply_form"] = reply_form(x.csrf_token, r.number, x.reply_root, x.sort, page, per_page, x.next);
    // Each reply's form gets its own fresh value, and only when there is a viewer; otherwise it
    // stays null.
    if (x.viewer) o["reply_form"].as_object()["form_once"] = form_once::fresh();
    o["delete_form"] = action_form(x);
    o["status_toggle_form"] = action_form(x);
    o["attachments"] = section->second;
    o["children"] = std::move(children);
    return o;
}

// The key none holds the top-level replies, and any other key holds the replies to that number.
// Entries that cannot be reached from start are still in rows afterwards. Recursion goes as deep
// as the replies are nested.
boost::json::array build_reply_nodes(ReplyParentMap& rows, std::optional<std::int32_t> start, const ReplyViewContext& ctx) {
    boost::json::array out;
    auto it = rows.find(start);
    if (it == rows.end()) return out;
    std::vector<models::RepoThreadReply> list = std::move(it->second);
    // The entry is taken out before the recursion, so each parent is expanded at most once and the
    // walk ends even if parent numbers form a loop: with 3 under 4 and 4 under 3, starting at 4
    // gives 3, then 4, then finds no entry and stops. The rows were moved to a local list first
    // because the erase destroys the entry.
    rows.erase(it);
    for (const auto& r : list) {
        auto children = build_reply_nodes(rows, r.number, ctx);
        out.push_back(reply_views(r, std::move(children), ctx));
    }
    return out;
}

}  // namespace web::repo
