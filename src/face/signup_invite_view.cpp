/*
 * Builds the JSON object of an invite from its detail record, with times as RFC 3339 text and an
 * absent optional value written as null, so a reader finds the same ten keys whatever the invite's
 * state.
 */
#include "face/signup_invite_view.hpp"

#include "base/time.hpp"

namespace face {

namespace {

boost::json::value time_or_null(const std::optional<models::DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value));
}

}  // namespace

boost::json::object signup_invite_view(const models::SignupInviteDetail& d) {
    const auto& i = d.invite;
    boost::json::object o;
    o["uuid"] = i.uuid.to_string();
    o["created_at"] = base::time::format_rfc3339(i.created_at.value);
    o["expires_at"] = base::time::format_rfc3339(i.expires_at.value);
    o["status"] = models::word(i.status);
    o["email"] = i.email ? boost::json::value(*i.email) : boost::json::value(nullptr);
    o["accepted_at"] = time_or_null(i.accepted_at);
    o["created_by_uuid"] = d.created_by_uuid.to_string();
    o["created_by_username"] = d.created_by_username.value;
    // The user's uuid and name are tested separately, so either can be null without the other.
    o["user_uuid"] = d.user_uuid ? boost::json::value(d.user_uuid->to_string()) : boost::json::value(nullptr);
    o["user_username"] = d.user_username ? boost::json::value(d.user_username->value) : boost::json::value(nullptr);
    return o;
}

}  // namespace face
