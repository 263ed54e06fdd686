// The server over a templates directory of its own: a broken template, or no directory at all, stops no start;
// the pages that draw what is missing answer 500 and the others serve. A guide sees the documentation frame's keys
// and nothing of its handler's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct TemplatesCopy {
    fs::path dir;
    TemplatesCopy() {
        char tmpl[] = "/tmp/voskarn-templates.XXXXXX";
        dir = mkdtemp(tmpl);
        fs::copy(fs::path(VOSKARN_SOURCE_DIR) / "templates", dir / "templates", fs::copy_options::recursive);
    }
    ~TemplatesCopy() { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / "templates" / name) << text; }
    // A server drawing its pages from this copy.
    vtest::ServerProcess::Options server(std::string tag) const {
        return vtest::ServerProcess::Options{.extra_args = {"--templates-dir", (dir / "templates").string()}, .tag = std::move(tag)};
    }
};

TEST(WebTemplatesDir, ABrokenTemplateFailsItsOwnPageAlone) {
    TemplatesCopy copy;
    copy.write("docs/theme.html", "{% if %}");
    copy.write("docs/guides/locks.html",
               "{% if api_url is defined %}api_url {{ api_url }}{% else %}frame keys only{% endif %} for {{ docs_active }}");
    vtest::ServerProcess srv(copy.server("brokentpl"));
    EXPECT_EQ(srv.get("/docs/theme").status, 500);
    for (const char* page : {"/docs", "/docs/guides", "/docs/guides/repositories-and-teams", "/signin"})
        EXPECT_EQ(srv.get(page).status, 200) << page;
    auto guide = srv.get("/docs/guides/locks");
    EXPECT_EQ(guide.status, 200);
    EXPECT_TRUE(contains(guide.body, "frame keys only for guides-locks")) << guide.body;
    EXPECT_FALSE(contains(guide.body, "api_url")) << guide.body;
}

// A template is read when a page first draws it, not when the server starts: one taken away after the start and
// before its page was first asked for fails that page, one changed then is drawn as changed, and one drawn once
// is kept, whatever happens to its file.
TEST(WebTemplatesDir, APageDrawsItsTemplateFromTheDirectoryAsItIsOnFirstUse) {
    TemplatesCopy copy;
    vtest::ServerProcess srv(copy.server("firstusetpl"));
    ASSERT_EQ(srv.get("/signin").status, 200);
    fs::remove(copy.dir / "templates" / "auth" / "signin.html");
    fs::remove(copy.dir / "templates" / "index.html");
    copy.write("docs/guides/locks.html", "written after the start");
    EXPECT_EQ(srv.get("/signin").status, 200);
    const std::size_t log_from = srv.output().size();
    EXPECT_EQ(srv.get("/").status, 500);
    EXPECT_TRUE(contains(srv.output().substr(log_from), "template_load")) << srv.output();
    auto guide = srv.get("/docs/guides/locks");
    EXPECT_EQ(guide.status, 200);
    EXPECT_TRUE(contains(guide.body, "written after the start")) << guide.body;
}

