#pragma once
// The item of the event broadcast channel: one stored event, rendered once and shared by every stream.
#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct TailEventEnvelope {
    std::int64_t event_id = 0;
    std::string kind;
    std::vector<std::string> scopes;  // "repo:1", "pull:1/2", ...
    std::string json_payload;         // the event's JSON text
    std::string html_payload;         // the event rendered by its template (empty when none)
};

}  // namespace core
