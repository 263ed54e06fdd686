// Lock tickets of one lock scope: acquire, read, heartbeat, release.
#include <string>
#include <vector>

#include "api/openapi/families.hpp"

namespace api::openapi {

namespace {

// A JSON answer that also tells the client when to come back.
json::object retry_after_response(std::string_view description, json::value schema) {
    // The header is added to the finished JSON answer. When add_connection_cap later adds its
    // plain text to a 503 built here, it finds `headers` present and leaves this description in
    // place.
    json::object response = json_response(description, std::move(schema));
    json::object header{{"description", "Suggested seconds before polling or retrying."},
                        {"schema", json::object{{"type", "integer"}, {"minimum", 1}}}};
    response["headers"] = json::object{{"Retry-After", std::move(header)}};
    return response;
}

}  // namespace

// `base` must already end in or contain `{lock_name}` beside the owner placeholders, since only
// the parameter is added here, not the path segment.
void add_lock_ticket_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params) {
    const std::string S(scope_word), B(base);
    json::array list = std::move(owner_params);
    list.emplace_back(path_param("lock_name", "Lock name."));
    // Kept in a variable so that it can be trimmed before the operation takes it. For the scope
    // "User" the statuses 200, 201, 403 and 503 remain; any other scope word keeps all six.
    Responses acquired = {
        {200, ref_response("The ticket an earlier request with the same request_uuid made, no longer held or waiting.", "LockTicket")},
        {201, ref_response("Lock acquired.", "LockTicket")},
        {202, retry_after_response("Lock wait queued.", schema_ref("LockTicket"))},
        {403, ref_response("The caller may not take locks in this scope.", "ErrorBody")},
        {409, ref_response("Lock busy or deadlock.", "ErrorBody")},
        {503, retry_after_response("Lock graph busy.", schema_ref("ErrorBody"))}};
    // In a user's own scope only that user takes locks, and a hold is re-entrant: nobody waits or is refused there.
    if (scope_word == "User") std::erase_if(acquired, [](const auto& r) { return r.first == 202 || r.first == 409; });
    paths[B] = path_item({{"post", operation("Acquire a " + S + " lock", "acquire" + S + "Lock", "locks", list,
                                             json_request_body(schema_ref("AcquireLockRequest")), std::move(acquired))}});
    // Added after the acquire operation is built, because that path names no ticket.
    list.emplace_back(path_param("ticket_uuid", "Public lock ticket UUID."));
    // The 400 and 503 of these three come from the refusals table; only the heartbeat has an error
    // of its own here, the 410 for a lease that ran out. Braced lists are evaluated left to right,
    // so the list may be moved only in the last entry: reordering the methods means moving the
    // `std::move` too.
    paths[B + "/{ticket_uuid}"] = path_item(
        {{"get", operation("Get a " + S + " lock ticket", "get" + S + "LockTicket", "locks", list, std::nullopt,
                           {{200, ref_response("Lock ticket.", "LockTicket")}})},
         {"put",
          operation("Heartbeat a " + S + " lock ticket", "heartbeat" + S + "LockTicket", "locks", list,
                    json_request_body(schema_ref("HeartbeatLockRequest")),
                    {{200, ref_response("Renewed lock ticket.", "LockTicket")}, {410, ref_response("Lock lease expired.", "ErrorBody")}})},
         {"delete", operation("Release a " + S + " lock ticket", "release" + S + "LockTicket", "locks", std::move(list), std::nullopt,
                              {{204, empty_response("Released or cancelled.")}})}});
}

}  // namespace api::openapi