// A templates directory of one's own draws a page from the keys the page hands it: the pull page's changed
// files, diff path, creator and the new review's picker; the pull edit page's rights and return target; the reply edit page's version, view and rights; the
// pull create form, which reads nothing from Git.
TEST(WebTemplatesDir, PagesHandTheirTemplatesTheirOwnKeys) {
    TemplatesCopy copy;
    copy.write(
        "repo/pull.html",
        "files:{% for d in diffs %}{{ d.path }} +{{ d.additions }} -{{ d.deletions }};{% endfor %}|{{ pull_diff_path }}|{{ files_changed }}"
        "|{{ insertions }}|{{ deletions }}|by {{ created_by.username }} {{ created_by.uuid is defined }} email {{ created_by.email }}"
        "|picker {{ pending_attachments is mapping }}|old {{ changed_files is defined }}");
    copy.write("repo/thread_reply_edit.html",
               "reply v{{ reply.version }} of {{ reply.created_by_username }}|view {{ reply_view.id_label }}|body {{ can_edit_body }}"
               "|meta {{ can_edit_metadata }}|form {{ form.can_edit_body }}|back to {{ reply_view.attachments.next }}");
    copy.write("repo/pull_edit.html",
               "edit {{ edit_form.next }}|content {{ can_edit_content }} refs {{ can_edit_refs }}"
               "|compare {{ compare_path is defined }}");
    copy.write("repo/pulls_create.html", "title [{{ form.title }}]|choices {{ choices is defined }}|ref {{ form.source_ref }}");
    copy.write("profile/team_member_new.html",
               "{{ team.name }} members {{ team.member_count }} owners {{ team.owner_count }} active {{ team.active_member_count }}"
               " repos {{ team.repo_count }} active {{ team.active_repo_count }}");
    vtest::ServerProcess srv(copy.server("keystpl"));
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.state().repos_dir = srv.repos_dir();
    auto kim = world.user("kim");
    auto lee = world.user("lee");
    auto repo = world.repo(kim, "keys", {.on_disk = true});
    world.commit(repo, "topic", "a.txt", "one\ntwo\n", "main");
    auto pull = world.pull(repo, lee, {.source_ref = "topic"});
    auto thread = world.thread(repo, lee);
    world.reply(thread, lee, "first words");
    auto as = [&](const models::User& u) {
        webtest::Browser b(srv);
        auto generation = world.count("select session_generation as n from user_ where id = " + std::to_string(u.id.value));
        b.set_session({{"user_uuid", u.uuid.value.to_string()}, {"session_generation", std::to_string(generation)}});
        return b;
    };
    auto kb = as(kim), lb = as(lee);
    const std::string pull_path = "/kim/keys/pulls/" + std::to_string(pull.number);
    auto page = kb.get(pull_path + "?review_action=new");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_EQ(webtest::unescaped(page.body),
              "files:a.txt +2 -0;|" + pull_path + "/diff|1|2|0|by lee true email none|picker true|old false");
    // The creator sees their own address.
    const std::string own = webtest::unescaped(lb.get(pull_path).body);
    EXPECT_TRUE(contains(own, "email lee@example.com|")) << own;
    EXPECT_TRUE(contains(webtest::Browser(srv).get(pull_path).body, "|picker false|")) << "nobody signed in: no picker";

    // The edit page has no comparison link; the owner may change the content, only the creator the refs too.
    const std::string pull_edit = pull_path + "/edit";
    EXPECT_EQ(webtest::unescaped(kb.get(pull_edit).body), "edit " + pull_edit + "|content true refs false|compare false");
    EXPECT_EQ(webtest::unescaped(lb.get(pull_edit + "?x=1").body), "edit " + pull_edit + "?x=1|content true refs true|compare false");

    const std::string edit = "/kim/keys/threads/" + std::to_string(thread.number) + "/replies/1/edit";
    auto shown = lb.get(edit);
    ASSERT_EQ(shown.status, 200) << shown.body.substr(0, 400);
    // The view's forms come back to the edit page itself, as it was asked for.
    EXPECT_EQ(webtest::unescaped(shown.body), "reply v1 of lee|view r1|body true|meta true|form true|back to " + edit);

    auto form = lb.get("/kim/keys/pulls/create?source_ref=topic");
    ASSERT_EQ(form.status, 200) << form.body.substr(0, 400);
    EXPECT_EQ(webtest::unescaped(form.body), "title []|choices false|ref topic");

    // The member form's team carries its counts, as every team lookup does.
    auto crew = world.team("crew", {{kim, models::TeamMemberRole::Owner}, {lee, models::TeamMemberRole::Member}});
    world.repo(kim, "crew-tool", {.team = crew.id});
    auto members = kb.get("/profile/teams/" + crew.uuid.value.to_string() + "/members/new");
    ASSERT_EQ(members.status, 200) << members.body.substr(0, 400);
    EXPECT_EQ(webtest::unescaped(members.body), "crew team members 2 owners 1 active 2 repos 1 active 1");
    // Shown again after a refused add, whose accepted form reads the team's row alone, it still carries them.
    auto refused = kb.post_form("/profile/teams/" + crew.uuid.value.to_string() + "/members/new",
                                {{"csrf_token", kb.csrf_token("/")}, {"user_ref", "nobody-here"}, {"role", "member"}});
    ASSERT_EQ(refused.status, 200) << refused.body.substr(0, 400);
    EXPECT_EQ(webtest::unescaped(refused.body), "crew team members 2 owners 1 active 2 repos 1 active 1");
}

