#pragma once
// The parts of the API description document, one file each: the component schemas and the families of paths.
// Each adds its entries to the map it is given; the document writes every map with sorted keys, so the order
// of the calls never shows.
#include <string>
#include <string_view>

#include "api/openapi/builders.hpp"
#include "core/validation.hpp"

namespace api::openapi {

// The longest texts the server takes, declared as the `maxLength` of the request members that carry them.
namespace text_limit = core::validation::text_limit;

// Component schemas (schemas.cpp, record_schemas.cpp).
json::object first_batch_schemas();
void add_second_batch_schemas(json::object& schemas);
json::object lock_ticket_schema();
json::object attachment_response_schema();
// The timer view and the create and update bodies, for the timer description beside the document.
void add_timer_schemas(json::object& schemas);

// The two owner forms of a repository path.
struct RepoOwner {
    std::string prefix;            // "/teams/{team_slug}/repos/{repo_slug}"
    std::string_view param;        // "team_slug"
    std::string_view description;  // "Team slug."
    std::string_view word;         // "Team": the word in operation ids
    std::string_view lower;        // "team": the word in summaries
};
RepoOwner team_repo_owner();
RepoOwner user_repo_owner();
// The owner parameter alone, then the owner parameter and `repo_slug`.
json::object owner_param(const RepoOwner& owner);
json::array repo_params(const RepoOwner& owner);

// Path families, in the order the document is put together.
void add_user_team_paths(json::object& paths);
void add_event_settings_paths(json::object& paths);
void add_repo_paths(json::object& paths);
void add_upload_paths(json::object& paths, const RepoOwner& owner);
void add_fork_paths(json::object& paths);
void add_pull_paths(json::object& paths, const RepoOwner& owner);
void add_protection_paths(json::object& paths, const RepoOwner& owner);
void add_review_paths(json::object& paths, const RepoOwner& owner);
void add_thread_paths(json::object& paths, const RepoOwner& owner);
void add_upload_group_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params);
void add_attachment_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params);
void add_lock_ticket_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params);
void add_skill_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params);
// The timer routes of one owner scope: not in the document, only in the timer description beside it.
void add_timer_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params);

// The errors every operation of a kind can answer, as ErrorBody: 401 and 403 for an operation that reads
// credentials (none, or a token that is not valid; a token revoked or expired, or an inactive user), 404 for
// one that names a record in its path (a user, team, repository or anything inside one that does not exist or
// is hidden from the caller; not where the path can only name the caller, as a user's own timer list does),
// 500 everywhere (the database or the disk failed). Answers an operation lists itself stay as they are. Then
// the plain-text refusals of the request readers: 400 where a path or query is read, 400 and 413 where a body
// is, 415 and 422 where that body is JSON.
void add_error_answers(json::object& paths);
// The refusals particular to some operations (operation_refusals.cpp); added before the errors above.
void add_operation_refusals(json::object& paths);

}  // namespace api::openapi
