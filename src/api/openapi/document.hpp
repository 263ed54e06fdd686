#pragma once
// The OpenAPI 3.1 description of the REST API, served at GET /api/v1/openapi.json.
#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace api::openapi {

// The server URL of the document: "v1" resolved against the API base URL (its path up to the last "/",
// then "v1"; query and fragment dropped). Fails when the base URL cannot serve as a base.
std::expected<std::string, std::string> server_url(std::string_view api_base_url);

// The whole document for a server URL; everything but that URL is fixed.
boost::json::object build_openapi_document(std::string_view server_url);

// The timer routes described in the document's form, for the reference pages of the timers: the document
// lists no timer operation. `paths` holds the eight timer paths with every answer their operations give,
// `components.schemas` the timer view and its two request bodies; the other schemas they name (`ErrorBody`,
// `Page`) are the document's own.
boost::json::object build_timer_description();

// The document as the endpoint answers it: compact, keys sorted at every depth. Written once per API base URL
// and kept, so every request of a process gets the same bytes.
std::expected<std::string, std::string> document_text(std::string_view api_base_url);

// GET /openapi.json, open to every client.
http::Router router();

}  // namespace api::openapi
