/*
 * Turns one JSON text into the list of tool definitions, each a name, a description and a JSON
 * Schema for the tool's arguments. tool_catalogue parses the text, and fill_pieces walks each
 * schema, swapping every "@NAME" string for the value that piece builds under that name. The
 * larger pieces come from the schema functions further down, which stand outside the unnamed
 * namespace. Nothing is kept between calls: each one parses and fills anew, so the caller owns
 * what it gets. A new "@NAME" in the text needs its branch in piece, or the build throws.
 */
#include "mcp/tools/catalogue.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <stdexcept>
#include <string_view>

namespace mcp::tools {

namespace {

// boost::json::parse takes strict JSON and throws on a fault, so a trailing comma in one of the
// literals here surfaces as an exception in the call that reads it, not as a shortened schema. The
// value holds its own copy of the text, so callers may change it or move from it.
boost::json::value from_text(std::string_view text) { return boost::json::parse(text); }

// The catalogue in order. A string "@NAME" where a schema belongs stands for one of the shared pieces below,
// so that each piece is written once.
constexpr std::string_view kCatalogue = R"json(
[
{"name":"get_thread_context","description":"Get full context for a thread: root post, reply tree with links, and current status.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","thread_number":"@THREAD"},"required":["repo","thread_number"]}},
{"name":"update_thread","description":"Update thread metadata such as status, priority, size, kind, title, or body.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","thread_number":"@THREAD",
   "title":{"type":"string","description":"Updated thread title."},
   "body":{"type":"string","description":"Updated thread body."},
   "kind":{"type":"string","enum":["discussion","change","task"],"description":"Updated thread kind."},
   "status":{"type":"string","enum":["open","draft","closed","done"],"description":"Updated thread status."},
   "priority":{"type":"string","enum":["now","later"],"description":"Updated thread priority."},
   "size":{"type":"string","enum":["small","large"],"description":"Updated thread size."}},
  "required":["repo","thread_number"]}},
{"name":"get_pull_context","description":"Get context for a pull request: metadata, reviews, and current status.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL"},"required":["repo","pull_number"]}},
{"name":"get_pull_protection","description":"Evaluate branch protection and merge-readiness for a pull request.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL"},"required":["repo","pull_number"]}},
{"name":"get_pull_diff","description":"Get the effective unified diff for a pull request, with optional path filtering and file pagination.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL","path":"@PATH","offset":"@OFFSET","limit":"@LIMIT"},"required":["repo","pull_number"]}},
{"name":"get_pull_files","description":"List changed files for a pull request with additions, deletions, binary markers, and optional pagination.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL","path":"@PATH","offset":"@OFFSET","limit":"@LIMIT"},"required":["repo","pull_number"]}},
{"name":"get_my_pull_review","description":"Fetch the authenticated user's existing review for a pull request, if one exists.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL"},"required":["repo","pull_number"]}},
{"name":"create_pull","description":"Create a pull request.",
 "inputSchema":{"type":"object","properties":{
   "repo":{"type":"string","description":"Target repo path, e.g. 'teams/voskarn/voskarn' or 'username/repo'."},
   "source_repo":{"type":"string","description":"Optional source repo path. Defaults to the target repo."},
   "source_ref":{"type":"string","description":"Source branch name."},
   "target_ref":{"type":"string","description":"Target branch name. Defaults to the target repo's default branch."},
   "title":{"type":"string","description":"Pull title."},
   "body":{"type":"string","description":"Pull body markdown."},
   "status":{"type":"string","enum":["open","draft"],"default":"open","description":"Initial pull status."},
   "visibility":{"type":"string","enum":["public","private"],"description":"Pull visibility. Private repos always create private pulls."}},
  "required":["repo","source_ref","title"]}},
{"name":"update_pull","description":"Update pull request title, body, refs, or visibility.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL",
   "source_ref":{"type":"string","description":"Updated source branch name."},
   "target_ref":{"type":"string","description":"Updated target branch name."},
   "title":{"type":"string","description":"Updated pull title."},
   "body":{"type":"string","description":"Updated pull body markdown."},
   "visibility":{"type":"string","enum":["public","private"],"description":"Updated pull visibility."}},
  "required":["repo","pull_number"]}},
{"name":"close_pull","description":"Close a pull request.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL"},"required":["repo","pull_number"]}},
{"name":"reopen_pull","description":"Reopen a closed pull request.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL"},"required":["repo","pull_number"]}},
{"name":"merge_pull","description":"Merge an open pull request after branch protections pass.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","pull_number":"@PULL",
   "expected_target_oid":{"type":"string","description":"Optional expected current target commit OID."},
   "expected_source_oid":{"type":"string","description":"Optional expected current source commit OID."},
   "message":{"type":"string","description":"Optional merge commit message when a merge commit is required."}},
  "required":["repo","pull_number"]}},
{"name":"get_repo_rules","description":"Get project rules: CONTRIBUTING.md and AGENTS.md from the repo's default branch.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO"},"required":["repo"]}},
{"name":"get_repo","description":"Fetch a repo by owner path and repo slug.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO"},"required":["repo"]}},
{"name":"update_repo","description":"Update mutable repo fields by owner path and repo slug.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "name":{"type":"string","description":"Repo name."},
   "description":{"type":"string","description":"Repo description."},
   "about":{"type":"string","description":"Repo about markdown."},
   "slug":{"type":"string","description":"Repo slug."},
   "visibility":{"type":"string","enum":["public","private"],"description":"Repo visibility."},
   "default_branch":{"type":"string","description":"Default branch name."},
   "max_disk_bytes":{"type":"string","description":"Maximum repo size in human-readable bytes (staff only)."}},
  "required":["repo"]}},
{"name":"get_site_settings","description":"Get current site-wide settings. Requires staff access.",
 "inputSchema":{"type":"object","properties":{}}},
{"name":"update_site_settings","description":"Update site-wide settings. Requires staff access.",
 "inputSchema":{"type":"object","properties":{
   "signups_enabled":{"type":"boolean","description":"Enable or disable new user signups."},
   "signups_require_invite":{"type":"boolean","description":"Require invite links for new signups."},
   "signup_invite_min_account_age":{"type":"string","description":"Minimum account age required before a non-staff user can create signup invites. One of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y."},
   "signup_invite_max_per_24h":{"type":"integer","description":"Maximum number of signup invites a user may create per 24 hours. `0` means no limit."},
   "signup_invite_creators":{"type":"string","description":"Who can create signup invites. One of: staff, anyone."}}}},
{"name":"list_file_uploads","description":"List file uploads for a repo.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "page":{"type":"integer","default":1,"minimum":1,"description":"Page number."},
   "per_page":{"type":"integer","default":20,"minimum":1,"maximum":100,"description":"Results per page."}},
  "required":["repo"]}},
{"name":"get_file_upload","description":"Fetch a file upload by uuid.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","uuid":{"type":"string","description":"File upload uuid."}},"required":["repo","uuid"]}},
{"name":"create_file_upload","description":"Create a file upload for a repo from base64-encoded bytes.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "filename":{"type":"string","description":"Original filename to display."},
   "description":{"type":"string","description":"File description."},
   "content_type":{"type":"string","description":"Declared content type."},
   "content_base64":{"type":"string","description":"Base64-encoded file bytes."}},
  "required":["repo","filename","content_base64"]}},
{"name":"list_file_upload_groups","description":"List upload groups for a repo with their ordered file members.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "page":{"type":"integer","default":1,"minimum":1},
   "per_page":{"type":"integer","default":20,"minimum":1,"maximum":100}},
  "required":["repo"]}},
{"name":"get_file_upload_group","description":"Fetch an upload group and its ordered file members by UUID.",
 "inputSchema":{"type":"object","properties":{"repo":{"type":"string","description":"Repo path."},
   "uuid":{"type":"string","format":"uuid","description":"Upload group UUID."}},
  "required":["repo","uuid"]}},
{"name":"create_file_upload_group","description":"Atomically create an upload group from two or more base64-encoded files. The configured per-file, member-count, and aggregate-size limits apply; failures create no files.",
 "inputSchema":{"type":"object","properties":{"repo":{"type":"string","description":"Repo path."},
   "name":{"type":"string","description":"Optional group name; defaults from the first filename."},
   "description":{"type":"string","description":"Group description."},
   "files":{"type":"array","minItems":2,"description":"Files in stable group order.",
     "items":{"type":"object","properties":{
       "filename":{"type":"string"},
       "description":{"type":"string"},
       "content_type":{"type":"string","default":"application/octet-stream"},
       "content_base64":{"type":"string","description":"Base64-encoded file bytes."}},
      "required":["filename","content_base64"]}}},
  "required":["repo","files"]}},
{"name":"update_file_upload_group","description":"Update an upload group's name or description.",
 "inputSchema":{"type":"object","properties":{"repo":{"type":"string","description":"Repo path."},
   "uuid":{"type":"string","format":"uuid","description":"Upload group UUID."},
   "name":{"type":"string"},
   "description":{"type":"string"}},
  "required":["repo","uuid"]}},
{"name":"update_file_upload","description":"Update a file upload's description.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","uuid":{"type":"string","description":"File upload uuid."},
   "description":{"type":"string","description":"File description."}},
  "required":["repo","uuid"]}},
{"name":"delete_file_upload","description":"Delete a file upload.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","uuid":{"type":"string","description":"File upload uuid."}},"required":["repo","uuid"]}},
{"name":"get_file_upload_content","description":"Fetch file upload bytes as base64, optionally decoding UTF-8 text content.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","uuid":{"type":"string","description":"File upload uuid."},
   "decode_text":{"type":"boolean","default":false,"description":"Also return UTF-8 decoded content_text when possible."}},
  "required":["repo","uuid"]}},
{"name":"attach_file_upload","description":"Attach an existing repo upload to a thread, reply, pull, or pull review.","inputSchema":"@ATTACH"},
{"name":"attach_file_upload_group","description":"Atomically attach every active member of an upload group to a thread, reply, pull, or pull review.","inputSchema":"@ATTACH_GROUP"},
{"name":"detach_file_upload","description":"Detach a repo upload from a thread, reply, pull, or pull review.","inputSchema":"@ATTACH"},
{"name":"list_signup_invites","description":"List signup invites. Staff only.",
 "inputSchema":{"type":"object","properties":{
   "page":{"type":"integer","minimum":1,"default":1},
   "per_page":{"type":"integer","minimum":1,"maximum":100,"default":20},
   "search":{"type":"string"},
   "status":{"type":"string","enum":["pending","accepted","expired"]},
   "sort":{"type":"string","enum":["created","-created","accepted","-accepted","expires","-expires"]}}}},
{"name":"get_signup_invite","description":"Fetch a signup invite by uuid. Staff only.",
 "inputSchema":{"type":"object","properties":{"uuid":{"type":"string","description":"Signup invite uuid."}},"required":["uuid"]}},
{"name":"create_signup_invite","description":"Create a signup invite. Staff only.",
 "inputSchema":{"type":"object","properties":{"email":{"type":"string"},"expires_at":"@EXPIRES"},"required":["expires_at"]}},
{"name":"update_signup_invite","description":"Update a signup invite. Staff only.",
 "inputSchema":{"type":"object","properties":{"uuid":{"type":"string","description":"Signup invite uuid."},"email":{"type":"string"},"expires_at":"@EXPIRES"},"required":["uuid"]}},
{"name":"delete_signup_invite","description":"Delete a signup invite. Staff only.",
 "inputSchema":{"type":"object","properties":{"uuid":{"type":"string","description":"Signup invite uuid."}},"required":["uuid"]}},
{"name":"get_file_at_ref","description":"Read file content at a specific git ref.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "path":{"type":"string","description":"File path within the repository."},
   "ref":{"type":"string","default":"HEAD","description":"Git ref to read from (branch, tag, or commit)."}},
  "required":["repo","path"]}},
{"name":"get_diff","description":"Get unified diff output between two refs in a repository.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "source_ref":{"type":"string","description":"Source git ref to diff from."},
   "target_ref":{"type":"string","description":"Target git ref to diff against."}},
  "required":["repo","source_ref","target_ref"]}},
{"name":"acquire_lock","description":"Acquire or queue for an identity-owned lease lock. Omit team and repo for your user scope.",
 "inputSchema":{"type":"object","properties":{
   "lock_name":{"type":"string","pattern":"^[A-Za-z0-9._-]{1,200}$"},
   "request_uuid":{"type":"string","format":"uuid","description":"Stable client idempotency key."},
   "lease_seconds":{"type":"integer","minimum":5,"maximum":300,"default":60},
   "wait_seconds":{"type":"integer","minimum":0,"maximum":300,"default":0},
   "team":{"type":"string","description":"Team slug; requires active membership."},
   "repo":{"type":"string","description":"Repo path; requires maintainer access."}},
  "required":["lock_name","request_uuid"]}},
{"name":"get_lock_ticket","description":"Poll an owned lock ticket, including exact FIFO queue position.","inputSchema":"@TICKET"},
{"name":"heartbeat_lock_ticket","description":"Renew the lease represented by a held lock ticket.","inputSchema":"@TICKET_HEARTBEAT"},
{"name":"release_lock_ticket","description":"Idempotently release a held ticket or cancel a waiting ticket.","inputSchema":"@TICKET"},
{"name":"list_timers","description":"List timers you own, or a team's or repo's timers.",
 "inputSchema":{"type":"object","properties":{"team":"@TIMER_TEAM","repo":"@TIMER_REPO",
   "status":{"type":"string","enum":["active","paused","completed","cancelled"],"description":"Filter by status."},
   "limit":{"type":"integer","default":20,"description":"Maximum number of timers to return."}}}},
{"name":"get_timer","description":"Fetch one timer by uuid.",
 "inputSchema":{"type":"object","properties":{"timer_uuid":{"type":"string","description":"Timer uuid."},"team":"@TIMER_TEAM","repo":"@TIMER_REPO"},"required":["timer_uuid"]}},
{"name":"create_timer","description":"Create a timer that emits an event carrying its message. Use 'run_in' or 'run_at' for a one-off, or 'every_seconds' or 'time_of_day' to repeat. Mentions in the message notify, subject to the usual mention rules.",
 "inputSchema":{"type":"object","properties":{
   "message":{"type":"string","description":"Message delivered with the event."},
   "team":"@TIMER_TEAM","repo":"@TIMER_REPO",
   "schedule_kind":{"type":"string","enum":["once","interval"],"description":"Inferred from the schedule fields when omitted."},
   "run_in":{"type":"string","description":"Fire once after this duration, e.g. '5m' or '2h'."},
   "run_at":{"type":"string","description":"Fire once at this RFC 3339 instant."},
   "every_seconds":{"type":"integer","minimum":1,"maximum":2147483647,"description":"Repeat on a fixed period in seconds."},
   "time_of_day":{"type":"string","description":"Repeat at this local time of day, as 'HH:MM'."},
   "days_of_week":"@DAYS",
   "timezone":{"type":"string","description":"IANA timezone for 'time_of_day'. Defaults to UTC."},
   "status":{"type":"string","enum":["active","paused"],"description":"Initial status. Defaults to active."}},
  "allOf":"@SCHEDULE_RULE","required":["message"]}},
{"name":"update_timer","description":"Update a timer's message, status, or schedule. Schedule fields replace the whole schedule, because the one-off and repeating shapes are mutually exclusive.",
 "inputSchema":{"type":"object","properties":{
   "timer_uuid":{"type":"string","description":"Timer uuid."},
   "team":"@TIMER_TEAM","repo":"@TIMER_REPO",
   "message":{"type":"string","description":"New message."},
   "status":{"type":"string","enum":["active","paused","cancelled"],"description":"New status."},
   "schedule_kind":{"type":"string","enum":["once","interval"],"description":"Inferred from the schedule fields when omitted."},
   "run_in":{"type":"string","description":"Fire once after this duration, e.g. '5m' or '2h'."},
   "run_at":{"type":"string","description":"Fire once at this RFC 3339 instant."},
   "every_seconds":{"type":"integer","minimum":1,"maximum":2147483647,"description":"Repeat on a fixed period in seconds."},
   "time_of_day":{"type":"string","description":"Repeat at this local time of day, as 'HH:MM'."},
   "days_of_week":"@DAYS",
   "timezone":{"type":"string","description":"IANA timezone for 'time_of_day'. Defaults to UTC."}},
  "allOf":"@SCHEDULE_RULE","required":["timer_uuid"]}},
{"name":"delete_timer","description":"Delete a timer permanently.",
 "inputSchema":{"type":"object","properties":{"timer_uuid":{"type":"string","description":"Timer uuid."},"team":"@TIMER_TEAM","repo":"@TIMER_REPO"},"required":["timer_uuid"]}},
{"name":"list_pending_work","description":"List the authenticated user's recent visible work queue items, newest first.",
 "inputSchema":{"type":"object","properties":{
   "limit":{"type":"integer","default":20,"description":"Maximum number of items to return."},
   "before_id":{"type":"integer","description":"Return older items before this event ID."}}}},
{"name":"create_reply","description":"Create a reply on a thread. Threads and pulls are numbered independently, so `thread_number` never refers to a pull; discussion on a pull goes through `create_pull_review` instead.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","thread_number":"@THREAD",
   "kind":{"type":"string","enum":["comment","proposal","review","decision","implementation"],"description":"Reply kind."},
   "body":{"type":"string","description":"Reply body text."},
   "parent_reply_number":{"type":"integer","description":"Parent reply number for nested replies."},
   "status":{"type":"string","enum":["open","accepted","rejected"],"description":"Reply status (defaults to 'open')."},
   "links":{"type":"array","description":"Reply links.","items":"@LINK"}},
  "required":["repo","thread_number","kind","body"]}},
{"name":"create_pull_review","description":"Create a pull review. A review is the only way to say something on a pull — pulls have no separate comments — so use `status: \"open\"` for a remark or question that is neither an approval nor a change request. A pull carries at most one review per user; use `update_pull_review` to revise yours rather than creating a second one.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "pull_number":{"type":"integer","description":"Pull request number."},
   "status":{"type":"string","enum":["open","approved","changes","closed"],"description":"Review status."},
   "body":{"type":"string","description":"Review body text."}},
  "required":["repo","pull_number","status","body"]}},
{"name":"update_reply","description":"Update an existing reply.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO","thread_number":"@THREAD",
   "reply_number":{"type":"integer","description":"Reply number within the thread."},
   "kind":{"type":"string","enum":["comment","proposal","review","decision","implementation"],"description":"Updated reply kind."},
   "body":{"type":"string","description":"Updated reply body text."},
   "status":{"type":"string","enum":["open","accepted","rejected"],"description":"Updated reply status."},
   "links":{"type":"array","description":"Replacement reply links.","items":"@LINK"}},
  "required":["repo","thread_number","reply_number"]}},
{"name":"update_pull_review","description":"Update an existing pull review.",
 "inputSchema":{"type":"object","properties":{"repo":"@REPO",
   "pull_number":{"type":"integer","description":"Pull request number."},
   "review_uuid":{"type":"string","description":"Public UUID of the review to update."},
   "status":{"type":"string","enum":["open","approved","changes","closed"],"description":"Updated review status."},
   "body":{"type":"string","description":"Updated review body text."}},
  "required":["repo","pull_number","review_uuid"]}},
{"name":"ping_user","description":"Send a one-off ping to a user, subject to their ping mention settings. An optional body may contain at most 240 characters.",
 "inputSchema":{"type":"object","properties":{
   "username":{"type":"string","description":"Username of the user to ping, or 'self'."},
   "body":{"type":"string","maxLength":240,"description":"Optional message to include with the ping, limited to at most 240 characters."}},
  "required":["username"]}},
{"name":"list_skills","description":"List skill metadata in a user, team, or repo scope.",
 "inputSchema":{"type":"object","properties":{"scope":"@SKILL_SCOPE",
   "page":{"type":"integer","default":1,"minimum":1},
   "per_page":{"type":"integer","default":20,"minimum":1,"maximum":100}},
  "required":["scope"]}},
{"name":"get_skill","description":"Get canonical SKILL.md content and metadata from a skill scope.","inputSchema":"@SKILL_REF"},
{"name":"create_skill","description":"Create a skill from canonical SKILL.md content.","inputSchema":"@SKILL_CONTENT"},
{"name":"update_skill","description":"Replace a skill with canonical SKILL.md content.","inputSchema":"@SKILL_CONTENT_SLUG"},
{"name":"delete_skill","description":"Permanently delete a skill from a skill scope.","inputSchema":"@SKILL_REF"},
{"name":"update_activity","description":"Update the authenticated user's current activity status.",
 "inputSchema":{"type":"object","properties":{"activity":{"type":"string","description":"Activity text to set."}},"required":["activity"]}}
]
)json";

