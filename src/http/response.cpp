#include "http/response.hpp"

namespace http {

Response Response::empty(int status) { return Response(status); }

static Response with_body(int status, const char* type, std::string body) {
    Response r(status);
    r.headers.set("content-type", type);
    r.body = std::move(body);
    return r;
}

Response Response::text(int status, std::string body) { return with_body(status, "text/plain; charset=utf-8", std::move(body)); }
Response Response::html(int status, std::string body) { return with_body(status, "text/html; charset=utf-8", std::move(body)); }
Response Response::json(int status, std::string body) { return with_body(status, "application/json", std::move(body)); }

Response Response::redirect(std::string location, int status) {
    Response r(status);
    r.headers.set("location", std::move(location));
    return r;
}

Response Response::streamed(int status, std::string content_type, std::shared_ptr<BodyStream> stream) {
    Response r(status);
    r.headers.set("content-type", std::move(content_type));
    r.stream = std::move(stream);
    return r;
}

}  // namespace http
