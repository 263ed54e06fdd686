#include "vtest/rest_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vtest {

namespace {

void append_json_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

bool recording_rest_exchanges() {
    const char* dir = std::getenv("VOSKARN_REST_RECORD_DIR");
    return dir && *dir;
}

void record_rest_exchange(const HttpRequest& req, const HttpResponse& res) {
    if (!recording_rest_exchanges() || !starts_with(req.target, "/api/v1/")) return;
    const char* dir = std::getenv("VOSKARN_REST_RECORD_DIR");
    const std::string type = res.header("content-type").value_or("");
    std::string line = "{\"method\":";
    append_json_string(line, req.method);
    line += ",\"target\":";
    append_json_string(line, req.target);
    line += ",\"status\":" + std::to_string(res.status) + ",\"content_type\":";
    append_json_string(line, type);
    line += ",\"length\":" + std::to_string(res.body.size());
    // Only bodies a schema or a media type is checked on are kept: uploads' bytes and event streams are not.
    if (starts_with(type, "application/json") || starts_with(type, "text/plain")) {
        line += ",\"body\":";
        append_json_string(line, res.body);
    }
    line += "}\n";
    // Threads of one test may answer at once; each line goes out whole, in one write of an append.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string file = std::string(dir) + "/" + std::to_string(::getpid()) + ".jsonl";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A lost record would let an undescribed answer pass the check unseen.
    if (fd < 0) throw std::runtime_error("cannot write the REST record " + file);
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace vtest
