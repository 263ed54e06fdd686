#pragma once
// Where upload-pack answers go: one message after another, each the next piece of the response body.
#include <string>

namespace git::pack {

class Sink {
public:
    virtual ~Sink() = default;
    // Blocks while the consumer is behind; false once the consumer is gone (the client disconnected).
    virtual bool send(std::string message) = 0;
};

}  // namespace git::pack
