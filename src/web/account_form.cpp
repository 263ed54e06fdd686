#include "web/account_form.hpp"

#include "base/unicode.hpp"
#include "core/validation.hpp"

namespace web::auth {

bool is_username_shape(std::string_view text) {
    if (text.size() < 2 || text.size() > 20) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_email_shape(std::string_view text) {
    auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
    if (text.find('@', at + 1) != std::string_view::npos) return false;
    for (unsigned char c : text) {
        if (c <= 32 || c == 127) return false;
    }
    std::string_view domain = text.substr(at + 1);
    return domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

bool is_account_email(std::string_view text) {
    if (!is_email_shape(text)) return false;
    const auto at = text.find('@');
    return base::unicode::scalar_count(text.substr(0, at)) <= 64 && base::unicode::scalar_count(text.substr(at + 1)) <= 255;
}

bool account_fields_valid(std::string_view username, std::string_view name, std::string_view email, std::string_view password,
                          std::string_view csrf_token) {
    return is_username_shape(username) && base::unicode::scalar_count(name) >= 1 && is_email_shape(email) &&
           base::unicode::scalar_count(password) >= 1 && base::unicode::scalar_count(csrf_token) >= 1;
}

boost::json::object account_field_errors(std::string_view username, std::string_view name, std::string_view email,
                                         std::string_view password) {
    boost::json::object errors;
    if (username.empty()) errors["username"] = "Username is required.";
    else if (!is_username_shape(username)) errors["username"] = *constraint_message(ops::Constraint::UsernameShape);
    namespace limit = core::validation::text_limit;
    if (base::unicode::scalar_count(name) < 1) errors["name"] = "Name is required.";
    else if (auto refused = core::validation::too_long("Name", name, limit::kName)) errors["name"] = *refused;
    if (email.empty()) errors["email"] = "Email is required.";
    else if (!is_email_shape(email)) errors["email"] = "Enter an email address such as name@example.com.";
    else if (auto refused = core::validation::too_long("Email", email, limit::kEmail)) errors["email"] = *refused;
    if (base::unicode::scalar_count(password) < 1) errors["password"] = "Password is required.";
    return errors;
}

boost::json::object refusal_field_error(const ops::OpError& error) {
    boost::json::object errors;
    if (!error.constraint()) return errors;
    auto message = constraint_message(*error.constraint());
    if (!message) return errors;
    switch (*error.constraint()) {
        case ops::Constraint::UsernameShape:
        case ops::Constraint::UsernameReserved:
        case ops::Constraint::UsernameTaken: errors["username"] = *message; break;
        case ops::Constraint::EmailTaken: errors["email"] = *message; break;
        default: break;
    }
    return errors;
}

std::optional<std::string> constraint_message(ops::Constraint constraint) {
    switch (constraint) {
        case ops::Constraint::UsernameShape: return "Usernames must be 2-20 characters of letters, numbers, '_' or '-'.";
        case ops::Constraint::UsernameReserved: return "That username is reserved.";
        case ops::Constraint::UsernameTaken: return "That username is already in use.";
        case ops::Constraint::EmailTaken: return "That email is already in use.";
        default: break;
    }
    return std::nullopt;
}

std::optional<std::string> refusal_message(const ops::OpError& error) {
    if (ops::is_validation(error.reason())) return error.message();
    if (error.constraint()) return constraint_message(*error.constraint());
    return std::nullopt;
}

}  // namespace web::auth