// The staff rate-limit pages hand their templates the keys of their own contexts and nothing besides.
TEST(WebTemplatesDir, StaffRateLimitPagesHandExactlyTheirKeys) {
    TemplatesCopy copy;
    const std::string extras = "|extra {{ counted_actions is defined }} {{ rate_limits_enabled is defined }}";
    copy.write("staff/rate_limits.html",
               "{{ title }}|{{ current_user.username }}|site {{ settings.rate_limits_enabled }}"
               "|rules {% for r in page.results %}{{ r.scope }} {{ r.max_requests }};{% endfor %}"
               "|token {{ csrf_token is defined }}|{{ notice }}|{{ error }}|{{ session }}" +
                   extras);
    copy.write("staff/rate_limit_new.html",
               "{{ title }}|{{ current_user.username }}|token {{ csrf_token is defined }}"
               "|form [{{ form.scope }}] {{ form.is_enabled }}|{{ error }}|{{ session }}" +
                   extras);
    copy.write("staff/rate_limit.html",
               "{{ title }}|{{ current_user.username }}|token {{ csrf_token is defined }}"
               "|{{ setting.scope }} {{ setting.max_requests }} {{ setting.is_enabled }}"
               "|form {{ form.max_requests }} {{ form.is_enabled }}|{{ notice }}|{{ error }}|{{ session }}" +
                   extras);
    vtest::ServerProcess srv(copy.server("ratekeystpl"));
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto chief = world.user("chief", {.staff = true});
    webtest::Browser b(srv);
    auto generation = world.count("select session_generation as n from user_ where id = " + std::to_string(chief.id.value));
    b.set_session({{"user_uuid", chief.uuid.value.to_string()}, {"session_generation", std::to_string(generation)}});
    const std::string uuid = "8d7c6a3e-1f2b-4c5d-9e8f-0a1b2c3d4e5f";
    world.exec("insert into rate_limit_setting (uuid, scope, max_requests, window_seconds, is_enabled) values ('" + uuid +
               "', 'api:ping-user', 60, 30, false)");

    struct Case {
        std::string path, body;
    };
    for (const auto& c : std::vector<Case>{
             {"/staff/rate-limits",
              "Staff - Rate Limits|chief|site false|rules api:ping-user 60;|token true|none|none|none|extra false false"},
             {"/staff/rate-limits/new", "Staff - New Rate Limit|chief|token true|form [] true|none|none|extra false false"},
             {"/staff/rate-limits/" + uuid,
              "Staff - Rate Limit|chief|token true|api:ping-user 60 false|form 60 none|none|none|none|extra false false"},
         }) {
        auto page = b.get(c.path);
        ASSERT_EQ(page.status, 200) << c.path << " " << page.body.substr(0, 400);
        EXPECT_EQ(webtest::unescaped(page.body), c.body) << c.path;
    }
}

