// The document's own path, the name checks, users and teams.
#include "api/openapi/families.hpp"
#include "events/user_ping.hpp"
#include "ops/ping.hpp"

namespace api::openapi {

namespace {

// The name must match the `{username}` placeholder in the paths below, letter for letter, or the
// placeholder is left without a declaration.
json::object username_param() { return path_param("username", "User username."); }
// Goes with `{team_slug}` in the same way. Where a path has both placeholders, the callers list
// this one first, as the path does.
json::object team_slug_param() { return path_param("team_slug", "Team slug."); }
// The description tells the case apart, while the schema under it has the same text for every
// status.
json::object error_response(std::string_view description) { return json_response(description, object_schema("Error response.")); }

}  // namespace

// Fills in the path items one by one; the blocks depend on each other only through the shared
// `username` schema. Access is chosen per operation: `Secured::no` for the document, the two name
// checks and the reading of a user's activity, `Secured::optional` for suggestions and a user's
// history. The other operations name no choice and take the default of `operation`, so leaving the
// argument out of a new one is a decision too. Paths are keys, so a path written twice keeps the
// later item, and all methods of one path must be given together.
void add_user_team_paths(json::object& paths) {
    // The empty braces stand for no parameters and `std::nullopt` for no request body. With
    // `Secured::no`, a client can fetch the description before it has credentials.
    paths["/openapi.json"] =
        path_item({{"get", operation("Get the OpenAPI document", "getOpenApiDocument", "api", {}, std::nullopt,
                                     {{200, json_response("OpenAPI document.", object_schema("OpenAPI document for the voskarn V1 API."))}},
                                     Secured::no)}});

    // The name checks answer 400 when the name to check is missing: their parameter is required.
    paths["/check-username"] = path_item({{"get", operation("Check username availability", "checkUsername", "users",
                                                            params({query_param("username", "Username to check.", true)}), std::nullopt,
                                                            {{200, ref_response("Username is available.", "UsernameCheckResponse")},
                                                             {409, ref_response("Username is taken.", "UsernameCheckResponse")}},
                                                            Secured::no)}});

    // The endpoint reads the text to search for and a ranking scope.
    paths["/suggest-users"] =
        path_item({{"get", operation("Suggest users", "suggestUsers", "users",
                                     params({query_param("search", "Text to match against usernames and names.", true),
                                             query_param("scope", "Optional ranking scope: team:<slug> or repo:<owner>/<slug>.", false)}),
                                     std::nullopt, {{200, ref_response("Suggested users.", "SuggestUsersResponse")}}, Secured::optional)}});

    // The members the endpoint reads; it takes no password and no mention settings.
    // A username as the accounts table holds it: 2 to 20 ASCII letters, digits, '_' or '-'.
    const json::object username{{"type", "string"}, {"pattern", "^[a-zA-Z0-9_-]{2,20}$"}};
    // `username` is copied, since the update body further down uses it again, and both therefore
    // accept the same names: `ab` fits the pattern, while `a`, `a.b` and a name of 21 letters do
    // not. `is_staff` is the one member that may be left out.
    json::object create_user = request_object({{"username", username},
                                               {"email", bounded_text(text_limit::kEmail)},
                                               {"name", bounded_text(text_limit::kName)},
                                               {"is_staff", typed("boolean")}},
                                              {"username", "email", "name"});
    // Each filter is optional, so a request without a query asks for the first members of the
    // whole list. The `username` here is a query filter and not the path parameter of
    // username_param. `create_user` is moved into the body and must not be read after this
    // statement.
    paths["/users"] = path_item(
        {{"get",
          operation(
              "List users", "listUsers", "users",
              params({query_param("username", "Filter by username.", false), query_param("name", "Filter by name.", false),
                      query_param("email", "Filter by email.", false), bool_query_param("is_active", "Filter by active state."),
                      bool_query_param("is_staff", "Filter by staff state."), query_param("team_slug", "Filter by team membership.", false),
                      query_param("ordering", "Ordering key.", false), page_param(), per_page_param()}),
              std::nullopt, {{200, json_response("A page of users.", page_response_schema("User"))}})},
         {"post", operation("Create user", "createUser", "users", {}, json_request_body(std::move(create_user)),
                            {{201, ref_response("Created user.", "User")}})}});

    // OpenAPI matches a concrete path before a template, so `/users/self` means this item even
    // though `self`, at four letters, also fits the username pattern. There is no placeholder and
    // so no parameter: the user comes from the credentials.
    paths["/users/self"] = path_item({{"get", operation("Get the current user", "getSelf", "users", {}, std::nullopt,
                                                        {{200, ref_response("The current user.", "User")}})}});

    // The two methods differ in access: the read is open, while the write keeps the default of
    // `operation`. The write requires `activity`, since an update without it would carry nothing.
    // The length limit is taken from the constant, so the document follows when that changes.
    paths["/users/{username}/activity"] = path_item(
        {{"get", operation("Get a user's activity", "getUserActivity", "users", params({username_param()}), std::nullopt,
                           {{200, ref_response("User activity.", "UserActivity")}}, Secured::no)},
         {"put", operation("Update a user's activity", "updateUserActivity", "users", params({username_param()}),
                           json_request_body(request_object({{"activity", bounded_text(ops::activity::kMaxChars)}}, {"activity"})),
                           {{200, ref_response("Updated user activity.", "UserActivity")}})}});

    // The limit comes from the ping code's own constant, so the documented length cannot drift
    // from it.
    json::object ping_body = bounded_text(user_ping::kMaxPingChars);
    // The request lists no required member, so an object without `body` fits the schema. The
    // refusals are spelled out here because each has a meaning of its own for the sender: 403 is
    // the settings of the user being pinged, 404 an unknown name and 429 a call to slow down. They
    // use error_response, unlike the 409 of the name checks, which carries a regular answer.
    paths["/users/{username}/ping"] = path_item({{"post", operation("Ping a user", "pingUser", "users", params({username_param()}),
                                                                    json_request_body(request_object({{"body", std::move(ping_body)}})),
                                                                    {{201, ref_response("Created ping.", "UserPingResponse")},
                                                                     {400, error_response("Invalid ping body.")},
                                                                     {403, error_response("Ping blocked by user settings.")},
                                                                     {404, error_response("User not found.")},
                                                                     {429, error_response("Too many requests.")}})}});

    // The history pages by event id and filters by scopes and kinds, as the event list does.
    paths["/users/{username}/history"] = path_item(
        {{"get", operation("Get a user's history", "getUserHistory", "users",
                           params({username_param(), event_scopes_param("scope[]", "Event scope filters.", false),
                                   repeated_query_param("kind[]", "Event kind filters."),
                                   i64_query_param("before_id", "Return events before this id."),
                                   i64_query_param("after_id", "Return events after this id."), per_page_param()}),
                           std::nullopt, {{200, json_response("A page of events.", cursor_page_response_schema())}}, Secured::optional)}});

    // Every member of an update is optional (null counts as absent). The activity has a path of its own: the
    // update refuses an `activity` member, so the document does not list one.
    json::object update_user = request_object({{"username", username},
                                               {"email", bounded_text(text_limit::kEmail)},
                                               {"name", bounded_text(text_limit::kName)},
                                               {"is_staff", typed("boolean")},
                                               {"is_active", typed("boolean")}});
    // The username in the path picks the account, and the one in the body is a new value for it,
    // so the two may differ. With no required list, even an empty object fits the update. It
    // offers `is_active`, which the create body does not. The delete answers 204 and thus has no
    // body to describe.
    paths["/users/{username}"] =
        path_item({{"get", operation("Get a user", "getUser", "users", params({username_param()}), std::nullopt,
                                     {{200, ref_response("User details.", "User")}})},
                   {"put", operation("Update a user", "updateUser", "users", params({username_param()}),
                                     json_request_body(std::move(update_user)), {{200, ref_response("Updated user.", "User")}})},
                   {"delete", operation("Delete a user", "deleteUser", "users", params({username_param()}), std::nullopt,
                                        {{204, empty_response("Deleted user.")}})}});

    // A taken slug is a normal answer and not a fault, so 409 has the same body schema as 200. A
    // client can read both with one parser and go by the status or by `available`; the schema also
    // has room for a `suggestion`.
    paths["/check-team-slug"] = path_item({{"get", operation("Check team slug availability", "checkTeamSlug", "teams",
                                                             params({query_param("slug", "Team slug to check.", true)}), std::nullopt,
                                                             {{200, ref_response("Team slug is available.", "TeamSlugCheckResponse")},
                                                              {409, ref_response("Team slug is taken.", "TeamSlugCheckResponse")}},
                                                             Secured::no)}});

    // Creation requires both the name and the slug, so a client must choose the slug itself, for
    // which the check above is of use. The `all` parameter is described as meant for staff; the
    // schema cannot express that and leaves it to the text.
    paths["/teams"] = path_item(
        {{"get", operation("List teams", "listTeams", "teams",
                           params({bool_query_param("all", "List all teams for staff."), page_param(), per_page_param()}), std::nullopt,
                           {{200, json_response("A page of teams.", page_response_schema("Team"))}})},
         {"post",
          operation("Create team", "createTeam", "teams", {},
                    json_request_body(request_object({{"name", bounded_text(text_limit::kName)}, {"slug", slug_text()}}, {"name", "slug"})),
                    {{201, ref_response("Created team.", "Team")}})}});

    // Nothing is required in the update, so a client sends just the members it changes. The slug
    // is one of them: after such a change the team's address under `/teams/` is built from the new
    // slug, and a client must stop using the old one.
    paths["/teams/{team_slug}"] = path_item(
        {{"get", operation("Get a team", "getTeam", "teams", params({team_slug_param()}), std::nullopt,
                           {{200, ref_response("Team details.", "Team")}})},
         {"put", operation("Update a team", "updateTeam", "teams", params({team_slug_param()}),
                           json_request_body(request_object(
                               {{"name", bounded_text(text_limit::kName)}, {"slug", slug_text()}, {"is_active", typed("boolean")}})),
                           {{200, ref_response("Updated team.", "Team")}})}});

    // query_param alone would describe `sort` as free text, so with_schema gives it the two
    // accepted words. The words also stand in the description, along with the default, so a new
    // sort key has to be added in both places.
    paths["/teams/{team_slug}/activity"] = path_item(
        {{"get", operation("Get team activity", "getTeamActivity", "teams",
                           params({team_slug_param(),
                                   with_schema(query_param("sort", "activity_updated_at or -activity_updated_at (the default).", false),
                                               one_of_words({"activity_updated_at", "-activity_updated_at"})),
                                   page_param(), per_page_param()}),
                           std::nullopt, {{200, ref_response("Team activity.", "TeamActivity")}})}});

    // The list is paged, and creation takes only the team from the path, with the user named in
    // the body. `username` is plain text here, without the pattern used for new accounts, since it
    // names a user who already exists. The role must always be given, as no default is stated for
    // it.
    paths["/teams/{team_slug}/members"] = path_item(
        {{"get", operation("List team members", "listTeamMembers", "teams", params({team_slug_param(), page_param(), per_page_param()}),
                           std::nullopt, {{200, json_response("A page of team members.", page_response_schema("TeamMember"))}})},
         {"post", operation("Create team member", "createTeamMember", "teams", params({team_slug_param()}),
                            json_request_body(request_object({{"username", typed("string")}, {"role", one_of_words({"owner", "member"})}},
                                                             {"username", "role"})),
                            {{201, ref_response("Created team member.", "TeamMember")}})}});

    // Both placeholders are declared for each method, team first. Since the path already names the
    // member, the update body holds the role alone, and requires it, so an empty object does not
    // fit. The roles are the same two words as at creation; a new role must be added to both
    // lists.
    paths["/teams/{team_slug}/members/{username}"] =
        path_item({{"get", operation("Get a team member", "getTeamMember", "teams", params({team_slug_param(), username_param()}),
                                     std::nullopt, {{200, ref_response("Team member details.", "TeamMember")}})},
                   {"put", operation("Update a team member", "updateTeamMember", "teams", params({team_slug_param(), username_param()}),
                                     json_request_body(request_object({{"role", one_of_words({"owner", "member"})}}, {"role"})),
                                     {{200, ref_response("Updated team member.", "TeamMember")}})},
                   {"delete", operation("Delete a team member", "deleteTeamMember", "teams", params({team_slug_param(), username_param()}),
                                        std::nullopt, {{204, empty_response("Deleted team member.")}})}});
}

}  // namespace api::openapi