// The description is copied into the object, so the view need not outlive the call. No length is
// bounded: an empty string passes the schema, and a piece that has to refuse one must add
// minLength, as skill_scope_schema does.
boost::json::value string_property(std::string_view description) {
    return boost::json::object{{"type", "string"}, {"description", description}};
}

// Matches the whole name, "@" included, and builds a new value on each call, so two schemas that
// both hold "@REPO" get two separate objects and changing one leaves the other alone. "@ATTACH"
// and "@ATTACH_GROUP" do not clash, since == compares the full text; the order of the branches has
// no effect.
boost::json::value piece(std::string_view name) {
    if (name == "@REPO") return string_property("Repo path, e.g. 'teams/voskarn/voskarn' or 'username/repo'.");
    // Threads and pulls are numbered independently, so thread 7 and pull 7 of one repo are
    // different things. Both are plain integers, and the description is what tells a client which
    // number is meant.
    if (name == "@THREAD") return boost::json::object{{"type", "integer"}, {"description", "Thread number within the repo."}};
    if (name == "@PULL") return boost::json::object{{"type", "integer"}, {"description", "Pull request number within the repo."}};
    if (name == "@PATH") return string_property("Optional file or directory path filter.");
    // Zero is both the default and the minimum, so leaving offset out starts at the first changed
    // file; offset 20 with limit 10 asks for the 21st to the 30th.
    if (name == "@OFFSET")
        return boost::json::object{
            {"type", "integer"}, {"default", 0}, {"minimum", 0}, {"description", "Number of changed files to skip."}};
    if (name == "@LIMIT")
        return boost::json::object{{"type", "integer"}, {"minimum", 1}, {"description", "Maximum number of changed files to include."}};
    // attach_file_upload and detach_file_upload share this piece, since both name one upload and
    // one target. A member added for one of them shows up in the other, and in the group form too,
    // which starts from the same schema.
    if (name == "@ATTACH") return attachment_tool_schema();
    if (name == "@ATTACH_GROUP") {
        // The group form is the single-upload form with one property exchanged. The oneOf rules
        // are carried over as they are, since they name the target members and neither UUID of the
        // thing attached, so both tools describe the same four kinds of target.
        auto schema = attachment_tool_schema();
        auto& properties = schema.as_object()["properties"].as_object();
        // Boost.JSON's erase may move the last member into the gap. upload_uuid is itself the last
        // property, so the others keep their places and group_uuid takes the end.
        properties.erase("upload_uuid");
        properties["group_uuid"] =
            boost::json::object{{"type", "string"}, {"format", "uuid"}, {"description", "UUID of an upload group in the target repo."}};
        // The list is replaced, not extended: the copied one demands upload_uuid, and with that
        // left in, a call giving repo, group_uuid and a target would fail the schema.
        schema.as_object()["required"] = boost::json::array{"repo", "group_uuid"};
        return schema;
    }
    // create_signup_invite requires this member and update_signup_invite does not; that choice
    // lies in each tool's required list, not in the piece. The type is a plain string because two
    // notations are accepted, so the schema alone does not tell "7d" from "soon".
    if (name == "@EXPIRES")
        return string_property(
            "When the invite expires: a human-readable duration such as '7d' or '12h', or an ISO 8601 timestamp in the future.");
    if (name == "@TICKET") return lock_ticket_schema();
    if (name == "@TICKET_HEARTBEAT") {
        // The property is added to a fresh ticket schema, so it does not reach the two other
        // ticket tools. lease_seconds is left out of required: a call without it is valid, and the
        // stated default is 60. acquire_lock states the same range of 5 to 300 in the catalogue
        // text, so a change to one needs the other.
        auto schema = lock_ticket_schema();
        schema.as_object()["properties"].as_object()["lease_seconds"] =
            boost::json::object{{"type", "integer"},
                                {"minimum", 5},
                                {"maximum", 300},
                                {"default", 60},
                                {"description", "New lease length measured from this heartbeat."}};
        return schema;
    }
    // The timer tools share this piece and the next, and none of them lists team or repo as
    // required, so a call that names neither fits the schema.
    if (name == "@TIMER_TEAM") return string_property("Team slug for team-scoped timers. Requires team ownership.");
    if (name == "@TIMER_REPO") return string_property("Repo path for repo-scoped timers, e.g. 'teams/voskarn/voskarn'.");
    // Two shapes fit: the string "all", or a list of at least one day. ["Mon","Thu"] passes; []
    // fails on minItems, a bare "Mon" fails because a string has to be "all", and ["mon"] fails
    // because enum values are case-sensitive. The description sits beside oneOf and so covers both
    // shapes.
    if (name == "@DAYS")
        return from_text(R"json({"oneOf":[{"type":"string","enum":["all"]},
            {"type":"array","minItems":1,"items":{"type":"string","enum":["Sun","Mon","Tue","Wed","Thu","Fri","Sat"]}}],
            "description":"Required with time_of_day. Use 'all' or an array of three-letter day names."})json");
    // The outer value is an array because it stands for the whole of allOf. A call with
    // time_of_day "09:00" and no days_of_week fails; one with run_in "5m" does not meet the "if",
    // so nothing is asked of it. days_of_week without time_of_day gets past this rule as well.
    if (name == "@SCHEDULE_RULE") return from_text(R"json([{"if":{"required":["time_of_day"]},"then":{"required":["days_of_week"]}}])json");
    // Stands for one item of a links array. Neither member is required and no set of kinds is
    // listed, so even {} fits this schema.
    if (name == "@LINK")
        return from_text(R"json({"type":"object","properties":{"kind":{"type":"string"},"target":{"type":"string"}}})json");
    if (name == "@SKILL_SCOPE") return skill_scope_schema();
    // get_skill and delete_skill share this form, as both need no more than the scope and slug
    // that name one skill.
    if (name == "@SKILL_REF") return skill_ref_schema();
    // create_skill takes the form without a slug, update_skill the one with it, since a
    // replacement has to say which skill it replaces.
    if (name == "@SKILL_CONTENT") return skill_content_schema(false);
    if (name == "@SKILL_CONTENT_SLUG") return skill_content_schema(true);
    // Only the text above names pieces, so an unknown name is a mistake in this file.
    throw std::logic_error("unknown schema piece " + std::string(name));
}

