/*
 * Holds the navigation of the documentation as static tables and answers lookups on them. Short
 * rows are expanded by make_page() into pages with a title, an id and a template, gathered into
 * groups and then into the API, CLI and MCP surfaces. Each table is built on first use and not
 * changed afterwards, so the references and pointers handed out stay valid while the program runs.
 * The lookups scan the tables in order and return the first match, and the last three functions
 * turn the tables into JSON.
 */
#include "web/docs/tables.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace web::docs {

namespace json = boost::json;

// The prefix keeps guide ids apart from reference ids: the guide "locks" gets "guides-locks",
// while the reference pages with that slug use "locks", "cli-locks" and "mcp-locks".
std::string GuidePage::active() const { return "guides-" + std::string(slug); }
// The file name follows from the slug ("timers" gives "docs/guides/timers.html"), so renaming a
// slug means renaming its template too.
std::string GuidePage::template_name() const { return "docs/guides/" + std::string(slug) + ".html"; }

// A page does not know its surface, so the caller supplies it: "get-repo" with "cli" gives
// "/docs/cli/get-repo". The result must keep matching the route patterns in routes.cpp.
std::string DocsPage::path(std::string_view surface) const { return "/docs/" + std::string(surface) + "/" + std::string(slug); }

// The third value of each row is the page id, and it must equal the `active` id of the index page
// served at that path. The order here is the order of primary_nav().
const std::vector<NavLink>& primary_links() {
    static const std::vector<NavLink> links = {
        {"Docs home", "/docs", "docs-index"},          {"Guides overview", "/docs/guides", "guides-index"},
        {"API overview", "/docs/api", "api-index"},    {"CLI overview", "/docs/cli", "cli-index"},
        {"MCP overview", "/docs/mcp", "mcp-index"},    {"Skills overview", "/docs/skills", "skills-index"},
        {"Work overview", "/docs/work", "work-index"}, {"Theme specimen", "/docs/theme", "theme-specimen"},
    };
    return links;
}

// One row per guide, filled by position, so the order of the texts within a row matters. Slugs
// must be unique, since find_guide() stops at the first match, and each needs a template at the
// path template_name() builds. The closing list of concepts is a single comma-separated string,
// not an array. Row order is the order of guide_pages().
const std::vector<GuidePage>& guides() {
    static const std::vector<GuidePage> rows = {
        {"mental-model", "Voskarn mental model", "Understand how durable context, Git delivery, signals, and coordination fit together.",
         "start", "Anyone new to Voskarn", "System overview", "Identity, threads, Git, skills, signals, locks"},
        {"feature-delivery", "Deliver a feature with durable context",
         "Take one change from an open thread through a protected merge and clean handoff.", "start", "Feature teams and coding agents",
         "One change, multiple actors", "Threads, replies, Git, pulls, protections"},
        {"repositories-and-teams", "Repositories, teams, and identity",
         "Choose a durable ownership and permission boundary for shared code and work.", "concept", "Repository owners and team leads",
         "Scope decision", "Users, teams, repositories, visibility, protections"},
        {"threads-and-pulls", "Threads, replies, and pulls", "Keep durable decisions separate from code review while linking both records.",
         "concept", "Contributors and reviewers", "Collaborative delivery", "Threads, typed replies, interactive choices, pulls, reviews"},
        {"hosted-skills", "Server-hosted skills", "Publish reviewed instructions once so agents can discover the same current guidance.",
         "concept", "Teams maintaining shared agent instructions", "Reusable policy lifecycle",
         "SKILL.md, scopes, discovery, trust, local caches"},
        {"events-and-activity", "Events, mentions, and activity",
         "Wake external actors asynchronously without confusing a signal with current truth.", "concept",
         "Agent operators and workflow authors", "Asynchronous coordination", "Events, scopes, mentions, replay, activity, voskarn-work"},
        {"timers", "Timers and future signals", "Schedule shared work for later without treating a signal as background execution.",
         "concept", "Operators and workflow authors", "Deferred work lifecycle", "Timers, schedules, scopes, timezones, events"},
        {"locks", "Lease locks and ownership", "Coordinate one active identity while making retries, expiry, and stale ownership visible.",
         "concept", "Multi-agent workflow authors", "Exclusive work with leases", "Identity, lock names, tickets, leases, fencing"},
        {"scheduled-maintenance", "Schedule recurring repository maintenance",
         "Combine a repository skill, timer, event, and thread into a repeatable maintenance loop.", "workflow",
         "Repository maintainers and agents", "Recurring external automation", "Repo skills, timers, events, threads, pulls"},
        {"coordinate-concurrent-agents", "Prevent duplicate event-driven work",
         "Let several responders wake while only one performs a contested mutation.", "workflow", "Concurrent agent operators",
         "Multi-agent exclusive work", "Events, idempotency, locks, heartbeats, fencing"},
        {"handoff-and-recovery", "Hand off interrupted work",
         "Transfer ownership without confusing a lease with durable code and context recovery.", "workflow",
         "Agents resuming interrupted changes", "Failure recovery across actors", "Locks, Git, threads, activity, repository rules"},
    };
    return rows;
}

