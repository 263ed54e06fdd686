#include "http/json_body.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <set>
#include <vector>

namespace http {

namespace {

// Walks the document once and remembers the keys of each open object.
struct DuplicateKeyHandler {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    std::vector<std::set<std::string>> open;
    std::string key;
    std::optional<std::string> duplicate;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        open.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        open.pop_back();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        key.append(s.data(), s.size());
        if (!open.back().insert(key).second) {
            duplicate = key;
            ec = boost::json::error::syntax;  // stops the walk
            return false;
        }
        key.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return {line, col};
}

}  // namespace

std::expected<boost::json::value, std::string> parse_json_strict(std::string_view text) {
    boost::json::basic_parser<DuplicateKeyHandler> walker(boost::json::parse_options{});
    boost::system::error_code ec;
    std::size_t used = walker.write_some(false, text.data(), text.size(), ec);
    if (walker.handler().duplicate) {
        auto [l, c] = line_column(text, used);
        return std::unexpected("duplicate field `" + *walker.handler().duplicate + "` at line " + std::to_string(l) +
                               " column " + std::to_string(c));
    }
    boost::system::error_code pec;
    auto v = boost::json::parse(text, pec);
    if (pec) {
        auto [l, c] = line_column(text, used);
        return std::unexpected(pec.message() + " at line " + std::to_string(l) + " column " + std::to_string(c));
    }
    return v;
}

bool is_json_content_type(std::string_view ct) {
    auto semi = ct.find(';');
    std::string_view type = ct.substr(0, semi);
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    if (iequals(type, "application/json")) return true;
    return type.size() > 17 && iequals(type.substr(0, 12), "application/") && iequals(type.substr(type.size() - 5), "+json");
}

asio::awaitable<std::expected<boost::json::value, Rejection>> json_body(Request& req) {
    auto ct = req.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        co_return std::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
    auto body = co_await bytes_body(req);
    if (!body) co_return std::unexpected(body.error());
    auto v = parse_json_strict(*body);
    if (!v) {
        if (v.error().starts_with("duplicate field"))
            co_return std::unexpected(Rejection{422, "Failed to deserialize the JSON body into the target type: " + v.error()});
        co_return std::unexpected(Rejection{400, "Failed to parse the request body as JSON: " + v.error()});
    }
    co_return std::move(*v);
}

}  // namespace http