// The blob page hands its template the file's whole text, none for a file that is not UTF-8, and no text at all
// for a file too large to show.
TEST(WebTemplatesDir, TheBlobPageHandsItsTemplateTheText) {
    TemplatesCopy copy;
    copy.write(
        "repo/blob.html",
        "defined {{ text is defined }}|text [{{ text }}]|lines {{ lines|length if lines is not none else 'none' }}{% if lines and lines|length > 9 %} [{{ lines[9].label }}] [{{ lines[0].label }}]{% endif %}");
    vtest::ServerProcess srv(copy.server("blobtexttpl"));
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.state().repos_dir = srv.repos_dir();
    auto kim = world.user("kim");
    auto repo = world.repo(kim, "texts", {.on_disk = true});
    world.commit(repo, "main", "notes.txt", "one\r\ntwo");
    world.commit(repo, "main", "nine.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    world.commit(repo, "main", "latin.txt", "caf\xe9\n");
    std::string many;
    for (int i = 0; i < 20001; ++i) many += "x\n";
    world.commit(repo, "main", "many.txt", many);
    webtest::Browser b(srv);
    struct Case {
        std::string file, body;
    };
    for (const auto& c : std::vector<Case>{
             {"notes.txt", "defined true|text [one\r\ntwo]|lines 2"},
             // A last line feed starts a last, empty line: ten lines, labels two wide.
             {"nine.txt", "defined true|text [1\n2\n3\n4\n5\n6\n7\n8\n9\n]|lines 10 [10] [ 1]"},
             {"latin.txt", "defined true|text [none]|lines none"},
             {"many.txt", "defined false|text []|lines none"},
         }) {
        auto page = b.get("/kim/texts/branches/main/blob/" + c.file);
        ASSERT_EQ(page.status, 200) << c.file << " " << page.body.substr(0, 400);
        EXPECT_EQ(webtest::unescaped(page.body), c.body) << c.file;
    }
}

// Each code page hands its template the keys of its own context and nothing else: the navigation's Commits link
// and the History buttons are drawn from the page's own links, the Settings link from the settings key every page
// has. The compare pages offer no pull but their own and suggest no branch.
TEST(WebTemplatesDir, CodePagesHandTheirTemplatesExactlyTheirKeys) {
    const std::vector<std::string> probes{"repo_settings_path", "repo_commits_path", "too_large",      "open_pulls_count", "history_url",
                                          "own_pull_offered",   "compare_form_path", "upstream_offer", "fork_offer",       "branches"};
    struct Page {
        std::string tmpl, path;
        std::string keys;
    };
    const std::string tail = "forked_from current_user session csrf_token";
    const std::vector<Page> pages{
        {"repo/tree.html",
         "/kim/keys/branches/main",
         {"title repo entries empty_repo branch_label owner_name owner_slug owner_path repo_path repo_settings_path file_count dir_count"
          " other_count breadcrumbs current_path clone_url commits_path compare_path download_tar_path download_zip_path " +
          tail}},
        {"repo/blob.html",
         "/kim/keys/branches/main/blob/a.txt",
         {"title repo owner_name owner_slug owner_path repo_path repo_settings_path branch_label commits_path compare_path file_name"
          " file_path size mode oid oid_short commit_id commit_short raw_url linked_threads text lines breadcrumbs clone_url " +
          tail}},
        {"repo/commits.html",
         "/kim/keys/commits/topic",
         {"title repo owner_name owner_slug owner_path repo_path repo_settings_path current_branch clone_url page query empty_repo"
          " path_filter commits_path compare_path " +
          tail}},
        {"repo/explorer_tree.html",
         "/kim/keys/files?ref=topic",
         {"title repo open_pulls_count repo_settings_path entries empty_repo revision_label revision_canonical current_path owner_name"
          " owner_slug owner_path repo_path file_count dir_count other_count breadcrumbs parent_url latest_commit readme clone_url"
          " compare_path files_path refs_path find_path ref_options previous_url next_url page_num total_entries path_missing_notice"
          " download_tar_path download_zip_path " +
          tail}},
        {"repo/explorer_blob.html",
         "/kim/keys/files?ref=topic&path=a.txt",
         {"title repo open_pulls_count repo_settings_path owner_name owner_slug owner_path repo_path revision_label revision_canonical"
          " current_path file_name file_path size mode oid oid_short raw_url download_url history_url linked_threads text too_large"
          " lines language image breadcrumbs clone_url compare_path files_path refs_path find_path ref_options " +
          tail}},
        // A repository without commits: its Files page still carries the path search's link.
        {"repo/explorer_tree.html",
         "/kim/empty/files",
         {"title repo open_pulls_count repo_settings_path entries empty_repo revision_label revision_canonical current_path owner_name"
          " owner_slug owner_path repo_path file_count dir_count other_count breadcrumbs total_entries clone_url compare_path files_path"
          " refs_path find_path ref_options " +
          tail}},
        {"repo/commit.html",
         "/kim/keys/commit/{topic}",
         {"title repo owner_name owner_path repo_path repo_settings_path clone_url compare_path commit_id short_id message_title message_body author"
          " author_email committed_at linked_threads parent_ids diffs files_changed insertions deletions " +
          tail}},
        {"repo/compare.html",
         "/kim/keys/compare?source=main&target=topic",
         {"title repo owner_name owner_slug owner_path repo_path repo_settings_path clone_url source_ref target_ref source_id target_id compare_path"
          " compare_form_path compare_diff_path create_pull_path pull_create_message page query diffs files_changed insertions"
          " deletions " +
          tail}},
        {"repo/compare_form.html",
         "/kim/keys/compare",
         {"title repo open_pulls_count repo_settings_path owner_name owner_path repo_path clone_url forked_from source_ref target_ref"
          " compare_path current_user session csrf_token"}},
    };
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    };
    // A template asks for every key any of its pages has, and for the probes.
    std::map<std::string, std::vector<std::string>> asked;
    auto add = [](std::vector<std::string>& names, const std::string& k) {
        if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
    };
    for (const auto& p : pages)
        for (const auto& k : words(p.keys)) add(asked[p.tmpl], k);
    TemplatesCopy copy;
    for (auto& [tmpl, names] : asked) {
        for (const auto& k : probes) add(names, k);
        std::string text;
        for (const auto& k : names) text += "{% if " + k + " is defined %}" + k + " {% endif %}";
        copy.write(tmpl, text);
    }
    vtest::ServerProcess srv(copy.server("codekeystpl"));
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.state().repos_dir = srv.repos_dir();
    auto kim = world.user("kim");
    auto repo = world.repo(kim, "keys", {.on_disk = true});
    world.commit(repo, "main", "a.txt", "one\n");
    const std::string topic = world.commit(repo, "topic", "a.txt", "two\n", "main");
    world.repo(kim, "empty", {.on_disk = true, .empty = true});
    webtest::Browser b(srv);
    auto generation = world.count("select session_generation as n from user_ where id = " + std::to_string(kim.id.value));
    b.set_session({{"user_uuid", kim.uuid.value.to_string()}, {"session_generation", std::to_string(generation)}});
    for (const auto& p : pages) {
        std::string path = p.path;
        if (auto at = path.find("{topic}"); at != std::string::npos) path.replace(at, 7, topic);
        auto page = b.get(path);
        ASSERT_EQ(page.status, 200) << p.path << " " << page.body.substr(0, 400);
        const auto keys = words(p.keys);
        std::string want;
        for (const auto& k : asked[p.tmpl])
            if (std::find(keys.begin(), keys.end(), k) != keys.end()) want += k + " ";
        EXPECT_EQ(page.body, want) << p.tmpl;
    }
}

