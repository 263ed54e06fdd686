/*
 * Runs each change to a rate-limit rule as one unit of work: begin, settle that the caller is
 * staff, write the row, commit, and then signal the limiter. The overloads taking a User wrap it
 * in a Caller and go through the same steps as those taking a Caller, so each operation has its
 * rules in one place. Creation and change share one check of the values, and store errors from the
 * lookup and the writes pass through one translation. A failed step returns its error before the
 * limiter is signalled.
 */
#include "ops/rate_limit.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "core/validation.hpp"
#include "limits/rate_limiter.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace ops::rate_limit {

namespace {

OpError invalid(std::string message) { return OpError::invalid(Reason::RateLimitSettingInvalid, std::move(message)); }

OpError rule_not_found() { return OpError::not_found(Reason::NotFound, "Rate limit not found."); }

// Tests scope, then count, then window, and reports the first failure alone: a blank scope with a
// count of 0 is answered "Scope is required.". Gives back the trimmed scope as a string of its
// own; callers store that and not the raw input, or "api" and "api " would be kept as two scopes.
Result<std::string> validate(const std::string& scope, std::int32_t max_requests, std::int32_t window_seconds) {
    auto trimmed = base::unicode::trim(scope);
    if (trimmed.empty()) return fail(invalid("Scope is required."));
    // The length is taken after trimming, so blanks around the scope do not count towards the
    // limit.
    if (auto long_text = core::validation::too_long("scope", trimmed, core::validation::text_limit::kScope))
        return fail(invalid(std::move(*long_text)));
    if (max_requests < 1) return fail(invalid("Maximum requests must be a positive integer."));
    if (window_seconds < 1) return fail(invalid("Window seconds must be a positive integer."));
    return std::string(trimmed);
}

// The constraint name must match the one in the database: under another name a duplicate scope
// would come back as a plain store error. Leaving uniqueness to the constraint also covers two
// creations at once, which a lookup beforehand could both let through.
OpError write_error(models::DbError e) {
    if (e.is(models::DbError::Kind::NotFound)) return rule_not_found();
    if (e.is(models::DbError::Kind::Constraint) && e.constraint_name() == "rate_limit_setting_scope_key")
        return OpError::conflict(Reason::Constraint, "A rate limit for that scope already exists.");
    return OpError::store(std::move(e));
}

void tell(const limits::RateLimiter* limiter) {
    if (limiter) limiter->rules_changed();
}

}  // namespace

// Judges nobody: whoever calls this applies the access rule, as find_for_staff does for changes
// and deletions.
asio::awaitable<Result<models::RateLimitSetting>> find(pg::Executor db, const pg::Uuid& uuid) {
    auto rule = co_await models::rate_limit_setting::find_by_uuid(db, uuid);
    if (!rule) co_return fail(write_error(std::move(rule.error())));
    co_return std::move(*rule);
}

