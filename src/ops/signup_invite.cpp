#include "ops/signup_invite.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "core/validation.hpp"
#include "ops/unit_of_work.hpp"

namespace asio = boost::asio;

namespace ops::signup_invite {

namespace {

OpError not_found(std::string code) { return OpError::not_found(std::move(code), "Signup invite not found."); }

std::optional<std::string> normalise_email(const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    auto trimmed = base::unicode::trim(*email);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<models::DateTime> expiry_of(const std::string& text) {
    auto parsed = core::validation::parse_expires_at(text);
    if (!parsed) return fail(OpError::invalid("signup_invite", parsed.error()));
    return models::DateTime{*parsed};
}

OpError write_error(models::DbError e) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        if (c == "valid_signup_invite_email") return OpError::conflict("constraint_violation", "Enter a valid email address or leave it blank.");
        if (c == "unique_signup_invite_email")
            return OpError::conflict("constraint_violation", "A pending invite for this email address already exists.");
        if (c == "signup_invite_status_accepted_at") return OpError::conflict("constraint_violation", "An accepted invite cannot be withdrawn.");
    }
    return OpError::store(std::move(e));
}

// The invite to change, locked until the unit of work ends: neither withdrawn nor accepted, then or meanwhile.
asio::awaitable<Result<models::SignupInvite>> changeable(UnitOfWork& uow, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::lock_by_uuid(uow.db(), uuid);
    if (!invite) {
        if (invite.error().is(models::DbError::Kind::NotFound)) co_return fail(not_found("not_found"));
        co_return store_fail(std::move(invite.error()));
    }
    if (invite->status == models::SignupInviteStatus::Deleted) co_return fail(not_found("signup_invite"));
    if (invite->status == models::SignupInviteStatus::Accepted)
        co_return fail(OpError::conflict("signup_invite_accepted", "Accepted signup invites cannot be changed."));
    co_return std::move(*invite);
}

asio::awaitable<Result<models::SignupInviteDetail>> detail(pg::Executor db, const pg::Uuid& uuid) {
    auto found = co_await models::signup_invite::find_detail_by_uuid(db, uuid);
    if (!found) co_return store_fail(std::move(found.error()));
    co_return std::move(*found);
}

}  // namespace

Result<void> require_staff(const models::User& actor) {
    if (actor.is_staff.value) return {};
    return fail(OpError::forbidden("staff_only", "Only available to staff."));
}

asio::awaitable<Result<models::SignupInviteDetail>> find(pg::Executor db, const pg::Uuid& uuid) {
    auto invite = co_await models::signup_invite::find_by_uuid(db, uuid);
    if (!invite) {
        if (invite.error().is(models::DbError::Kind::NotFound)) co_return fail(not_found("not_found"));
        co_return store_fail(std::move(invite.error()));
    }
    if (invite->status == models::SignupInviteStatus::Deleted) co_return fail(not_found("signup_invite"));
    co_return co_await detail(db, uuid);
}

asio::awaitable<Result<models::SignupInviteDetail>> create(const core::state::AppState& state, const models::User& actor,
                                                           const CreateInput& input) {
    auto staff = require_staff(actor);
    if (!staff) co_return fail(std::move(staff.error()));
    const auto email = normalise_email(input.email);
    auto expiry = expiry_of(input.expires_at);
    if (!expiry) co_return fail(std::move(expiry.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    const models::NewSignupInvite values{actor.id, *expiry, email};
    auto created = co_await models::signup_invite::create(uow->db(), values);
    if (!created) co_return fail(write_error(std::move(created.error())));
    auto shown = co_await detail(uow->db(), created->uuid);
    if (!shown) co_return fail(std::move(shown.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*shown);
}

asio::awaitable<Result<models::SignupInviteDetail>> update(const core::state::AppState& state, const models::User& actor,
                                                           const pg::Uuid& uuid, const UpdateInput& input) {
    auto staff = require_staff(actor);
    if (!staff) co_return fail(std::move(staff.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto invite = co_await changeable(*uow, uuid);
    if (!invite) co_return fail(std::move(invite.error()));
    models::SignupInviteChanges changes;
    if (input.email_set) {
        changes.email_set = true;
        changes.email = normalise_email(input.email);
    }
    if (input.expires_at) {
        auto expiry = expiry_of(*input.expires_at);
        if (!expiry) co_return fail(std::move(expiry.error()));
        changes.expires_at = *expiry;
    }
    auto updated = co_await models::signup_invite::update(uow->db(), invite->id, changes);
    if (!updated) co_return fail(write_error(std::move(updated.error())));
    auto shown = co_await detail(uow->db(), uuid);
    if (!shown) co_return fail(std::move(shown.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*shown);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid) {
    auto staff = require_staff(actor);
    if (!staff) co_return fail(std::move(staff.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto invite = co_await changeable(*uow, uuid);
    if (!invite) co_return fail(std::move(invite.error()));
    auto withdrawn = co_await models::signup_invite::set_status(uow->db(), invite->id, models::SignupInviteStatus::Deleted);
    if (!withdrawn) co_return store_fail(std::move(withdrawn.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

}  // namespace ops::signup_invite