// A documentation template taken away after the start, or one that does not parse, fails its own page alone:
// 500 "template_load", logged once where it fails and once by the frame; the workflow skill's download reads
// no template and stays.
TEST(WebTemplatesDir, ADocsTemplateThatCannotBeLoadedFailsItsPageAndTheSkillDownloadStays) {
    TemplatesCopy copy;
    vtest::ServerProcess srv(copy.server("docstpl"));
    fs::remove(copy.dir / "templates" / "docs" / "skills" / "voskarn-workflow-skill.html");
    fs::remove(copy.dir / "templates" / "docs" / "guides" / "locks.html");
    copy.write("docs/api/file-upload.html", "{% if %}");
    const std::string skill = "/docs/skills/voskarn-workflow-skill.md";
    for (const std::string& page : {skill, std::string("/docs/guides/locks"), std::string("/docs/api/list-file-uploads")}) {
        SCOPED_TRACE(page);
        const std::size_t from = srv.output().size();
        auto r = srv.get(page);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(webtest::error_detail(r.body), "internal server error: template_load");
        const std::string tail = srv.output().substr(from);
        webtest::expect_told(tail, webtest::internal_lines(page, "GET"));
        EXPECT_TRUE(contains(tail, "code=template_load")) << tail;
    }
    // Templates that parse and fail only while drawn: 500 "template_render", logged alike.
    copy.write("docs/theme.html", "{{ 1 // 0 }}");
    copy.write("docs/cli/file-upload.html", "{% extends \"docs/cli/_reference.html\" %}{% block prose %}{{ 1 // 0 }}{% endblock %}");
    for (const std::string& page : {std::string("/docs/theme"), std::string("/docs/cli/list-file-uploads")}) {
        SCOPED_TRACE(page);
        const std::size_t from = srv.output().size();
        auto r = srv.get(page);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(webtest::error_detail(r.body), "internal server error: template_render");
        webtest::wait_for_output(srv, from, "request returned server error method=GET uri=" + page + " ");
        const std::string tail = srv.output().substr(from);
        webtest::expect_told(tail, webtest::internal_lines(page, "GET"));
        EXPECT_TRUE(contains(tail, "code=template_render")) << tail;
    }
    auto download = srv.get(skill + "?download=1");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.header("content-type").value_or(""), "text/markdown; charset=utf-8");
    EXPECT_TRUE(download.body.starts_with("---\n")) << download.body.substr(0, 80);
    EXPECT_EQ(srv.get("/docs/guides").status, 200) << "the other pages are drawn";
}

