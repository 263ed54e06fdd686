#pragma once
// What the thread pages hand their templates: the reader's view state of a thread (focus, reply order, page)
// and the links that carry it, a reply's reference links, the thread's lifecycle and summary line, and the
// view of every shown reply with its forms, built into the reply tree.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "git/libgit2.hpp"
#include "http/extract.hpp"

namespace web::repo {

// The view state of a thread page, as the query gave it (absent values stay absent).
struct ThreadViewQuery {
    std::optional<std::int32_t> reply_root;
    std::optional<std::string> sort;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> per_page;
    std::optional<std::int32_t> version;
};

// A number that is not one, out of range, empty, or a key given twice: 400 "Failed to deserialize query
// string: ...". Other keys are ignored.
std::expected<ThreadViewQuery, http::Rejection> thread_view_query(const http::Request& req);
// Keys reply_root, sort, page, per_page, version; absent ones null.
boost::json::object view_query_value(const ThreadViewQuery& q);

enum class ReplySort { Activity, ActivityDesc, Created, CreatedDesc };
// Compared byte for byte; anything else (absent, empty, other case) is the newest activity first.
ReplySort reply_sort_of(const std::optional<std::string>& text);
std::string_view reply_sort_name(ReplySort sort);

// "<repo_path>/threads/<n>" with the present values as a form-encoded query, in the order reply_root, sort,
// page, per_page.
std::string thread_href(std::string_view repo_path, std::int32_t number, std::optional<std::int32_t> reply_root,
                        const std::optional<std::string>& sort, std::optional<std::uint32_t> page, std::optional<std::uint32_t> per_page);
// "<repo_path>/threads/<n>/replies/<m>" with the view's values, version last.
std::string reply_href(std::string_view repo_path, std::int32_t number, std::int32_t reply_number, const ThreadViewQuery& view);

// A reply's stored reference link, trimmed; links that are not objects with two non-blank texts are skipped.
struct ReplyLink {
    std::string kind;
    std::string target;
};
std::vector<ReplyLink> parse_reply_links(const pg::Json& links);
// An optional sign and decimal digits fitting 32 bits; nothing else.
std::optional<std::int32_t> read_link_number(std::string_view text);
std::vector<std::int32_t> linked_pull_numbers(const std::vector<ReplyLink>& links);
using PullsByNumber = std::map<std::int32_t, const models::RepoPull*>;
// One display link (label, href, meta, kind, monospace) per stored link. Commit targets resolve only through
// the names a reader may see (branches, tags, HEAD, ids they reach); `repo` may be null.
boost::json::array reference_link_views(std::string_view repo_path, std::string_view default_branch, git_repository* repo,
                                        const PullsByNumber& pulls, const pg::Json& links);

// The reply summary of a thread.
struct ThreadLifecycle {
    std::int64_t reply_count = 0;
    bool has_proposal = false;
    bool has_decision = false;
    bool has_implementation = false;
    bool is_complete = false;
};
ThreadLifecycle thread_lifecycle(const models::RepoThread& thread, const models::ThreadReplySummary* summary);
boost::json::object thread_lifecycle_value(const ThreadLifecycle& lifecycle);
// "1 reply · task · large · now · 2 linked pulls" (the last two parts only when they apply).
std::string thread_summary_line(const models::RepoThread& thread, std::int64_t reply_count, std::size_t linked_pulls);
// The body trimmed, line feeds as spaces, cut after 180 bytes (never inside a character) with "...".
std::string body_preview(std::string_view body);
// The thread as templates see it (the 13 keys every face answers).
boost::json::object thread_value(const models::RepoThread& thread);
// One stored version of a reply as templates see it: the keys every face answers, with the row's, the
// thread's and the author's internal ids besides, and `parent_reply_number` none for a top-level reply.
boost::json::object reply_version_value(const models::RepoThreadReply& reply);

// What every shown reply of one answer shares.
struct ReplyViewContext {
    bool focus = false;
    std::size_t focus_depth = 0;
    std::map<std::int32_t, std::int64_t> child_counts;
    std::map<std::int32_t, std::vector<std::int32_t>> versions;  // newest first
    std::map<std::int64_t, boost::json::array> link_views;       // by reply row id
    std::map<std::int32_t, boost::json::object> attachments;     // by reply number
    std::string repo_path;
    std::int32_t thread_number = 0;
    std::string next;
    std::string csrf_token;
    std::optional<models::User> viewer;
    std::optional<std::int32_t> reply_root;
    std::optional<std::string> sort;
    std::uint32_t page = 1;
    std::uint32_t per_page = 20;
    core::access::Decision decision;  // the viewer's: who may change a reply is the reply operations' rule
};

// The form under a reply (or the page's top form): kind comment, status open, empty body, the view state; its
// `form_once` is for the caller to give a signed-in viewer.
boost::json::object reply_form(const std::string& csrf_token, std::optional<std::int32_t> parent, std::optional<std::int32_t> reply_root,
                               const std::optional<std::string>& sort, std::uint32_t page, std::uint32_t per_page, const std::string& next);
boost::json::object reply_views(const models::RepoThreadReply& reply, boost::json::array children, const ReplyViewContext& ctx);
using ReplyParentMap = std::map<std::optional<std::int32_t>, std::vector<models::RepoThreadReply>>;
// The replies under `start`, each with its loaded children nested; the entries used are taken out of `rows`.
boost::json::array build_reply_nodes(ReplyParentMap& rows, std::optional<std::int32_t> start, const ReplyViewContext& ctx);

}  // namespace web::repo
