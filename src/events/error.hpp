#pragma once
// The error of rendering and publishing events: a message, and the cause it summarises when there is one.
// Callers only log it or turn it into an internal error.
#include <string>

#include "db/error.hpp"

namespace events_server {

struct EventError {
    std::string message;
    std::string cause;

    static EventError from_db(const models::DbError& e) { return EventError{e.message(), e.cause()}; }
    // "message: cause", or the message alone.
    std::string display() const { return cause.empty() ? message : message + ": " + cause; }
};

}  // namespace events_server
