/*
 * Fills the JSON objects that show a pull review and a user, with times as RFC 3339 text and
 * absent values kept as null members, so the set of keys stays the same.
 */
#include "mcp/tools/review_view.hpp"

#include "base/time.hpp"
#include "core/access.hpp"
#include "db/enums.hpp"
#include "repo_access/decide.hpp"

namespace mcp::tools::collab {

void serialize_review_fields(boost::json::object& o, const models::RepoPullReview& review) {
    o["uuid"] = review.uuid.to_string();
    o["status"] = models::word(review.status);
    o["body"] = review.body;
    o["created_at"] = base::time::format_rfc3339(review.created_at.value);
    if (review.updated_at) o["updated_at"] = base::time::format_rfc3339(review.updated_at->value);
    else o["updated_at"] = nullptr;
}

boost::json::object user_object(const models::User& user, const models::User& viewer) {
    // One decision, made from the viewer and the shown user's id, governs both the e-mail address
    // and the staff flag.
    const bool privileged = core::access::sees_contact_of(repo_access::viewer_of(viewer), user.id.value);
    boost::json::object o;
    o["uuid"] = user.uuid.value.to_string();
    o["username"] = user.username.value;
    if (privileged) o["email"] = user.email.value;
    else o["email"] = nullptr;
    o["name"] = user.name;
    o["activity"] = user.activity;
    if (user.activity_updated_at) o["activity_updated_at"] = base::time::format_rfc3339(user.activity_updated_at->value);
    else o["activity_updated_at"] = nullptr;
    // False can mean two things: the user is not staff, or the viewer may not know. A staff author
    // seen by an unprivileged viewer reads as false.
    o["is_staff"] = privileged && user.is_staff.value;
    o["is_active"] = user.is_active.value;
    o["ping_mentions_enabled"] = user.ping_mentions_enabled;
    o["ping_mentions_team_only"] = user.ping_mentions_team_only;
    o["browser_notifications_enabled"] = user.browser_notifications_enabled;
    o["created_at"] = base::time::format_rfc3339(user.created_at.value);
    return o;
}

}  // namespace mcp::tools::collab
