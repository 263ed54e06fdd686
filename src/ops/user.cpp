#include "ops/user.hpp"

#include <fmt/format.h>

#include <utility>

#include "db/fetch.hpp"
#include "events/event_emit.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user_lookup.hpp"

namespace asio = boost::asio;

namespace ops::user {

namespace {

constexpr std::string_view kLockActiveStaff =
    "select count(*)::bigint as n from (select id from user_ where is_staff and is_active for update) as staff";

std::int64_t read_count(const pg::Row& row) { return row.get<std::int64_t>("n"); }

// Locks the rows of the active staff users until the transaction ends and counts them: a change that takes
// staff away from one of them counts after the changes before it.
asio::awaitable<models::DbResult<std::int64_t>> lock_active_staff_count(pg::Executor db) {
    co_return co_await models::fetch::one(db, kLockActiveStaff, read_count);
}

// The refusals of the account rules that users cause, in the caller's words; `username` and `email` as sent.
OpError account_write_error(models::DbError e, std::string_view username, std::string_view email) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        std::optional<std::string> msg;
        if (c == "valid_user_username") msg = fmt::format("username '{}' must be 2-20 characters of letters, numbers, '_' or '-'", username);
        else if (c == "reserved_user_username") msg = fmt::format("username '{}' is reserved", username);
        else if (c == "unique_user_username") msg = fmt::format("user with username '{}' already exists", username);
        else if (c == "unique_user_email") msg = fmt::format("user with email '{}' already exists", email);
        if (msg) return OpError::conflict("constraint_violation", std::move(*msg));
        if (c == "valid_user_email") return OpError::invalid("email", fmt::format("email '{}' is not a valid email address", email));
    }
    return OpError::store(std::move(e));
}

bool changed(const models::User& before, const models::User& after) {
    return before.username.value != after.username.value || before.email.value != after.email.value || before.name != after.name ||
           before.is_staff.value != after.is_staff.value || before.is_active.value != after.is_active.value;
}

// Refuses a change that takes staff or activity from the last active staff user. The active staff rows stay
// locked until the unit of work ends, so two such changes at once cannot both pass.
asio::awaitable<Result<void>> keep_a_staff_user(UnitOfWork& uow, const models::User& target, bool loses_staff) {
    if (!loses_staff || !target.is_staff.value || !target.is_active.value) co_return Result<void>{};
    auto staff = co_await lock_active_staff_count(uow.db());
    if (!staff) co_return store_fail(std::move(staff.error()));
    if (*staff <= 1) co_return fail(last_staff());
    co_return Result<void>{};
}

OpError staff_only() { return OpError::forbidden("staff_only", "Only available to staff."); }

}  // namespace

OpError last_staff() { return OpError::conflict("last_staff", "At least one active staff user must remain."); }

Result<void> require_staff_or_self(const models::User& actor, std::string_view username) {
    if (actor.is_staff.value || actor.username.value == username) return {};
    return fail(OpError::forbidden("staff_or_self", "Only available to the user themselves."));
}

asio::awaitable<Result<models::User>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input) {
    if (!actor.is_staff.value) co_return fail(staff_only());
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto created = co_await models::user::create(uow->db(), input.username, input.email, input.name, input.is_staff);
    if (!created) co_return fail(account_write_error(std::move(created.error()), input.username, input.email));
    const UnitOfWork::Emit emit = [&](pg::Executor sp) { return event_emit::emit_user_created(sp, *created); };
    co_await uow->event(emit);
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*created);
}

asio::awaitable<Result<models::User>> update(const core::state::AppState& state, const models::User& actor, std::string_view username,
                                             const models::UserUpdate& changes) {
    if (!actor.is_staff.value) {
        if (changes.is_staff) co_return fail(OpError::forbidden("staff_only_fields", "These fields cannot be updated."));
        if (changes.username) co_return fail(OpError::forbidden("staff_only_fields", "Username cannot be updated."));
    }
    auto self = require_staff_or_self(actor, username);
    if (!self) co_return fail(std::move(self.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto target = co_await find_user(uow->db(), username);
    if (!target) co_return fail(std::move(target.error()));
    const bool loses_staff = changes.is_staff == false || changes.is_active == false;
    auto kept = co_await keep_a_staff_user(*uow, *target, loses_staff);
    if (!kept) co_return fail(std::move(kept.error()));
    auto updated = co_await models::user::update(uow->db(), *target, changes);
    if (!updated) co_return fail(account_write_error(std::move(updated.error()), changes.username.value_or(""), changes.email.value_or("")));
    if (changed(*target, *updated)) {
        const UnitOfWork::Emit emit = [&](pg::Executor sp) { return event_emit::emit_user_updated(sp, actor, *updated); };
        co_await uow->event(emit);
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*updated);
}

asio::awaitable<Result<models::User>> deactivate(const core::state::AppState& state, const models::User& actor, std::string_view username) {
    auto self = require_staff_or_self(actor, username);
    if (!self) co_return fail(std::move(self.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto target = co_await find_user(uow->db(), username);
    if (!target) co_return fail(std::move(target.error()));
    auto kept = co_await keep_a_staff_user(*uow, *target, true);
    if (!kept) co_return fail(std::move(kept.error()));
    auto done = co_await models::user::deactivate(uow->db(), target->id);
    if (!done) co_return store_fail(std::move(done.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*done);
}

asio::awaitable<Result<void>> set_password(const core::state::AppState& state, const models::User& actor, std::string_view username,
                                           const PasswordInput& input) {
    auto self = require_staff_or_self(actor, username);
    if (!self) co_return fail(std::move(self.error()));
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto target = co_await find_user(uow->db(), username);
    if (!target) co_return fail(std::move(target.error()));
    const OpError wrong = OpError::invalid("password", "Invalid password.");
    if (target->id == actor.id) {
        if (!input.current) co_return fail(wrong);
        auto verified = co_await models::user::verify_password(uow->db(), target->id, *input.current);
        if (!verified && !verified.error().is(models::DbError::Kind::Password)) co_return store_fail(std::move(verified.error()));
        if (!verified || !*verified) co_return fail(wrong);
    }
    auto stored = co_await models::user::set_hashed_password(uow->db(), *target, input.password);
    if (!stored) {
        if (stored.error().is(models::DbError::Kind::Password)) co_return fail(wrong);
        co_return store_fail(std::move(stored.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

}  // namespace ops::user