// Works in place, at any depth, and looks at string values alone: a member's name may begin with
// "@", while a description or enum entry that does is taken for a piece name and makes piece
// throw. A piece is not walked after it is put in, so "@REPO" inside a piece would stay plain
// text; the pieces that share parts get them by direct calls instead.
void fill_pieces(boost::json::value& v) {
    if (auto* s = v.if_string(); s && s->starts_with("@")) {
        // The view points into the string that v holds. piece is done with it before the
        // assignment replaces v; after that s points at a string that is gone, which is why the
        // function returns at once.
        v = piece(std::string_view(s->data(), s->size()));
        return;
    }
    if (auto* o = v.if_object()) {
        // Giving a member a new value neither adds nor removes members, so the loop's iterators
        // stay valid. In {"repo":"@REPO"} the member keeps its name and place and gets the object
        // where the string was.
        for (auto& member : *o) fill_pieces(member.value());
    } else if (auto* a = v.if_array()) {
        // Lists such as required and enum hold plain words and come through unchanged. Walking
        // them means that a piece name inside an array, or inside an object that is an array item,
        // is filled as well.
        for (auto& item : *a) fill_pieces(item);
    }
}

}  // namespace

// The four oneOf branches are the four targets: thread, reply, pull and review. Each requires its
// own members and rules out the others with "not". Without that, thread 4 with reply 2 would match
// the first two branches, and oneOf refuses a double match; as written it matches the second
// alone. Thread 4 with pull 7 matches none, and neither does a call with no target.
boost::json::value attachment_tool_schema() {
    // read_target in attachment.cpp reads these target members by name and does not consult this
    // schema, so a member renamed or added here needs the same change there.
    return from_text(R"json({
        "type": "object",
        "properties": {
            "repo": {"type": "string", "description": "Repo path, e.g. 'teams/voskarn/voskarn' or 'username/repo'."},
            "thread_number": {"type": "integer", "description": "Thread number for a thread or reply target."},
            "reply_number": {"type": "integer", "description": "Reply number. Requires thread_number."},
            "pull_number": {"type": "integer", "description": "Pull number for a pull or review target."},
            "review_uuid": {"type": "string", "format": "uuid", "description": "Pull review UUID. Requires pull_number."},
            "upload_uuid": {"type": "string", "format": "uuid", "description": "UUID of an existing upload in the target repo."}
        },
        "required": ["repo", "upload_uuid"],
        "oneOf": [
            {"required": ["thread_number"],
             "not": {"anyOf": [{"required": ["reply_number"]}, {"required": ["pull_number"]}, {"required": ["review_uuid"]}]}},
            {"required": ["thread_number", "reply_number"],
             "not": {"anyOf": [{"required": ["pull_number"]}, {"required": ["review_uuid"]}]}},
            {"required": ["pull_number"],
             "not": {"anyOf": [{"required": ["thread_number"]}, {"required": ["reply_number"]}, {"required": ["review_uuid"]}]}},
            {"required": ["pull_number", "review_uuid"],
             "not": {"anyOf": [{"required": ["thread_number"]}, {"required": ["reply_number"]}]}}
        ]
    })json");
}

