// Arbitrary bytes as a JSON request body read piece by piece, in pieces of varying size, with and without a
// declared length: the reader takes what the whole-body reader takes (the later of two members wins) and builds
// the same value, lists a member given twice exactly when there is one, and each string it kept while reading
// is the one the value holds at that place when no member came twice.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "http/json_body.hpp"
#include "http/json_stream.hpp"
#include "http/request.hpp"
#include "runtime/runtime.hpp"

namespace {

class MemoryBody final : public http::RequestBodySource {
public:
    MemoryBody(std::string bytes, bool declared) : bytes_(std::move(bytes)), declared_(declared) {}
    boost::asio::awaitable<std::expected<std::size_t, http::BodyError>> read_some(std::span<char> buf) override {
        // Piece sizes follow the bytes themselves, so pieces end inside strings, numbers and escapes.
        std::size_t piece = bytes_.empty() ? 0 : 1 + static_cast<unsigned char>(bytes_[pos_ % bytes_.size()]) % 61;
        std::size_t n = std::min({buf.size(), piece, bytes_.size() - pos_});
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> content_length() const override {
        if (!declared_) return std::nullopt;
        return bytes_.size();
    }

private:
    std::string bytes_;
    bool declared_;
    std::size_t pos_ = 0;
};

// The value at `path` (member names, array positions in decimal), if there is one.
const boost::json::value* at(const boost::json::value& root, const std::vector<std::string>& path) {
    const boost::json::value* v = &root;
    for (const auto& step : path) {
        if (const auto* o = v->if_object()) {
            v = o->if_contains(step);
        } else if (const auto* a = v->if_array()) {
            std::size_t i = 0;
            for (char c : step) i = i * 10 + static_cast<std::size_t>(c - '0');
            v = i < a->size() ? &(*a)[i] : nullptr;
        } else {
            return nullptr;
        }
        if (!v) return nullptr;
    }
    return v;
}

// Every string of the value within two levels, with its path.
void strings_within_two(const boost::json::value& v, std::vector<std::string>& path,
                        std::vector<std::pair<std::vector<std::string>, std::string>>& out) {
    if (const auto* s = v.if_string()) out.emplace_back(path, std::string(s->data(), s->size()));
    if (path.size() == 2) return;
    if (const auto* o = v.if_object()) {
        for (const auto& m : *o) {
            path.emplace_back(m.key());
            strings_within_two(m.value(), path, out);
            path.pop_back();
        }
    } else if (const auto* a = v.if_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            path.push_back(std::to_string(i));
            strings_within_two((*a)[i], path, out);
            path.pop_back();
        }
    }
}

std::optional<std::string_view> kept(const http::JsonBodyReader& reader, const std::vector<std::string>& path) {
    switch (path.size()) {
        case 0: return reader.string_at({});
        case 1: return reader.string_at({path[0]});
        default: return reader.string_at({path[0], path[1]});
    }
}

boost::asio::awaitable<void> read_body(std::string bytes, bool declared) {
    const auto whole = http::parse_json_strict(bytes, http::DuplicateKeys::last_wins);
    const auto once = http::parse_json_strict(bytes, http::DuplicateKeys::anywhere);
    http::Request req(http::Method::Post, "POST", "/mcp", http::Headers{});
    req.set_body_source(std::make_shared<MemoryBody>(std::move(bytes), declared));
    req.set_body_limit(std::uint64_t{1} << 20);
    http::JsonBodyReader reader(req);
    for (;;) {
        auto more = co_await reader.read_more();
        if (!more) {
            if (whole) __builtin_trap();  // refused what the whole-body reader takes
            co_return;
        }
        if (!*more) break;
    }
    if (!whole) __builtin_trap();  // took what the whole-body reader refuses
    const auto repeated = reader.repeated();
    if (repeated.empty() != once.has_value()) __builtin_trap();  // a member given twice, listed or not
    for (const auto& path : repeated)
        if (!path.empty() && !at(*whole, path)) __builtin_trap();  // the later member stays at its place
    if (repeated.empty()) {
        std::vector<std::string> path;
        std::vector<std::pair<std::vector<std::string>, std::string>> strings;
        strings_within_two(*whole, path, strings);
        for (const auto& [where, text] : strings)
            if (auto seen = kept(reader, where); seen && *seen != text) __builtin_trap();
    }
    if (reader.take() != *whole) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static runtime::Runtime rt(1, 1);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    rt.block_on(read_body(std::move(bytes), size % 2 == 0));
    return 0;
}
