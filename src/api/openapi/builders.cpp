/*
 * Puts together the Boost.JSON values of an OpenAPI description, from one-line schemas up to whole
 * operations. The schema builders feed the parameter, body and response builders; operation
 * gathers those results, and path_item files operations under their HTTP methods. The builders
 * share no state and return new values, so a caller may go on editing a result, as
 * event_scopes_param does with that of repeated_query_param. Components appear only as references
 * by name, so the document that uses them has to carry their schemas.
 */
#include "api/openapi/builders.hpp"

#include "api/event_scope.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace api::openapi {

json::object object_schema(std::string_view description) {
    return {{"type", "object"}, {"description", description}, {"additionalProperties", true}};
}

json::object schema_ref(std::string_view component) { return {{"$ref", std::string("#/components/schemas/") + std::string(component)}}; }

// Only results is required; next and previous may be missing or null. The items are any object
// here, which leaves page_of free to narrow them.
json::object page_schema() {
    json::object properties{{"next", {{"type", strings({"string", "null"})}}},
                            {"previous", {{"type", strings({"string", "null"})}}},
                            {"results", {{"type", "array"}, {"items", {{"type", "object"}}}}}};
    return {{"type", "object"}, {"required", strings({"results"})}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

namespace {
// allOf makes a body satisfy both schemas: the envelope first, then the item type of results. The
// second schema may name only members the envelope has, since an envelope that refuses unnamed
// members, as page_schema does, would reject any other.
json::object page_of(std::string_view envelope, std::string_view item) {
    json::object results{{"type", "array"}, {"items", schema_ref(item)}};
    json::object second{{"type", "object"}, {"properties", json::object{{"results", std::move(results)}}}};
    return {{"allOf", json::array{schema_ref(envelope), std::move(second)}}};
}
}  // namespace

json::object page_response_schema(std::string_view item_component) { return page_of("Page", item_component); }
json::object cursor_page_response_schema() { return page_of("CursorPage", "Event"); }

json::object json_response(std::string_view description, json::value schema) {
    json::object media{{"schema", std::move(schema)}};
    return {{"description", description}, {"content", json::object{{"application/json", std::move(media)}}}};
}

json::object empty_response(std::string_view description) { return {{"description", description}}; }

json::object json_request_body(json::value schema) {
    json::object media{{"schema", std::move(schema)}};
    return {{"required", true}, {"content", json::object{{"application/json", std::move(media)}}}};
}

namespace {
// The parameter builders all end here, so each parameter has its schema as an object, which
// event_scopes_param and with_schema count on when they edit it.
json::object parameter(std::string_view name, std::string_view in, bool required, std::string_view description, json::object schema) {
    return {{"name", name}, {"in", in}, {"required", required}, {"description", description}, {"schema", std::move(schema)}};
}
}  // namespace

// OpenAPI demands that a path parameter be marked required, so the caller gets no choice.
json::object path_param(std::string_view name, std::string_view description) {
    return parameter(name, "path", true, description, typed("string"));
}
json::object int_path_param(std::string_view name, std::string_view description) {
    return parameter(name, "path", true, description, typed("integer"));
}
json::object query_param(std::string_view name, std::string_view description, bool required) {
    return parameter(name, "query", required, description, typed("string"));
}
json::object bool_query_param(std::string_view name, std::string_view description) {
    return parameter(name, "query", false, description, typed("boolean"));
}
json::object int_query_param(std::string_view name, std::string_view description) {
    // Every list reads its page and size as any 32-bit unsigned number, 0 and sizes over 100 included, and
    // serves the nearest it has; the schema says so, the parameter keeps its own description.
    json::object schema{{"type", "integer"}, {"minimum", 0}, {"maximum", std::numeric_limits<std::uint32_t>::max()}};
    // Only the exact name per_page gets the size wording; any other name is described as a page
    // number, so another kind of integer needs another builder.
    schema["description"] = name == "per_page" ? "0 is read as 1, and a size over 100 as 100." : "0 is read as 1.";
    return parameter(name, "query", false, description, std::move(schema));
}

json::object i64_query_param(std::string_view name, std::string_view description) {
    return parameter(name, "query", false, description, json::object{{"type", "integer"}, {"format", "int64"}});
}

json::object repeated_query_param(std::string_view name, std::string_view description) {
    json::object p = parameter(name, "query", false, description, json::object{{"type", "array"}, {"items", typed("string")}});
    // form with explode repeats the key for each value; without explode the values would be joined
    // by commas under one key.
    p["style"] = "form";
    p["explode"] = true;
    return p;
}

json::object event_scopes_param(std::string_view name, std::string_view description, bool required) {
    json::object p = repeated_query_param(name, description);
    // repeated_query_param marks its parameter as not required, so the flag is overwritten here
    // while style and explode stay.
    p["required"] = required;
    // The pattern belongs on the items because it checks one scope text, not the array.
    p["schema"].as_object()["items"] = json::object{{"type", "string"}, {"pattern", api::event::kScopePattern}};
    p["example"] = json::array{"self"};
    return p;
}

json::object operation(std::string_view summary, std::string_view operation_id, std::string_view tag, json::array parameters,
                       std::optional<json::value> request_body, Responses responses, Secured secured) {
    json::object op{{"summary", summary}, {"operationId", operation_id}, {"tags", strings({tag})}};
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    if (request_body) op["requestBody"] = std::move(*request_body);
    json::object by_status;
    // JSON keys are text, so 404 is filed under "404". A status listed twice keeps the later
    // response.
    for (auto& [status, response] : responses) by_status[std::to_string(status)] = std::move(response);
    op["responses"] = std::move(by_status);
    // An open operation says so with an empty list, which overrides any requirement set for the whole document;
    // one where a token is optional offers the empty requirement beside the two schemes.
    json::array security;
    if (secured == Secured::optional) security.emplace_back(json::object{});
    if (secured != Secured::no) {
        // Entries of the list are alternatives, while schemes inside one object are needed
        // together, so each scheme gets an object of its own. yes gives bearer and basic, optional
        // puts the empty entry before them, and no leaves the list empty.
        security.emplace_back(json::object{{"bearerAuth", json::array{}}});
        security.emplace_back(json::object{{"basicAuth", json::array{}}});
    }
    op["security"] = std::move(security);
    return op;
}

// The method becomes the key as given, and OpenAPI spells these in lower case, such as get. A
// method given twice keeps the later operation.
json::object path_item(std::vector<std::pair<std::string_view, json::value>> operations) {
    json::object item;
    for (auto& [method, op] : operations) item[method] = std::move(op);
    return item;
}

json::object typed(std::string_view type) { return {{"type", type}}; }
json::object nullable(std::string_view type) { return {{"type", strings({type, "null"})}}; }

// Because additionalProperties is false, a name in required that is absent from properties would
// give a schema no body can meet; the two lists must agree.
json::object request_object(std::vector<std::pair<std::string_view, json::value>> properties,
                            std::initializer_list<std::string_view> required) {
    json::object schema{{"type", "object"}};
    if (required.size() > 0) schema["required"] = strings(required);
    json::object props;
    for (auto& [name, value] : properties) props[name] = std::move(value);
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return schema;
}

json::object bounded_text(std::size_t max_chars) { return {{"type", "string"}, {"maxLength", max_chars}}; }

json::object one_of_words(std::initializer_list<std::string_view> words) {
    json::object o = typed("string");
    o["enum"] = strings(words);
    return o;
}

json::object trimmed_words(std::initializer_list<std::string_view> words, bool blank_allowed) {
    return trimmed_words(std::span<const std::string_view>(words.begin(), words.size()), blank_allowed);
}

json::object trimmed_words(std::span<const std::string_view> words, bool blank_allowed) {
    constexpr std::string_view space = R"([\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*)";
    std::string alternatives;
    for (auto w : words) {
        if (!alternatives.empty()) alternatives += "|";
        // Words enter the pattern unescaped, so they must hold no regex metacharacters; a dot, for
        // one, would match other characters too.
        alternatives += w;
    }
    json::object o = typed("string");
    // With S for the white space part, the words a and b give ^S(a|b)S$, or ^S(a|b)?S$ when blank
    // is allowed. Without the group, ^Sa|bS$ would accept any text that merely starts with a.
    o["pattern"] = "^" + std::string(space) + "(" + alternatives + ")" + (blank_allowed ? "?" : "") + std::string(space) + "$";
    return o;
}

json::object with_schema(json::object parameter, json::object schema) {
    auto& current = parameter["schema"].as_object();
    // For a repeated parameter only the items change, so it stays an array. Otherwise the whole
    // schema is replaced, including any description inside it; the parameter's own description
    // stays.
    if (auto* items = current.if_contains("items")) *items = std::move(schema);
    else current = std::move(schema);
    return parameter;
}

json::object slug_text() { return {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]{2,40}$"}}; }

json::object array_of(std::string_view component) { return {{"type", "array"}, {"items", schema_ref(component)}}; }

json::array params(std::initializer_list<json::object> list) {
    json::array out;
    // Elements of an initializer list are const, so each parameter is copied rather than moved.
    for (const auto& p : list) out.emplace_back(p);
    return out;
}

json::object ref_response(std::string_view description, std::string_view component) {
    return json_response(description, schema_ref(component));
}

json::array strings(std::initializer_list<std::string_view> items) {
    json::array out;
    for (auto s : items) out.emplace_back(s);
    return out;
}

json::object page_param() { return int_query_param("page", "Page number."); }
json::object per_page_param() { return int_query_param("per_page", "Page size."); }

}  // namespace api::openapi
