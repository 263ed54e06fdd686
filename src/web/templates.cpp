/*
 * Builds the template environment, registers the functions and filters that templates call, and
 * renders pages through it. Arguments arrive as engine values, are turned into text or handed to a
 * helper, and come back as values or as an error that fails the render. Time texts go through a
 * strict parser and a phrase builder, while text that does not parse is shown unchanged. The
 * default environment is one shared instance whose loader is set before anyone can receive it;
 * environments from the builder need their loader set before the first render by name.
 */
#include "web/templates.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "web/linkify.hpp"
#include "web/markdown_choice.hpp"

#ifndef VOSKARN_SOURCE_DATA_DIR
#error "VOSKARN_SOURCE_DATA_DIR must name the source tree"
#endif

namespace web::templates {

namespace fs = std::filesystem;
using tmpl::Args;
using tmpl::Result;
using tmpl::Value;

namespace {

// Base URL for linkify in default_env, which takes no URL of its own. It must parse as an absolute
// URI, or the first call of default_env aborts the process.
constexpr std::string_view kDefaultBaseUrl = "http://localhost/";

// A value that is not a string reads as empty text, so the filters below need no kind check of
// their own.
std::string_view text_or_empty(const Value& v) {
    if (auto s = v.as_str()) return *s;
    return {};
}

struct ParsedTime {
    std::int64_t seconds;  // since the epoch
    std::uint32_t nanos;
};

// Reads exactly n ASCII digits from position `at`. The bounds check comes first, so parse_utc may
// call it before it knows the text is long enough. On failure `out` may hold a partial number and
// must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Exactly YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00), year 1970 or later.
std::optional<ParsedTime> parse_utc(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The order matters: the length test has to pass before s[4], s[7] and the other separators
    // are indexed directly.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) || s[10] != 'T' ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    std::size_t i = 19;
    std::uint32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are consumed but dropped, which keeps nanos below one billion
            // and within 32 bits.
            if (i - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten
        // eight times, giving 500000000.
        for (std::size_t k = std::min<std::size_t>(i - start, 9); k < 9; ++k) nanos *= 10;
    }
    std::string_view zone = s.substr(i);
    if (zone != "Z" && zone != "+00:00") return std::nullopt;
    if (y < 1970 || mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The day is checked by hand because chrono does not reject it: converting 2023-02-29 to
    // sys_days would quietly give 1 March.
    int dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d < 1 || d > dim) return std::nullopt;
    // A leap second is accepted but counted as the second before it, so 23:59:60 and 23:59:59 give
    // the same value.
    if (se == 60) se = 59;
    auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
                                      std::chrono::day(static_cast<unsigned>(d)))
                    .time_since_epoch()
                    .count();
    // For example, 1970-01-02T00:00:01Z is day 1, so 86400 + 1 = 86401 seconds.
    return ParsedTime{static_cast<std::int64_t>(days) * 86400 + h * 3600 + mi * 60 + se, nanos};
}

// Names only the largest unit that is not zero and cuts off the rest: 90 seconds is "1 minute". A
// year counts as 365.25 days and a month as 30.44, so exactly 365 days is still "11 months".
// Expects secs to be zero or more and nanos below one billion.
std::string phrase(std::int64_t secs, std::uint32_t nanos) {
    static constexpr std::int64_t kYear = 31'557'600, kMonth = 2'630'016;
    std::int64_t years = secs / kYear, rem = secs % kYear;
    std::int64_t months = rem / kMonth;
    rem %= kMonth;
    std::int64_t parts[] = {
        years, months, rem / 86400, rem % 86400 / 3600, rem % 3600 / 60, rem % 60, nanos / 1'000'000, nanos / 1000 % 1000, nanos % 1000};
    static constexpr std::string_view kUnits[] = {"year",   "month",       "day",         "hour",      "minute",
                                                  "second", "millisecond", "microsecond", "nanosecond"};
    for (std::size_t k = 0; k < std::size(parts); ++k)
        if (parts[k] != 0) return fmt::format("{} {}{}", parts[k], kUnits[k], parts[k] == 1 ? "" : "s");
    return "0 seconds";
}

// Reports a missing argument through `err` so that a filter can fetch several and test once. If
// more than one is missing, the last error is the one kept.
Value required(Args& a, std::size_t i, std::string_view name, std::optional<tmpl::Error>& err) {
    auto v = a.get(i, name);
    if (!v) {
        err = v.error();
        return Value();
    }
    return *v;
}

}  // namespace

