#pragma once
// What the REST and MCP faces say of themselves, as data: the server assembly hands both to the web face,
// which includes neither face. The reference pages read every operation, parameter, body, answer, tool
// description and argument from here.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <functional>
#include <mutex>

namespace web::docs {

struct Sources {
    boost::json::object openapi;  // the API description document as GET /api/v1/openapi.json serves it
    boost::json::array tools;     // the MCP tool catalogue in order: {name, description, inputSchema}
    // The timer routes in the document's form ({paths, components: {schemas}}), which the document does not
    // list; their operations name the document's components besides their own.
    boost::json::object timers;
};

// The sources, made by the first reference page that asks (concurrent first callers wait for it) and kept
// afterwards: the parsed documents hold megabytes that a process showing no reference page never needs.
class LazySources {
public:
    explicit LazySources(std::function<Sources()> make) : make_(std::move(make)) {}
    LazySources(const LazySources&) = delete;
    LazySources& operator=(const LazySources&) = delete;

    const Sources& get() const {
        std::call_once(once_, [this] {
            value_ = make_();
            made_.store(true, std::memory_order_release);
        });
        return value_;
    }
    // Whether get() returns at once.
    bool made() const { return made_.load(std::memory_order_acquire); }

private:
    std::function<Sources()> make_;
    mutable std::once_flag once_;
    mutable std::atomic<bool> made_{false};
    mutable Sources value_;
};

}  // namespace web::docs
