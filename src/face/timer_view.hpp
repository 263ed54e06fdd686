#pragma once
// The members every face's view of a timer opens with.
#include <boost/json/object.hpp>

#include "db/timer.hpp"

namespace face {

// uuid, message, scope ("user", "team" or "repo"), schedule_kind and schedule (the schedule in words), in
// that order.
void timer_view_head(boost::json::object& out, const models::Timer& timer);

}  // namespace face
