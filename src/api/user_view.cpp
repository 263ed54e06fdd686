/*
 * Builds the JSON form of a user from the serialized record, then hides the e-mail from viewers
 * without contact access.
 */
#include "api/user_view.hpp"

#include "core/access.hpp"
#include "repo_access/decide.hpp"

namespace api::user_view {

boost::json::object to_json(const models::User& u) {
    auto o = models::user::serialize_user(u);
    o.erase("browser_notifications_enabled");
    return o;
}

boost::json::object to_json_for(const models::User& user, const models::User& viewer) {
    auto o = to_json(user);
    // Overwritten rather than erased, so the key stays present.
    if (!core::access::sees_contact_of(repo_access::viewer_of(viewer), user.id.value)) o["email"] = nullptr;
    return o;
}

}  // namespace api::user_view