TEST(WebTemplatesDir, NoTemplatesDirectoryStopsNoStart) {
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--templates-dir", "/nonexistent/voskarn-templates"}, .tag = "notpl"});
    EXPECT_EQ(srv.get("/healthz").status, 200);
    // The pages have nothing to draw; the error page is drawn from the data directory's own templates.
    auto page = srv.get("/signin");
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(contains(page.body, "Server Error")) << page.body;
    EXPECT_EQ(srv.get("/api/v1/openapi.json").status, 200);
}

// The error page of an internal failure is drawn from the data directory's own templates: without its
// "error.html" the built-in fallback page answers, and one that cannot be drawn is logged and answered by the
// fallback page too; each with its line and the frame's 5xx line. The pages themselves come from a full copy, in
// which the home page's template is taken away after the start, so that "/" fails inside.
TEST(WebTemplatesDir, AnErrorPageThatCannotBeDrawnIsTheFallbackPage) {
    const std::string fallback =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
        "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <title>Server Error</title>\n</head>\n<body>\n"
        "  <main>\n    <h1>Server Error</h1>\n    <p>internal server error: template_load</p>\n  </main>\n</body>\n</html>\n";
    struct Case {
        std::string what;
        std::optional<std::string> error_page;  // the data directory's error.html, none: absent
        std::string line;                       // the start of the error page's own log line
    };
    const std::vector<Case> cases = {
        {"no error page", std::nullopt, "web error template missing err="},
        {"an error page that cannot be read", "{% if %}", "web error template missing err="},
        {"an error page that cannot be drawn", "{% include \"nowhere.html\" %}", "failed to render web error template err="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemplatesCopy pages;
        TemplatesCopy data;
        fs::remove(data.dir / "templates" / "error.html");
        if (c.error_page) data.write("error.html", *c.error_page);
        auto options = pages.server("errorpagetpl");
        options.extra_args.insert(options.extra_args.end(), {"--static-dir", (fs::path(VOSKARN_SOURCE_DIR) / "static").string()});
        options.env["VOSKARN_DATA_DIR"] = data.dir.string();
        vtest::ServerProcess srv(options);
        fs::remove(pages.dir / "templates" / "index.html");
        const std::size_t log_from = srv.output().size();
        auto r = srv.get("/");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, fallback);
        std::vector<std::string> lines;
        for (const auto& l : vtest::log_lines(srv.output().substr(log_from)))
            if (l.level == "ERROR") lines.push_back(l.text);
        ASSERT_EQ(lines.size(), 3u) << srv.output().substr(log_from);
        EXPECT_EQ(lines[0], "web internal error");
        EXPECT_TRUE(lines[1].starts_with(c.line)) << lines[1];
        EXPECT_EQ(lines[2], "request returned server error method=GET uri=/ status=500 Internal Server Error");
    }
}

