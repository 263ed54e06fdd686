#pragma once
// A browser for the page suites: it keeps the cookies the server sets, posts URL-encoded forms, reads the
// CSRF authenticity token out of a page and mints session cookies with the server's key.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "http/session.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace webtest {

// Rate limits count in fixed windows aligned to the epoch. A test that must stay within one window (its
// counts would start over at the next) waits for a fresh one when fewer than `needed` seconds are left.
inline void within_one_window(std::chrono::seconds window, std::chrono::seconds needed) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto left = window - now % window;
    if (left < needed) std::this_thread::sleep_for(left + std::chrono::seconds(1));
}

// The text of a page with the character references the templates write turned back into characters.
inline std::string unescaped(const std::string& html) {
    static const std::vector<std::pair<std::string, std::string>> refs = {{"&#x2f;", "/"}, {"&quot;", "\""}, {"&#x27;", "'"},
                                                                          {"&lt;", "<"},   {"&gt;", ">"},    {"&amp;", "&"}};
    std::string out = html;
    for (const auto& [ref, ch] : refs) {
        for (std::size_t at = 0; (at = out.find(ref, at)) != std::string::npos; at += ch.size()) out.replace(at, ref.size(), ch);
    }
    return out;
}

// The detail line of an error page ("not found: branch"), decoded; the whole body when it is no error page.
inline std::string error_detail(const std::string& html) {
    const std::string mark = "data-error-detail>";
    auto at = html.find(mark);
    if (at == std::string::npos) return html;
    at += mark.size();
    return unescaped(html.substr(at, html.find("</p>", at) - at));
}

// A refused form as a page shows it: the one control marked invalid is the one of id `id`, and one of the
// texts its aria-describedby names is `text`, said beside it.
inline void expect_field_marked(const std::string& html, const std::string& id, const std::string& text) {
    const std::string page = unescaped(html);
    const auto named = page.find("id=\"" + id + "\"");
    ASSERT_NE(named, std::string::npos) << id;
    const auto open = page.rfind('<', named);
    const std::string tag = page.substr(open, page.find('>', named) - open);
    EXPECT_NE(tag.find("is-invalid"), std::string::npos) << tag;
    EXPECT_NE(tag.find("aria-invalid=\"true\""), std::string::npos) << tag;
    EXPECT_EQ(page.find(" is-invalid"), page.rfind(" is-invalid")) << "one control is marked";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tag, m, std::regex("aria-describedby=\"([^\"]*)\""))) << tag;
    const std::string described = m[1];
    static const std::regex word("[^ ]+");
    bool said = false;
    for (std::sregex_iterator it(described.begin(), described.end(), word), end; it != end; ++it)
        said = said || page.find("id=\"" + it->str() + "\">" + text + "</div>") != std::string::npos;
    EXPECT_TRUE(said) << tag << "\n" << text;
}

class Browser {
public:
    explicit Browser(const vtest::ServerProcess& srv) : srv_(&srv) {}

    vtest::HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return send("GET", target, "", std::move(headers));
    }
    vtest::HttpResponse post_form(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        return send("POST", target, base::url::form_serialize(fields), std::move(headers));
    }
    vtest::HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        vtest::HttpRequest req;
        req.method = method;
        req.target = target;
        req.headers = std::move(headers);
        if (!cookies_.empty()) req.headers.emplace_back("cookie", cookie_header());
        req.body = body;
        auto res = srv_->request(req);
        for (const auto& line : res.headers_named("set-cookie")) remember(line);
        return res;
    }

    // The authenticity token of the first form on a freshly loaded page (the sign-in page by default).
    std::string csrf_token(const std::string& page = "/signin") {
        auto res = get(page);
        return form_value(res.body, "csrf_token");
    }

    // Signs in through the sign-in form; the answer of the POST.
    vtest::HttpResponse sign_in(const std::string& identifier, const std::string& password, const std::string& next = "") {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"identifier", identifier}, {"password", password}, {"csrf_token", csrf_token()}};
        if (!next.empty()) fields.emplace_back("next", next);
        return post_form("/signin", fields);
    }

    std::optional<std::string> cookie(const std::string& name) const {
        auto it = cookies_.find(name);
        if (it == cookies_.end()) return std::nullopt;
        return it->second;
    }
    void set_cookie(const std::string& name, const std::string& value) { cookies_[name] = value; }

    // Replaces the session cookie by one holding exactly `values`, sealed with the server's key; a session
    // naming a user without its issue time or id is stamped as signed in now under a fresh id (generation 0
    // unless given).
    void set_session(const std::map<std::string, std::string>& values) {
        http::Session s;
        for (const auto& [k, v] : values) s.insert(k, v);
        if (values.contains("user_uuid") && !values.contains("signed_in_at"))
            s.insert("signed_in_at",
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
        if (values.contains("user_uuid") && !values.contains("session_id")) s.insert("session_id", base::uuid::new_v4()->to_string());
        cookies_["session"] = http::seal_session(session_config(), s);
    }
    // The session the browser holds now (empty when it holds none).
    std::map<std::string, std::string> session() const {
        std::map<std::string, std::string> out;
        auto c = cookie("session");
        if (!c) return out;
        auto s = http::open_session(session_config(), *c);
        if (!s) return out;
        for (const auto& [k, v] : s->values()) out[k] = v;
        return out;
    }

    static std::string form_value(const std::string& html, const std::string& name) {
        std::smatch m;
        std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
        if (std::regex_search(html, m, re)) return m[1];
        return {};
    }

    // The cookie header this browser sends.
    std::string cookie_header() const {
        std::string out;
        for (const auto& [k, v] : cookies_) {
            if (!out.empty()) out += "; ";
            out += k + "=" + v;
        }
        return out;
    }

private:
    http::SessionConfig session_config() const {
        http::SessionConfig cfg;
        auto raw = base::base64::decode(srv_->session_key());
        if (raw && raw->size() >= cfg.key.size()) std::copy_n(raw->begin(), cfg.key.size(), cfg.key.begin());
        return cfg;
    }
    void remember(const std::string& line) {
        auto eq = line.find('=');
        auto semi = line.find(';');
        if (eq == std::string::npos) return;
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
        if (line.find("Max-Age=0") != std::string::npos || value.empty()) cookies_.erase(name);
        else cookies_[name] = value;
    }

    const vtest::ServerProcess* srv_;
    std::map<std::string, std::string> cookies_;
};

