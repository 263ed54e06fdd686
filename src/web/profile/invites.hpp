#pragma once
// A person's own sign-up invites (/profile/invites), open only while the site lets anyone invite: the list,
// creation within the site's limits, and one invite's page with its update and delete actions. Changes go
// through the invite operations; an accepted invite is changed no more.
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "db/signup_invite.hpp"
#include "http/router.hpp"
#include "web/page.hpp"

namespace web::profile_invites {

// "1h", "1d" or "3d" exactly (callers trim) from now; none for any other text.
std::optional<base::time::Timestamp> expires_at_from_choice(std::string_view choice);
// The choice preselected for an invite: "1h" up to two hours left (expired ones too), "1d" up to two days,
// "3d" beyond.
std::string default_expires_in(const models::SignupInviteDetail& detail, base::time::Timestamp now);
// How an invite's status shows: "Pending" (text-bg-info), "Accepted" (text-bg-success), "Deleted"
// (text-bg-secondary), or "Expired" (text-bg-danger) for a pending one past its time.
struct InviteBadge {
    std::string_view label;
    std::string_view badge_class;
    bool expired = false;
};
InviteBadge invite_badge(const models::SignupInvite& invite, base::time::Timestamp now);
// "-created" and the other five sort texts, exactly.
std::optional<models::SignupInviteSort> parse_invite_sort(std::string_view text);

PageTask invites_page(http::Request& req);
PageTask new_invite_page(http::Request& req);
PageTask create_invite(http::Request& req);
PageTask invite_page(http::Request& req);
PageTask update_invite(http::Request& req);
PageTask delete_invite(http::Request& req);

http::Router router();

}  // namespace web::profile_invites
