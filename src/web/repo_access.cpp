#include "web/repo_access.hpp"

#include "web/guards.hpp"
#include "web/op_error.hpp"

namespace web::access {

std::optional<WebError> read_refusal(const core::access::Decision& decision, const RequestContext& ctx,
                                     const std::optional<std::string>& signin_target, bool team_owned, std::string_view slug) {
    using core::access::Refusal;
    if (decision.read) return std::nullopt;
    switch (*decision.read.refusal) {
        case Refusal::SignInRequired: return session::signin_redirect_for(ctx, signin_target);
        // A signed-in stranger is told which standing the private repository asks for; only a repository
        // that is not there for anyone reads as missing.
        case Refusal::NoReadAccess:
        case Refusal::Archived:
        case Refusal::NoWriteAccess:
        case Refusal::NoManageAccess:
            return web_refusal(WebError::Kind::Forbidden, team_owned ? ops::Reason::TeamMemberRequired : ops::Reason::OwnerRequired);
        case Refusal::NotFound: break;
    }
    return WebError(WebError::Kind::NotFound, "repo with slug '" + std::string(slug) + "' not found");
}

}  // namespace web::access
