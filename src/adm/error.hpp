#pragma once
// The error value of every voskarn-adm operation: a message and an optional cause. Operations wrap what they
// receive in a fixed context text, so the printed line reads from the outermost step down to the innermost
// system or server error.
#include <expected>
#include <memory>
#include <string>

namespace pg {
struct Error;
}
namespace models {
class DbError;
}

namespace adm {

class AdmError {
public:
    explicit AdmError(std::string message);
    AdmError(std::string message, AdmError cause);

    const std::string& message() const { return message_; }
    const AdmError* cause() const { return cause_.get(); }

    // A new error whose message is `text` and whose cause is this one.
    AdmError context(std::string text) const;

    // The message, then ": " and each cause in order; always one line.
    std::string line() const;

private:
    std::string message_;
    std::shared_ptr<const AdmError> cause_;
};

template <class T = void>
using AdmResult = std::expected<T, AdmError>;

// A database client error, shown through as the client reports it.
AdmError from_pg(const pg::Error& error);

// A store error, shown by its display text (and the client's cause, when there is one).
AdmError from_db(const models::DbError& error);

// An operating-system error number, shown as the system describes it.
AdmError from_errno(int code);

// Shorthand for the common "wrap the client's error in a context" step.
inline auto with_context(std::string text) {
    return [text = std::move(text)](const pg::Error& e) { return from_pg(e).context(text); };
}

}  // namespace adm
