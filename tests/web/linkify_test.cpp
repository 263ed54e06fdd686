/*
 * Pins the exact HTML that the linkifier returns, by running tables of input, expected output and
 * options through linkify_html and comparing whole strings. Text that must stay unlinked is
 * therefore checked as strictly as the links are. The last tests go to the parts around that call:
 * the entity, escaping and trimming helpers, and the template filter with its argument handling.
 * Each test builds its own base address, so no mutable state passes between them and they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "web/linkify.hpp"

using web::linkify::linkify_html;
using web::linkify::Options;

namespace {

// Parsing yields a view of the literal, and wrapping it in url makes an owning copy. The result is
// dereferenced unchecked, so the literal must stay a valid absolute URI.
boost::urls::url base_url() { return boost::urls::url(*boost::urls::parse_absolute_uri("https://site.example/")); }

// Opening tag only: a case appends the mention as it was typed. "@Mira" and "@mira" thus share
// this constant, because the href is lowercased while the visible text keeps its case.
const std::string kMira = R"(<a href="/mira" class="voskarn-user-link" data-hover-card-url="/users/mira/card">)";
// The leading space matters, since this is spliced in between the closing quote of href and the
// ">".
const std::string kExt = R"( rel="noopener noreferrer nofollow" referrerpolicy="no-referrer")";

struct Case {
    std::string input;
    std::string expected;
    // Set positionally in the tables. A true first member adds kExt to links that leave the base
    // origin; the second names the team a bare "@team" points to. Rows that omit it get neither.
    Options options = {};
};

}  // namespace

// The Lamp rows show bracket balancing: "Lamp_(old))." has one "(" and two ")", so the last ")"
// and the full stop fall outside the link. The same text appears with and without the first option
// to show that only the extra attributes change.
TEST(Linkify, DocumentedExamples) {
    auto base = base_url();
    const Case cases[] = {
        {"<p>Ask @Mira or @team/Core-Dev.</p>", "<p>Ask " + kMira + "@Mira</a> or <a href=\"/teams/core-dev\">@team/Core-Dev</a>.</p>"},
        {"<p>See (https://other.example/Lamp_(old)).</p>",
         "<p>See (<a href=\"https://other.example/Lamp_(old)\"" + kExt + ">https://other.example/Lamp_(old)</a>).</p>",
         {true, {}}},
        {"<p>See (https://other.example/Lamp_(old)).</p>",
         "<p>See (<a href=\"https://other.example/Lamp_(old)\">https://other.example/Lamp_(old)</a>).</p>"},
        {"<p>Open /teams/core/api?tab=pulls or /users/x; not <code>@Mira</code>.</p>",
         "<p>Open <a href=\"/teams/core/api?tab=pulls\">/teams/core/api?tab=pulls</a> or /users/x; not "
         "<code>@Mira</code>.</p>"},
        {"<p>@team, @admin and @Jo</p>",
         "<p><a href=\"/teams/core\">@team</a>, @admin and <a href=\"/jo\" class=\"voskarn-user-link\" "
         "data-hover-card-url=\"/users/jo/card\">@Jo</a></p>",
         {false, "Core"}},
        {"<p>@team, @admin</p>", "<p>@team, @admin</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(linkify_html(c.input, base, c.options), c.expected) << c.input;
}

// Protected elements are tracked by depth, not by a flag. In the nested code row the first close
// leaves one level open, so the next "@mira" stays text, and linking resumes after the second
// close. Tag names match in either case, and a ">" inside a quoted attribute does not end the tag.
TEST(Linkify, MarkupIsNeverRewrittenAndProtectedElementsStayText) {
    auto base = base_url();
    const Case cases[] = {
        {"<A HREF='x'>@mira</A> <CODE class=x>@mira</CODE><pre><b>@mira</b></pre>",
         "<A HREF='x'>@mira</A> <CODE class=x>@mira</CODE><pre><b>@mira</b></pre>"},
        {"<code><code>x</code>@mira</code>@mira", "<code><code>x</code>@mira</code>" + kMira + "@mira</a>"},
        {"</a>@mira", "</a>" + kMira + "@mira</a>"},                  // stray close keeps counting at zero
        {"<a/>@mira", "<a/>" + kMira + "@mira</a>"},                  // self-closing does not stop linking
        {"<!-- <a> -->@mira", "<!-- <a> -->" + kMira + "@mira</a>"},  // comments do not count
        {"<span title=\"a>@mira\">@mira</span>", "<span title=\"a>@mira\">" + kMira + "@mira</a></span>"},
        {"@mira <b @mira", kMira + "@mira</a> <b @mira"},     // unterminated tag ends linking
        {"<p>x</p>@mira", "<p>x</p>" + kMira + "@mira</a>"},  // run start has no preceding char
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(linkify_html(c.input, base, c.options), c.expected) << c.input;
}

// The href is normalised while the visible text stays as typed: port 443 and "a/../" vanish from
// the href alone. "&amp;" continues an address, but "&lt;" and "&quot;" end it. Scheme, host and
// port must all match the base to count as same site, so port 8443 and plain http both receive
// kExt. Port 99999 exceeds 65535 and stays text.
TEST(Linkify, WebAddresses) {
    auto base = base_url();
    const Case cases[] = {
        {"HTTPS://x.example Http://x.example xhttps://x.example /https://x.example",
         "HTTPS://x.example Http://x.example xhttps://x.example /https://x.example"},
        {"https:// https://", "https:// https://"},
        {"https://other.example/a_(b)).", "<a href=\"https://other.example/a_(b)\">https://other.example/a_(b)</a>)."},
        {"https://other.example/a.", "<a href=\"https://other.example/a\">https://other.example/a</a>."},
        {"https://x.example/?a=1&amp;b=2 ok", "<a href=\"https://x.example/?a=1&amp;b=2\">https://x.example/?a=1&amp;b=2</a> ok"},
        {"https://x.example/a&lt;b", "<a href=\"https://x.example/a\">https://x.example/a</a>&lt;b"},
        {"https://x.example/a&quot;onmouseover=alert(1)",
         "<a href=\"https://x.example/a\">https://x.example/a</a>&quot;onmouseover=alert(1)"},
        {"https://Other.Example", "<a href=\"https://other.example/\">https://Other.Example</a>"},
        {"https://x.example:443/a/../b", "<a href=\"https://x.example/b\">https://x.example:443/a/../b</a>"},
        {"https://x.example:99999/", "https://x.example:99999/"},
        {"https://site.example/any/path", "<a href=\"https://site.example/any/path\">https://site.example/any/path</a>", {true, {}}},
        {"https://site.example:8443/", "<a href=\"https://site.example:8443/\"" + kExt + ">https://site.example:8443/</a>", {true, {}}},
        {"http://site.example/", "<a href=\"http://site.example/\"" + kExt + ">http://site.example/</a>", {true, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(linkify_html(c.input, base, c.options), c.expected) << c.input;
}

TEST(Linkify, WebAddressesAreReadAsTheStandardReadsThem) {
    // The link goes to the address the standard makes of the text: numeric hosts in their dotted form, IPv6
    // compressed, a "%" without two hex digits kept. The same-site test compares those forms.
    auto site = base_url();
    auto numeric = boost::urls::url(*boost::urls::parse_absolute_uri("https://127.0.0.1/"));
    // Each row holds its base by reference, so site and numeric must outlive the table.
    const struct {
        std::string input, expected;
        const boost::urls::url& base;
        Options options = {};
    } cases[] = {
        {"https://0x7f.1/x", "<a href=\"https://127.0.0.1/x\">https://0x7f.1/x</a>", site},
        {"https://0x7f.1/x", "<a href=\"https://127.0.0.1/x\">https://0x7f.1/x</a>", numeric, {true, {}}},
        {"https://2130706433/", "<a href=\"https://127.0.0.1/\">https://2130706433/</a>", numeric, {true, {}}},
        {"https://127.0.0.2/", "<a href=\"https://127.0.0.2/\"" + kExt + ">https://127.0.0.2/</a>", numeric, {true, {}}},
        {"https://ex.com/a%zz", "<a href=\"https://ex.com/a%zz\">https://ex.com/a%zz</a>", site},
        {"https://ex.com/?q=100%", "<a href=\"https://ex.com/?q=100%\">https://ex.com/?q=100%</a>", site},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "<a href=\"http://[::1]:8080/\">http://[0:0:0:0:0:0:0:1]:8080/</a>", site},
        {"https://256.1.1.1/ https://[1:2]/", "https://256.1.1.1/ https://[1:2]/", site},
    };
    for (const auto& c : cases) EXPECT_EQ(linkify_html(c.input, c.base, c.options), c.expected) << c.input;
}

TEST(Linkify, SitePathsAndMentions) {
    auto base = base_url();
    auto linked = [](std::string_view s) { return "<a href=\"" + std::string(s) + "\">" + std::string(s) + "</a>"; };
    // "/docs" and "/profile" accept deeper paths here, while "/signin" and "/staff" appear bare.
    for (const char* p : {"/teams/core", "/teams/core/api/tree/main", "/signin", "/staff", "/docs/any/thing", "/profile/tokens"})
        EXPECT_EQ(linkify_html(p, base, {}), linked(p)) << p;
    // A bad segment rejects the whole path instead of linking a valid prefix: "/teams/core_x" does
    // not become a link to "/teams/core". Case counts, and a path cannot start after a letter, dot
    // or slash.
    for (const char* p : {"/teams/core_x", "/teams", "/teams/a/b_c", "/signin/next", "/Docs", "/mira/repo", "//x", "a/docs", "./docs"})
        EXPECT_EQ(linkify_html(p, base, {}), p) << p;

    // One letter is too short for a name and 21 are too many. The "@team/" prefix is
    // case-sensitive, so "@Team/core" falls back to the bare team mention and leaves "/core" as
    // text. An invalid current slug yields no link.
    const Case cases[] = {
        {"@a @abcdefghijklmnopqrstu @Admin x@mira @mira@host", "@a @abcdefghijklmnopqrstu @Admin x@mira @mira@host"},
        {"@@mira", "@" + kMira + "@mira</a>"},
        {"@mira.", kMira + "@mira</a>."},
        {"é@mira", "é" + kMira + "@mira</a>"},
        {"@team/dev_ops @team/", "@team/dev_ops @team/"},
        {"@Team/core", "<a href=\"/teams/x\">@Team</a>/core", {false, "X"}},
        {"@team", "@team", {false, "bad_slug"}},
    };
    for (const auto& c : cases) EXPECT_EQ(linkify_html(c.input, base, c.options), c.expected) << c.input;
}

TEST(Linkify, EntityHelpers) {
    using web::linkify::decode_entity_at;
    struct E {
        const char* text;
        std::optional<char32_t> ch;
    };
    // Names are case-sensitive, while the hex marker may be "x" or "X". A single plus sign before
    // the digits is accepted, a minus is not. Surrogates and values above 0x10FFFF give nullopt,
    // as does a missing semicolon.
    const E cases[] = {{"&lt;", U'<'},
                       {"&#39;", U'\''},
                       {"&#x27;", U'\''},
                       {"&#X27;", U'\''},
                       {"&#+39;", U'\''},
                       {"&#x1F600;", U'\U0001F600'},
                       {"&LT;", std::nullopt},
                       {"&#;", std::nullopt},
                       {"&#+;", std::nullopt},
                       {"&#-1;", std::nullopt},
                       {"&#xD800;", std::nullopt},
                       {"&#x110000;", std::nullopt},
                       {"&#99999999999;", std::nullopt},
                       {"&lt", std::nullopt},
                       {"&;", std::nullopt},
                       {"&#x;", std::nullopt}};
    for (const auto& c : cases) {
        auto d = decode_entity_at(c.text, 0);
        // Stops the test on a mismatch, so the dereferences below happen only when both sides hold
        // a value.
        ASSERT_EQ(d.has_value(), c.ch.has_value()) << c.text;
        if (d) {
            EXPECT_EQ(d->ch, *c.ch) << c.text;
            // The length spans "&" through ";", so "&lt;" gives 4.
            EXPECT_EQ(d->length, std::string_view(c.text).size()) << c.text;
        }
    }
    EXPECT_EQ(web::linkify::escape_attr("\"&'<>x"), "&quot;&amp;&#39;&lt;&gt;x");
    // The result is the number of characters to keep. From "a(b)])., " style endings the comma,
    // stop, unmatched ")" and "]" go, leaving "a(b)", which is 4. Text made only of punctuation
    // gives 0.
    EXPECT_EQ(web::linkify::trim_link_end("a(b)]).,"), 4u);
    EXPECT_EQ(web::linkify::trim_link_end("?!."), 0u);
}

TEST(Linkify, FilterArguments) {
    auto base = base_url();
    // Runs the filter first and calls finish only if it succeeded, so an error from the filter
    // itself wins over one about leftover arguments.
    auto run = [&](std::vector<tmpl::Value> pos, std::vector<std::pair<std::string, tmpl::Value>> kw) {
        tmpl::Args args(std::move(pos), std::move(kw));
        auto r = web::linkify::linkify_filter(args, base);
        if (r) {
            if (auto f = args.finish("linkify"); !f) return tmpl::Result<tmpl::Value>(std::unexpected(f.error()));
        }
        return r;
    };
    // A none value for is_private is accepted, and the slug "Ops" is lowercased in the link.
    auto ok = run({tmpl::Value("@team")}, {{"is_private", tmpl::Value::none()}, {"current_team_slug", tmpl::Value("Ops")}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_safe());
    EXPECT_EQ(*ok->as_str(), "<a href=\"/teams/ops\">@team</a>");
    // Non-string input is not converted to text: 5 gives an empty string, just as none, a default
    // value and "" do, and the result is still marked as safe markup.
    for (const auto& v : {tmpl::Value(5), tmpl::Value::none(), tmpl::Value(), tmpl::Value("")}) {
        auto r = run({v}, {});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->as_str(), "");
        EXPECT_TRUE(r->is_safe());
    }
    // The string "yes" is not coerced to a flag. An unknown keyword and a surplus positional
    // argument are reported as different kinds.
    EXPECT_EQ(run({tmpl::Value("x")}, {{"is_private", tmpl::Value("yes")}}).error().kind, tmpl::ErrorKind::BadArgument);
    EXPECT_EQ(run({tmpl::Value("x")}, {{"other", tmpl::Value(1)}}).error().kind, tmpl::ErrorKind::UnknownKeywordArgument);
    EXPECT_EQ(run({tmpl::Value("x"), tmpl::Value(1)}, {}).error().kind, tmpl::ErrorKind::TooManyArguments);
}
