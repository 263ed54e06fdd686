/*
 * Parses JSON request bodies and words their refusals. json_body checks the content type, reads
 * the body and gives the text to parse_json_strict, where StrictHandler takes the parser's events,
 * builds the value on a stack and stops at the first thing it refuses. A fault carries a kind and
 * a position, and the kind decides the status: 422 for a repeated key, 400 for syntax. If a
 * repeated key ended the first pass, a second pass that accepts repeats looks for a syntax fault,
 * which then takes precedence.
 */
#include "http/json_body.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <cmath>
#include <set>
#include <vector>

namespace http {

namespace {

// Arrays and objects may nest this deep; one level more is a parser error.
constexpr std::size_t kMaxDepth = 127;

// Builds the value in the same pass that remembers the keys of each open object; a repeated key stops the
// walk where it stands, so the fault can name its place.
struct StrictHandler {
    // The parser requires these four limits of its handler; the largest size_t means no limit.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // One set for each open object, so under DuplicateKeys::anywhere {"a":{"a":1}} passes while
    // {"a":1,"a":2} is a repeat.
    struct OpenObject {
        std::set<std::string> keys;
    };

    // No scope: every key is taken, as a plain parse would.
    explicit StrictHandler(std::optional<DuplicateKeys> d) : duplicates(d) {}

    std::optional<DuplicateKeys> duplicates;
    boost::json::value_stack st;
    std::vector<OpenObject> open;
    std::size_t depth = 0;  // open arrays and objects
    // The key being read, gathered from its parts; it is empty again after an accepted key.
    std::string key;
    std::optional<std::string> duplicate;
    bool nul = false;  // a key or string held "\u0000", which no stored text can hold

    // Sets nul beside the error code, because the code alone looks like any other syntax fault;
    // parse_json_strict uses the flag to choose the message.
    bool refuse_nul(boost::json::string_view s, boost::system::error_code& ec) {
        if (s.find('\0') == boost::json::string_view::npos) return false;
        nul = true;
        ec = boost::json::error::syntax;
        return true;
    }

