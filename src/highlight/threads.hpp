#pragma once
// The highlighting threads, for this folder's own files: where every file with a syntax is highlighted.
#include "highlight/highlight.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace highlight::threads {

struct Request {
    // With `find`, the syntax is found from the file's name and text on the thread that highlights it;
    // otherwise it is `syntax`.
    std::string file_name;
    bool find = false;
    const Syntax* syntax = nullptr;
    std::string text;
    // Whose page it is (the client's address; "" for callers that are no page): the threads share their turns
    // and their places between clients.
    std::string client;
    std::stop_token stop;
    Bounds bounds;
    std::function<void(Highlighted)> done;
};

// Hands the file to the threads (starting them on the first call); its `done` is called once, on one of them
// or on the thread that keeps the waits.
void submit(Request request);

// The display lines of the text from byte `pos` on (npos: none), plain, appended to `lines`.
std::vector<std::string> plain_lines(std::string_view text, std::size_t pos, std::vector<std::string> lines);

}  // namespace highlight::threads
