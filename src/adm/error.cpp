#include "adm/error.hpp"

#include <cstring>

#include "db/error.hpp"
#include "pg/error.hpp"

namespace adm {
namespace {

// Client and system messages may span lines (libpq adds hints on their own line); the failure line may not.
// Line breaks become single blanks between words; the message's own characters, blanks included, stay as they
// are, so an empty value in a message reads as empty ("parse repository UUID : ...").
std::string one_line(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space && c != ' ' && out.back() != ' ') out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

}  // namespace

AdmError::AdmError(std::string message) : message_(std::move(message)) {}

AdmError::AdmError(std::string message, AdmError cause)
    : message_(std::move(message)), cause_(std::make_shared<const AdmError>(std::move(cause))) {}

AdmError AdmError::context(std::string text) const { return AdmError(std::move(text), *this); }

std::string AdmError::line() const {
    std::string out = one_line(message_);
    for (const AdmError* c = cause(); c; c = c->cause()) {
        out += ": ";
        out += one_line(c->message());
    }
    return out;
}

AdmError from_pg(const pg::Error& error) {
    if (!error.cause.empty() && error.cause != error.message) return AdmError(error.message, AdmError(error.cause));
    return AdmError(error.message);
}

AdmError from_db(const models::DbError& error) {
    auto cause = error.cause();
    if (!cause.empty() && cause != error.message()) return AdmError(error.message(), AdmError(cause));
    return AdmError(error.message());
}

AdmError from_errno(int code) { return AdmError(std::strerror(code)); }

}  // namespace adm
