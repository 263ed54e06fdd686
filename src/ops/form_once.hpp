#pragma once
// A page form's one-time value: the same form sent twice makes one record. The operation that makes the
// record notes the value with the record's page in its own unit of work, so both commit or neither does; a
// second send of the value fails there on the stored key, and its face lands on the page of the first.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/user.hpp"
#include "ops/error.hpp"
#include "ops/unit_of_work.hpp"

namespace ops {

// No value (an API call, a page opened before forms carried one) notes nothing.
template <class T>
struct FormOnce {
    std::string value;
    // The form the value came with (its action path): the value lands only a send of the same form.
    std::string form;
    // The path of the page that shows the record made.
    std::function<std::string(const T&)> place;
};

// Notes that `actor` sent the form `form` with value `once`, which made the record shown at `place`.
boost::asio::awaitable<Result<void>> note_form_send(UnitOfWork& uow, const models::User& actor, const std::string& form,
                                                    const std::string& once, const std::string& place);

template <class T>
boost::asio::awaitable<Result<void>> note_form_once(UnitOfWork& uow, const models::User& actor, const FormOnce<T>& once, const T& made) {
    if (once.value.empty() || !once.place) co_return Result<void>{};
    co_return co_await note_form_send(uow, actor, once.form, once.value, once.place(made));
}

}  // namespace ops
