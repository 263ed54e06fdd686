#pragma once
// The small pieces the API description document is made of. Each builder returns a fresh value; objects are
// written out with their keys sorted (base::json::write_sorted), so the order members are added in never
// shows, while arrays keep the order they are built in.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace api::openapi {

namespace json = boost::json;

// A record the document does not list member by member: any JSON object.
json::object object_schema(std::string_view description);
json::object schema_ref(std::string_view component);
json::object page_schema();
json::object page_response_schema(std::string_view item_component);
json::object cursor_page_response_schema();
json::object json_response(std::string_view description, json::value schema);
json::object empty_response(std::string_view description);
json::object json_request_body(json::value schema);

json::object path_param(std::string_view name, std::string_view description);
json::object int_path_param(std::string_view name, std::string_view description);
json::object query_param(std::string_view name, std::string_view description, bool required);
json::object bool_query_param(std::string_view name, std::string_view description);
// A page number or size (`page`, `per_page`), as every list reads it: 0 is read as 1, a size over 100 as 100.
json::object int_query_param(std::string_view name, std::string_view description);
// A 64-bit integer of either sign (an event id cursor).
json::object i64_query_param(std::string_view name, std::string_view description);
// A filter that may be given more than once (key=a&key=b): an array of texts.
json::object repeated_query_param(std::string_view name, std::string_view description);
// Event scopes, each given once (key=a&key=b) and each as the server reads one (`api::event::kScopePattern`;
// another text is refused with 400 "scope"); `required`: at least one.
json::object event_scopes_param(std::string_view name, std::string_view description, bool required);

using Responses = std::vector<std::pair<std::uint16_t, json::value>>;
// Whether an operation needs a token: open to everyone without reading one (no), only with one (yes), or open
// to everyone while a token given is read and must authenticate (optional).
enum class Secured { no, yes, optional };

json::object operation(std::string_view summary, std::string_view operation_id, std::string_view tag, json::array parameters,
                       std::optional<json::value> request_body, Responses responses, Secured secured = Secured::yes);
json::object path_item(std::vector<std::pair<std::string_view, json::value>> operations);

// Schema pieces of the inline request bodies.
json::object typed(std::string_view type);
json::object nullable(std::string_view type);
// A text member of a request with the longest text the server takes, in characters (Unicode scalar values,
// which is what JSON Schema's `maxLength` counts and what the server counts too).
json::object bounded_text(std::size_t max_chars);
// A text that must be one of `words`, matched exactly as the endpoints read it.
json::object one_of_words(std::initializer_list<std::string_view> words);
// One of `words` with white space around it, which the server trims before it compares: Unicode White_Space,
// spelled out since a pattern's \s differs from it by two characters. With `blank_allowed`, a text of white
// space alone (read as not given) matches too.
json::object trimmed_words(std::span<const std::string_view> words, bool blank_allowed = false);
json::object trimmed_words(std::initializer_list<std::string_view> words, bool blank_allowed = false);
// A parameter whose schema is `schema` (its items, for a repeated one).
json::object with_schema(json::object parameter, json::object schema);
// A repository or team slug: 2 to 40 ASCII letters, digits, '_' or '-', as the schema's checks hold them.
json::object slug_text();
// The schema of a request record: the given properties, `required` only when the list is not empty, and no
// other member. The body readers pass over members they do not know, so a client that sends one is not
// refused; but nothing it sends there is read.
json::object request_object(std::vector<std::pair<std::string_view, json::value>> properties,
                            std::initializer_list<std::string_view> required = {});

// A plain JSON array of records of the named component (the lists that answer no page envelope).
json::object array_of(std::string_view component);
// A parameter list, in order.
json::array params(std::initializer_list<json::object> list);
// A response whose body is the named component.
json::object ref_response(std::string_view description, std::string_view component);
json::array strings(std::initializer_list<std::string_view> items);
// The repeated parameters: the paging pair and the owner parameters of both repository owner forms.
json::object page_param();
json::object per_page_param();

}  // namespace api::openapi
