#include "http/json_stream.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/json_body.hpp"

namespace http {

namespace {

constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kKeptString = 256;
constexpr std::size_t kKeptStrings = 32;
constexpr std::size_t kKeptDepth = 2;
// Members given twice are remembered at any depth, as many as the kept strings, each by a path of at most
// this many bytes of names; one more, or a longer path, is remembered as the empty path.
constexpr std::size_t kKeptRepeats = 32;
constexpr std::size_t kKeptRepeatPath = 4096;
// A string this long takes at once the room what is left of the body could need, so that it is not copied
// each time it outgrows its room (which would hold it twice at the moment of each copy).
constexpr std::size_t kLongString = 1024 * 1024;

// Builds the value as the parser walks the text. Containers are filled in place and strings are read into
// the string the value keeps; nothing is staged beside the value.
struct BuildHandler {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    struct Open {
        boost::json::value container;
        std::string key;       // of an object: the member being read
        std::size_t next = 0;  // of an array: the position of the next element
    };

    std::vector<Open> open;
    std::optional<boost::json::value> root;
    boost::json::string text;
    std::string key;
    bool nul = false;
    // The bytes of the body the parser has not been given yet, when the body declared its length.
    std::optional<std::uint64_t> unread;
    std::vector<std::pair<std::vector<std::string>, std::string>> kept;
    // The members a later one of the same name replaced, by their path, while the value holds them.
    std::vector<std::vector<std::string>> repeated;

    bool refuse_nul(boost::json::string_view s, boost::system::error_code& ec) {
        if (s.find('\0') == boost::json::string_view::npos) return false;
        nul = true;
        ec = boost::json::error::syntax;
        return true;
    }

    std::vector<std::string> path_here() const {
        std::vector<std::string> path;
        for (const auto& o : open) path.push_back(o.container.is_object() ? o.key : std::to_string(o.next));
        return path;
    }

    void add(boost::json::value v) {
        if (open.empty()) {
            root = std::move(v);
            return;
        }
        auto& top = open.back();
        if (auto* o = top.container.if_object()) {
            if (o->contains(top.key)) note_repeat();
            o->insert_or_assign(top.key, std::move(v));
            top.key.clear();
        } else {
            top.container.get_array().push_back(std::move(v));
            ++top.next;
        }
    }

    // The member being added replaces one of its name: what was said of the replaced value's members no
    // longer holds, and the member itself was given twice.
    void note_repeat() {
        auto here = path_here();
        std::erase_if(repeated, [&](const std::vector<std::string>& at) {
            return at.size() > here.size() && std::equal(here.begin(), here.end(), at.begin());
        });
        if (std::find(repeated.begin(), repeated.end(), here) != repeated.end()) return;
        std::size_t bytes = 0;
        for (const auto& name : here) bytes += name.size();
        // The empty path is never erased above: past the bounds, a member given twice somewhere is still known.
        if (repeated.size() >= kKeptRepeats || bytes > kKeptRepeatPath) {
            if (std::find(repeated.begin(), repeated.end(), std::vector<std::string>{}) == repeated.end()) repeated.emplace_back();
            return;
        }
        repeated.push_back(std::move(here));
    }

