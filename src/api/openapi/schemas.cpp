/*
 * Builds the named schemas that the path operations refer to, so a name changed here must change
 * where it is referred to as well. first_batch_schemas returns a fresh object and therefore comes
 * first; add_second_batch_schemas and add_timer_schemas then add their entries to an object they
 * are handed. Some records get only a name and a description, while others list their members and
 * are closed with `additionalProperties`. In a closed schema a new member must be added to
 * `properties`, or documents that carry it no longer match.
 */
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/openapi/families.hpp"
#include "db/skill.hpp"
#include "ops/timers/schedule.hpp"

namespace api::openapi {

namespace {

// One shape for the username, team slug and repo slug checks. Only `available` is required:
// `suggestion` may be text, null or absent, so a bare `{"available": true}` fits.
json::object slug_check_response() {
    return {{"type", "object"},
            {"required", strings({"available"})},
            {"properties", json::object{{"available", typed("boolean")}, {"suggestion", nullable("string")}}},
            {"additionalProperties", false}};
}

json::object string_format(std::string_view format) { return {{"type", "string"}, {"format", format}}; }
// Starts from the nullable type and adds the format. In JSON Schema `format` says nothing about
// values of other types, so null still fits beside a date-time.
json::object nullable_format(std::string_view type, std::string_view format) {
    json::object o = nullable(type);
    o["format"] = format;
    return o;
}

}  // namespace

// Entries are stored by key, so a name used twice silently keeps the later schema. Names must stay
// distinct across all three functions that fill the object.
json::object first_batch_schemas() {
    json::object schemas;
    // `items` is checked for arrays only, so null passes. As the member is not in the required
    // list below, an error may also leave it out.
    json::object conflict_paths{{"type", strings({"array", "null"})}, {"items", typed("string")}};
    schemas["ErrorBody"] =
        json::object{{"type", "object"},
                     {"required", strings({"error", "detail"})},
                     {"properties",
                      json::object{{"error", typed("string")}, {"detail", typed("string")}, {"conflict_paths", std::move(conflict_paths)}}},
                     {"additionalProperties", false}};
    // The two kinds of page are published under separate names but share one builder, so a change
    // in page_schema reaches both.
    schemas["Page"] = page_schema();
    schemas["CursorPage"] = page_schema();
    schemas["UsernameCheckResponse"] = slug_check_response();
    schemas["TeamSlugCheckResponse"] = slug_check_response();
    schemas["RepoSlugCheckResponse"] = slug_check_response();
    // Records described by a sentence alone. Their members are not listed here, so a new member in
    // one of them needs no change in this table. The first text of a pair is the schema's key and
    // must be exactly the name that the path operations pass.
    const std::pair<std::string_view, std::string_view> records[] = {
        {"SuggestUsersResponse", "Suggested users."},
        {"User", "Serialized user."},
        {"UserActivity", "Serialized user activity."},
        {"UserPingResponse", "Created user ping."},
        {"Team", "Serialized team."},
        {"TeamActivity", "Serialized team activity."},
        {"TeamMember", "Serialized team member."},
        {"Repo", "Serialized repository."},
        {"Fork", "Serialized fork."},
        {"Event", "Serialized event."},
        {"SiteSettings", "Serialized site settings."},
        {"RateLimitSettingResponse", "Serialized rate limit."},
        {"ApiToken", "Serialized API token."},
        {"ApiTokenCreateResponse", "Created API token."},
        {"Pull", "Serialized pull request."},
        {"PullMergeResponse", "Serialized pull merge response."},
        {"PullProtection", "Serialized pull protection."},
        {"BranchProtection", "Serialized branch protection."},
        {"ProtectionApprover", "Serialized branch protection approver."},
        {"PullReview", "Serialized pull review."},
        {"Thread", "Serialized thread."},
        {"RepoThreadParticipantListItem", "Serialized thread participant."},
        {"SignupInviteResponse", "Serialized signup invite."},
        {"FileUploadResponse", "Serialized file upload."},
        {"FileUploadGroupResponse", "Serialized upload group with ordered upload members."},
        {"Reply", "Serialized reply."},
        {"ReplyVersion", "Serialized reply version."},
    };
    for (const auto& [name, description] : records) schemas[name] = object_schema(description);
    schemas["LockTicket"] = lock_ticket_schema();
    return schemas;
}

json::object lock_ticket_schema() {
    // A closed list of states: a state missing here makes every ticket that carries it fail the
    // schema.
    json::object status = typed("string");
    status["enum"] = strings({"waiting", "held", "released", "cancelled", "expired", "deadlocked"});
    json::object properties{
        {"uuid", string_format("uuid")},
        {"request_uuid", string_format("uuid")},
        {"lock_uuid", string_format("uuid")},
        {"lock_name", typed("string")},
        {"status", std::move(status)},
        {"lease_seconds", typed("integer")},
        {"lease_expires_at", nullable_format("string", "date-time")},
        {"wait_expires_at", nullable_format("string", "date-time")},
        {"fence_token", nullable("integer")},
        {"queue_position", nullable("integer")},
        {"held_at", nullable_format("string", "date-time")},
        {"finished_at", nullable_format("string", "date-time")},
        {"created_at", string_format("date-time")},
    };
    // All thirteen members are required, the nullable ones too: a ticket without a fence token
    // must say `"fence_token": null` and not drop the member. A new member therefore goes into
    // both `properties` and this list.
    return {{"type", "object"},
            {"required", strings({"uuid", "request_uuid", "lock_uuid", "lock_name", "status", "lease_seconds", "lease_expires_at",
                                  "wait_expires_at", "fence_token", "queue_position", "held_at", "finished_at", "created_at"})},
            {"properties", std::move(properties)},
            {"additionalProperties", false}};
}

// The fourteen members are all required, and only the two links may be null. Since `deleted` is a
// valid status, a reader must look at it before treating an attachment as available.
json::object attachment_response_schema() {
    json::object status = typed("string");
    status["enum"] = strings({"active", "deleted"});
    json::object properties{
        {"uuid", string_format("uuid")},
        {"filename", typed("string")},
        {"description", typed("string")},
        {"content_type", typed("string")},
        {"size_bytes", typed("integer")},
        {"created_at", string_format("date-time")},
        {"status", std::move(status)},
        {"created_by_uuid", string_format("uuid")},
        {"created_by_username", typed("string")},
        {"attached_by_uuid", string_format("uuid")},
        {"attached_by_username", typed("string")},
        {"attached_at", string_format("date-time")},
        {"detail_href", nullable("string")},
        {"content_href", nullable("string")},
    };
    return {{"type", "object"},
            {"required",
             strings({"uuid", "filename", "description", "content_type", "size_bytes", "created_at", "status", "created_by_uuid",
                      "created_by_username", "attached_by_uuid", "attached_by_username", "attached_at", "detail_href", "content_href"})},
            {"properties", std::move(properties)},
            {"additionalProperties", false}};
}

void add_second_batch_schemas(json::object& schemas) {
    // Shared by the acquire and heartbeat bodies, and copied into each, so both keep the same
    // bounds: 5 and 300 fit, 4 and 301 do not. Do not move it at the first use, as the second
    // still needs it.
    json::object lease{{"type", "integer"}, {"minimum", 5}, {"maximum", 300}, {"default", 60}};
    // The server bounds the canonical document it makes of the text (front matter rewritten, line ends made
    // "\n"), in bytes: no count of the characters sent says whether it fits, so the limit is told in words.
    json::object content{{"type", "string"},
                         {"minLength", 1},
                         {"description",
                          "Complete canonical SKILL.md document. Its canonical form (the front matter written anew, "
                          "line ends made LF) may be at most " +
                              std::to_string(models::kMaxSkillContent) + " bytes of UTF-8; a longer one is refused with 400."}};
    schemas["SkillContentRequest"] = json::object{{"type", "object"},
                                                  {"required", strings({"content"})},
                                                  {"properties", json::object{{"content", std::move(content)}}},
                                                  {"additionalProperties", false}};

    // The list item, and the detail: the same members and the text. The detail lists them itself: composing
    // the closed summary with allOf would refuse the text member, so no detail could ever match.
    auto skill_properties = [] {
        // Each hyphen must stand between runs of lower-case letters or digits: `code-review-2`
        // fits, while `-code`, `code--review` and `Code` do not. The pattern sets no length, so
        // that has its own bound.
        json::object slug{{"type", "string"}, {"pattern", "^[a-z0-9]+(?:-[a-z0-9]+)*$"}, {"maxLength", 64}};
        json::object description{{"type", "string"}, {"maxLength", 1024}};
        return json::object{{"uuid", string_format("uuid")},
                            {"slug", std::move(slug)},
                            {"description", std::move(description)},
                            {"content_sha256", typed("string")},
                            {"created_at", string_format("date-time")},
                            {"updated_at", string_format("date-time")}};
    };
    // The required list repeats the keys of `skill_properties`; a member added to the lambda
    // belongs in this list and in that of the detail if it is always sent.
    schemas["SkillSummary"] =
        json::object{{"type", "object"},
                     {"required", strings({"uuid", "slug", "description", "content_sha256", "created_at", "updated_at"})},
                     {"properties", skill_properties()},
                     {"additionalProperties", false}};
    // A second call gives an object of its own, so adding the text here leaves the summary
    // untouched.
    json::object detail_properties = skill_properties();
    // `maxLength` counts characters, not bytes. A character takes at least one byte in UTF-8, so a
    // text within 262144 bytes is always within this bound too.
    detail_properties["content"] = json::object{{"type", "string"}, {"maxLength", 262144}};
    schemas["SkillDetail"] =
        json::object{{"type", "object"},
                     {"required", strings({"uuid", "slug", "description", "content_sha256", "created_at", "updated_at", "content"})},
                     {"properties", std::move(detail_properties)},
                     {"additionalProperties", false}};

    // Only the request id is required. A request that leaves out the other two asks for a lease of
    // 60 seconds and no wait, by the defaults stated here.
    schemas["AcquireLockRequest"] = json::object{
        {"type", "object"},
        {"required", strings({"request_uuid"})},
        {"properties", json::object{{"request_uuid", string_format("uuid")},
                                    {"lease_seconds", lease},
                                    {"wait_seconds", json::object{{"type", "integer"}, {"minimum", 0}, {"maximum", 300}, {"default", 0}}}}},
        {"additionalProperties", false}};
    // There is no required list, so an empty object is a valid heartbeat and stands for the
    // default lease.
    schemas["HeartbeatLockRequest"] =
        json::object{{"type", "object"}, {"properties", json::object{{"lease_seconds", lease}}}, {"additionalProperties", false}};

    // Makes one branch of a choice: the first member must be there and the second must not. The
    // `not` part is needed because `required` alone does not mind extra members.
    auto exactly_one = [](std::string_view present, std::string_view absent) {
        return json::object{{"required", strings({present})}, {"not", json::object{{"required", strings({absent})}}}};
    };
    // With `upload_uuid` alone only the first branch fits, and with `group_uuid` alone only the
    // second. With both, each branch fails on its `not`; with neither, each fails on `required`.
    // The properties stay outside the branches because `additionalProperties` sees only those
    // listed beside it.
    schemas["AttachmentCreateRequest"] =
        json::object{{"type", "object"},
                     {"properties", json::object{{"upload_uuid", string_format("uuid")}, {"group_uuid", string_format("uuid")}}},
                     {"oneOf", json::array{exactly_one("upload_uuid", "group_uuid"), exactly_one("group_uuid", "upload_uuid")}},
                     {"additionalProperties", false}};
    schemas["AttachmentResponse"] = attachment_response_schema();
    // The answer for a whole group. No `minItems` is set, so an empty attachment list fits as
    // well.
    json::object group{
        {"type", "object"},
        {"required", strings({"group_uuid", "attachments"})},
        {"properties", json::object{{"group_uuid", string_format("uuid")},
                                    {"attachments", json::object{{"type", "array"}, {"items", schema_ref("AttachmentResponse")}}}}},
        {"additionalProperties", false}};
    // `oneOf` needs exactly one match, and the two shapes cannot both fit: each is closed and
    // requires members the other does not list, such as `uuid` against `group_uuid`.
    schemas["AttachmentCreateResponse"] = json::object{{"oneOf", json::array{schema_ref("AttachmentResponse"), std::move(group)}}};
}

namespace {

// The words match exactly, letter case included. This suits values the server writes itself; the
// request bodies go through trimmed_words, which is more lenient.
json::object word_enum(std::initializer_list<std::string_view> words) {
    json::object o = typed("string");
    o["enum"] = strings(words);
    return o;
}

// The day names a timer's `days_of_week` takes, as the server reads them: trimmed, in any letter case, short
// or whole; "all" (the only text the shorthand takes) stands for every day.
json::object day_name(bool shorthand) {
    // The order matters: `all` has to stay last, at index 14, because the shorthand picks it by
    // that position.
    static constexpr std::string_view kDays[] = {"sun", "sunday",   "mon", "monday", "tue", "tuesday",  "wed", "wednesday",
                                                 "thu", "thursday", "fri", "friday", "sat", "saturday", "all"};
    // Owns the pattern texts that `words` points into, so it must live until trimmed_words has
    // returned.
    std::vector<std::string> any_case;
    // The shorthand sees one word, `all`; a list item may be any of the fifteen, `all` among them.
    for (std::string_view word : shorthand ? std::span<const std::string_view>(&kDays[14], 1) : std::span<const std::string_view>(kDays)) {
        std::string pattern;
        // Writes each letter as a class of both cases, so `sun` becomes `[sS][uU][nN]`: for `s`,
        // 115 - 97 + 65 gives 83, which is `S`. The sum holds for lower-case ASCII letters only,
        // so the words above must contain nothing else.
        for (char c : word) pattern += std::string("[") + c + static_cast<char>(c - 'a' + 'A') + "]";
        any_case.push_back(std::move(pattern));
    }
    // The views are taken once the loop is done, because a growing vector may move its strings and
    // leave earlier views dangling.
    const std::vector<std::string_view> words(any_case.begin(), any_case.end());
    return trimmed_words(words);
}

// A member the timer bodies read with null taken as absent.
json::object or_null(json::object schema) {
    // A choice has no `type` of its own to widen, so null becomes one more branch. The other
    // branches must not accept null, or two would match and `oneOf` would refuse it.
    if (auto* one_of = schema.if_contains("oneOf")) {
        one_of->as_array().emplace_back(typed("null"));
        return schema;
    }
    // Turns `integer` into `["integer", "null"]`. Bounds and patterns apply only to their own
    // type, so they need no change. `type` must still be a single text here, so a schema can go
    // through this once, not twice.
    schema["type"] = strings({schema.at("type").as_string(), "null"});
    // Unlike a bound, an enum is checked for every value, so null has to be listed in it besides
    // being an allowed type.
    if (auto* words = schema.if_contains("enum")) words->as_array().emplace_back(nullptr);
    return schema;
}

// The members of the create and the update bodies; only a create requires `message`.
json::object timer_request(bool create) {
    // The schema's limit comes from the constant, but the description below writes its number out,
    // so a change of the limit must touch both.
    json::object message = bounded_text(ops::timer_ops::kMaxMessageChars);
    message["description"] = "The text the timer carries, trimmed; at most 4000 characters.";
    json::object kind = trimmed_words({"once", "interval"});
    kind["description"] = "When absent: once with `run_at` or `run_in`, else interval.";
    json::object run_at = string_format("date-time");
    run_at["description"] = "The moment of a once timer.";
    json::object run_in = typed("string");
    run_in["description"] = "A duration after now for a once timer, such as 5m, 2h or 1d; takes precedence over `run_at`.";
    // The smallest period is one second; zero and negative periods do not fit.
    json::object every{
        {"type", "integer"}, {"format", "int32"}, {"minimum", 1}, {"description", "The period of an interval timer in seconds."}};
    json::object time_of_day = typed("string");
    time_of_day["description"] = "The local time of day of an interval timer, HH:MM or HH:MM:SS.";
    json::object shorthand = day_name(true);
    shorthand["description"] = "The shorthand all.";
    // The branches differ in type, text against array, so at most one can match. `"ALL"` and
    // `["Mon", "friday"]` fit, but `"Mon"` outside a list does not. Items are checked one at a
    // time, so the rule that `all` stands alone is told in the description.
    json::object days{
        {"oneOf", json::array{std::move(shorthand),
                              json::object{{"type", "array"}, {"items", day_name(false)}, {"description", "Day names, or all alone."}}}},
        {"description", "The days a `time_of_day` timer fires on."}};
    json::object timezone = typed("string");
    timezone["description"] = "The IANA time-zone name of `time_of_day`; blank or absent means UTC.";
    // A request may name three states. The fourth that a timer can show, `completed`, is listed in
    // the Timer schema only.
    json::object status = trimmed_words({"active", "paused", "cancelled"});
    status["description"] = create ? "Active when absent." : "Pause, resume or cancel.";
    // A create must carry a real text, so null is refused there; in an update null means that the
    // message is not given. Only one arm runs, so `message` is moved once.
    json::object properties{{"message", create ? std::move(message) : or_null(std::move(message))},
                            {"schedule_kind", or_null(std::move(kind))},
                            {"run_at", or_null(std::move(run_at))},
                            {"run_in", or_null(std::move(run_in))},
                            {"every_seconds", or_null(std::move(every))},
                            {"time_of_day", or_null(std::move(time_of_day))},
                            {"days_of_week", or_null(std::move(days))},
                            {"timezone", or_null(std::move(timezone))},
                            {"status", or_null(std::move(status))}};
    json::object schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // Set after the schema is built because an update has no required list at all, and so an empty
    // object fits it.
    if (create) schema["required"] = strings({"message"});
    else schema["description"] = "Members not given keep their value; any schedule member replaces the whole schedule.";
    return schema;
}

}  // namespace

// The Timer schema describes what the server answers, which is stricter than what the requests
// accept: a day is written `Mon` here, while a request may say `monday` or ` MON `.
void add_timer_schemas(json::object& schemas) {
    json::object days{{"type", "array"}, {"items", word_enum({"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"})}};
    // Exactly five characters: `09:30` fits and `09:30:00` does not, although a request may give
    // seconds.
    json::object time_of_day{{"type", "string"}, {"pattern", "^[0-9]{2}:[0-9]{2}$"}};
    json::object properties{
        {"uuid", string_format("uuid")},
        {"message", typed("string")},
        {"scope", word_enum({"user", "team", "repo"})},
        {"schedule_kind", word_enum({"once", "interval"})},
        {"schedule", typed("string")},
        {"run_at", nullable_format("string", "date-time")},
        {"every_seconds", nullable("integer")},
        {"time_of_day", or_null(std::move(time_of_day))},
        {"days_of_week", or_null(std::move(days))},
        {"timezone", typed("string")},
        {"status", word_enum({"active", "paused", "completed", "cancelled"})},
        {"next_run_at", nullable_format("string", "date-time")},
        {"last_run_at", nullable_format("string", "date-time")},
        {"run_count", typed("integer")},
        {"created_at", string_format("date-time")},
    };
    // All fifteen members are required, so those that do not apply to a timer's kind are sent as
    // null and not left out.
    schemas["Timer"] = json::object{
        {"type", "object"},
        {"required", strings({"uuid", "message", "scope", "schedule_kind", "schedule", "run_at", "every_seconds", "time_of_day",
                              "days_of_week", "timezone", "status", "next_run_at", "last_run_at", "run_count", "created_at"})},
        {"properties", std::move(properties)},
        {"additionalProperties", false}};
    // The same builder makes both bodies, so a member added to timer_request appears in create and
    // update alike.
    schemas["TimerCreateRequest"] = timer_request(true);
    schemas["TimerUpdateRequest"] = timer_request(false);
}

}  // namespace api::openapi