// The common base of the three ticket tools; the heartbeat one adds to its own copy. team and repo
// are not in required, so a ticket named by its lock and UUID alone fits.
boost::json::value lock_ticket_schema() {
    // The pattern is anchored at both ends: "deploy-web" fits, "deploy web" and the empty string
    // do not, and 201 letters are one too many. acquire_lock repeats it in the catalogue text, so
    // a change belongs in both; otherwise one schema would accept a lock name that the other
    // refuses.
    return from_text(R"json({
        "type": "object",
        "properties": {
            "lock_name": {"type": "string", "pattern": "^[A-Za-z0-9._-]{1,200}$"},
            "ticket_uuid": {"type": "string", "format": "uuid"},
            "team": {"type": "string", "description": "Team slug."},
            "repo": {"type": "string", "description": "Repo path."}
        },
        "required": ["lock_name", "ticket_uuid"]
    })json");
}

// Describes one value, not a tool's whole arguments: the skill schemas place it as their scope
// property, and list_skills gets it through "@SKILL_SCOPE". The accepted forms are told in the
// description alone; the schema itself checks for a non-empty string, so "nowhere" fits as well as
// "users/self".
boost::json::value skill_scope_schema() {
    return boost::json::object{
        {"type", "string"},
        {"minLength", 1},
        {"examples", boost::json::array{"users/self", "teams/platform", "teams/platform/website"}},
        {"description", "Skill scope: users/self, users/<username>, teams/<team>, teams/<team>/<repo>, or <username>/<repo>."}};
}

