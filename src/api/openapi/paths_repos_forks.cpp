// Repositories of a team or a user, repository slug checks, and forks.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Joins two or three string_views into one string, which + cannot do for a view and a literal.
// With the piece left out, cat("/teams/{team_slug}", "/repos") gives "/teams/{team_slug}/repos".
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

// The pull policies a repository of the owner form takes: "team" only a team's.
json::object pull_policy(bool team_owned) { return team_owned ? one_of_words({"any", "team", "owner"}) : one_of_words({"any", "owner"}); }

// The members the create endpoint reads: name, slug, visibility and default branch are required.
json::object repo_create_body(bool team_owned) {
    // The owner form changes one member only: for a team public_repo_pull_policy may be "any",
    // "team" or "owner", for a user just "any" or "owner".
    return request_object({{"name", bounded_text(text_limit::kName)},
                           {"slug", slug_text()},
                           {"visibility", one_of_words({"public", "private"})},
                           {"default_branch", typed("string")},
                           {"about", bounded_text(text_limit::kBody)},
                           {"description", bounded_text(text_limit::kDescription)},
                           {"require_private_pulls", typed("boolean")},
                           {"public_repo_pull_policy", pull_policy(team_owned)}},
                          {"name", "slug", "visibility", "default_branch"});
}

// Every member of an update is optional.
json::object repo_update_body(bool team_owned) {
    // Holds the members of the create and four more that exist only for an update: status,
    // require_fastforward, is_active and max_disk_bytes. The policy must come from the same
    // pull_policy call as in the create, or the two bodies would accept different words for one
    // owner.
    return request_object({{"name", bounded_text(text_limit::kName)},
                           {"description", bounded_text(text_limit::kDescription)},
                           {"about", bounded_text(text_limit::kBody)},
                           {"slug", slug_text()},
                           {"default_branch", typed("string")},
                           {"visibility", one_of_words({"public", "private"})},
                           {"public_repo_pull_policy", pull_policy(team_owned)},
                           {"status", one_of_words({"active", "archived", "deleted"})},
                           {"require_fastforward", typed("boolean")},
                           {"require_private_pulls", typed("boolean")},
                           {"is_active", typed("boolean")},
                           {"max_disk_bytes", typed("integer")}});
}

// A fork takes a JSON object naming, optionally, its team, name, slug and visibility.
json::object fork_create_body() {
    return request_object({{"owner_team_slug", typed("string")},
                           {"name", bounded_text(text_limit::kName)},
                           {"slug", slug_text()},
                           {"visibility", one_of_words({"public", "private"})}});
}

// One owner form, either team or user, from which the routes, ids and summaries are derived. The
// members are views and own nothing, so what they point to must outlive the struct; the two
// instances below use string literals, which live as long as the program.
struct Owner {
    std::string_view base;  // "/teams/{team_slug}" or "/users/{username}"
    // `param` must be the name inside the braces of `base`, since it declares that placeholder.
    // `word` goes into operation ids and is compared with "Team" to choose the pull policy;
    // `lower` goes into summaries.
    std::string_view param, description, word, lower;
};

// Describes the repository list and create, the slug check, and one repository for a single owner
// form. The differences between teams and users come in through `o`: its base starts each path,
// its words make the ids distinct, and its word also picks the request bodies.
void add_owner_repo_paths(json::object& paths, const Owner& o) {
    // Both lambdas make a new array per call, so the list and the slug check can append to their
    // copy without adding query parameters to other operations.
    auto owner = [&] { return params({path_param(o.param, o.description)}); };
    auto repo = [&] { return params({path_param(o.param, o.description), path_param("repo_slug", "Repo slug.")}); };
    json::array list_params = owner();
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    // The comparison is exact, so an owner whose word is not spelled "Team" gets the policy words
    // of a user.
    paths[cat(o.base, "/repos")] = path_item(
        {{"get", operation(cat("List ", o.lower, " repos"), cat("list", o.word, "Repos"), "repos", std::move(list_params), std::nullopt,
                           {{200, json_response("A page of repos.", page_response_schema("Repo"))}})},
         {"post", operation(cat("Create ", o.lower, " repo"), cat("create", o.word, "Repo"), "repos", owner(),
                            json_request_body(repo_create_body(o.word == "Team")), {{201, ref_response("Created repo.", "Repo")}})}});

    // True makes the slug a required query parameter, in contrast to the page parameters of the
    // list: without a slug there is nothing to check.
    json::array check_params = owner();
    check_params.emplace_back(query_param("slug", "Repo slug to check.", true));
    // A taken slug is an expected answer and not an error body: 200 and 409 share one schema, so a
    // client parses both alike and tells them apart by the status code. Secured::no is passed for
    // this operation alone; the others here leave that argument out.
    paths[cat(o.base, "/check-repo-slug")] =
        path_item({{"get", operation(cat("Check ", o.lower, " repo slug"), cat("check", o.word, "RepoSlug"), "repos",
                                     std::move(check_params), std::nullopt,
                                     {{200, ref_response("Repo slug is available.", "RepoSlugCheckResponse")},
                                      {409, ref_response("Repo slug is taken.", "RepoSlugCheckResponse")}},
                                     Secured::no)}});

    // Only reading and updating are described for a single repository. There is no delete
    // operation; "deleted" is instead one of the status words the update body takes.
    paths[cat(o.base, "/repos/{repo_slug}")] = path_item(
        {{"get", operation(cat("Get a ", o.lower, " repo"), cat("get", o.word, "Repo"), "repos", repo(), std::nullopt,
                           {{200, ref_response("Repo details.", "Repo")}})},
         {"put", operation(cat("Update a ", o.lower, " repo"), cat("update", o.word, "Repo"), "repos", repo(),
                           json_request_body(repo_update_body(o.word == "Team")), {{200, ref_response("Updated repo.", "Repo")}})}});
}

