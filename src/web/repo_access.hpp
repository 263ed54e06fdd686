#pragma once
// The web face's words for the shared repository access decision: one mapping for every page that reads a
// repository (a visitor is sent to sign in, a signed-in stranger is refused by the standing it lacks).
#include <optional>
#include <string>
#include <string_view>

#include "core/access.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace web::access {

// None when the decision lets the viewer read. Otherwise: NotFound "repo with slug '<slug>' not found" for
// a repository that does not exist for the viewer, the sign-in redirect (to `signin_target`, else the
// request's own) for nobody, Forbidden "team_member" or "repo_owner" for a signed-in viewer without rights.
std::optional<WebError> read_refusal(const core::access::Decision& decision, const RequestContext& ctx,
                                     const std::optional<std::string>& signin_target, bool team_owned, std::string_view slug);

}  // namespace web::access
