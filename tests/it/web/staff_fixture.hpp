#pragma once
// The staff pages over HTTP against the real server, on the page suites' fixture: the form token of a page,
// posts with it, and who gets past the staff gate of each page.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vtest/world.hpp"
#include "page_fixture.hpp"
#include "../shared/web_support.hpp"

namespace webstaff {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <const char* Tag>
class StaffSuite : public webtest::PageSuite<Tag> {
protected:
    using Base = webtest::PageSuite<Tag>;
    using Base::as;
    using Base::count;
    using Base::srv;
    using Base::world;

    static void SetUpTestSuite() {
        Base::start({.env = {{"VOSKARN_LOG", "info"}}});
        world->state().repos_dir = srv->repos_dir();
    }

    // The page's form token, for a post from the same browser.
    static std::string token(Browser& b, const std::string& page) {
        auto r = b.get(page);
        EXPECT_EQ(r.status, 200) << page << " " << r.body;
        return Browser::form_value(r.body, "csrf_token");
    }
    // A post with the browser's own token of `page` added.
    static vtest::HttpResponse post(Browser& b, const std::string& path, Fields fields, const std::string& page = "/staff/site-settings") {
        fields.emplace_back("csrf_token", token(b, page));
        return b.post_form(path, fields);
    }
    // The value of the input named `name` on a page (its attributes in any order after the name).
    static std::string field(const std::string& html, const std::string& name) {
        std::smatch m;
        if (std::regex_search(html, m, std::regex("name=\"" + name + "\"[^>]*value=\"([^\"]*)\""))) return unescaped(m[1]);
        return {};
    }
    // The error a form page shows again, and the one-shot notice of a post that went through (decoded).
    static std::string page_error(const std::string& html) {
        std::smatch m;
        if (std::regex_search(html, m, std::regex("data-page-error>([^<]*)<"))) return unescaped(m[1]);
        return {};
    }
    static std::string notice(const std::string& html) {
        std::smatch m;
        if (std::regex_search(html, m, std::regex("alert-success\" role=\"status\">([^<]*)<"))) return unescaped(m[1]);
        return {};
    }
    static std::string id(const models::User& u) { return std::to_string(u.id.value); }
    static std::string uuid(const models::User& u) { return u.uuid.value.to_string(); }

    // One page or post of the staff pages and what staff get from it.
    struct GateCase {
        std::string method, path;
        Fields fields;  // a post's fields besides csrf_token
        int staff_status;
    };
    // Each case as a visitor (a page sends to sign in and back, a post answers 401 "session"), as `plain` (403
    // "staff_only"), as staff with a forged token (403 "csrf: ...") and as staff with its own token, taken
    // from `staff_page`.
    static void check_gates(const std::vector<GateCase>& cases, const models::User& plain, Browser& sb,
                            const std::string& staff_page = "/staff/site-settings") {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.path);
            Browser anon(*srv);
            auto pb = as(plain);
            if (c.method == "GET") {
                auto a = anon.get(c.path);
                EXPECT_EQ(a.status, 303);
                std::string next;
                base::url::form_encode_to(next, c.path);
                EXPECT_EQ(a.header("location").value_or(""), "/signin?next=" + next);
                auto p = pb.get(c.path);
                EXPECT_EQ(p.status, 403);
                EXPECT_EQ(error_detail(p.body), "forbidden: staff_only");
                EXPECT_EQ(sb.get(c.path).status, c.staff_status);
                continue;
            }
            Fields fields = c.fields;
            fields.emplace_back("csrf_token", anon.csrf_token());
            auto a = anon.post_form(c.path, fields);
            EXPECT_EQ(a.status, 401);
            EXPECT_EQ(error_detail(a.body), "unauthorized: session");
            auto p = post(pb, c.path, c.fields, "/profile");
            EXPECT_EQ(p.status, 403);
            EXPECT_EQ(error_detail(p.body), "forbidden: staff_only");
            Fields forged = c.fields;
            forged.emplace_back("csrf_token", "forged");
            auto f = sb.post_form(c.path, forged);
            EXPECT_EQ(f.status, 403);
            EXPECT_TRUE(error_detail(f.body).starts_with("csrf: ")) << f.body;
            auto s = post(sb, c.path, c.fields, staff_page);
            EXPECT_EQ(s.status, c.staff_status) << s.body;
        }
    }
};

}  // namespace webstaff