// A create form sent as a person sends it again after going back: its page read once, then posted twice with
// that page's token and one-time value (`once`), which the caller may send once more.
struct SentTwice {
    vtest::HttpResponse first, second;
    std::string once;
};
inline SentTwice send_form_twice(Browser& b, const std::string& page, const std::string& action,
                                 std::vector<std::pair<std::string, std::string>> fields) {
    const std::string form = b.get(page).body;
    SentTwice out;
    out.once = Browser::form_value(form, "form_once");
    EXPECT_EQ(out.once.size(), 32u) << page << " hands out no one-time value";
    fields.emplace_back("csrf_token", Browser::form_value(form, "csrf_token"));
    fields.emplace_back("form_once", out.once);
    out.first = b.post_form(action, fields);
    out.second = b.post_form(action, fields);
    return out;
}

// The SQL that makes the store refuse: a function `name` whose body is `body` (plpgsql) and a trigger of the
// same name `timing` ("before insert on event") on each row. `drop_refusal` takes both away again.
inline std::string refusal_sql(const std::string& name, const std::string& timing, const std::string& body) {
    return "create function " + name + "() returns trigger language plpgsql as $$ begin " + body + " end $$; create trigger " + name + " " +
           timing + " for each row execute function " + name + "()";
}
inline std::string drop_refusal(const std::string& name) { return "drop function " + name + "() cascade"; }

// The WARN and ERROR lines of a server's output `tail` are `expected`, in order: each its level and a pattern
// its whole text matches.
inline void expect_told(const std::string& tail, const std::vector<std::pair<std::string, std::string>>& expected) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& l : vtest::log_lines(tail))
        if (l.level == "ERROR" || l.level == "WARN") got.emplace_back(l.level, l.text);
    ASSERT_EQ(got.size(), expected.size()) << tail;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << got[i].second;
        EXPECT_TRUE(std::regex_match(got[i].second, std::regex(expected[i].second))) << got[i].second;
    }
}

// Takes the field `name` out of a form's `fields`: its value ("" when there is none).
inline std::string take_field(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it->first == name) {
            std::string value = std::move(it->second);
            fields.erase(it);
            return value;
        }
    return {};
}

// A form posted, with `token` as its csrf_token, while the store refuses as `refusal` (made by refusal_sql
// under `name`, taken away again after the answer): the answer, and the server's log written meanwhile.
// `exec` runs SQL on the server's database.
struct RefusedPost {
    vtest::HttpResponse answer;
    std::string log;
};
template <class Exec>
RefusedPost post_while_refused(const vtest::ServerProcess& srv, Exec&& exec, Browser& b, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> fields, const std::string& token, const std::string& name,
                               const std::string& refusal) {
    exec(refusal);
    fields.emplace_back("csrf_token", token);
    const std::size_t from = srv.output().size();
    auto answer = b.post_form(target, fields);
    RefusedPost out{std::move(answer), srv.output().substr(from)};
    exec(drop_refusal(name));
    return out;
}

