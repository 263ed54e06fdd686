#pragma once
// The account rules of the sign-up forms (open and by invite): the typed values trimmed, five form rules
// with one message, and the page messages for the store's refusals.
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ops/error.hpp"

namespace web::auth {

inline constexpr std::string_view kAccountRulesMessage = "Username, name, email, and password are required.";

// 2 to 20 ASCII letters, digits, "_" or "-".
bool is_username_shape(std::string_view text);
// One "@" with text on both sides, the domain holding a dot-separated name, no white space or control.
bool is_email_shape(std::string_view text);
// That shape with a local part of at most 64 characters and a domain of at most 255: what the account forms of
// staff and of the profile keep, since mail systems carry no longer parts.
bool is_account_email(std::string_view text);

// True when the (trimmed) values pass all five rules.
bool account_fields_valid(std::string_view username, std::string_view name, std::string_view email, std::string_view password,
                          std::string_view csrf_token);

// What is wrong with each field of an account form that breaks its rule, keyed by the field's name
// ("username", "name", "email", "password"); empty when all four hold. The form shows each beside its field.
boost::json::object account_field_errors(std::string_view username, std::string_view name, std::string_view email,
                                         std::string_view password);

// The field a store refusal of a new account is about, keyed by its name with the refusal's message; empty for
// a refusal of no one field.
boost::json::object refusal_field_error(const ops::OpError& error);

// The page message for a rule the user store refuses an account with (its username's shape, a reserved or
// taken username, a taken e-mail address): every account form's one sentence for it; none for any other.
std::optional<std::string> constraint_message(ops::Constraint constraint);

// The page message for a refusal of the sign-up operation the form shows beside its fields (a field over its
// length, a constraint above); none for a failure the error page answers.
std::optional<std::string> refusal_message(const ops::OpError& error);

}  // namespace web::auth
