#pragma once
// The route table of a person's own area (/profile): each section adds its routes through its own function
// here, so a later section (repositories, timers, skills) is one more merge.
#include "http/router.hpp"

namespace web::profile {

http::Router router();

}  // namespace web::profile