    bool refuses_duplicates() const { return duplicates == DuplicateKeys::anywhere; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        open.push_back({});
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        open.pop_back();
        --depth;
        // Replaces the last n key and value pairs on the stack with one object.
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        --depth;
        st.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        key.append(s.data(), s.size());
        st.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        key.append(s.data(), s.size());
        auto& object = open.back();
        if (refuses_duplicates() && !object.keys.insert(key).second) {
            duplicate = key;
            ec = boost::json::error::syntax;  // stops the walk; the fault is reported as the repeated key
            return false;
        }
        // Without this, a key "b" following "a" would be compared as "ab".
        key.clear();
        // Only the last part is passed; the stack joins it to the characters pushed by
        // on_key_part.
        st.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        st.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        st.push_string(s);
        return true;
    }
    // The raw digits are ignored, as the finished number arrives through on_int64, on_uint64 or
    // on_double.
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
        // A number beyond the range of a double (1e400, or 0e1111 read as 0 times infinity) would be held as
        // infinity or NaN, which no JSON text can carry back out.
        if (!std::isfinite(d)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// Options not set here keep the library's defaults, under which comments, trailing commas and
// invalid UTF-8 are errors.
boost::json::parse_options strict_options() {
    boost::json::parse_options o;
    o.max_depth = kMaxDepth;
    return o;
}

std::string at(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// Walks the whole text taking every key: the first syntax fault and its offset, if any.
std::optional<std::pair<boost::system::error_code, std::size_t>> syntax_fault(std::string_view text) {
    // Without a scope repeated keys pass, so this walk gets beyond the place where the first one
    // stopped.
    boost::json::basic_parser<StrictHandler> walker(strict_options(), std::nullopt);
    walker.handler().st.reset();
    boost::system::error_code ec;
    std::size_t used = walker.write_some(false, text.data(), text.size(), ec);
    // write_some stops after one complete value, so text left over has to be turned into an error
    // here.
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) return std::make_pair(ec, used);
    return std::nullopt;
}

}  // namespace

std::expected<boost::json::value, JsonFault> parse_json_strict(std::string_view text, DuplicateKeys duplicates) {
    boost::json::basic_parser<StrictHandler> parser(strict_options(), std::optional<DuplicateKeys>(duplicates));
    // The value stack must be reset before anything is pushed onto it.
    parser.handler().st.reset();
    boost::system::error_code ec;
    // The false says that no more text will follow, so a value cut short is an error and not a
    // pause.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Tested before ec, because on_key also sets ec to a plain syntax error. For {"a":1,"a":2 with
    // no closing brace, the second walk runs to the end and the missing brace is reported instead
    // of the repeat.
    if (auto& dup = parser.handler().duplicate) {
        // A syntax fault further on is the answer the client can act on first.
        if (auto fault = syntax_fault(text))
            return std::unexpected(JsonFault{JsonFault::Kind::syntax, fault->first.message() + at(text, fault->second)});
        return std::unexpected(JsonFault{JsonFault::Kind::duplicate_key, "duplicate field `" + *dup + "`" + at(text, used)});
    }
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    // Must precede the test of ec, which is set as well and would give only the general message.
    if (parser.handler().nul) return std::unexpected(JsonFault{JsonFault::Kind::syntax, "NUL character in a string" + at(text, used)});
    if (ec) return std::unexpected(JsonFault{JsonFault::Kind::syntax, ec.message() + at(text, used)});
    return parser.handler().st.release();
}

Rejection json_fault_rejection(const JsonFault& fault) {
    if (fault.kind == JsonFault::Kind::duplicate_key) return json_data_rejection(fault.message);
    return Rejection{400, "Failed to parse the request body as JSON: " + fault.message};
}

Rejection json_data_rejection(std::string message) {
    return Rejection{422, "Failed to deserialize the JSON body into the target type: " + std::move(message)};
}

// Parameters after the semicolon do not matter. The 17 below is the length of "application/" plus
// "+json": "application/+json" is refused, while "application/a+json" passes.
bool is_json_content_type(std::string_view ct) {
    std::string_view type = ct.substr(0, ct.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    if (iequals(type, "application/json")) return true;
    // application/<subtype>+json with a non-empty subtype
    return type.size() > 17 && iequals(type.substr(0, 12), "application/") && iequals(type.substr(type.size() - 5), "+json");
}

JsonFault trailing_elements(std::string_view text, std::size_t taken) {
    // The text parsed already, so only strings and nesting need following to find the top-level commas.
    auto after_space = [&](std::size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        return i;
    };
    // Relies on the text being an array at the top level, so the first bracket found is the one
    // that opens it.
    std::size_t i = text.find('[') + 1;
    std::size_t depth = 0, seen = 0;
    bool in_string = false;
    for (; i < text.size() && seen < taken; ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Commas inside nested values are not counted, since they separate no top-level
            // elements.
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            ++seen;
        }
    }
    return JsonFault{JsonFault::Kind::syntax, "trailing characters" + at(text, after_space(i))};
}

std::optional<Rejection> json_content_type_refusal(const Request& req) {
    auto ct = req.header("content-type");
    if (!ct || !is_json_content_type(*ct)) return Rejection{415, "Expected request with `Content-Type: application/json`"};
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, Rejection>> json_text(Request& req) {
    // The type is checked first, so a wrong one is answered 415 without reading the body.
    if (auto refused = json_content_type_refusal(req)) co_return std::unexpected(std::move(*refused));
    auto body = co_await bytes_body(req);
    co_return body;
}

asio::awaitable<std::expected<boost::json::value, Rejection>> json_body(Request& req, DuplicateKeys duplicates) {
    auto body = co_await json_text(req);
    if (!body) co_return std::unexpected(body.error());
    auto v = parse_json_strict(*body, duplicates);
    if (!v) co_return std::unexpected(json_fault_rejection(v.error()));
    co_return std::move(*v);
}

}  // namespace http