namespace {

using Ids = std::vector<std::string>;

// An operation of both repository owner forms: "list" + "Team" + "Pulls", then the "User" form.
Ids owners(std::string_view verb, std::string_view noun) {
    // The parts are joined as given, with no check that such an operation exists. The verb must be
    // the one used in the operation's name: owners("patch", "Thread") gives "patchTeamThread" and
    // "patchUserThread".
    return {std::string(verb) + "Team" + std::string(noun), std::string(verb) + "User" + std::string(noun)};
}
// Like owners(), but with "Repo" put before the noun: "list" and "Uploads" give
// "listTeamRepoUploads" and "listUserRepoUploads". The noun must therefore not start with "Repo"
// itself, unlike the "RepoFork" that owners() is given.
Ids repo_owners(std::string_view verb, std::string_view noun) {
    return {std::string(verb) + "TeamRepo" + std::string(noun), std::string(verb) + "UserRepo" + std::string(noun)};
}
// The four scopes of locks and skills.
Ids four_scopes(std::string_view verb, std::string_view noun) {
    // The order is fixed: "list" and "Timers" give "listUserTimers", "listTeamTimers",
    // "listTeamRepoTimers" and "listUserRepoTimers". The page keeps its operations in this order.
    Ids out;
    for (std::string_view scope : {"User", "Team", "TeamRepo", "UserRepo"})
        out.push_back(std::string(verb) + std::string(scope) + std::string(noun));
    return out;
}
// Appends the lists one after another, keeping order and any duplicates. The "get-fork" page, for
// example, gets the two names from owners() followed by four written out, six in all. The elements
// are copied, because an initializer list gives only const access to them.
Ids join(std::initializer_list<Ids> parts) {
    Ids out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns "list-file-uploads" into "List file uploads". Only the first letter is raised, and only if
// it is ASCII lower case, so a slug with an abbreviation needs a title in its row:
// "get-fork-by-uuid" would otherwise read "Get fork by uuid". An empty slug gives an empty title.
std::string api_title(std::string_view slug) {
    std::string t(slug);
    std::replace(t.begin(), t.end(), '-', ' ');
    if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
    return t;
}
// Gives back the tool's name for a page of one tool: "get-pull-diff" becomes "get_pull_diff". It
// works from the slug alone, so such a slug has to be the tool's name with hyphens.
std::string mcp_title(std::string_view slug) {
    std::string t(slug);
    std::replace(t.begin(), t.end(), '-', '_');
    return t;
}

// The file-upload operations' page ids end in the operation word.
const std::map<std::string_view, std::string_view, std::less<>>& upload_operation_words() {
    // Being listed here has two effects in make_page(): the page id is built from the word instead
    // of the slug, and the page gets no template of its own. Content retrieval has two entries
    // because the API and MCP slug is "get-file-upload-content" while the CLI slug is
    // "download-file-upload-content". The group's overview page, "file-uploads", is deliberately
    // absent from the map and is treated like any other page.
    static const std::map<std::string_view, std::string_view, std::less<>> words = {{"list-file-uploads", "list"},
                                                                                    {"get-file-upload", "get"},
                                                                                    {"create-file-upload", "create"},
                                                                                    {"update-file-upload", "update"},
                                                                                    {"delete-file-upload", "delete"},
                                                                                    {"get-file-upload-content", "content"},
                                                                                    {"download-file-upload-content", "download"}};
    return words;
}

// The short form in which the tables are written. Rows are filled by position, so a later field is
// reached by putting {} for those skipped: a title after operations takes two of them, for `tools`
// and `api_page`. Every field but the slug has a default, which is why {"list-events"} is a whole
// row. The views are not copied here, so they must refer to literals or other text that outlives
// the tables.
struct Row {
    std::string_view slug;
    Ids operations = {};
    std::vector<std::string_view> tools = {};
    std::string_view api_page = {};
    std::string_view title = {};            // when the surface's rule does not give it
    std::string_view shared_template = {};  // the name of the template the page shares, when it has none of its own
};

// Expands a row into a page. For "mcp" and the row "get-pull-diff" with the shared template
// "pull-tool", the title is "get_pull_diff", the id "mcp-get-pull-diff" and the template
// "docs/mcp/pull-tool.html". A surface key other than "api" and "cli" falls through to the MCP
// title rule.
DocsPage make_page(std::string_view surface, Row row) {
    DocsPage p;
    p.slug = row.slug;
    // A title in the row wins over the surface's rule. Pages that cover several operations or
    // tools use this, since their slug alone would read poorly, as with "Lease locks" for "locks".
    if (!row.title.empty()) p.title = std::string(row.title);
    else if (surface == "api") p.title = api_title(row.slug);
    else if (surface == "cli") p.title = std::string(row.slug);
    else p.title = mcp_title(row.slug);
    // API ids carry no prefix; the others do. find_page_by_id() searches all surfaces by id alone,
    // so without the prefix "get-repo" on the CLI could not be told from the API page.
    const std::string prefix = surface == "api" ? "" : std::string(surface) + "-";
    auto word = upload_operation_words().find(row.slug);
    // When true, `template_name` stays unset, and the reference route then serves the page only if
    // a compiled record exists for the slug. Adding a slug to the word map therefore takes away
    // its table-driven page.
    const bool upload_operation = word != upload_operation_words().end();
    // For the CLI slug "download-file-upload-content" the word is "download" and the id
    // "cli-file-uploads-download"; the API slug "get-file-upload-content" becomes
    // "file-uploads-content". Any other page uses its slug as it stands. The compiled records
    // carry page ids of their own, which the reference route passes on in place of this one.
    p.active = upload_operation ? prefix + "file-uploads-" + std::string(word->second) : prefix + std::string(row.slug);
    // The single-upload operations are drawn from their compiled records; the MCP pull tools share one template.
    if (!upload_operation)
        p.template_name =
            "docs/" + std::string(surface) + "/" + std::string(row.shared_template.empty() ? row.slug : row.shared_template) + ".html";
    // API rows fill `operations` and leave `tools` empty; CLI and MCP rows do the reverse. The row
    // was taken by value, so its lists can be moved out.
    p.operations = std::move(row.operations);
    p.tools = std::move(row.tools);
    // Still empty for most commands at this point; surfaces() fills in the default once all pages
    // exist.
    p.api_page = row.api_page;
    return p;
}

// The surface key given here is worked into every page's id and template path, so it must be the
// key of the surface the group is placed in. Pages keep the order of the rows, which is also their
// order in the navigation.
DocsGroup group(std::string_view surface, std::string_view title, std::vector<Row> rows) {
    DocsGroup g{title, {}};
    for (auto& r : rows) g.pages.push_back(make_page(surface, std::move(r)));
    return g;
}

// Each row names the operations its page documents, and one page may cover many, as "locks" does
// with sixteen. The helpers serve only names that follow the pattern. The reply version and
// approver rows are written out because their team form lacks the word "Team": owners() would give
// "listTeamReplyVersions" instead of "listReplyVersions". Thread and reply updates use the verb
// "patch" although their slugs say "update".
DocsSurface api_surface() {
    // One variable serves as the surface's key and as the argument of every group, so the two
    // cannot drift apart.
    const std::string_view s = "api";
    // Titles need not be unique: "file-uploads" and "signup-invites" are both called "Overview"
    // within their groups. Only the slug identifies a page inside a surface.
    return {
        s,
        "API",
        {
            group(s, "System",
                  {{"get-site-settings", {"getSiteSettings"}},
                   {"update-site-settings", {"updateSiteSettings"}},
                   {"rate-limits", {"listRateLimits", "createRateLimit", "getRateLimit", "updateRateLimit", "deleteRateLimit"}}}),
            group(s, "Events", {{"list-events", {"listEvents"}}, {"get-event", {"getEvent"}}, {"tail-events", {"tailEvents"}}}),
            group(s, "Users",
                  {{"check-username", {"checkUsername"}},
                   {"suggest-users", {"suggestUsers"}},
                   {"list-users", {"listUsers"}},
                   {"create-user", {"createUser"}},
                   {"get-self", {"getSelf"}},
                   {"get-user", {"getUser"}},
                   {"get-user-activity", {"getUserActivity"}},
                   {"ping-user", {"pingUser"}},
                   {"update-user", {"updateUser"}},
                   {"update-user-activity", {"updateUserActivity"}},
                   {"delete-user", {"deleteUser"}}}),
            group(s, "Teams",
                  {{"check-team-slug", {"checkTeamSlug"}},
                   {"list-teams", {"listTeams"}},
                   {"create-team", {"createTeam"}},
                   {"get-team", {"getTeam"}},
                   {"update-team", {"updateTeam"}},
                   {"get-team-activity", {"getTeamActivity"}},
                   {"list-members", {"listTeamMembers"}},
                   {"create-member", {"createTeamMember"}},
                   {"get-member", {"getTeamMember"}},
                   {"update-member", {"updateTeamMember"}},
                   {"delete-member", {"deleteTeamMember"}}}),
            group(s, "Repositories",
                  {{"check-repo-slug", owners("check", "RepoSlug")},
                   {"list-repos", owners("list", "Repos")},
                   {"create-repo", owners("create", "Repo")},
                   {"get-repo", owners("get", "Repo")},
                   {"update-repo", owners("update", "Repo")}}),
            group(
                s, "Forks",
                {{"create-fork", owners("create", "RepoFork")},
                 {"list-forks", owners("list", "RepoForks")},
                 {"get-fork", join({owners("get", "RepoFork"),
                                    {"getTeamRepoForkByTeam", "getTeamRepoForkByUser", "getUserRepoForkByTeam", "getUserRepoForkByUser"}})},
                 {"get-fork-by-uuid", {"getForkByUuid"}, {}, {}, "Get fork by UUID"}}),
            group(s, "Threads",
                  {{"list-threads", owners("list", "Threads")},
                   {"list-thread-participants", owners("list", "ThreadParticipants")},
                   {"create-thread", owners("create", "Thread")},
                   {"get-thread", owners("get", "Thread")},
                   {"update-thread", owners("patch", "Thread")},
                   {"delete-thread", owners("delete", "Thread")},
                   {"list-replies", owners("list", "ThreadReplies")},
                   {"get-reply", owners("get", "ThreadReply")},
                   {"create-reply", owners("create", "ThreadReply")},
                   {"update-reply", owners("patch", "ThreadReply")},
                   {"delete-reply", owners("delete", "ThreadReply")},
                   {"list-reply-versions", {"listReplyVersions", "listUserReplyVersions"}},
                   {"get-reply-version", {"getReplyVersion", "getUserReplyVersion"}},
                   {"delete-reply-version", {"deleteReplyVersion", "deleteUserReplyVersion"}}}),
            group(s, "Pulls",
                  {{"list-pulls", owners("list", "Pulls")},
                   {"create-pull", owners("create", "Pull")},
                   {"get-pull", owners("get", "Pull")},
                   {"update-pull", owners("update", "Pull")},
                   {"update-pull-status", owners("update", "PullStatus")},
                   {"merge-pull", owners("merge", "Pull")},
                   {"get-pull-protection", owners("get", "PullProtection")},
                   {"list-pull-reviews", owners("list", "PullReviews")},
                   {"create-pull-review", owners("create", "PullReview")},
                   {"get-pull-review", owners("get", "PullReview")},
                   {"update-pull-review", owners("update", "PullReview")},
                   {"delete-pull-review", owners("delete", "PullReview")}}),
            group(s, "Timers",
                  {{"list-timers", four_scopes("list", "Timers")},
                   {"create-timer", four_scopes("create", "Timer")},
                   {"get-timer", four_scopes("get", "Timer")},
                   {"update-timer", four_scopes("update", "Timer")},
                   {"delete-timer", four_scopes("delete", "Timer")}}),
            group(s, "Locks",
                  {{"locks",
                    join({four_scopes("acquire", "Lock"), four_scopes("get", "LockTicket"), four_scopes("heartbeat", "LockTicket"),
                          four_scopes("release", "LockTicket")}),
                    {},
                    {},
                    "Lease locks"}}),
            group(s, "Branch protections",
                  {{"list-branch-protections", owners("list", "BranchProtections")},
                   {"create-branch-protection", owners("create", "BranchProtection")},
                   {"get-branch-protection", owners("get", "BranchProtection")},
                   {"update-branch-protection", owners("update", "BranchProtection")},
                   {"delete-branch-protection", owners("delete", "BranchProtection")},
                   {"list-branch-protection-approvers", {"listProtectionApprovers", "listUserProtectionApprovers"}},
                   {"create-branch-protection-approver", {"createProtectionApprover", "createUserProtectionApprover"}},
                   {"delete-branch-protection-approver", {"deleteProtectionApprover", "deleteUserProtectionApprover"}}}),
            group(s, "Skills",
                  {{"skills",
                    join({four_scopes("list", "Skills"), four_scopes("create", "Skill"), four_scopes("get", "Skill"),
                          four_scopes("update", "Skill"), four_scopes("delete", "Skill")}),
                    {},
                    {},
                    "Skills API"}}),
            group(s, "File uploads",
                  {{"file-uploads",
                    join({repo_owners("list", "UploadGroups"), repo_owners("create", "UploadGroup"), repo_owners("get", "UploadGroup"),
                          repo_owners("update", "UploadGroup")}),
                    {},
                    {},
                    "Overview"},
                   {"list-file-uploads", repo_owners("list", "Uploads")},
                   {"get-file-upload", repo_owners("get", "Upload")},
                   {"create-file-upload", repo_owners("create", "Upload")},
                   {"update-file-upload", repo_owners("update", "Upload")},
                   {"delete-file-upload", repo_owners("delete", "Upload")},
                   {"get-file-upload-content",
                    join({repo_owners("download", "UploadContent"), repo_owners("download", "UploadContentWithoutFilename")})}}),
            group(
                s, "Attachments",
                {{"attachments",
                  join({repo_owners("attach", "ThreadUpload"), repo_owners("detach", "ThreadUpload"), repo_owners("attach", "ReplyUpload"),
                        repo_owners("detach", "ReplyUpload"), repo_owners("attach", "PullUpload"), repo_owners("detach", "PullUpload"),
                        repo_owners("attach", "PullReviewUpload"), repo_owners("detach", "PullReviewUpload")}),
                  {},
                  {},
                  "Attach uploads"}}),
            group(s, "Signup invites",
                  {{"signup-invites",
                    {"listSignupInvites", "createSignupInvite", "getSignupInvite", "updateSignupInvite", "deleteSignupInvite"},
                    {},
                    {},
                    "Overview"}}),
        }};
}

// A command maps to the REST page of the same slug unless `api_page` says otherwise, and to the MCP tools listed.
DocsSurface cli_surface() {
    // An API page is named only where the command's slug has no REST page of its own:
    // "get-thread-tree" points to "list-replies" and "download-file-upload-content" to
    // "get-file-upload-content". A new command whose slug is not an API slug needs the same, or
    // its default will name a page that does not exist.
    const std::string_view s = "cli";
    // Commands and tools do not pair one to one. "update-pull-status" lists both "close_pull" and
    // "reopen_pull", "get-thread" and "get-thread-tree" share "get_thread_context", and a command
    // such as "list-events" lists none.
    return {
        s,
        "CLI",
        {
            group(s, "System",
                  {{"get-site-settings", {}, {"get_site_settings"}},
                   {"update-site-settings", {}, {"update_site_settings"}},
                   {"rate-limits"}}),
            group(s, "Events", {{"list-events"}, {"get-event"}, {"tail-events"}}),
            group(s, "Users",
                  {{"list-users"},
                   {"get-self"},
                   {"get-user"},
                   {"get-user-activity"},
                   {"ping-user", {}, {"ping_user"}},
                   {"create-user"},
                   {"update-user"},
                   {"update-user-activity", {}, {"update_activity"}},
                   {"delete-user"}}),
            group(s, "Teams",
                  {{"list-teams"},
                   {"get-team"},
                   {"create-team"},
                   {"update-team"},
                   {"get-team-activity"},
                   {"list-members"},
                   {"create-member"},
                   {"update-member"},
                   {"delete-member"}}),
            group(s, "Repositories",
                  {{"list-repos"}, {"get-repo", {}, {"get_repo"}}, {"create-repo"}, {"update-repo", {}, {"update_repo"}}}),
            group(s, "Forks", {{"create-fork"}, {"list-forks"}, {"get-fork"}}),
            group(s, "Threads",
                  {{"list-threads"},
                   {"list-thread-participants"},
                   {"create-thread"},
                   {"get-thread", {}, {"get_thread_context"}},
                   {"get-thread-tree", {}, {"get_thread_context"}, "list-replies"},
                   {"update-thread", {}, {"update_thread"}},
                   {"delete-thread"},
                   {"list-replies"},
                   {"get-reply"},
                   {"create-reply", {}, {"create_reply"}},
                   {"update-reply", {}, {"update_reply"}},
                   {"delete-reply"},
                   {"list-reply-versions"},
                   {"get-reply-version"},
                   {"delete-reply-version"}}),
            group(s, "Pulls",
                  {{"create-pull", {}, {"create_pull"}},
                   {"list-pulls"},
                   {"get-pull", {}, {"get_pull_context"}},
                   {"update-pull", {}, {"update_pull"}},
                   {"update-pull-status", {}, {"close_pull", "reopen_pull"}},
                   {"merge-pull", {}, {"merge_pull"}},
                   {"get-pull-protection", {}, {"get_pull_protection"}},
                   {"list-pull-reviews"},
                   {"create-pull-review", {}, {"create_pull_review"}},
                   {"get-pull-review", {}, {"get_my_pull_review"}},
                   {"update-pull-review", {}, {"update_pull_review"}},
                   {"delete-pull-review"}}),
            group(s, "Timers",
                  {{"list-timers", {}, {"list_timers"}},
                   {"create-timer", {}, {"create_timer"}},
                   {"get-timer", {}, {"get_timer"}},
                   {"update-timer", {}, {"update_timer"}},
                   {"delete-timer", {}, {"delete_timer"}}}),
            group(
                s, "Locks",
                {{"locks", {}, {"acquire_lock", "get_lock_ticket", "heartbeat_lock_ticket", "release_lock_ticket"}, {}, "Lock commands"}}),
            group(s, "Branch protections",
                  {{"list-branch-protections"},
                   {"create-branch-protection"},
                   {"get-branch-protection"},
                   {"update-branch-protection"},
                   {"delete-branch-protection"},
                   {"list-branch-protection-approvers"},
                   {"create-branch-protection-approver"},
                   {"delete-branch-protection-approver"}}),
            group(s, "Skills",
                  {{"skills", {}, {"list_skills", "get_skill", "create_skill", "update_skill", "delete_skill"}, {}, "Skills commands"}}),
            group(s, "File uploads",
                  {{"file-uploads",
                    {},
                    {"list_file_upload_groups", "get_file_upload_group", "create_file_upload_group", "update_file_upload_group"},
                    {},
                    "Overview"},
                   {"list-file-uploads", {}, {"list_file_uploads"}},
                   {"get-file-upload", {}, {"get_file_upload"}},
                   {"create-file-upload", {}, {"create_file_upload"}},
                   {"update-file-upload", {}, {"update_file_upload"}},
                   {"delete-file-upload", {}, {"delete_file_upload"}},
                   {"download-file-upload-content", {}, {"get_file_upload_content"}, "get-file-upload-content"},
                   {"attachments",
                    {},
                    {"attach_file_upload", "attach_file_upload_group", "detach_file_upload"},
                    {},
                    "attach-file / detach-file"}}),
            group(s, "Signup invites",
                  {{"signup-invites",
                    {},
                    {"list_signup_invites", "get_signup_invite", "create_signup_invite", "update_signup_invite", "delete_signup_invite"},
                    {},
                    "Overview"}}),
        }};
}

// Pages here are organised by tool, and none sets `operations` or `api_page`. Pages that gather
// several tools, such as "locks" and "skills", are written as full rows with a title, because the
// slug rule would yield a name that is not a tool's.
DocsSurface mcp_surface() {
    const std::string_view s = "mcp";
    // A page for a single tool. The title comes from the slug and the documented tool from the
    // second argument, so the two must differ only in hyphens and underscores, as "get-diff" and
    // "get_diff" do.
    auto one = [](std::string_view slug, std::string_view tool) { return Row{slug, {}, {tool}}; };
    // The same, with the two empty fields passed over to reach `shared_template`, so the page is
    // drawn from "docs/mcp/pull-tool.html". Not every tool about pulls uses it:
    // "get-pull-context", "create-pull-review" and "update-pull-review" go through `one` and need
    // templates of their own.
    auto pull_tool = [](std::string_view slug, std::string_view tool) { return Row{slug, {}, {tool}, {}, {}, "pull-tool"}; };
    // The `one` rows in the "File uploads" group still end up without a template, because their
    // slugs are in upload_operation_words() and make_page() checks that first.
    return {
        s,
        "MCP",
        {
            group(s, "Timers",
                  {one("list-timers", "list_timers"), one("create-timer", "create_timer"), one("get-timer", "get_timer"),
                   one("update-timer", "update_timer"), one("delete-timer", "delete_timer")}),
            group(s, "Locks",
                  {{"locks", {}, {"acquire_lock", "get_lock_ticket", "heartbeat_lock_ticket", "release_lock_ticket"}, {}, "Lock tools"}}),
            group(s, "Read tools",
                  {one("get-thread-context", "get_thread_context"), one("get-pull-context", "get_pull_context"),
                   pull_tool("get-pull-protection", "get_pull_protection"), pull_tool("get-pull-diff", "get_pull_diff"),
                   pull_tool("get-pull-files", "get_pull_files"), pull_tool("get-my-pull-review", "get_my_pull_review"),
                   one("get-repo-rules", "get_repo_rules"), one("get-file-at-ref", "get_file_at_ref"), one("get-diff", "get_diff"),
                   one("list-pending-work", "list_pending_work")}),
            group(s, "Write tools",
                  {{"attachments", {}, {"attach_file_upload", "attach_file_upload_group", "detach_file_upload"}, {}, "Attachment tools"},
                   one("update-thread", "update_thread"),
                   one("create-reply", "create_reply"),
                   one("update-reply", "update_reply"),
                   pull_tool("create-pull", "create_pull"),
                   pull_tool("update-pull", "update_pull"),
                   pull_tool("close-pull", "close_pull"),
                   pull_tool("reopen-pull", "reopen_pull"),
                   pull_tool("merge-pull", "merge_pull"),
                   one("create-pull-review", "create_pull_review"),
                   one("update-pull-review", "update_pull_review"),
                   one("ping-user", "ping_user"),
                   one("update-activity", "update_activity")}),
            group(s, "Skills",
                  {{"skills", {}, {"list_skills", "get_skill", "create_skill", "update_skill", "delete_skill"}, {}, "Skills tools"}}),
            group(s, "File uploads",
                  {{"file-uploads",
                    {},
                    {"list_file_upload_groups", "get_file_upload_group", "create_file_upload_group", "update_file_upload_group"},
                    {},
                    "Overview"},
                   one("list-file-uploads", "list_file_uploads"),
                   one("get-file-upload", "get_file_upload"),
                   one("create-file-upload", "create_file_upload"),
                   one("update-file-upload", "update_file_upload"),
                   one("delete-file-upload", "delete_file_upload"),
                   one("get-file-upload-content", "get_file_upload_content")}),
            group(s, "Signup invites",
                  {{"signup-invites",
                    {},
                    {"list_signup_invites", "get_signup_invite", "create_signup_invite", "update_signup_invite", "delete_signup_invite"},
                    {},
                    "Overview"}}),
        }};
}

}  // namespace

// Built by the first caller; C++ makes concurrent first callers wait until the static is complete.
// The page pointers returned by the lookups point into this vector, so it must stay unmodified
// after that.
const std::vector<DocsSurface>& surfaces() {
    // Building in a lambda lets the defaults be filled in while the vector is still mutable,
    // before it becomes const.
    static const std::vector<DocsSurface> all = [] {
        // The order is relied on twice: the loop below reaches the CLI surface as out[1], and
        // find_page_by_id() searches in this order. A surface inserted before the CLI would
        // receive its API page defaults instead.
        std::vector<DocsSurface> out{api_surface(), cli_surface(), mcp_surface()};
        // A command documents the REST page of its own name unless it names another.
        for (auto& g : out[1].groups)
            for (auto& p : g.pages)
                if (p.api_page.empty()) p.api_page = p.slug;
        return out;
    }();
    return all;
}

// Compares the slug exactly, including letter case, and returns null when no guide has it. The
// pointer refers to the static table and must not be freed; a linear scan is enough for a table
// this short.
const GuidePage* find_guide(std::string_view slug) {
    for (const auto& g : guides())
        if (g.slug == slug) return &g;
    return nullptr;
}

// The surface is needed because slugs repeat: "locks" and "skills" exist on all three. An unknown
// surface and an unknown slug both give null, so a caller cannot tell them apart.
const DocsPage* find_page(std::string_view surface, std::string_view slug) {
    for (const auto& s : surfaces()) {
        // Skips to the wanted surface; without this test a request for the CLI's "locks" would be
        // answered with the API page, which comes first.
        if (s.slug != surface) continue;
        for (const auto& g : s.groups)
            for (const auto& p : g.pages)
                if (p.slug == slug) return &p;
    }
    return nullptr;
}

// Finds a page by id across all surfaces and returns its surface's key with it, since the page
// itself does not hold one: "cli-locks" gives "cli" and the CLI's "locks" page. The first match
// wins and the API is searched first, so an API slug must not begin with "cli-" or "mcp-", or it
// could hide a page of those surfaces.
std::optional<FoundPage> find_page_by_id(std::string_view active) {
    for (const auto& s : surfaces())
        for (const auto& g : s.groups)
            for (const auto& p : g.pages)
                if (p.active == active) return FoundPage{s.slug, &p};
    // Ids of guides and index pages, such as "guides-timers" or "api-index", also end here, as
    // they are not in the reference tables.
    return std::nullopt;
}

// The keys are what a reader of this JSON looks up by name, so renaming one means changing its
// readers as well.
json::array primary_nav() {
    json::array out;
    // The object type has to be spelled out: emplace_back() deduces its argument's type and cannot
    // do so from a bare braced list.
    for (const auto& l : primary_links()) out.emplace_back(json::object{{"title", l.title}, {"path", l.path}, {"active", l.active}});
    return out;
}

// Besides the stored texts, each entry carries the derived id and template path, so that a reader
// need not repeat the naming rules. No URL is included; a guide's address is "/docs/guides/"
// followed by its slug.
json::array guide_pages() {
    json::array out;
    for (const auto& g : guides()) {
        // "active" and "template" come from the methods, not from the row: for "locks" they are
        // "guides-locks" and "docs/guides/locks.html".
        out.emplace_back(json::object{{"slug", g.slug},
                                      {"title", g.title},
                                      {"summary", g.summary},
                                      {"section", g.section},
                                      {"audience", g.audience},
                                      {"complexity", g.complexity},
                                      {"concepts", g.concepts},
                                      {"active", g.active()},
                                      {"template", g.template_name()}});
    }
    return out;
}

// Builds the navigation tree from the inside out: pages, then groups, then surfaces, in table
// order. Only what a link needs is copied; operations, tools and the API page stay behind in the
// tables. The CLI's "get-repo", for example, becomes a page with the path "/docs/cli/get-repo" and
// the id "cli-get-repo".
json::array docs_nav_surfaces() {
    json::array out;
    for (const auto& s : surfaces()) {
        // Declared inside the loop because the finished array is moved into its parent; the next
        // surface must start with a fresh one.
        json::array groups;
        for (const auto& g : s.groups) {
            // The same holds for each group. Pages without a template are listed too, since their
            // links are served from compiled records.
            json::array pages;
            for (const auto& p : g.pages)
                pages.emplace_back(json::object{{"slug", p.slug}, {"title", p.title}, {"path", p.path(s.slug)}, {"active", p.active}});
            groups.emplace_back(json::object{{"title", g.title}, {"pages", std::move(pages)}});
        }
        // Added last, once all groups are complete, because `groups` is given away by the move.
        out.emplace_back(json::object{{"slug", s.slug}, {"title", s.title}, {"groups", std::move(groups)}});
    }
    return out;
}

}  // namespace web::docs
