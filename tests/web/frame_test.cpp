// The web frame's pure pieces: redirect targets and sign-in addresses, error answers and the built-in error
// page, flash bounds, day groups, the theme names and menu, and the account form rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/session.hpp"
#include "tmpl/environment.hpp"
#include "vtest/captured_log.hpp"
#include "vtest/server_log.hpp"
#include "web/account_form.hpp"
#include "web/activity.hpp"
#include "web/error.hpp"
#include "web/flash.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/server_errors.hpp"
#include "web/session.hpp"
#include "web/templates.hpp"
#include "web/theme.hpp"

namespace {

using web::WebError;
using K = WebError::Kind;
using namespace std::chrono;

// The input is trimmed before it is checked, so "/a\n" passes as "/a" while "/a\nb" is refused.
// What passes is given back as trimmed and not normalized: the dot segments and the space in "/a
// b" stay. A second slash or a backslash after the first is refused because browsers read either
// as the start of a host, and a tab inside is refused because browsers drop it, which would turn
// "/\t/host" into "//host".
TEST(WebRedirectTarget, OnlyLocalPathsPass) {
    struct Case {
        std::string input;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"  /repos?x=1#top \t", "/repos?x=1#top"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/a\nb", std::nullopt},
        {"/a\rb", std::nullopt},
        {"/a\n", "/a"},
        {"https://evil.example/x", std::nullopt},
        {"//evil.example/x", std::nullopt},
        {"/\\evil.example", std::nullopt},
        {"\\\\evil.example", std::nullopt},
        {"/a b", "/a b"},
        {"//redirect-check.invalid/x", std::nullopt},
        {"relative/path", std::nullopt},
        {"/\t/evil.example", std::nullopt},
        {"/ok/../../x", "/ok/../../x"},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(web::session::local_redirect_target(c.input), c.want);
    }
}

// The target is encoded as a form value, not as a path: a space becomes "+", and "/", "?", "&",
// "=" and even "~" are percent-encoded, so the whole target stays one value of `next`. Without a
// target the path comes back with no query at all.
TEST(WebRedirectTarget, SigninAddressEncodesTheTarget) {
    EXPECT_EQ(web::session::path_with_next("/signin", std::nullopt), "/signin");
    EXPECT_EQ(web::session::path_with_next("/signin", std::string("/teams/core")), "/signin?next=%2Fteams%2Fcore");
    EXPECT_EQ(web::session::path_with_next("/signup", std::string("/a b")), "/signup?next=%2Fa+b");
    EXPECT_EQ(web::session::path_with_next("/signin", std::string("/x?y=1&z=~")), "/signin?next=%2Fx%3Fy%3D1%26z%3D%7E");
}

// A target that is given wins over the request's own address. Without one, only a GET falls back
// to its address, and an empty address counts as "/", hence "%2F" in the last row. A post's
// address is left out because the browser would come back to it with a GET, without the posted
// body.
TEST(WebRedirectTarget, SigninRedirectByMethodAndHtmx) {
    struct Case {
        http::Method method;
        bool htmx;
        std::string uri;
        std::optional<std::string> target;
        WebError want;
    };
    const std::vector<Case> cases = {
        {http::Method::Get, false, "/teams/core", std::nullopt, WebError(K::Redirect, "/signin?next=%2Fteams%2Fcore")},
        {http::Method::Get, true, "/teams/core", std::nullopt, WebError(K::HtmxRedirect, "/signin?next=%2Fteams%2Fcore")},
        // Only a GET from htmx is told to load the sign-in page; a post, htmx or not, is redirected, and
        // without a target it carries no way back.
        {http::Method::Post, true, "/teams/core", std::nullopt, WebError(K::Redirect, "/signin")},
        {http::Method::Post, true, "/x", std::string("/y"), WebError(K::Redirect, "/signin?next=%2Fy")},
        {http::Method::Post, false, "/x", std::nullopt, WebError(K::Redirect, "/signin")},
        {http::Method::Post, false, "/x", std::string("/y"), WebError(K::Redirect, "/signin?next=%2Fy")},
        {http::Method::Get, true, "/x", std::string("/y"), WebError(K::HtmxRedirect, "/signin?next=%2Fy")},
        {http::Method::Get, false, "", std::nullopt, WebError(K::Redirect, "/signin?next=%2F")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        web::RequestContext ctx{c.htmx, c.method, c.uri, nullptr};
        EXPECT_EQ(web::session::signin_redirect_for(ctx, c.target), c.want);
    }
}

// The query is kept and the fragment dropped. The double slash row is refused although its host is
// simply cut off: what remains would be "//" and a host name, which a browser reads as another
// site and not as a path. Addresses with no path of that form, such as a script or a mail address,
// give nothing.
TEST(WebRedirectTarget, SendingPageIsAPathOnThisSiteOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://127.0.0.1:8080/ann/tools/threads/3?sort=new", "/ann/tools/threads/3?sort=new"},
        {"https://forge.example/signin?next=%2Fabc", "/signin?next=%2Fabc"},
        {"/teams/core", "/teams/core"},
        // Whatever host the header names, only its path is kept: a link made from it stays on this site.
        {"https://elsewhere.example/x", "/x"},
        {"http://a.example//elsewhere.example/x", std::nullopt},
        {"http://a.example/x#part", "/x"},
        {"", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"mailto:a@b.example", std::nullopt},
    };
    for (const auto& [url, want] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(web::local_page_of(url), want);
    }
}

TEST(WebErrorAnswer, EveryVariantHasItsStatusAndBody) {
    // The htmx redirect answers 200 with an empty body because the browser follows a 3xx answer by
    // itself, before htmx could see its headers. The target travels in the hx-redirect header
    // instead, which is checked further down.
    auto plain = web::error::into_response(WebError(K::HtmxRedirect, "/signin"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "");
    EXPECT_EQ(plain.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");

    // Every other kind is the error page in the layout: its status, title and the display text as detail.
    struct Case {
        WebError err;
        int status;
        std::string title, detail;
    };
    // The detail is the kind's own prefix, a colon and the error's text, so Forbidden and Csrf
    // share a status and a title and differ only in the detail. The title is not always the
    // standard phrase of the status: 503 is titled "Server Error" like 500.
    const std::vector<Case> cases = {
        {WebError(K::Conflict, "unique_user_username"), 409, "Conflict", "conflict: unique_user_username"},
        {WebError(K::BadRequest, "x"), 400, "Bad Request", "bad request: x"},
        {WebError(K::NotFound, "not_found"), 404, "Not Found", "not found: not_found"},
        {WebError(K::Unauthorized, "session"), 401, "Unauthorized", "unauthorized: session"},
        {WebError(K::Forbidden, "staff_only"), 403, "Forbidden", "forbidden: staff_only"},
        {WebError(K::Csrf, "Verification Failed."), 403, "Forbidden", "csrf: Verification Failed."},
        {WebError(K::PayloadTooLarge, "upload"), 413, "Payload Too Large", "payload too large: upload"},
        {WebError(K::Unavailable, "Not now."), 503, "Server Error", "unavailable: Not now."},
        {WebError(K::Internal, "db_error"), 500, "Server Error", "internal server error: db_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.debug());
        auto res = web::error::into_response(c.err);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
        // The bytes C2 B7 are the middle dot in UTF-8. The space after them also ends the hex
        // escape, which would otherwise run on into any hex digit that followed.
        EXPECT_NE(res.body.find("<title>" + c.title + " \xC2\xB7 Voskarn</title>"), std::string::npos) << res.body;
        EXPECT_NE(res.body.find("data-error-detail>" + c.detail + "</p>"), std::string::npos) << res.body;
        EXPECT_NE(res.body.find("href=\"/\">Back to the start page</a>"), std::string::npos);
        EXPECT_NE(res.body.find("<!--theme-dropdown-->"), std::string::npos) << "the layout, for the theme middleware";
        EXPECT_FALSE(res.headers.get("location"));
    }
    auto htmx = web::error::into_response(WebError(K::HtmxRedirect, "/signin?next=%2F"));
    EXPECT_EQ(htmx.headers.get("hx-redirect").value_or(""), "/signin?next=%2F");

    auto redirect = web::error::into_response(WebError(K::Redirect, "/signin?next=%2Fa+b"));
    EXPECT_EQ(redirect.status, 303);
    EXPECT_EQ(redirect.headers.get("location").value_or(""), "/signin?next=%2Fa+b");
    EXPECT_EQ(redirect.body, "");

    // A line feed in a header value would end that header and start another one, here a
    // Set-Cookie. The answer then becomes a plain 500 carrying neither redirect header, for both
    // kinds of redirect.
    for (auto kind : {K::Redirect, K::HtmxRedirect}) {
        auto broken = web::error::into_response(WebError(kind, "/a\nSet-Cookie: x=1"));
        EXPECT_EQ(broken.status, 500);
        EXPECT_EQ(broken.body, "failed to parse header value");
        EXPECT_FALSE(broken.headers.get("location"));
        EXPECT_FALSE(broken.headers.get("hx-redirect"));
    }
}

// What an error page shows its reader is words for people: an error's text written as a sentence is shown,
// a code or a part's own phrase is folded into the page's details, never in the text read first.
TEST(WebErrorAnswer, OnlyWordsForPeopleShowOutsideTheDetails) {
    struct Case {
        WebError err;
        std::string sentence, message;  // message: none when the error's text is no sentence for people
        std::string hidden;             // a word that must not show before the details
    };
    // The sentence follows from the kind, while the message depends on the error's text as well.
    // The text of the Forbidden row is shown, but the Csrf text is not, although it too has a
    // capital and a full stop, so the shape of the text alone does not decide.
    const std::vector<Case> cases = {
        {WebError(K::NotFound, "profile_invites"), "There is nothing at this address, or it is not yours to see.", "", "profile_invites"},
        {WebError(K::NotFound, "repo with slug 'widget-tookit' not found"), "There is nothing at this address, or it is not yours to see.",
         "", "slug"},
        {WebError(K::Csrf, "Verification Failed."), "This form could not be sent.", "", "csrf"},
        {WebError(K::Forbidden, "You can only manage your own timers."), "You may not do this.", "You can only manage your own timers.",
         "forbidden:"},
        {WebError(K::Conflict, "unique_user_username"), "This clashes with what is already there.", "", "unique_user_username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.debug());
        auto res = web::error::into_response(c.err);
        const auto main_at = res.body.find("<main");
        // Cuts out what is read first, from the opening of main up to the details. Without a
        // details element the count becomes huge and substr stops at the end of the page, so the
        // hidden word would be found and the case fails. Without a main element substr throws,
        // which fails the test too.
        const std::string shown = res.body.substr(main_at, res.body.find("<details", main_at) - main_at);
        EXPECT_NE(shown.find("data-error-sentence>" + c.sentence + "</p>"), std::string::npos) << shown;
        if (c.message.empty()) EXPECT_EQ(shown.find("data-error-message"), std::string::npos) << shown;
        else EXPECT_NE(shown.find("data-error-message>" + c.message + "</p>"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(c.hidden), std::string::npos) << shown;
        EXPECT_NE(res.body.find("data-error-detail>"), std::string::npos) << "the error's own words are kept, folded";
    }
}

TEST(WebErrorAnswer, AStatusOfNoKindHasItsOwnTitleAndSentence) {
    // Refusals that were no page error (a form reader's 422, a wrong content type, a busy server) get the same
    // page; their text is the detail as it was, and a client's refusal never reads as the server's fault.
    struct Case {
        int status;
        std::string title, sentence;
    };
    // 400, 415 and 422 share one sentence, while 404 and 429 have their own. 410 shows the
    // fallback for a client status without a sentence of its own, and 503 the words for a failure
    // on the server's side. The title is found separately, so 410 still reads "Gone".
    const std::vector<Case> cases = {
        {400, "Bad Request", "The request could not be read."},
        {404, "Not Found", "There is nothing at this address, or it is not yours to see."},
        {415, "Unsupported Media Type", "The request could not be read."},
        {422, "Unprocessable Entity", "The request could not be read."},
        {429, "Too Many Requests", "Too many requests at once; please wait a moment and try again."},
        {410, "Gone", "This request cannot be done."},
        {503, "Server Error", "Something went wrong on our side. Please try again."},
    };
    const std::string detail = "Failed to deserialize form body: missing field `csrf_token`";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto res = web::error::status_page(c.status, detail, nullptr, {});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
        EXPECT_NE(res.body.find("<title>" + c.title + " \xC2\xB7 Voskarn</title>"), std::string::npos) << res.body;
        EXPECT_NE(res.body.find("data-error-sentence>" + c.sentence + "</p>"), std::string::npos) << res.body;
        // The backticks and the underscore come through as they are, since HTML escaping does not
        // touch them. The detail can therefore be compared with the plain text that was passed in.
        EXPECT_NE(res.body.find("data-error-detail>Failed to deserialize form body: missing field `csrf_token`</p>"), std::string::npos)
            << res.body;
        EXPECT_NE(res.body.find("<!--theme-dropdown-->"), std::string::npos);
    }
}

// The rows feed two tests, the plain mapping and the one for operations that only read. A new row
// that writes a log line also changes the total of logged lines which the second test expects.
struct StoreErrorCase {
    models::DbError err;
    WebError want;
};

// Every kind of store error, with the page error it is answered as.
std::vector<StoreErrorCase> store_error_cases() {
    // A constraint keeps its own name as the page error's text; the other kinds get a fixed word.
    // An unknown token is Unauthorized, while one that is known but inactive or expired is
    // Forbidden. A driver failure is reduced to "db_error", so the page does not repeat the
    // driver's own words.
    return {
        {models::DbError::not_found(), WebError(K::NotFound, "not_found")},
        {models::DbError::constraint("unique_user_username"), WebError(K::Conflict, "unique_user_username")},
        {models::DbError(models::DbError::Kind::UserInactive), WebError(K::Forbidden, "user_inactive")},
        {models::DbError(models::DbError::Kind::UserNotStaff), WebError(K::Forbidden, "staff_only")},
        {models::DbError(models::DbError::Kind::Password), WebError(K::BadRequest, "password")},
        {models::DbError(models::DbError::Kind::ApiTokenNotFound), WebError(K::Unauthorized, "api_token")},
        {models::DbError(models::DbError::Kind::ApiTokenInactive), WebError(K::Forbidden, "api_token_inactive")},
        {models::DbError(models::DbError::Kind::ApiTokenExpired), WebError(K::Forbidden, "api_token_expired")},
        {models::DbError::driver(pg::Error{}), WebError(K::Internal, "db_error")},
    };
}

TEST(WebErrorAnswer, StoreErrorsMapToPageErrors) {
    for (const auto& c : store_error_cases()) {
        SCOPED_TRACE(c.err.debug());
        EXPECT_EQ(web::error::from_db_error(c.err), c.want);
    }
}

// The log lines written while `answer` runs, with their targets and without the backtrace: it names the
// calling frames, which differ by where the answer was asked for.
template <class F>
std::vector<std::string> logged_after_backtrace(F answer) {
    // The capture must be open before `answer` runs, and its lines are copied out before it goes
    // out of scope. Each call has a capture of its own, so two answers can be compared line by
    // line.
    vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
    answer();
    auto lines = log.lines();
    for (auto& line : lines) {
        const auto from = line.find("backtrace:\n");
        const auto to = line.find(" code=", from);
        // 11 is the length of "backtrace:" with its line feed. The frames after it are cut up to "
        // code=", so "backtrace:\nf1\nf2\n code=x" becomes "backtrace:\n code=x". A line lacking
        // either mark is kept whole.
        if (from != std::string::npos && to != std::string::npos) line.erase(from + 11, to - from - 11);
    }
    return lines;
}

// An internal failure is one line of its module: the fixed message with the backtrace, then its fields in
// their order, and nothing else.
TEST(WebErrorAnswer, AnInternalFailureLogsItsMessageAndFieldsUnderItsModule) {
    vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
    // The call has to stay on the very next line, because the log's caller field is compared with
    // this number. Anything put between the two, even a comment, makes the pattern miss.
    const int line = __LINE__ + 1;
    const WebError err = web::error::internal_session_error("session.get", "store down");
    EXPECT_EQ(err, WebError(K::Internal, "session"));
    const auto lines = log.lines();
    // This stops the test when the count is wrong, since the first line is read below. It also
    // shows that the failure is not logged a second time elsewhere.
    ASSERT_EQ(lines.size(), 1u);
    // The backtrace is one frame a line; the fields follow its last line feed.
    const std::string pattern =
        "error voskarn::web::error web internal error\nbacktrace:\n*\n code=session context=session.get caller=*frame_test.cpp:" +
        std::to_string(line) + " error=store down error_debug=store down";
    // A pattern is used and not equality because two parts vary: the backtrace frames and the
    // directory in front of the file name. Everything else is literal, including the order of the
    // fields.
    EXPECT_TRUE(vtest::fits(lines[0], pattern)) << lines[0];
}

// An operation that only reads fails the page as the page's own store reads do: the same page error, and the
// same log line (a driver failure logged once in the store's words), not the operations' generic one.
TEST(WebErrorAnswer, ReadOperationStoreErrorsAnswerAndLogAsTheStoreDoes) {
    int logged = 0;
    for (const auto& c : store_error_cases()) {
        SCOPED_TRACE(c.err.debug());
        const auto op = ops::OpError::store(c.err);
        std::optional<WebError> store, read;
        // Both paths get the same store error, one directly and one wrapped in an operation error,
        // each under its own capture. A driver failure therefore shows up once in each list, and
        // only the lines of the read path are added to the total.
        auto store_lines = logged_after_backtrace([&] { store = web::error::from_db_error(c.err); });
        auto read_lines = logged_after_backtrace([&] { read = web::web_error_from_read_op(op); });
        EXPECT_EQ(read, store);
        EXPECT_EQ(read_lines, store_lines);
        logged += static_cast<int>(read_lines.size());
    }
    // Comparing the two lists would also succeed if neither path logged anything. The total over
    // all rows rules that out.
    EXPECT_EQ(logged, 1);  // the driver failure alone
    // A refusal is no store failure: it keeps the operations' words.
    const auto refused = ops::OpError::forbidden(ops::Reason::RepoAccess, "You do not have access to this repo.");
    // The expected value is what the general mapping gives for the same refusal, not a literal.
    // The test pins that the two functions agree and leaves the wording free to change.
    EXPECT_EQ(web::web_error_from_read_op(refused), web::web_error_from_op(refused));
}

TEST(WebErrorAnswer, FallbackPageIsTheBuiltInTextEscaped) {
    const std::string page = web::error::render_fallback_page("Server Error", "internal server error: db_error");
    EXPECT_EQ(page,
              "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
              "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "  <title>Server Error</title>\n</head>\n<body>\n  <main>\n    <h1>Server Error</h1>\n"
              "    <p>internal server error: db_error</p>\n  </main>\n</body>\n</html>\n");
    // The title is written twice in the page, in the title element and in the heading. The first
    // check finds the escaped form in the title, and the second proves that the raw tag is in
    // neither place.
    const std::string hostile = web::error::render_fallback_page("<b>&", "x");
    EXPECT_NE(hostile.find("<title>&lt;b&gt;&amp;</title>"), std::string::npos) << hostile;
    EXPECT_EQ(hostile.find("<b>"), std::string::npos);
    // The text of last resort escapes the five characters of HTML text in its own way.
    EXPECT_EQ(web::error::last_resort_page("<b>&\"'/", "a/b's"),
              "<!doctype html><html><body><h1>&lt;b&gt;&amp;&quot;&#39;/</h1><p>a/b&#39;s</p></body></html>");
}

TEST(WebServerErrors, StatusLines) {
    EXPECT_EQ(web::status_line(500), "500 Internal Server Error");
    EXPECT_EQ(web::status_line(503), "503 Service Unavailable");
    // A number without a known phrase still gives a status line, with a fixed text in place of the
    // phrase.
    EXPECT_EQ(web::status_line(555), "555 <unknown status code>");
}

TEST(WebFlash, MessagesAreBoundedSoTheCookieFits) {
    EXPECT_EQ(web::flash::bounded("short", 10), "short");
    // The limit counts bytes and includes the ellipsis, which takes three in UTF-8. With a limit
    // of 6, three bytes of text remain: "abc" and the ellipsis make exactly 6. A text within the
    // limit, as in the line above, is returned unchanged.
    EXPECT_EQ(web::flash::bounded("abcdefghij", 6), "abc\xE2\x80\xA6");
    // Never cut inside a character: "é" is two bytes.
    EXPECT_EQ(web::flash::bounded("\xC3\xA9\xC3\xA9\xC3\xA9", 5), "\xC3\xA9\xE2\x80\xA6");

    http::Session s;
    s.insert("user_uuid", "0b6f8c62-6f1c-4d8e-9d3a-2f1e4c5b6a79");
    // The three messages are chosen for how they grow in the serialized JSON. A quote is written
    // as two bytes and the control byte 1 as six, so uncut the last two would take 6,000 and
    // 18,000 bytes. The budget is therefore checked on the serialized session and not on the raw
    // lengths.
    web::flash::set_flash(s, "profile_error", std::string(10000, 'x'));
    web::flash::set_flash(s, "staff_user_notice", std::string(3000, '"'));
    web::flash::set_flash(s, "repo_thread_error", std::string(3000, '\x01'));
    EXPECT_LE(s.serialize().size(), web::flash::kSessionBudget);
    http::SessionConfig cfg;
    cfg.key.fill(7);
    // Sealing makes the text longer, so keeping the serialized session within its budget is not
    // enough by itself. The sealed cookie has to stay below the cookie limit as well.
    EXPECT_LT(http::seal_session(cfg, s).size(), http::kMaxSessionCookie);
    auto taken = web::flash::take_flash(s, "profile_error");
    ASSERT_TRUE(taken);
    // The oldest message is still there after two more were set, and it was cut from 10,000 bytes
    // to exactly the maximum, ellipsis included. Taking it also removes it, so the second take
    // finds nothing.
    EXPECT_EQ(taken->size(), web::flash::kMaxMessage);
    EXPECT_EQ(taken->substr(taken->size() - 3), "\xE2\x80\xA6");
    EXPECT_FALSE(web::flash::take_flash(s, "profile_error"));

    // Setting a name again replaces the earlier message; the two are not queued. An empty message
    // still counts as one: the take returns an empty string and not an absent value.
    web::flash::set_flash(s, "skill_notice", "first");
    web::flash::set_flash(s, "skill_notice", "second");
    EXPECT_EQ(web::flash::take_flash(s, "skill_notice"), "second");
    web::flash::set_flash(s, "skill_notice", "");
    EXPECT_EQ(web::flash::take_flash(s, "skill_notice"), "");
}

// Removing a value or clearing the session marks it changed whether or not there was anything to remove, so
// the answer writes the session back; reading never does.
TEST(WebSession, RemovingAndClearingMarkTheSessionChangedPresentOrNot) {
    const std::string loaded = R"({"theme":"dark","profile_notice":"Saved."})";
    struct Case {
        std::string what;
        std::string stored;  // the session as loaded from its cookie
        std::function<void(http::Session&)> act;
        bool changed;
    };
    // Taking a flash counts as a removal. A page that looks for a notice therefore marks the
    // session changed even when there is none, while get_value leaves it unchanged for a present
    // and for an absent key.
    const std::vector<Case> cases = {
        {"remove a present key", loaded, [](http::Session& s) { web::session::remove_value(s, "theme"); }, true},
        {"remove an absent key", loaded, [](http::Session& s) { EXPECT_FALSE(web::session::remove_value(s, "visits")); }, true},
        {"remove from an empty session", "{}", [](http::Session& s) { EXPECT_FALSE(web::session::remove_value(s, "theme")); }, true},
        {"take an absent flash", loaded, [](http::Session& s) { EXPECT_FALSE(web::flash::take_flash(s, "staff_repo_notice")); }, true},
        {"clear a session", loaded, [](http::Session& s) { web::session::clear_session(s); }, true},
        {"clear an empty session", "{}", [](http::Session& s) { web::session::clear_session(s); }, true},
        {"read a key", loaded, [](http::Session& s) { EXPECT_EQ(web::session::get_value(s, "theme"), "dark"); }, false},
        {"read an absent key", "{}", [](http::Session& s) { EXPECT_FALSE(web::session::get_value(s, "theme")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = http::Session::deserialize(c.stored);
        ASSERT_TRUE(s);
        // Loading must not mark the session itself. Otherwise the rows that expect a change would
        // pass without the action having done anything.
        ASSERT_FALSE(s->changed());
        c.act(*s);
        EXPECT_EQ(s->changed(), c.changed);
    }
}

// The time is dereferenced without a check, so `when` has to be a valid RFC 3339 text.
web::ActivityEntry entry_at(std::int64_t id, const std::string& when) {
    web::ActivityEntry e;
    e.id = id;
    e.kind = "repo-created";
    e.template_name = "events/repo-created.html";
    e.created_at = base::time::parse_rfc3339(when)->to_timestamp();
    return e;
}

TEST(WebActivity, DayGroupsFollowUtcDaysInInputOrder) {
    const auto now = base::time::parse_rfc3339("2026-03-10T12:00:00Z")->to_timestamp();
    struct Case {
        std::string name;
        std::vector<std::string> times;
        std::vector<std::pair<std::string, std::size_t>> want;
    };
    // The label depends on the calendar day in UTC, not on the hours passed: with now at noon on
    // March 10, 23:59:59 on the 9th is "Yesterday" although it is only about twelve hours back. A
    // group is closed as soon as the day changes, so a day that returns later is not merged with
    // its earlier group.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"today then yesterday",
         {"2026-03-10T11:00:00Z", "2026-03-10T00:00:00Z", "2026-03-09T23:59:59Z"},
         {{"Today", 2}, {"Yesterday", 1}}},
        {"midnight splits", {"2026-03-08T00:01:00Z", "2026-03-07T23:59:00Z"}, {{"Mar 8, 2026", 1}, {"Mar 7, 2026", 1}}},
        {"a day that comes back starts a new group",
         {"2026-03-10T10:00:00Z", "2026-03-09T10:00:00Z", "2026-03-10T09:00:00Z"},
         {{"Today", 1}, {"Yesterday", 1}, {"Today", 1}}},
        {"the future is a date", {"2026-03-11T01:00:00Z"}, {{"Mar 11, 2026", 1}}},
        {"first of a month", {"2025-12-01T08:00:00Z"}, {{"Dec 1, 2025", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<web::ActivityEntry> entries;
        // The ids count up from 1 in input order. The running count below, carried across the
        // groups, thus shows that no entry was lost, repeated or moved.
        for (std::size_t i = 0; i < c.times.size(); ++i) entries.push_back(entry_at(static_cast<std::int64_t>(i + 1), c.times[i]));
        auto groups = web::push_day_group(std::move(entries), now);
        std::vector<std::pair<std::string, std::size_t>> got;
        std::int64_t expect_id = 1;
        for (const auto& g : groups) {
            got.emplace_back(g.label, g.events.size());
            for (const auto& e : g.events) EXPECT_EQ(e.id, expect_id++);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(WebActivity, TemplateValueCarriesEveryField) {
    auto e = entry_at(7, "2026-03-05T10:00:00.5Z");
    e.actor_username = "ann";
    e.summary = boost::json::object{{"repo_slug", "app"}};
    // Now lies weeks after the entry, so the label is a date. The comparison is on the serialized
    // text, which pins the order of the keys and the three digits of the fraction: ".5" comes out
    // as ".500".
    auto groups = web::push_day_group({e}, base::time::parse_rfc3339("2026-04-01T00:00:00Z")->to_timestamp());
    auto v = web::user::activity_entries(groups);
    EXPECT_EQ(boost::json::serialize(v),
              R"([{"label":"Mar 5, 2026","events":[{"id":7,"kind":"repo-created","template":"events/repo-created.html",)"
              R"("actor_username":"ann","summary":{"repo_slug":"app"},"created_at":"2026-03-05T10:00:00.500Z"}]}])");
}

TEST(WebTheme, NamesAndStylesheets) {
    // The count is fixed here, so adding or removing a theme has to change this line too. Names
    // match exactly: a capital letter or a trailing space makes a name unknown.
    EXPECT_EQ(web::theme::kThemes.size(), 27u);
    EXPECT_TRUE(web::theme::is_known_theme("darkly"));
    EXPECT_TRUE(web::theme::is_known_theme("voskarn"));
    for (auto bad : {"Darkly", "brite", "", "darkly "}) EXPECT_FALSE(web::theme::is_known_theme(bad)) << bad;
    EXPECT_EQ(web::theme::theme_stylesheet_href("default"), "/static/bootstrap-5.3.8.min.css");
    EXPECT_EQ(web::theme::theme_stylesheet_href("voskarn"), "/static/bootstrap-voskarn-5.3.8.min.css");
    EXPECT_EQ(web::theme::theme_stylesheet_href("zephyr"), "/static/bootstrap-zephyr-5.3.8.min.css");
    EXPECT_EQ(web::theme::theme_label("sandstone"), "Sandstone");
}

TEST(WebTheme, MenuLinksKeepTheOtherQueryPairs) {
    tmpl::Environment env;
    // The template is registered under the name that the renderer looks up. The `safe` filter
    // keeps "&" in the addresses from being escaped, so they can be compared as plain text.
    ASSERT_TRUE(env.add_template("partials/theme_dropdown.html",
                                 "{{ current_theme }}|{% for t in themes %}{{ t.name }}={{ t.label }}={{ t.url | safe }};{% endfor %}"));
    // Both theme pairs are dropped and the menu entry's own is put last. The other pairs are
    // decoded and encoded again as form values, which is why "a%20b" returns as "a+b".
    const std::string menu = web::theme::render_theme_dropdown(env, "cosmo", "/teams/ops", "tab=open&theme=cosmo&q=a%20b&theme=x");
    EXPECT_EQ(menu.rfind("cosmo|default=Default=/teams/ops?tab=open&q=a+b&theme=default;", 0), 0u) << menu;
    EXPECT_NE(menu.find("darkly=Darkly=/teams/ops?tab=open&q=a+b&theme=darkly;"), std::string::npos);
    // The position found must equal the length of the current theme's name and the bar, so the
    // default entry comes first. An empty path is written as "/", and with an empty query the
    // theme is the only pair.
    EXPECT_EQ(web::theme::render_theme_dropdown(env, "voskarn", "", "").find("default=Default=/?theme=default;"),
              std::string("voskarn|").size());
    tmpl::Environment empty;
    // Without the template the menu is empty text and not an error.
    EXPECT_EQ(web::theme::render_theme_dropdown(empty, "voskarn", "/", ""), "");
}

TEST(WebAccountForm, Rules) {
    struct Case {
        std::string username, name, email, password, csrf;
        bool valid;
    };
    // Each refused row differs from the first in one field, so a failure points to a single rule.
    // One letter is too short for a username and 21 are too many; a dot is refused, while an
    // underscore, a hyphen and digits pass. The password and the csrf value only need to be
    // non-empty here.
    const std::vector<Case> cases = {
        {"ann", "Ann", "ann@example.com", "pw", "t", true},
        {"a", "Ann", "ann@example.com", "pw", "t", false},
        {"abcdefghijklmnopqrstu", "Ann", "ann@example.com", "pw", "t", false},
        {"ann.b", "Ann", "ann@example.com", "pw", "t", false},
        {"ann_b-2", "Ann", "ann@example.com", "pw", "t", true},
        {"ann", "", "ann@example.com", "pw", "t", false},
        {"ann", "Ann", "ann.example.com", "pw", "t", false},
        {"ann", "Ann", "ann@", "pw", "t", false},
        {"ann", "Ann", "a b@example.com", "pw", "t", false},
        {"ann", "Ann", "ann@example.com", "", "t", false},
        {"ann", "Ann", "ann@example.com", "pw", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + " " + c.email);
        EXPECT_EQ(web::auth::account_fields_valid(c.username, c.name, c.email, c.password, c.csrf), c.valid);
    }
    EXPECT_EQ(web::auth::constraint_message(ops::Constraint::EmailTaken), "That email is already in use.");
    EXPECT_EQ(web::auth::constraint_message(ops::Constraint::UsernameReserved), "That username is reserved.");
    // A constraint without words of its own gives no message, so a caller has to handle the absent
    // value.
    EXPECT_FALSE(web::auth::constraint_message(ops::Constraint::EmailShape));
}

}  // namespace