namespace {

// The rule's creation, for a caller judged in the unit's first round: the staff rule comes before the input's.
asio::awaitable<Result<models::RateLimitSetting>> create_for(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                             Caller& caller, const RuleInput& input,
                                                             const FormOnce<models::RateLimitSetting>& once) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto actor = co_await user::staff_actor(*uow);
    if (!actor) co_return fail(std::move(actor.error()));
    // An absent field becomes a value that validate refuses: "" for the scope, 0 for either
    // number. This is what lets the write below dereference max_requests and window_seconds
    // untested; a fallback of 1 here would break that.
    auto scope = validate(input.scope.value_or(""), input.max_requests.value_or(0), input.window_seconds.value_or(0));
    if (!scope) co_return fail(std::move(scope.error()));
    auto created = co_await models::rate_limit_setting::create(uow->db(), *scope, *input.max_requests, *input.window_seconds,
                                                               input.is_enabled.value_or(true));
    if (!created) co_return fail(write_error(std::move(created.error())));
    // Noted in the rule's own unit and ahead of the commit, so a failure here returns with the
    // rule uncommitted too.
    auto noted = co_await note_form_once(*uow, **actor, once, *created);
    if (!noted) co_return fail(std::move(noted.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    tell(limiter);
    co_return std::move(*created);
}

// The rule a change names, read beside the caller's token; staff judged before the rule's absence.
asio::awaitable<Result<models::RateLimitSetting>> find_for_staff(UnitOfWork& uow, const pg::Uuid& uuid) {
    // A failed lookup is held rather than returned here, so a caller who is not staff gets the
    // same refusal whether or not the uuid names a rule.
    auto rule = co_await find(uow.db(), uuid);
    auto actor = co_await user::staff_actor(uow);
    if (!actor) co_return fail(std::move(actor.error()));
    co_return rule;
}

}  // namespace

asio::awaitable<Result<models::RateLimitSetting>> create(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                         Caller& caller, const RuleInput& input) {
    const FormOnce<models::RateLimitSetting> none;
    co_return co_await create_for(state, limiter, caller, input, none);
}

asio::awaitable<Result<models::RateLimitSetting>> create(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                         const models::User& actor, const RuleInput& input) {
    // The caller and the empty form are passed by reference, so they must outlive the work: they
    // sit in this coroutine's frame, which co_await keeps until create_for is done. Returning the
    // awaitable without awaiting it would leave both references dangling.
    Caller caller(actor);
    const FormOnce<models::RateLimitSetting> none;
    co_return co_await create_for(state, limiter, caller, input, none);
}

asio::awaitable<Result<models::RateLimitSetting>> create(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                         const models::User& actor, const RuleInput& input,
                                                         const FormOnce<models::RateLimitSetting>& once) {
    Caller caller(actor);
    co_return co_await create_for(state, limiter, caller, input, once);
}

asio::awaitable<Result<models::RateLimitSetting>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                         Caller& caller, const pg::Uuid& uuid, const RuleInput& input) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto rule = co_await find_for_staff(*uow, uuid);
    if (!rule) co_return fail(std::move(rule.error()));
    // Stored values fill the gaps before the check, so the rule is judged as it will be stored:
    // with 100 requests per 60 seconds stored and only max_requests given as 20, validate sees 20
    // and 60. A given 0 is not an absent value; it is kept and refused.
    const auto max_requests = input.max_requests.value_or(rule->max_requests);
    const auto window_seconds = input.window_seconds.value_or(rule->window_seconds);
    auto scope = validate(input.scope.value_or(rule->scope), max_requests, window_seconds);
    if (!scope) co_return fail(std::move(scope.error()));
    auto updated = co_await models::rate_limit_setting::update(uow->db(), rule->id, *scope, max_requests, window_seconds,
                                                               input.is_enabled.value_or(rule->is_enabled));
    if (!updated) co_return fail(write_error(std::move(updated.error())));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    tell(limiter);
    co_return std::move(*updated);
}

asio::awaitable<Result<models::RateLimitSetting>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                         const models::User& actor, const pg::Uuid& uuid, const RuleInput& input) {
    Caller caller(actor);
    // A Caller argument selects the overload above, so this does not call itself.
    co_return co_await update(state, limiter, caller, uuid, input);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const limits::RateLimiter* limiter, Caller& caller,
                                     const pg::Uuid& uuid) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto rule = co_await find_for_staff(*uow, uuid);
    if (!rule) co_return fail(std::move(rule.error()));
    // Deletes by the id read in this same unit; a rule the lookup did not find has already been
    // answered with an error, not taken as deleted.
    auto removed = co_await models::rate_limit_setting::remove(uow->db(), rule->id);
    if (!removed) co_return fail(write_error(std::move(removed.error())));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    tell(limiter);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const limits::RateLimiter* limiter, const models::User& actor,
                                     const pg::Uuid& uuid) {
    Caller caller(actor);
    co_return co_await remove(state, limiter, caller, uuid);
}

}  // namespace ops::rate_limit