    void append(boost::json::string_view s) {
        if (unread && text.size() + s.size() > text.capacity() && text.size() + s.size() >= kLongString) {
            // Escapes only shorten a string: what is left of the body bounds the rest of it. The room is only
            // claimed: pages the string never reaches are never touched.
            const std::uint64_t most = text.size() + std::max<std::uint64_t>(s.size(), *unread);
            if (most <= text.max_size()) text.reserve(static_cast<std::size_t>(most));
        }
        text.append(s);
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        open.push_back({boost::json::object(), {}, 0});
        return true;
    }
    void close() {
        auto done = std::move(open.back().container);
        open.pop_back();
        add(std::move(done));
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        close();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        open.push_back({boost::json::array(), {}, 0});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        close();
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        key.append(s.data(), s.size());
        open.back().key = std::move(key);
        key.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        append(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (refuse_nul(s, ec)) return false;
        append(s);
        if (open.size() <= kKeptDepth && text.size() <= kKeptString && kept.size() < kKeptStrings)
            kept.emplace_back(path_here(), std::string(text.data(), text.size()));
        add(boost::json::value(std::move(text)));
        text = boost::json::string();
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        add(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        add(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
        // A number beyond the range of a double would be held as infinity or NaN, which no JSON text carries.
        if (!std::isfinite(d)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        add(d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        add(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        add(nullptr);
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = kMaxDepth;
    return o;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct JsonBodyReader::State {
    // A small body is read into a buffer of its size (one byte more, to see its end in the same read); the
    // buffer is not cleared, as every read overwrites what the parser is given.
    explicit State(std::optional<std::uint64_t> declared)
        : size(declared ? static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *declared + 1)) : kPiece),
          piece(std::make_unique_for_overwrite<char[]>(size)) {}
    boost::json::basic_parser<BuildHandler> parser{options()};
    std::size_t size;
    std::unique_ptr<char[]> piece;
    // Where the text given to the parser so far ends, for the place of a fault.
    std::size_t line = 1, column = 1;
    bool ended = false;

    void advance(std::string_view text) {
        for (char c : text) {
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    }
    Rejection fault(std::string_view reason, std::string_view text, std::size_t at) {
        advance(text.substr(0, at));
        return json_fault_rejection(JsonFault{
            JsonFault::Kind::syntax, std::string(reason) + " at line " + std::to_string(line) + " column " + std::to_string(column)});
    }
    // Feeds `text` (the end of the body when `last`); a fault found in it, if any.
    std::optional<Rejection> feed(std::string_view text, bool last) {
        std::size_t used = 0;
        if (!parser.done()) {
            boost::system::error_code ec;
            used = parser.write_some(!last, text.data(), text.size(), ec);
            if (parser.handler().nul) return fault("NUL character in a string", text, used);
            if (ec) return fault(ec.message(), text, used);
        }
        // After the value only white space may follow.
        for (std::size_t i = used; i < text.size(); ++i)
            if (!is_space(text[i])) return fault(boost::system::error_code(boost::json::error::extra_data).message(), text, i);
        advance(text);
        return std::nullopt;
    }
};

JsonBodyReader::JsonBodyReader(Request& req) : req_(req), state_(std::make_unique<State>(req.content_length())) {}
JsonBodyReader::~JsonBodyReader() = default;

asio::awaitable<std::expected<bool, Rejection>> JsonBodyReader::read_more() {
    auto& s = *state_;
    if (s.ended) co_return false;
    auto n = co_await req_.read_some(std::span<char>(s.piece.get(), s.size));
    if (!n) co_return std::unexpected(body_rejection(n.error()));
    const bool last = *n == 0;
    // What of the body the parser has not seen, this piece included.
    const std::uint64_t before = req_.body_read() - *n;
    if (auto declared = req_.content_length()) s.parser.handler().unread = *declared > before ? *declared - before : 0;
    if (auto refused = s.feed(std::string_view(s.piece.get(), *n), last)) co_return std::unexpected(std::move(*refused));
    if (!last) co_return true;
    s.ended = true;
    co_return false;
}

std::uint64_t JsonBodyReader::bytes_read() const { return req_.body_read(); }

std::optional<std::string_view> JsonBodyReader::string_at(std::initializer_list<std::string_view> path) const {
    for (const auto& [at, text] : state_->parser.handler().kept)
        if (std::equal(at.begin(), at.end(), path.begin(), path.end())) return std::string_view(text);
    return std::nullopt;
}

std::vector<std::vector<std::string>> JsonBodyReader::repeated() const { return state_->parser.handler().repeated; }

boost::json::value JsonBodyReader::take() {
    auto& root = state_->parser.handler().root;
    if (!root) return nullptr;
    return std::move(*root);
}

}  // namespace http
