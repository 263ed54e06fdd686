/*
 * Writes a timer's opening keys into the caller's object, ahead of those added later.
 */
#include "face/timer_view.hpp"

#include "ops/timers/steps.hpp"

namespace face {

void timer_view_head(boost::json::object& o, const models::Timer& t) {
    o["uuid"] = t.uuid.to_string();
    o["message"] = t.message;
    // A repo id wins over a team id when both are set.
    o["scope"] = t.repo_id ? "repo" : t.team_id ? "team" : "user";
    o["schedule_kind"] = models::word(t.schedule_kind);
    o["schedule"] = ops::timer_ops::describe_schedule(t);
}

}  // namespace face