fs::path resolve_data_dir(std::string_view name) {
    if (const char* dir = std::getenv("VOSKARN_DATA_DIR")) return fs::path(dir) / name;
    // With the error_code overloads an unreadable link or directory leads on to the source tree
    // path instead of throwing.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        fs::path candidate = exe.parent_path() / ".." / "share" / "voskarn-server" / name;
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    return fs::path(VOSKARN_SOURCE_DATA_DIR) / name;
}

// Text that is empty, or a value that is not text, gives an empty result; text parse_utc refuses
// is returned as it came.
std::string relative_time(const Value& value, std::chrono::system_clock::time_point now, bool future_as_just_now) {
    std::string_view text = text_or_empty(value);
    if (text.empty()) return {};
    auto t = parse_utc(text);
    if (!t) return std::string(text);
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t now_s = since / 1'000'000'000, now_n = since % 1'000'000'000;
    // Integer division rounds toward zero, so a clock before 1970 leaves a negative remainder.
    // Half a second before the epoch is 0 and -500000000 here, and becomes -1 and 500000000, the
    // form ParsedTime uses.
    if (now_n < 0) {
        now_n += 1'000'000'000;
        --now_s;
    }
    bool future = t->seconds > now_s || (t->seconds == now_s && t->nanos > now_n);
    std::int64_t ds, dn;
    if (future) {
        ds = t->seconds - now_s;
        dn = static_cast<std::int64_t>(t->nanos) - now_n;
    } else {
        ds = now_s - t->seconds;
        dn = now_n - static_cast<std::int64_t>(t->nanos);
    }
    // Borrows one second when the nanoseconds go negative: from 7.9 to 10.2 is 3 s and -700000000
    // ns, which becomes 2 s and 300000000 ns, so "2 seconds ago".
    if (dn < 0) {
        dn += 1'000'000'000;
        --ds;
    }
    std::string p = phrase(ds, static_cast<std::uint32_t>(dn));
    // Equal times are not in the future, so they read "0 seconds ago" in both forms.
    if (!future) return p + " ago";
    return future_as_just_now ? std::string("just now") : "in " + p;
}

std::string query_url(const Value& path, const Value& params) {
    std::string out = path.as_str() ? std::string(*path.as_str()) : path.to_string();
    std::string query;
    auto add = [&](std::string_view key, const Value& v) {
        if (v.is_none() || v.is_undefined()) return;
        if (!query.empty()) query += '&';
        base::url::form_encode_to(query, key);
        query += '=';
        // The text from to_string() is a temporary that lives only to the end of this statement;
        // keeping the view in a variable first would leave it dangling.
        base::url::form_encode_to(query, v.as_str() ? *v.as_str() : std::string_view(v.to_string()));
    };
    // Params of another kind add no pairs, and the path then comes back without a "?". The list
    // ["a", "b"] gives "0=a&1=b".
    if (params.kind() == Value::Kind::Map) {
        for (const auto& [k, v] : params.items()) add(k, v);
    } else if (params.kind() == Value::Kind::List) {
        std::size_t n = *params.len();
        for (std::size_t i = 0; i < n; ++i) add(std::to_string(i), params.at(i));
    }
    if (query.empty()) return out;
    return out + "?" + query;
}

