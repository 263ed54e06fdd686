// Events and their stream, site settings, rate limits, sign-up invites and API tokens.
#include "api/openapi/families.hpp"
#include "api/tail_events.hpp"

namespace api::openapi {

// Lists the success answers only; the errors come afterwards from add_operation_refusals and
// add_error_answers. The first finds an operation by its id, so an id renamed here without its
// entry in that table loses those refusals with no error raised. For example, `listEvents` gets
// 400 and 404 from the table, then 401 and 403 if it reads credentials, and 500 like the others.
// Assigning through `paths[...]` replaces an entry already there, so both methods of a path have
// to be given in one path_item.
void add_event_settings_paths(json::object& paths) {
    // Paged by event id: the two id bounds and the page size take the place of the page_param used
    // by the lists below, and the answer is a cursor page to match.
    paths["/events"] = path_item(
        {{"get",
          operation("List events", "listEvents", "events",
                    params({event_scopes_param("scope", "Event scope filters.", true), repeated_query_param("kind", "Event kind filters."),
                            i64_query_param("before_id", "Return events before this id."),
                            i64_query_param("after_id", "Return events after this id."), per_page_param()}),
                    std::nullopt, {{200, json_response("A cursor page of events.", cursor_page_response_schema())}})}});

    // The `{` in this path is what makes add_error_answers list a 404; nothing needs to be said
    // about it here.
    paths["/events/{id}"] = path_item({{"get", operation("Get an event", "getEvent", "events", params({int_path_param("id", "Event id.")}),
                                                         std::nullopt, {{200, ref_response("Event details.", "Event")}})}});

    // The header that a browser's EventSource sends by itself when it reconnects. EventSource
    // cannot set headers on a first connection, so the stream also takes the id as the
    // `last_event_id` query parameter.
    json::object last_event_id{{"name", "Last-Event-ID"},
                               {"in", "header"},
                               {"required", false},
                               {"description", "SSE resume event id."},
                               {"schema", typed("string")}};
    // Written out by hand because the answer is text/event-stream, not JSON. The schema describes
    // the whole stream as one string, so the shape of a single event is not declared.
    json::object stream{{"description", "Server-sent events stream."},
                        {"content", json::object{{"text/event-stream", json::object{{"schema", typed("string")}}}}}};
    // The accepted kinds are read from tail_events, so the document follows that list without an
    // edit here. The 429 for this operation, with its Retry-After header, comes from the refusals
    // table.
    paths["/tail-events"] =
        path_item({{"get", operation("Stream tail events", "tailEvents", "events",
                                     // The stream's kinds, each trimmed and a blank one passed over; any number of them.
                                     params({event_scopes_param("scope", "Event scope filters.", true),
                                             with_schema(repeated_query_param("kind", "Event kind filter."),
                                                         trimmed_words(tail_events::stream_event_kinds(), true)),
                                             query_param("last_event_id", "Last seen event id.", false),
                                             bool_query_param("html", "Render HTML event payloads."), std::move(last_event_id)}),
                                     std::nullopt, {{200, std::move(stream)}})}});

    // No list of required names is given, in contrast to the create bodies below. The words of the
    // two enumerated members are spelled out here, so a word added to the settings has to be added
    // here as well.
    json::object settings_body =
        request_object({{"signups_enabled", typed("boolean")},
                        {"signups_require_invite", typed("boolean")},
                        {"rate_limits_enabled", typed("boolean")},
                        {"signup_invite_min_account_age", one_of_words({"any", "1h", "1d", "3d", "1w", "1mo", "3mo", "1y"})},
                        {"signup_invite_max_per_24h", typed("integer")},
                        {"signup_invite_creators", one_of_words({"staff", "anyone"})}});
    // There is a single settings record, so the path has no placeholder and gets no 404. The GET
    // has neither parameters nor a body and so no 400; the PUT's JSON body brings 400, 413, 415
    // and 422.
    paths["/site-settings"] = path_item(
        {{"get", operation("Get site settings", "getSiteSettings", "settings", {}, std::nullopt,
                           {{200, ref_response("Site settings.", "SiteSettings")}})},
         {"put", operation("Update site settings", "updateSiteSettings", "settings", {}, json_request_body(std::move(settings_body)),
                           {{200, ref_response("Updated site settings.", "SiteSettings")}})}});

    // One list of members serves both the create and the update body, so the two cannot drift
    // apart. Only the create body, asked for with `true`, names all four as required; those names
    // repeat the property names and must be changed together with them. The list is moved in
    // either return, which is sound because only one of them runs.
    auto rule_body = [](bool required) {
        std::vector<std::pair<std::string_view, json::value>> properties{{"scope", bounded_text(text_limit::kScope)},
                                                                         {"max_requests", typed("integer")},
                                                                         {"window_seconds", typed("integer")},
                                                                         {"is_enabled", typed("boolean")}};
        if (required) return request_object(std::move(properties), {"scope", "max_requests", "window_seconds", "is_enabled"});
        return request_object(std::move(properties));
    };
    paths["/rate-limits"] = path_item(
        {{"get", operation("List rate limits", "listRateLimits", "rate-limits", params({page_param(), per_page_param()}), std::nullopt,
                           {{200, json_response("A page of rate limits.", page_response_schema("RateLimitSettingResponse"))}})},
         {"post", operation("Create rate limit", "createRateLimit", "rate-limits", {}, json_request_body(rule_body(true)),
                            {{201, ref_response("Created rate limit.", "RateLimitSettingResponse")}})}});
    // A function instead of a shared list: each of the three operations gets a fresh one, so none
    // depends on whether another has moved from it.
    auto rule_uuid = [] { return params({path_param("uuid", "Rate limit UUID.")}); };
    paths["/rate-limits/{uuid}"] = path_item(
        {{"get", operation("Get rate limit", "getRateLimit", "rate-limits", rule_uuid(), std::nullopt,
                           {{200, ref_response("Rate limit details.", "RateLimitSettingResponse")}})},
         {"put", operation("Update rate limit", "updateRateLimit", "rate-limits", rule_uuid(), json_request_body(rule_body(false)),
                           {{200, ref_response("Updated rate limit.", "RateLimitSettingResponse")}})},
         {"delete", operation("Delete rate limit", "deleteRateLimit", "rate-limits", rule_uuid(), std::nullopt,
                              {{204, json::object{{"description", "Deleted rate limit."}}}})}});

    // The `status` and `sort` words are trimmed and may be blank, unlike the `ordering` of the API
    // tokens, which is compared as given. The create body requires `expires_at` and leaves `email`
    // optional; the update body below has the same two members with neither named as required.
    paths["/signup-invites"] = path_item(
        {{"get",
          operation("List signup invites", "listSignupInvites", "signup-invites",
                    params({query_param("search", "Filter by UUID, invite email, or accepted user fields.", false),
                            with_schema(query_param("status", "Filter by pending, accepted, or expired status.", false),
                                        trimmed_words({"pending", "accepted", "expired", "all"}, true)),
                            with_schema(query_param("sort", "Ordering key.", false),
                                        trimmed_words({"created", "-created", "accepted", "-accepted", "expires", "-expires"}, true)),
                            page_param(), per_page_param()}),
                    std::nullopt, {{200, json_response("A page of signup invites.", page_response_schema("SignupInviteResponse"))}})},
         {"post", operation("Create signup invite", "createSignupInvite", "signup-invites", {},
                            json_request_body(request_object({{"email", bounded_text(text_limit::kEmail)}, {"expires_at", typed("string")}},
                                                             {"expires_at"})),
                            {{201, ref_response("Created signup invite.", "SignupInviteResponse")}})}});
    auto invite_uuid = [] { return params({path_param("uuid", "Signup invite UUID.")}); };
    // The placeholder brings the 404 for all three methods, while the 409 of the update and the
    // delete comes from the refusals table.
    paths["/signup-invites/{uuid}"] = path_item(
        {{"get", operation("Get signup invite", "getSignupInvite", "signup-invites", invite_uuid(), std::nullopt,
                           {{200, ref_response("Signup invite details.", "SignupInviteResponse")}})},
         {"put",
          operation("Update signup invite", "updateSignupInvite", "signup-invites", invite_uuid(),
                    json_request_body(request_object({{"email", bounded_text(text_limit::kEmail)}, {"expires_at", typed("string")}})),
                    {{200, ref_response("Updated signup invite.", "SignupInviteResponse")}})},
         {"delete", operation("Delete signup invite", "deleteSignupInvite", "signup-invites", invite_uuid(), std::nullopt,
                              {{204, json::object{{"description", "Deleted signup invite."}}}})}});

    // Both operations can name a user, in the `username` filter or in the body, though the path
    // has no placeholder. The path rule therefore adds no 404, and the refusals table lists it for
    // them. In the create body only `name` is required: `expires_at` and `username` may be left
    // out or sent as null. The created token has a schema of its own, not the `ApiToken` that the
    // reads answer with.
    paths["/api-tokens"] = path_item(
        {{"get",
          operation("List API tokens", "listApiTokens", "api-tokens",
                    params({query_param("username", "Filter by username.", false), query_param("name", "Filter by token name.", false),
                            // Compared as given; an empty one is read as none.
                            with_schema(query_param("ordering", "Ordering key.", false),
                                        one_of_words({"created_at", "-created_at", "expires_at", "-expires_at", ""})),
                            page_param(), per_page_param()}),
                    std::nullopt, {{200, json_response("A page of API tokens.", page_response_schema("ApiToken"))}})},
         {"post",
          operation("Create API token", "createApiToken", "api-tokens", {},
                    json_request_body(request_object(
                        {{"name", bounded_text(text_limit::kName)}, {"expires_at", nullable("string")}, {"username", nullable("string")}},
                        {"name"})),
                    {{201, ref_response("Created API token.", "ApiTokenCreateResponse")}})}});
    // A fixed path beside the templated `/api-tokens/{uuid}`: OpenAPI matches the concrete one
    // first, so `self` is not taken for a UUID. Having no placeholder, it gets no 404.
    paths["/api-tokens/self"] = path_item({{"get", operation("Get the current API token", "getApiTokenSelf", "api-tokens", {}, std::nullopt,
                                                             {{200, ref_response("Current API token.", "ApiToken")}})}});
    auto token_uuid = [] { return params({path_param("uuid", "Token UUID.")}); };
    paths["/api-tokens/{uuid}"] = path_item({{"get", operation("Get an API token", "getApiToken", "api-tokens", token_uuid(), std::nullopt,
                                                               {{200, ref_response("API token.", "ApiToken")}})},
                                             {"delete", operation("Delete an API token", "deleteApiToken", "api-tokens", token_uuid(),
                                                                  std::nullopt, {{204, empty_response("Deleted API token.")}})}});
    // Takes no body, so add_error_answers lists no 413, 415 or 422 for it. It answers 200 with the
    // token's record, where the delete above answers 204 with nothing; both get their 409 from the
    // refusals table.
    paths["/api-tokens/{uuid}/revoke"] =
        path_item({{"put", operation("Revoke an API token", "revokeApiToken", "api-tokens", token_uuid(), std::nullopt,
                                     {{200, ref_response("Revoked API token.", "ApiToken")}})}});
}

}  // namespace api::openapi