// Waits until the server's output from byte `from` on holds `needle`, which a request may leave after its answer
// went out (the output is read as it comes); within a minute, after which the caller's checks tell what is missing.
inline void wait_for_output(const vtest::ServerProcess& srv, std::size_t from, const std::string& needle) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (srv.output().find(needle, from) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A fault of the store in place while this lives: `put` (SQL) run at once and `take` run on every path out of
// its scope. `exec` runs SQL on the server's database; an empty text runs nothing.
class StoreFault {
public:
    StoreFault(std::function<void(const std::string&)> exec, std::string put, std::string take)
        : exec_(std::move(exec)), take_(std::move(take)) {
        if (!put.empty()) exec_(put);
    }
    ~StoreFault() {
        if (!take_.empty()) exec_(take_);
    }
    StoreFault(const StoreFault&) = delete;
    StoreFault& operator=(const StoreFault&) = delete;

private:
    std::function<void(const std::string&)> exec_;
    std::string take_;
};

// The table renamed away ("<table>_away"), so that the server's statements that read it fail; nothing for "".
inline StoreFault table_away(std::function<void(const std::string&)> exec, const std::string& table) {
    if (table.empty()) return StoreFault(std::move(exec), "", "");
    return StoreFault(std::move(exec), "alter table " + table + " rename to " + table + "_away",
                      "alter table " + table + "_away rename to " + table);
}

// A page read while `table` is away: the answer, and the server's log up to the frame's line for its 5xx answer
// (all of it, when the answer is not a 5xx).
template <class Exec>
RefusedPost get_while_away(const vtest::ServerProcess& srv, Exec&& exec, Browser& b, const std::string& target, const std::string& table) {
    const std::size_t from = srv.output().size();
    vtest::HttpResponse answer;
    {
        const auto away = table_away(exec, table);
        answer = b.get(target);
    }
    // The frame's line is the last this request leaves; it may be read after the answer.
    if (answer.status >= 500) wait_for_output(srv, from, "request returned server error method=GET uri=" + target + " ");
    return RefusedPost{std::move(answer), srv.output().substr(from)};
}

// A trigger body that refuses the events of one kind and lets the others through, and the warning a write
// whose event it refused leaves.
inline std::string refuse_event_body(const std::string& kind) {
    return "if new.kind = '" + kind + "' then raise exception 'refused by the test'; end if; return new;";
}
inline std::vector<std::pair<std::string, std::string>> event_lost_lines(const std::string& kind) {
    return {{"WARN", "could not store an event kind=" + kind + " error=.*refused by the test.*"}};
}

// How many times `needle` stands in the server's output from byte `from` on, once `want` of them have come or a
// minute has passed: a case awaits the lines its own requests leave (the output is read as it comes), so that
// none is read as a later case's.
inline std::size_t await_told(const vtest::ServerProcess& srv, std::size_t from, const std::string& needle, std::size_t want) {
    const auto told = [&] {
        const std::string tail = srv.output().substr(from);
        std::size_t n = 0;
        for (auto at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) ++n;
        return n;
    };
    std::size_t n = told();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); n < want && std::chrono::steady_clock::now() < until;
         n = told())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n;
}

// The server's statements that read `table` refused while their text is like `pattern` (SQL LIKE): a view of that
// name over the table, renamed to "<table>_t", raises for them and passes every other, so that one lookup of a
// page fails where the page's other reads of the same table go through.
inline StoreFault refuse_reads(std::function<void(const std::string&)> exec, const std::string& table, const std::string& pattern) {
    const std::string refused = table + "_read_refused";
    return StoreFault(std::move(exec),
                      "alter table " + table + " rename to " + table + "_t; create function " + refused +
                          "() returns boolean language plpgsql as $$ begin if current_query() like '" + pattern +
                          "' then raise exception 'refused by the test'; end if; return true; end $$; create view " + table +
                          " as select * from " + table + "_t where " + refused + "()",
                      "drop view " + table + "; drop function " + refused + "(); alter table " + table + "_t rename to " + table);
}

// `text` as a pattern that matches it alone (a URI with its "?" and ".").
inline std::string literally(const std::string& text) { return std::regex_replace(text, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)"); }

// The server's output from byte `from` on, once the frame's line for the 5xx answer of `method` `uri` has come
// (the output is read while the server writes it), so that no line of this answer is read as a later one's.
inline std::string told_after(const vtest::ServerProcess& srv, std::size_t from, const std::string& method, const std::string& uri) {
    const std::string line = "request returned server error method=" + method + " uri=" + uri + " ";
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (srv.output().find(line, from) != std::string::npos) break;
    return srv.output().substr(from);
}

// What a web page's internal failure leaves in the log: its own line and the frame's line for the 5xx answer
// of `method` `uri` (a pattern).
inline std::vector<std::pair<std::string, std::string>> internal_lines(const std::string& uri, const std::string& method = "POST") {
    return {{"ERROR", "web internal error"},
            {"ERROR", "request returned server error method=" + method + " uri=" + uri + " status=500 Internal Server Error"}};
}

// A page read while `table` is away answers as every page's store failure does: the logged 500 "db_error", its
// error line and the frame's line for the 5xx answer.
template <class Exec>
void expect_unreadable(const vtest::ServerProcess& srv, Exec&& exec, Browser& b, const std::string& page, const std::string& table) {
    const auto [r, tail] = get_while_away(srv, exec, b, page, table);
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
    EXPECT_EQ(error_detail(r.body), "internal server error: db_error");
    expect_told(tail, internal_lines(page, "GET"));
}

}  // namespace webtest