// Describes the forks of one upstream repository: the list and create, the single fork route, and
// the lookups by user and by team. The two parameter names are passed in because a path must not
// hold the same placeholder twice, and the upstream owner already uses one of the plain names.
void add_fork_family(json::object& paths, const Owner& o, std::string_view fork_user_param, std::string_view fork_team_param) {
    auto repo = [&] { return params({path_param(o.param, o.description), path_param("repo_slug", "Repo slug.")}); };
    const std::string prefix = cat(o.base, "/repos/{repo_slug}");
    // A copy of its own for the list, because the page parameters belong to that operation and not
    // to the create beside it.
    json::array list_params = repo();
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    paths[prefix + "/forks"] = path_item(
        {{"get", operation(cat("List ", o.lower, " repo forks"), cat("list", o.word, "RepoForks"), "repos", std::move(list_params),
                           std::nullopt, {{200, json_response("A page of forks.", page_response_schema("Fork"))}})},
         {"post", operation(cat("Create a ", o.lower, " repo fork"), cat("create", o.word, "RepoFork"), "repos", repo(),
                            json_request_body(fork_create_body()), {{201, ref_response("Created fork.", "Fork")}})}});
    // The singular path answers one "Fork" and takes only the repository's parameters, whereas
    // "/forks" answers a page of them.
    paths[prefix + "/fork"] = path_item({{"get", operation(cat("Get the ", o.lower, " repo fork"), cat("get", o.word, "RepoFork"), "repos",
                                                           repo(), std::nullopt, {{200, ref_response("Fork details.", "Fork")}})}});

    // The name declared here and the one put between the braces of the path come from the same
    // argument, so the two cannot drift apart.
    json::array by_user = repo();
    by_user.emplace_back(path_param(fork_user_param, "Fork owner username."));
    // cat takes at most three pieces, so the closing brace is added to its result with +. For a
    // user's repository the key becomes
    // "/users/{username}/repos/{repo_slug}/forks/user/{fork_username}".
    paths[cat(prefix, "/forks/user/{", fork_user_param) + "}"] =
        path_item({{"get", operation(cat("Get ", o.lower, " repo fork by user"), cat("get", o.word, "RepoForkByUser"), "repos",
                                     std::move(by_user), std::nullopt, {{200, ref_response("Fork details.", "Fork")}})}});
    // Starts again from repo(), so the user parameter added above does not end up on the lookup by
    // team.
    json::array by_team = repo();
    by_team.emplace_back(path_param(fork_team_param, "Fork team slug."));
    paths[cat(prefix, "/forks/team/{", fork_team_param) + "}"] =
        path_item({{"get", operation(cat("Get ", o.lower, " repo fork by team"), cat("get", o.word, "RepoForkByTeam"), "repos",
                                     std::move(by_team), std::nullopt, {{200, ref_response("Fork details.", "Fork")}})}});
}

// The first two members must agree: "team_slug" is the placeholder in the base. The word has to
// stay "Team" for the bodies to offer the "team" pull policy.
const Owner kTeam{"/teams/{team_slug}", "team_slug", "Team slug.", "Team", "team"};
const Owner kUser{"/users/{username}", "username", "User username.", "User", "user"};

}  // namespace

// Runs the same description once per owner form. The bases differ, so no path of the second call
// replaces one of the first, and the words keep the ids apart, as in listTeamRepos and
// listUserRepos.
void add_repo_paths(json::object& paths) {
    add_owner_repo_paths(paths, kTeam);
    add_owner_repo_paths(paths, kUser);
}

// Covers the fork routes of both owner forms and then the lookup by UUID, which names no owner and
// is therefore added once, outside the shared function.
void add_fork_paths(json::object& paths) {
    // The fork owner's parameter takes a "fork_" name where the upstream owner's parameter has the plain one.
    add_fork_family(paths, kTeam, "username", "fork_team_slug");
    // With "username" as the third argument the path would contain {username} twice, once for the
    // upstream owner and once for the fork's. The team lookup has no such clash here, so it keeps
    // the plain "team_slug".
    add_fork_family(paths, kUser, "fork_username", "team_slug");
    paths["/forks/{fork_uuid}"] =
        path_item({{"get", operation("Get a fork by UUID", "getForkByUuid", "repos", params({path_param("fork_uuid", "Fork UUID.")}),
                                     std::nullopt, {{200, ref_response("Fork details.", "Fork")}})}});
}

}  // namespace api::openapi
