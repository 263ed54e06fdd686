/*
 * Checks how templates are found, rendered and given their functions. Cases that need files write
 * them into a Scratch directory and load them through env_over; the others render a source string
 * with render_str, which turns a failure into text so that a table can compare it. Relative times
 * are measured from a moment passed in, not from the clock. VOSKARN_DATA_DIR and the default
 * environment belong to the whole process, so the case for the default environment runs in a child
 * process.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "web/templates.hpp"

namespace fs = std::filesystem;
using tmpl::Map;
using tmpl::Value;
using namespace std::chrono;

namespace {

// The site's own address. The host x.example used below is not part of it, so links there come out
// as external ones, with rel and referrerpolicy.
boost::urls::url site() { return boost::urls::url(*boost::urls::parse_absolute_uri("https://site.example/")); }

// Keeps the program's functions and filters but takes the templates from dir. A directory that
// does not exist is no error at this point; it shows when a template is loaded.
std::shared_ptr<tmpl::Environment> env_over(const fs::path& dir) {
    std::shared_ptr<tmpl::Environment> env = web::templates::build_template_env(site());
    env->set_loader(tmpl::path_loader(dir));
    return env;
}

// A directory of the case's own, removed with it.
struct Scratch {
    // The tag keeps the cases apart and the process id keeps test processes that run at the same
    // time apart. Anything left under that name by an earlier run is removed first.
    explicit Scratch(const std::string& tag)
        : path(fs::temp_directory_path() / ("web-templates-" + tag + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // Uses the overload that reports through ec: a destructor is noexcept by default, so an
    // exception from remove_all would end the process.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path path;
};

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// the caller goes on to render it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The name decides about escaping: the default t.html escapes values, while t.txt leaves them as
// they are. An error comes back as text starting with ERROR, so a failed case shows its reason in
// the comparison.
std::string render_str(const tmpl::Environment& env, std::string_view src, const Value& ctx = Value(Map{}), const char* name = "t.html") {
    auto r = env.render_str(src, ctx, name);
    return r ? *r : "ERROR " + std::string(tmpl::kind_name(r.error().kind)) + ": " + r.error().display();
}

// A user type of the test's own; fail makes its conversion to JSON throw.
struct Record {
    std::string username;
    bool fail = false;
};
// Boost.JSON finds this overload through the type of Record, which is how user_value can take a
// type it does not know.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const Record& r) {
    if (r.fail) throw std::runtime_error("cannot serialize");
    v = {{"username", r.username}, {"is_staff", false}};
}

}  // namespace

TEST(TemplatesDataDir, ResolutionOrder) {
    ::setenv("VOSKARN_DATA_DIR", "/nonexistent/data", 1);
    // The variable wins without a look at the disk: this directory does not exist.
    EXPECT_EQ(web::templates::resolve_data_dir("templates"), fs::path("/nonexistent/data/templates"));
    ::setenv("VOSKARN_DATA_DIR", "", 1);
    EXPECT_EQ(web::templates::resolve_data_dir("templates"), fs::path("templates"));

    ::unsetenv("VOSKARN_DATA_DIR");
    // The link names the running test program, since installed data is looked for relative to the
    // executable and not to the working directory.
    fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path installed = exe_dir / ".." / "share" / "voskarn-server" / "static";
    // If this directory were already there, it would be chosen and the fall back to the source
    // tree below would not be reached.
    ASSERT_FALSE(fs::exists(installed));
    EXPECT_EQ(web::templates::resolve_data_dir("static"), fs::path(VOSKARN_SOURCE_DIR) / "static");
    fs::create_directories(installed);
    // The same call now gives another answer, so the directory is looked up again on each call and
    // no earlier result is kept.
    EXPECT_EQ(web::templates::resolve_data_dir("static"), installed);
    fs::remove_all(exe_dir / ".." / "share");
}

// The error code tells nothing of the path; a missing directory looks the same to the caller as a
// missing template.
TEST(TemplatesDataDir, MissingDirectoryFailsEveryLoadAsTemplateLoad) {
    auto env = env_over("/nonexistent/data/templates");
    auto r = web::templates::render(env, "index.html", Value(Map{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), web::WebError(web::WebError::Kind::Internal, "template_load"));
    EXPECT_EQ(r.error().display(), "internal server error: template_load");
}

TEST(TemplatesRender, FailuresBecomeInternalErrors) {
    const Scratch scratch("render");
    const fs::path& dir = scratch.path;
    write(dir / "ok.html", "<p>{{ who }}</p>");
    write(dir / "bad_syntax.html", "{% if %}");
    write(dir / "bad_call.html", "{{ current_year(1) }}");
    // This file does exist, so its failure below comes from the leading dot in its name and not
    // from a missing file.
    write(dir / ".hidden.html", "x");
    auto env = env_over(dir);
    auto ok = web::templates::render(env, "ok.html", Value(Map{{"who", Value("<a>")}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "<p>&lt;a&gt;</p>");
    // A syntax error counts as template_load because a template is parsed when it is loaded.
    // bad_call.html parses well and fails while running, hence template_render. sub/../ok.html
    // would come down to an existing file, yet names with .. are refused.
    const std::pair<const char*, const char*> failures[] = {
        {"missing.html", "template_load"},   {"bad_syntax.html", "template_load"}, {"../ok.html", "template_load"},
        {"sub/../ok.html", "template_load"}, {".hidden.html", "template_load"},    {"bad_call.html", "template_render"},
    };
    for (const auto& [name, code] : failures) {
        auto r = web::templates::render(env, name, Value(Map{}));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), web::WebError(web::WebError::Kind::Internal, code)) << name;
    }
    fs::remove_all(dir);
}

TEST(TemplatesFunctions, ProgramFunctionsAndFilters) {
    auto env = web::templates::build_template_env(site());
    std::string year = std::to_string(static_cast<int>(year_month_day(floor<days>(system_clock::now())).year()));
    // x is none so that query_url has a parameter to leave out: params gives ?q=a+b, with no trace
    // of x.
    Value ctx(Map{{"name", Value("  Ann  ")},
                  {"blank", Value("   ")},
                  {"md", Value("**hi** <i>x</i> @mira")},
                  {"params", Value(Map{{"q", Value("a b")}, {"x", Value::none()}})}});
    struct Case {
        const char* source;
        std::string expected;
    };
    // A list uses positions as keys, and a none leaves its gap: ['a', none, true] gives 0=a and
    // 2=true. display_name trims the name and turns to the fallback when nothing remains, but the
    // fallback itself is not trimmed, so ' fb ' keeps its spaces.
    const Case cases[] = {
        {"{{ current_year() }}", year},
        {"{{ query_url('/search', params) }}", "/search?q=a+b"},
        {"{{ query_url('/search', {'page': 2}) }}", "/search?page=2"},
        {"{{ query_url('/search', {}) }}|{{ query_url('/search', {'x': none}) }}|{{ query_url('/search', none) }}",
         "/search|/search|/search"},
        {"{{ query_url('/s', ['a', none, true]) }}|{{ query_url(5, {'k': 'é&='}) }}", "/s?0=a&2=true|5?k=%C3%A9%26%3D"},
        {"[{{ name|display_name('x') }}] [{{ blank|display_name('anon') }}] [{{ none|display_name(' fb ') }}]", "[Ann] [anon] [ fb ]"},
        {"{{ md|markdown }}", "<p><strong>hi</strong> &lt;i&gt;x&lt;/i&gt; @mira</p>\n"},
        {"{{ md|markdown|linkify }}",
         "<p><strong>hi</strong> &lt;i&gt;x&lt;/i&gt; <a href=\"/mira\" class=\"voskarn-user-link\" "
         "data-hover-card-url=\"/users/mira/card\">@mira</a></p>\n"},
        {"{{ 'https://x.example'|linkify(is_private=true) }}",
         "<a href=\"https://x.example/\" rel=\"noopener noreferrer nofollow\" referrerpolicy=\"no-referrer\">"
         "https://x.example</a>"},
        {"{{ '@team'|linkify(is_private=false, current_team_slug='Ops') }}", "<a href=\"/teams/ops\">@team</a>"},
        {"[{{ none|timeago }}] [{{ 'not a date'|humantime }}]", "[] [not a date]"},
        {"{{ 0|plural('file') }}, {{ 1|plural('file') }}, {{ 2|plural('file') }}", "0 files, 1 file, 2 files"},
        {"{{ 1|plural('directory', 'directories') }}, {{ 12|plural('directory', 'directories') }}", "1 directory, 12 directories"},
    };
    // Rendered as t.txt, so the expected texts show what the functions return, before any
    // escaping.
    for (const auto& c : cases) EXPECT_EQ(render_str(*env, c.source, ctx, "t.txt"), c.expected) << c.source;
    // In pages the texts are escaped like any other value.
    EXPECT_EQ(render_str(*env, "{{ query_url('/s', {'a': 1, 'b': 2}) }}", ctx), "&#x2f;s?a=1&amp;b=2");

    // A wrong call is an error of its own kind and does not render as empty text. linkify takes
    // its options by name, so a bare 1 is one argument too many, and is_private wants a boolean,
    // not the text 'yes'.
    const std::pair<const char*, tmpl::ErrorKind> errors[] = {
        {"{{ current_year(1) }}", tmpl::ErrorKind::TooManyArguments},
        {"{{ query_url('/x') }}", tmpl::ErrorKind::MissingArgument},
        {"{{ query_url('/x', {}, 3) }}", tmpl::ErrorKind::TooManyArguments},
        {"{{ 'x'|display_name }}", tmpl::ErrorKind::MissingArgument},
        {"{{ 'x'|timeago(1) }}", tmpl::ErrorKind::TooManyArguments},
        {"{{ 'x'|markdown(1) }}", tmpl::ErrorKind::TooManyArguments},
        {"{{ 'x'|linkify(1) }}", tmpl::ErrorKind::TooManyArguments},
        {"{{ 'x'|linkify(is_private='yes') }}", tmpl::ErrorKind::BadArgument},
        {"{{ 'x'|linkify(other=1) }}", tmpl::ErrorKind::UnknownKeywordArgument},
    };
    for (const auto& [src, kind] : errors) {
        auto r = env->render_str(src, ctx, "t.html");
        ASSERT_FALSE(r) << src;
        EXPECT_EQ(r.error().kind, kind) << src << ": " << r.error().display();
    }
    // Text templates are not escaped; a non-HTML name leaves markup as written.
    EXPECT_EQ(render_str(*env, "{{ '<b>' }}", ctx, "mail.txt"), "<b>");
}

TEST(TemplatesFunctions, RelativeTime) {
    // Noon on 15 March 2026, UTC. All expected phrases below are counted from here.
    auto now = sys_days(year(2026) / 3 / 15) + 12h;
    // Writes the moment that lies ago before now as text, with nine fraction digits if it is not
    // on a whole second: 250ms gives 11:59:59.750000000Z, and 2ns gives 11:59:59.999999998Z. A
    // negative ago lies in the future.
    auto at = [&](auto ago) {
        auto t = now - ago;
        auto secs = floor<seconds>(t);
        auto ns = duration_cast<nanoseconds>(t - secs).count();
        std::string s = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
        if (ns) s += fmt::format(".{:09}", ns);
        return s + "Z";
    };
    struct Case {
        nanoseconds ago;
        const char* expected;
    };
    // The largest unit that fits is used and the rest is dropped: 1500ms is 1 second, 86399s is 23
    // hours. 30 days are still days and 31 make a month. 31557599s is one second short of a year
    // of 365.25 days and so stays at 11 months.
    const Case cases[] = {
        {0s, "0 seconds ago"},      {250ms, "250 milliseconds ago"}, {999ms, "999 milliseconds ago"}, {1s, "1 second ago"},
        {1500ms, "1 second ago"},   {90s, "1 minute ago"},           {3599s, "59 minutes ago"},       {86399s, "23 hours ago"},
        {days(30), "30 days ago"},  {days(31), "1 month ago"},       {31557599s, "11 months ago"},    {days(400), "1 year ago"},
        {1us, "1 microsecond ago"}, {2ns, "2 nanoseconds ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::templates::relative_time(Value(at(c.ago)), now, false), c.expected) << at(c.ago);

    // The future: "in" and the same phrase, each unit counted whole (a week less a moment is 6 days), or "just
    // now" for timeago.
    const Case ahead[] = {
        {-300ms, "in 300 milliseconds"}, {-2h + 1s, "in 1 hour"},   {-days(7) + 1ms, "in 6 days"},
        {-days(1) + 1s, "in 23 hours"},  {-1ns, "in 1 nanosecond"},
    };
    // The last argument chooses between the two ways to speak of the future; past times read the
    // same with either.
    for (const auto& c : ahead) {
        EXPECT_EQ(web::templates::relative_time(Value(at(c.ago)), now, false), c.expected) << at(c.ago);
        EXPECT_EQ(web::templates::relative_time(Value(at(c.ago)), now, true), "just now") << at(c.ago);
    }

    // A year is 365.25 days, or 31557600 seconds. From 2000-01-01 to now is 9570.5 days, which
    // makes 26 whole years.
    std::int64_t whole_years = duration_cast<seconds>(now - sys_days(year(2000) / 1 / 1)).count() / 31557600;
    EXPECT_EQ(web::templates::relative_time(Value("2000-01-01T00:00:00Z"), now, true), std::to_string(whole_years) + " years ago");
    // 59 minutes and 59.5 seconds, rounded down. An offset of +00:00 is accepted like Z.
    EXPECT_EQ(web::templates::relative_time(Value("2026-03-15T11:00:00.5+00:00"), now, true), "59 minutes ago");
    // A leap second is accepted and counts as one second before now.
    EXPECT_EQ(web::templates::relative_time(Value("2026-03-15T11:59:60Z"), now, true), "1 second ago");
    // Text that is not read as a time comes back unchanged. That covers a space for the T, an
    // offset other than zero, a time before 1970, 29 February in a year without one, small
    // letters, and a point with no digits after it.
    for (const char* same : {"2026-03-15 11:00:00Z", "2026-03-15T11:00:00+01:00", "1969-12-31T23:59:59Z", "2026-02-29T00:00:00Z",
                             "2026-03-15t11:00:00z", "2026-03-15T11:00:00.Z", "yesterday"})
        EXPECT_EQ(web::templates::relative_time(Value(same), now, true), same);
    EXPECT_EQ(web::templates::relative_time(Value("2024-02-29T00:00:00Z"), now, true), "2 years ago");
    EXPECT_EQ(web::templates::relative_time(Value::none(), now, true), "");
    // A value that is not text gives an empty string, as none does, while unreadable text is shown
    // as it is.
    EXPECT_EQ(web::templates::relative_time(Value(5), now, true), "");
}

// No user becomes none, which a template can test for. A user whose conversion throws does not
// throw out of user_value: the value carries the failure, and rendering then ends with
// InvalidValue.
TEST(TemplatesValues, UserValue) {
    auto env = web::templates::build_template_env(site());
    EXPECT_TRUE(web::templates::user_value(std::optional<Record>()).is_none());
    Value user = web::templates::user_value(std::optional<Record>(Record{"ann"}));
    EXPECT_EQ(render_str(*env, "{{ u.username }} {{ u.is_staff }}", Value(Map{{"u", user}})), "ann false");
    Value broken = web::templates::user_value(std::optional<Record>(Record{"x", true}));
    auto r = env->render_str("{{ u.username }}", Value(Map{{"u", broken}}), "t.html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tmpl::ErrorKind::InvalidValue);
}

TEST(TemplatesDefaultEnv, BuiltOnceOverTheDataDirectory) {
    const Scratch scratch("default");
    const fs::path& data = scratch.path;
    write(data / "templates" / "error.html", "<h1>{{ title }}</h1>{{ detail }} {{ 'https://x.example'|linkify(is_private=true) }}");
    // In a process of its own: the environment is built once per process, and other cases of this suite may
    // have built it already over the real data directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set in the child, so this process keeps its own. Eight threads ask for the
    // environment at once and must all get the same pointer. The verdict travels in the exit code,
    // 0 when both checks hold, because an expectation that fails in the child would not count
    // here.
    EXPECT_EXIT(
        {
            ::setenv("VOSKARN_DATA_DIR", data.c_str(), 1);
            std::vector<std::shared_ptr<tmpl::Environment>> seen(8);
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = web::templates::default_env(); });
            for (auto& t : threads) t.join();
            bool once = true;
            for (const auto& e : seen) once = once && e.get() == seen[0].get();
            auto html =
                web::templates::render(seen[0], "error.html", Value(Map{{"title", Value("Server Error")}, {"detail", Value("a<b")}}));
            // The default base URL names the local machine, so other hosts are external.
            const bool rendered =
                html && *html ==
                            "<h1>Server Error</h1>a&lt;b <a href=\"https://x.example/\" rel=\"noopener noreferrer nofollow\" "
                            "referrerpolicy=\"no-referrer\">https://x.example</a>";
            // The death test's process ran the case up to here with a directory of its own; no destructor runs.
            std::error_code ec;
            fs::remove_all(data, ec);
            std::exit(once && rendered ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove_all(data);
}
