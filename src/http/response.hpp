#pragma once
// A response: status, headers and a body that is fixed text or a stream.
#include "http/body.hpp"
#include "http/headers.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace http {

class Response {
public:
    Response() = default;
    explicit Response(int status) : status(status) {}

    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed (chunked) from it and `body` is ignored.
    std::shared_ptr<BodyStream> stream;

    static Response empty(int status);
    static Response text(int status, std::string body);  // text/plain; charset=utf-8
    static Response html(int status, std::string body);  // text/html; charset=utf-8
    static Response json(int status, std::string body);  // application/json
    // Location answer (303 See Other unless told otherwise).
    static Response redirect(std::string location, int status = 303);
    static Response streamed(int status, std::string content_type, std::shared_ptr<BodyStream> stream);

    Response& header(std::string_view name, std::string value) {
        headers.set(name, std::move(value));
        return *this;
    }
};

}  // namespace http