// The theme menu is drawn into every page from its partial: a partial that is missing, does not parse or fails
// while drawn leaves the page without a menu and fails nothing. The Markdown preview is its partial alone: one
// that cannot be drawn fails the preview with the logged 500 of its template.
TEST(WebTemplatesDir, APartialThatCannotBeDrawnFailsOnlyThePageThatIsIt) {
    struct Case {
        std::string what;
        std::optional<std::string> partial;  // the text of both partials, none: both absent
        bool directory;                      // each partial's name a directory, which cannot be read as a file
        std::string code;                    // the preview's answer: "internal server error: <code>"
        std::string error;                   // a text of the engine's error in the preview's line
    };
    const std::vector<Case> cases = {
        {"partials that are missing", std::nullopt, false, "template_load", "partials/markdown_preview.html"},
        {"partials that cannot be read", std::nullopt, true, "template_load", "could not read template"},
        {"partials that do not parse", "{% if %}", false, "template_load", "partials/markdown_preview.html"},
        {"partials that fail while drawn", "{% include \"nowhere.html\" %}", false, "template_render", "nowhere.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemplatesCopy copy;
        for (const char* name : {"partials/theme_dropdown.html", "partials/markdown_preview.html"}) {
            fs::remove(copy.dir / "templates" / name);
            if (c.partial) copy.write(name, *c.partial);
            if (c.directory) fs::create_directory(copy.dir / "templates" / name);
        }
        vtest::ServerProcess srv(copy.server("partialtpl"));
        vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
        const auto user = world.user("pam");
        webtest::Browser b(srv);
        auto page = b.get("/signin?theme=darkly");
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(contains(page.body, "bootstrap-darkly-5.3.8.min.css")) << "the theme is still chosen";
        EXPECT_FALSE(contains(page.body, "theme-menu")) << page.body;
        EXPECT_FALSE(contains(page.body, "<!--theme-dropdown-->"));
        const std::string token = webtest::Browser::form_value(page.body, "csrf_token");
        b.set_session({{"user_uuid", user.uuid.value.to_string()}});
        const std::size_t from = srv.output().size();
        auto preview = b.post_form("/preview/markdown", {{"csrf_token", token}, {"body", "*x*"}});
        EXPECT_EQ(preview.status, 500);
        EXPECT_EQ(webtest::error_detail(preview.body), "internal server error: " + c.code);
        const std::string tail = webtest::told_after(srv, from, "POST", "/preview/markdown");
        webtest::expect_told(tail, webtest::internal_lines("/preview/markdown"));
        EXPECT_TRUE(contains(tail, " code=" + c.code + " ")) << tail;
        EXPECT_TRUE(contains(tail, c.error)) << tail;
    }
}

}  // namespace
