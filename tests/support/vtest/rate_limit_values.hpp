#pragma once
// Values the rate limiter's tests write by hand: a user's UUID and a client address from their texts.
#include <stdexcept>
#include <string>

#include "base/uuid.hpp"
#include "db/ids.hpp"
#include "limits/subject.hpp"

namespace vtest {

inline models::UserUuid user_uuid(const char* text) { return models::UserUuid{*base::uuid::parse(text)}; }

inline limits::subject::IpAddress ip(const char* text) {
    auto a = limits::subject::IpAddress::parse(text);
    if (!a) throw std::runtime_error(std::string("not an address: ") + text);
    return *a;
}

}  // namespace vtest
