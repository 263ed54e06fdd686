/*
 * Records a sent form's one-time value through the caller's unit of work, leaving the commit to
 * that caller and returning failures as store errors.
 */
#include "ops/form_once.hpp"

#include "db/form_send.hpp"

namespace ops {

boost::asio::awaitable<Result<void>> note_form_send(UnitOfWork& uow, const models::User& actor, const std::string& form,
                                                    const std::string& once, const std::string& place) {
    auto noted = co_await models::form_send::note(uow.db(), actor.id, form, once, place);
    if (!noted) co_return store_fail(std::move(noted.error()));
    co_return Result<void>{};
}

}  // namespace ops