std::unique_ptr<tmpl::Environment> build_template_env(boost::urls::url base_url) {
    auto env = std::make_unique<tmpl::Environment>();
    env->set_auto_escape(tmpl::html_name);
    env->add_function("current_year", [](Args&) -> Result<Value> {
        // The year is taken in UTC, so around New Year it can differ from the local one. gmtime_r
        // fills the local `tm`, not a buffer shared between threads.
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y", &tm);
        return Value(std::string(buf));
    });
    env->add_function("query_url", [](Args& a) -> Result<Value> {
        std::optional<tmpl::Error> err;
        Value path = required(a, 0, "path", err), params = required(a, 1, "params", err);
        if (err) return std::unexpected(*err);
        return Value(query_url(path, params));
    });
    // One body serves both humantime and timeago; they differ only in how a future time is worded.
    // The clock is read on each call, so two uses in one page may see slightly different times.
    auto relative = [](bool future_as_just_now) {
        return [future_as_just_now](Args& a) -> Result<Value> {
            auto v = a.get(0, "value");
            if (!v) return std::unexpected(v.error());
            return Value(relative_time(*v, std::chrono::system_clock::now(), future_as_just_now));
        };
    };
    // "refs/heads/feature/login" as people name it: "feature/login" (tags alike); other text as it is.
    env->add_filter("short_ref", [](Args& a) -> Result<Value> {
        auto v = a.get(0, "value");
        if (!v) return std::unexpected(v.error());
        std::string_view text = text_or_empty(*v);
        // The size test keeps a bare "refs/heads/" as it is instead of turning it into an empty
        // name.
        for (std::string_view prefix : {"refs/heads/", "refs/tags/"})
            if (text.starts_with(prefix) && text.size() > prefix.size()) return Value(std::string(text.substr(prefix.size())));
        return *v;
    });
    // One segment of a URL path, as the pages build their links: `name|path_segment` keeps "/" and "?" from
    // splitting it.
    env->add_filter("path_segment", [](Args& a) -> Result<Value> {
        auto v = a.get(0, "value");
        if (!v) return std::unexpected(v.error());
        return Value(base::url::percent_encode(text_or_empty(*v), base::url::path_segment_set));
    });
    env->add_filter("humantime", relative(false));
    env->add_filter("timeago", relative(true));
    env->add_filter("display_name", [](Args& a) -> Result<Value> {
        std::optional<tmpl::Error> err;
        Value v = required(a, 0, "value", err), fallback = required(a, 1, "fallback", err);
        if (err) return std::unexpected(*err);
        // The text is repaired and trimmed before the test, so a name made only of spaces gives
        // the fallback. A fallback that is not text gives an empty result.
        std::string text = base::unicode::to_valid_utf8(text_or_empty(v));
        std::string_view trimmed = base::unicode::trim(text);
        if (!trimmed.empty()) return Value(trimmed);
        return Value(text_or_empty(fallback));
    });
    // A count with its noun: `n|plural("file")` is "1 file" or "3 files"; irregular nouns give their plural.
    env->add_filter("plural", [](Args& a) -> Result<Value> {
        std::optional<tmpl::Error> err;
        Value v = required(a, 0, "value", err), one = required(a, 1, "singular", err);
        if (err) return std::unexpected(*err);
        auto many = a.get_or(2, "plural", Value::none());
        const std::string n = v.to_string();
        const std::string noun(text_or_empty(one));
        // The count is compared as text, so only "1" takes the singular: 0 gives "0 files".
        if (n == "1") return Value(n + " " + noun);
        return Value(n + " " + (many.as_str() ? std::string(*many.as_str()) : noun + "s"));
    });
    env->add_filter("markdown", [](Args& a) -> Result<Value> {
        auto v = a.get(0, "value");
        if (!v) return std::unexpected(v.error());
        // Marked so that auto-escaping leaves the tags alone; whatever the renderer returns
        // reaches the page unescaped.
        return Value::safe(markdown_choice::render_markdown_with_choices(text_or_empty(*v)));
    });
    // The filter holds a shared pointer, so the URL lives as long as the filter, and copies of the
    // filter share one URL.
    auto base = std::make_shared<const boost::urls::url>(std::move(base_url));
    env->add_filter("linkify", [base](Args& a) { return linkify::linkify_filter(a, *base); });
    return env;
}

std::shared_ptr<tmpl::Environment> default_env() {
    // A local static is initialized once even when several threads arrive together. The data
    // directory is resolved at that moment, so a later change of the environment variable has no
    // effect here.
    static const std::shared_ptr<tmpl::Environment> env = [] {
        auto url = boost::urls::parse_absolute_uri(kDefaultBaseUrl);
        if (!url) {
            std::fputs("default base URL\n", stderr);
            std::abort();
        }
        std::shared_ptr<tmpl::Environment> e = build_template_env(boost::urls::url(*url));
        e->set_loader(tmpl::path_loader(resolve_data_dir("templates")));
        return e;
    }();
    return env;
}

// The error code tells a template that could not be obtained from one that failed while rendering.
// `caller` is passed on so that the error carries the place that asked for the page.
std::expected<std::string, WebError> render(const std::shared_ptr<tmpl::Environment>& env, std::string_view name, const Value& context,
                                            std::source_location caller) {
    auto tpl = env->get_template(name);
    if (!tpl) return std::unexpected(error::internal_error("template_load", "templates.get_template", tpl.error(), caller));
    auto html = tpl->render(context);
    if (!html) return std::unexpected(error::internal_error("template_render", "templates.render", html.error(), caller));
    return std::move(*html);
}

}  // namespace web::templates
