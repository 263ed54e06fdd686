#pragma once
// One server and one world for the thread, reply and pull page suites: users (owner, stranger, staff, a
// team's owner and member), a public and a private personal repository, a private team repository, archived
// and deleted ones, and helpers that post the thread and reply forms (URL-encoded or multipart) with a page's
// form token.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vtest/world.hpp"
#include "../shared/web_support.hpp"
#include "cast_fixture.hpp"

namespace webthreads {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One part of a multipart body: a text field, or a file when `filename` is set.
struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> filename;
    std::string content_type;
};

inline std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + boundary + "\r\ncontent-disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (!p.content_type.empty()) out += "content-type: " + p.content_type + "\r\n";
        out += "\r\n" + p.value + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
}

class WebThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.extra_args = {"--uploads-max-size", "2000"}, .tag = "webthreads"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        auto core = webtest::seed_cast(*world, {ann, bob, boss, mia, olga});
        world->repo(*ann, "tools", {.name = "Tools", .on_disk = true});
        world->repo(*ann, "secret", {.visibility = models::RepoVisibility::Private, .on_disk = true});
        world->repo(*olga, "api", {.team = core.id, .visibility = models::RepoVisibility::Private, .name = "API", .on_disk = true});
        auto old = world->repo(*ann, "old", {.on_disk = true});
        world->thread(old, *ann, "Kept from before");
        world->alter_repo(old, "status = 'archived'");
        auto gone = world->repo(*ann, "gone", {.on_disk = true});
        world->thread(gone, *ann, "Gone with it");
        world->alter_repo(gone, "status = 'deleted'");
    }
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, boss, mia, olga}) delete u;
        delete world;
        delete srv;
    }

    // A browser signed in as `user` (none: a visitor).
    static webtest::Browser as(const models::User* user) {
        webtest::Browser b(*srv);
        if (user) b.set_session({{"user_uuid", user->uuid.value.to_string()}});
        return b;
    }
    static std::string body(webtest::Browser& b, const std::string& target, int expect = 200) {
        auto r = b.get(target);
        EXPECT_EQ(r.status, expect) << target << "\n" << r.body.substr(0, 600);
        return webtest::unescaped(r.body);
    }
    // The status and a text of the answer: the location of a redirect, else the decoded body.
    static std::pair<int, std::string> answer(const vtest::HttpResponse& r) {
        if (r.status == 303) return {r.status, r.header("location").value_or("")};
        return {r.status, webtest::unescaped(r.body)};
    }
    // A form token of the browser's session: from the navbar of a signed-in page, else from the sign-in form.
    static std::string token(webtest::Browser& b) {
        std::string t = b.csrf_token("/");
        return t.empty() ? b.csrf_token("/signin") : t;
    }
    // `base` with each field of `extra` replacing the one of its name, or added.
    static Fields merged(Fields base, const Fields& extra) {
        for (const auto& [k, v] : extra) {
            bool replaced = false;
            for (auto& [bk, bv] : base)
                if (bk == k) bv = v, replaced = true;
            if (!replaced) base.emplace_back(k, v);
        }
        return base;
    }
    // The fields of a thread form with the page's token; `extra` replaces or adds fields.
    static Fields thread_fields(webtest::Browser& b, const std::string& page, const std::string& title, Fields extra = {}) {
        return merged({{"title", title},
                       {"body", "Body of " + title},
                       {"kind", "discussion"},
                       {"status", "open"},
                       {"priority", "now"},
                       {"size", "small"},
                       {"csrf_token", page.empty() ? token(b) : b.csrf_token(page)}},
                      extra);
    }
    // Creates a thread through the form; its number, read from the redirect.
    static int create_thread(const models::User* user, const std::string& repo_path, const std::string& title, Fields extra = {}) {
        auto b = as(user);
        auto r = b.post_form(repo_path + "/threads/new", thread_fields(b, "", title, std::move(extra)));
        EXPECT_EQ(r.status, 303) << r.body.substr(0, 400);
        auto loc = r.header("location").value_or("");
        auto at = loc.rfind('/');
        return at == std::string::npos ? 0 : std::atoi(loc.c_str() + at + 1);
    }
    static vtest::HttpResponse post_multipart(webtest::Browser& b, const std::string& target, const std::vector<Part>& parts) {
        const std::string boundary = "----voskarn-test-boundary";
        return b.send("POST", target, multipart_body(parts, boundary), {{"content-type", "multipart/form-data; boundary=" + boundary}});
    }
    // Posts a reply through the thread page's form; the answer.
    static vtest::HttpResponse reply(const models::User* user, const std::string& thread_path, const std::string& text,
                                     std::optional<int> parent = std::nullopt, Fields extra = {}) {
        auto b = as(user);
        Fields f = {{"kind", "comment"}, {"status", "open"}, {"body", text}, {"csrf_token", token(b)}};
        if (parent) f.emplace_back("parent_reply_number", std::to_string(*parent));
        for (auto& e : extra) f.push_back(e);
        return b.post_form(thread_path + "/replies", f);
    }

    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static models::User *ann, *bob, *boss, *mia, *olga;
};

inline vtest::ServerProcess* WebThreads::srv = nullptr;
inline vtest::World* WebThreads::world = nullptr;
inline models::User* WebThreads::ann = nullptr;
inline models::User* WebThreads::bob = nullptr;
inline models::User* WebThreads::boss = nullptr;
inline models::User* WebThreads::mia = nullptr;
inline models::User* WebThreads::olga = nullptr;

}  // namespace webthreads
