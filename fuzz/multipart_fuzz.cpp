// Arbitrary bytes as a multipart/form-data body (boundary "XyZ"), delivered in pieces of varying size: the
// reader answers parts or a refusal, never crashes, and every text part it accepts is readable text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/unicode.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "runtime/runtime.hpp"

namespace {

class MemoryBody final : public http::RequestBodySource {
public:
    explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
    boost::asio::awaitable<std::expected<std::size_t, http::BodyError>> read_some(std::span<char> buf) override {
        // Piece sizes follow the bytes themselves, so delimiters fall across reads in every way.
        std::size_t piece = bytes_.empty() ? 0 : 1 + static_cast<unsigned char>(bytes_[pos_ % bytes_.size()]) * 7;
        std::size_t n = std::min({buf.size(), piece, bytes_.size() - pos_});
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> content_length() const override { return bytes_.size(); }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

boost::asio::awaitable<void> read_parts(std::string bytes) {
    http::Headers headers;
    headers.add("content-type", "multipart/form-data; boundary=XyZ");
    http::Request req(http::Method::Post, "POST", "/upload", std::move(headers));
    req.set_body_source(std::make_shared<MemoryBody>(std::move(bytes)));
    req.set_body_limit(std::uint64_t{1} << 20);
    http::MultipartOptions opts;
    auto parts = co_await http::multipart_body(req, opts);
    if (!parts) co_return;
    for (const auto& part : *parts)
        if (!part.file && !base::unicode::is_readable_text(part.text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static runtime::Runtime rt(1, 1);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    rt.block_on(read_parts(std::move(bytes)));
    return 0;
}
