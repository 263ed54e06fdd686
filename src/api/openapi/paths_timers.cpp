// Timers of one owner scope: list, create, read, update, delete.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// Who may read and who may change the timers of a scope, as its refusals say.
struct TimerAccess {
    std::string_view lower;  // the scope in summaries
    std::string_view read;   // the 403 of the list and the read
    std::string_view write;  // the 403 of the create, the update and the delete
};

TimerAccess timer_access(std::string_view scope_word) {
    // A user's timers are the user's alone and a team's its owners', for reading as for writing.
    constexpr std::string_view not_yours = "The path names another user: only the user manages their own timers.";
    constexpr std::string_view not_owner = "The caller is not an owner of the team.";
    if (scope_word == "User") return {"user", not_yours, not_yours};
    if (scope_word == "Team") return {"team", not_owner, not_owner};
    return {scope_word == "TeamRepo" ? "team repo" : "user repo", "The caller may not read the repository.",
            "The caller may not maintain the repository, or it is archived."};
}

}  // namespace

void add_timer_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params) {
    const std::string S(scope_word), B(base);
    const TimerAccess access = timer_access(scope_word);
    const std::string w(access.lower);
    auto refused = [](std::string_view why) { return ref_response(why, "ErrorBody"); };
    const json::object read_refused = refused(access.read);
    const json::object write_refused = refused(access.write);

    json::array list_params = owner_params;
    // Trimmed before it is compared, as every timer status the endpoints read.
    list_params.emplace_back(with_schema(query_param("status", "Only timers of this status.", false),
                                         trimmed_words({"active", "paused", "completed", "cancelled"})));
    list_params.emplace_back(page_param());
    list_params.emplace_back(per_page_param());
    paths[B] = path_item({{"get", operation("List " + w + " timers", "list" + S + "Timers", "timers", std::move(list_params), std::nullopt,
                                            {{200, json_response("A page of timers, the next run first.", page_response_schema("Timer"))},
                                             {400, refused("A status that is no timer status.")},
                                             {403, read_refused}})},
                          {"post", operation("Create " + w + " timer", "create" + S + "Timer", "timers", owner_params,
                                             json_request_body(schema_ref("TimerCreateRequest")),
                                             {{201, ref_response("Created timer.", "Timer")},
                                              {400, refused("The message, the status or the schedule is not valid.")},
                                              {403, write_refused}})}});

    json::array item = std::move(owner_params);
    item.emplace_back(path_param("timer_uuid", "Timer UUID."));
    paths[B + "/{timer_uuid}"] = path_item(
        {{"get", operation("Get " + w + " timer", "get" + S + "Timer", "timers", item, std::nullopt,
                           {{200, ref_response("Timer.", "Timer")}, {403, read_refused}})},
         {"put",
          operation("Update " + w + " timer", "update" + S + "Timer", "timers", item, json_request_body(schema_ref("TimerUpdateRequest")),
                    {{200, ref_response("Updated timer.", "Timer")},
                     {400, refused("The message, the status or the schedule is not valid, or a finished timer is resumed without one.")},
                     {403, write_refused}})},
         {"delete", operation("Delete " + w + " timer", "delete" + S + "Timer", "timers", std::move(item), std::nullopt,
                              {{204, empty_response("Deleted timer.")}, {403, write_refused}})}});
}

}  // namespace api::openapi
