/*
 * Turns a stored event into its public view and writes that view as JSON. event_render_context
 * moves the event's fields into an EventView; when the summary is an object, link_paths picks a
 * web path and an API path from the kind and the summary's keys, and join_base_url resolves each
 * against its own base. A missing or ill-typed key travels up through the helpers as nullopt and
 * ends as an absent link, not as an error. event_view_json then appends the finished view to a
 * string. The only state kept between calls is a per-thread cache of parsed base URLs.
 */
#include "events/event_view.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/url.hpp"

namespace events_server {
namespace {

namespace json = boost::json;
using Paths = std::pair<std::string, std::string>;

// A key whose value is a non-empty string, used verbatim.
std::optional<std::string> text_key(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return std::string(v->as_string());
}

// A key whose value is an integer that fits signed 64 bits; floats (even 3.0) and numeric strings don't count.
std::optional<std::string> number_key(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return std::to_string(v->as_int64());
    // An unsigned value passes only up to 9223372036854775807; one more gives nothing, so the text
    // always fits a signed id.
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::to_string(v->as_uint64());
    return std::nullopt;
}

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
    for (auto k : kinds)
        if (k == kind) return true;
    return false;
}

// An absent repository passes straight through, so callers can hand in a lookup's result
// unchecked. The two suffixes are separate because the page and the API resource often differ
// below the repository.
std::optional<Paths> with_suffix(std::optional<Paths> repo, std::string_view web, std::string_view api) {
    if (!repo) return std::nullopt;
    return Paths{repo->first + std::string(web), repo->second + std::string(api)};
}

// Mentions carry no kind of their own for the place they were made in, so the keys present decide.
// The order runs from most to least specific.
std::optional<Paths> mention_links(const json::object& s) {
    auto repo = repo_link_paths(s, "team_slug", "owner_username", "repo_slug");
    if (!repo) {
        // Also reached when a repo_slug is present but no team, owner or actor name goes with it.
        auto u = text_key(s, "username");
        if (!u) return std::nullopt;
        return Paths{"/" + *u, "/v1/users/" + *u + "/activity"};
    }
    if (auto n = number_key(s, "pull_number")) {
        auto api = "/pulls/" + *n;
        // Only the API path goes down to the review; the web path stays on the pull's page.
        if (auto r = text_key(s, "review_uuid")) api += "/reviews/" + *r;
        return with_suffix(repo, "/pulls/" + *n, api);
    }
    // Tested before the thread alone, since a reply's summary needs thread_number too and would
    // otherwise link to the whole thread. With thread 7 and reply 12 the suffixes are
    // "/threads/7?reply_root=12" and "/threads/7/replies/12".
    if (auto p = number_key(s, "reply_number")) {
        auto t = number_key(s, "thread_number");
        if (!t) return std::nullopt;
        return with_suffix(repo, "/threads/" + *t + "?reply_root=" + *p, "/threads/" + *t + "/replies/" + *p);
    }
    if (auto t = number_key(s, "thread_number")) return with_suffix(repo, "/threads/" + *t, "/threads/" + *t);
    return std::nullopt;
}

// Both paths come together or not at all: one missing key drops the web link as well as the API
// link. A kind that no branch names gets no links.
std::optional<Paths> link_paths(std::string_view kind, models::EventId id, const json::object& s) {
    auto repo = [&] { return repo_link_paths(s, "team_slug", "owner_username", "repo_slug"); };
    if (is_one_of(kind, {"repo-created", "repo-updated"})) return repo();
    // A fork's links lead to the new repository, named by its own three keys, not to the one it
    // was forked from.
    if (is_one_of(kind, {"fork-created", "fork-completed", "fork-failed"}))
        return repo_link_paths(s, "fork_team_slug", "fork_owner_username", "fork_repo_slug");
    if (is_one_of(kind, {"pull-created", "pull-updated", "pull-closed", "pull-reopened", "pull-merged"})) {
        auto n = number_key(s, "pull_number");
        if (!n) return std::nullopt;
        return with_suffix(repo(), "/pulls/" + *n, "/pulls/" + *n);
    }
    if (is_one_of(kind, {"pull-review-created", "pull-review-updated"})) {
        auto n = number_key(s, "pull_number");
        auto r = text_key(s, "review_uuid");
        // The review is required although the web path uses only the pull number, because the API
        // path cannot be built without it.
        if (!n || !r) return std::nullopt;
        return with_suffix(repo(), "/pulls/" + *n, "/pulls/" + *n + "/reviews/" + *r);
    }
    // A deleted reply is grouped with the threads, so its links lead to the thread it was in and
    // not to the reply.
    if (is_one_of(kind, {"thread-created", "thread-updated", "thread-deleted", "reply-deleted"})) {
        auto t = number_key(s, "thread_number");
        if (!t) return std::nullopt;
        return with_suffix(repo(), "/threads/" + *t, "/threads/" + *t);
    }
    if (is_one_of(kind, {"reply-created", "reply-updated"})) {
        auto t = number_key(s, "thread_number");
        auto p = number_key(s, "reply_number");
        if (!t || !p) return std::nullopt;
        return with_suffix(repo(), "/threads/" + *t + "?reply_root=" + *p, "/threads/" + *t + "/replies/" + *p);
    }
    // The short name as one path segment: "feature/login" is "feature%2Flogin" in a branch page's address.
    auto ref_rest = [&](std::string_view prefix) -> std::optional<std::string> {
        const auto* v = s.if_contains("ref_name");
        if (!v || !v->is_string()) return std::nullopt;
        std::string_view name = v->as_string();
        // A ref outside the expected namespace gives no links: "refs/tags/v1" in a branch event
        // yields nothing, while "refs/heads/main" yields "main".
        if (!name.starts_with(prefix)) return std::nullopt;
        return base::url::percent_encode(name.substr(prefix.size()), base::url::path_segment_set);
    };
    if (is_one_of(kind, {"repo-branch-created", "repo-branch-pushed", "repo-branch-force-pushed"})) {
        auto b = ref_rest("refs/heads/");
        if (!b) return std::nullopt;
        // The empty API suffix leaves the API link on the repository itself; the tag kinds and
        // branch deletion do the same.
        return with_suffix(repo(), "/branches/" + *b, "");
    }
    if (kind == "repo-branch-deleted") return with_suffix(repo(), "/branches", "");
    if (kind == "repo-tag-created") {
        auto g = ref_rest("refs/tags/");
        if (!g) return std::nullopt;
        return with_suffix(repo(), "/tag/" + *g, "");
    }
    if (kind == "repo-tag-deleted") return with_suffix(repo(), "/tags", "");
    if (is_one_of(kind, {"team-created", "team-updated", "member-added", "member-removed", "member-role-updated"})) {
        auto t = text_key(s, "team_slug");
        if (!t) return std::nullopt;
        return Paths{"/teams/" + *t, "/v1/teams/" + *t};
    }
    if (is_one_of(kind, {"user-created", "user-updated"})) {
        auto u = text_key(s, "username");
        if (!u) return std::nullopt;
        return Paths{"/" + *u, "/v1/users/" + *u};
    }
    if (kind == "user-activity-updated") {
        auto u = text_key(s, "username");
        if (!u) return std::nullopt;
        return Paths{"/" + *u, "/v1/users/" + *u + "/activity"};
    }
    if (kind == "user-mention") {
        const auto* mk = s.if_contains("mention_kind");
        // A ping links to the mentioned user's page and, for the API, to the event itself: id 42
        // gives "/v1/events/42". Other mentions link to the place they were made in.
        if (mk && mk->is_string() && mk->as_string() == "ping") {
            auto m = text_key(s, "mentioned_username");
            if (!m) return std::nullopt;
            return Paths{"/" + *m, "/v1/events/" + std::to_string(id.value)};
        }
        return mention_links(s);
    }
    if (kind == "team-mention") return mention_links(s);
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> repo_link_paths(const json::object& summary, std::string_view team_key,
                                                                   std::string_view owner_key, std::string_view repo_key) {
    auto repo = text_key(summary, repo_key);
    if (!repo) return std::nullopt;
    // The team wins when both team and owner are present. Team "core" with repository "web" gives
    // "/teams/core/web" and "/v1/teams/core/repos/web".
    if (auto team = text_key(summary, team_key)) return Paths{"/teams/" + *team + "/" + *repo, "/v1/teams/" + *team + "/repos/" + *repo};
    auto owner = text_key(summary, owner_key);
    // Without an owner key the acting user is taken as the owner; this holds for forks too.
    if (!owner) owner = text_key(summary, "actor_username");
    if (!owner) return std::nullopt;
    return Paths{"/" + *owner + "/" + *repo, "/v1/users/" + *owner + "/repos/" + *repo};
}

namespace {

// A base URL as parsed once: a process joins every link to one or two texts.
struct ParsedBase {
    std::string text;
    std::optional<base::url::TextBase> url;
};

// The reference points into this thread's vector and holds only until the next call on the same
// thread, which may clear or reallocate it. Use it at once and don't keep it.
const ParsedBase& parsed_base(std::string_view text) {
    thread_local std::vector<ParsedBase> known;
    for (const auto& b : known)
        if (b.text == text) return b;
    // Bounds the cache at four entries. A fifth distinct text empties it, and bases still in use
    // are parsed again when next asked for.
    if (known.size() >= 4) known.clear();
    ParsedBase b{std::string(text), std::nullopt};
    // A text that fails to parse is stored as well, with no url, so it isn't parsed again on every
    // link.
    if (auto url = base::url::parse(text)) b.url.emplace(std::move(*url));
    known.push_back(std::move(b));
    return known.back();
}

}  // namespace

std::optional<std::string> join_base_url(std::string_view base_url, std::string_view path) {
    const auto& base = parsed_base(base_url);
    if (!base.url) return std::nullopt;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // With the leading slashes gone, a base path ending in "/" is kept: "/app/" and "teams/core"
    // give "/app/teams/core". A path starting with "/" would replace the base's whole path.
    auto joined = base.url->join(path);
    if (!joined) return std::nullopt;
    return std::move(*joined);
}

EventView event_render_context(std::string_view base_url, std::string_view api_base_url, models::EventWithActor event,
                               std::vector<std::string> scopes) {
    EventView view{event.id,
                   std::move(event.kind),
                   std::move(event.actor_user_uuid),
                   event.actor_user_username ? std::optional<std::string>(std::move(event.actor_user_username->value)) : std::nullopt,
                   std::move(scopes),
                   std::move(event.summary),
                   event.created_at};
    if (auto* obj = view.summary.if_object()) {
        // Reads the kind from the view, as the event's own was moved out above. The paths are
        // complete strings before the summary is changed, so adding keys cannot disturb them.
        if (auto paths = link_paths(view.kind, view.id, *obj)) {
            // Each link is joined on its own, so a base that fails costs only its own link. A key
            // of the same name already in the summary is overwritten.
            if (auto web = join_base_url(base_url, paths->first)) (*obj)["web_url"] = *web;
            if (auto api = join_base_url(api_base_url, paths->second)) (*obj)["api_url"] = *api;
        }
    }
    return view;
}

std::string event_time_text(const models::CreatedAt& t) { return base::time::format_rfc3339(t.value); }

// Appends without clearing `out`, so a caller can build a larger text around several views. An
// absent actor is written as null and its key stays.
void event_view_json(const EventView& view, std::string& out) {
    out += "{\"id\":";
    out += std::to_string(view.id.value);
    out += ",\"kind\":";
    base::json::append_quoted(out, view.kind);
    out += ",\"actor_user_uuid\":";
    if (view.actor_user_uuid) base::json::append_quoted(out, view.actor_user_uuid->to_string());
    else out += "null";
    out += ",\"actor_user_username\":";
    if (view.actor_user_username) base::json::append_quoted(out, *view.actor_user_username);
    else out += "null";
    out += ",\"scopes\":[";
    for (std::size_t i = 0; i < view.scopes.size(); ++i) {
        if (i) out += ',';
        base::json::append_quoted(out, view.scopes[i]);
    }
    out += "],\"summary\":";
    out += base::json::write_sorted(view.summary);
    out += ",\"created_at\":";
    base::json::append_quoted(out, event_time_text(view.created_at));
    out += '}';
}

std::string event_view_json(const EventView& view) {
    std::string out;
    event_view_json(view, out);
    return out;
}

}  // namespace events_server