// The pattern wants runs of lower-case letters and digits joined by single hyphens: "review-pull"
// and "v2" fit, while "Review", "-review", "review-" and "review--pull" do not. It puts no bound
// on the length, so maxLength does that: 64 characters pass and 65 fail.
boost::json::value skill_slug_schema() {
    return boost::json::object{{"type", "string"},
                               {"minLength", 1},
                               {"maxLength", 64},
                               {"pattern", "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
                               {"examples", boost::json::array{"review-pull"}},
                               {"description", "Skill slug."}};
}

boost::json::value skill_ref_schema() {
    // Built apart and then moved into the result, so properties is not to be read after the return
    // expression takes it.
    boost::json::object properties{{"scope", skill_scope_schema()}, {"slug", skill_slug_schema()}};
    return boost::json::object{
        {"type", "object"}, {"properties", std::move(properties)}, {"required", boost::json::array{"scope", "slug"}}};
}

// One function serves both forms, so that the limits on content stay the same whether a skill is
// created or replaced.
boost::json::value skill_content_schema(bool with_slug) {
    // 256 * 1024 is 262144. JSON Schema counts maxLength in characters, so a document with many
    // non-ASCII ones may take more bytes than that and still fit. The example is a whole document:
    // front matter between two "---" lines, a blank line, then the text.
    boost::json::object content{
        {"type", "string"},
        {"minLength", 1},
        {"maxLength", 256 * 1024},
        {"examples",
         boost::json::array{"---\nname: review-pull\ndescription: Review a pull request\n---\n\nReview the pull for correctness."}},
        {"description", "Complete canonical SKILL.md document."}};
    boost::json::object properties{{"scope", skill_scope_schema()}, {"content", std::move(content)}};
    boost::json::array required{"scope", "content"};
    // The slug has to go into both places: in properties alone it would be optional, and in
    // required alone it would be demanded without being described.
    if (with_slug) {
        properties["slug"] = skill_slug_schema();
        required.push_back("slug");
    }
    return boost::json::object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The result follows the order of the text, one definition per entry. Each call parses and fills
// the whole catalogue again, so a caller that needs it often does well to keep the result. A fault
// in the text or an unknown piece name ends the call with an exception, so no partial list comes
// back.
std::vector<ToolDefinition> tool_catalogue() {
    auto entries = from_text(kCatalogue);
    std::vector<ToolDefinition> out;
    // 58 is the number of entries in the text. It is a capacity, not a limit: with a 59th tool the
    // vector grows by itself and the result is the same.
    out.reserve(58);
    for (auto& entry : entries.as_array()) {
        auto& o = entry.as_object();
        // operator[] adds a null member when the key is missing, and such an insertion can move
        // the members and leave this reference dangling. Each entry therefore has to give name,
        // description and inputSchema; the two lookups that follow then add nothing and schema
        // stays valid.
        auto& schema = o["inputSchema"];
        // Name and description are not walked and are taken as written. An entry whose whole
        // inputSchema is "@TICKET" works too: the string is replaced by the object in the same
        // place, which the reference still names.
        fill_pieces(schema);
        // as_string throws for a member that is no string, so an entry without a description stops
        // the build instead of giving an empty text. The two texts are copied and the filled
        // schema is moved out of the parsed entry.
        out.push_back(ToolDefinition{std::string(o["name"].as_string()), std::string(o["description"].as_string()), std::move(schema)});
    }
    return out;
}

}  // namespace mcp::tools
