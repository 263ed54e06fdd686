// Every free-text field of every write, on every face, at its limit in four-byte characters, on a server with
// one database connection, beside a thread whose body is at its own limit: each write answers, stored, and
// the server still answers afterwards. A write at these sizes sends statements and reads answers larger than
// the sockets hold, and a client that does not take in the answers while it sends would hold the only
// connection, and the thread's row lock, for good.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../mcp/more_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "db/skill.hpp"
#include "vtest/test_db.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// `n` characters of U+1F600, four bytes each.
std::string wide(std::size_t n) {
    // Each pass appends the four UTF-8 bytes of one character, so the result is 4 * n bytes long:
    // 65536 characters make 262144 bytes, and 0 makes an empty string. The limits below count
    // characters, so a text can be at its limit and four times that size in bytes.
    std::string out;
    out.reserve(n * 4);
    for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";
    return out;
}

// `n` characters of U+1F601: a second text at a limit, for a rename of what holds the first.
std::string wide_other(std::size_t n) {
    // The character differs from the one in wide() but is also four bytes long, so swapping one
    // text for the other changes a stored value without changing its length in characters or
    // bytes.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x81";
    return out;
}

// `n` characters of U+1F602: a third, where a field must differ from two others at the limit.
std::string wide_third(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x82";
    return out;
}

// The longest skill document of `name` (the longest description, then a body of four-byte characters up to the
// byte limit of the whole document, ASCII making up the rest): what the faces store as its content.
struct SkillAtLimit {
    // All four are empty when the document could not be rendered. The pages' forms send name,
    // description and body as separate fields, while REST and MCP send the rendered content whole.
    std::string name, description, body, content;
};
// Renders the document twice: first with an empty body, to learn how many bytes the name,
// description and framing take, then with a body that fills exactly what is left. The result is at
// the limit only if rendering adds nothing to the body but its own bytes, which the test asserts
// before it uses any of these documents.
SkillAtLimit skill_at_limit(const std::string& name, const std::string& description) {
    auto head = models::skill::render_canonical(name, description, "");
    if (!head) return {};
    // The limit on a skill document is in bytes, not characters, so the room left is measured in
    // bytes. The subtraction is unsigned and relies on the empty document being smaller than the
    // limit.
    const std::size_t room = models::kMaxSkillContent - head->content.size();
    // Whole four-byte characters first, then up to three ASCII bytes for the remainder. With 10
    // bytes of room, 10 / 4 gives two wide characters (8 bytes) and 10 % 4 gives "xx", 10 bytes in
    // all.
    SkillAtLimit out{name, description, wide(room / 4) + std::string(room % 4, 'x'), ""};
    auto whole = models::skill::render_canonical(name, description, out.body);
    if (whole) out.content = whole->content;
    return out;
}

// The limits the core validation and the operations hold these fields to, in characters.
constexpr std::size_t kName = 200, kTitle = 300, kDescription = 1000, kBody = 65536, kTimerMessage = 4000, kActivity = 1000, kPing = 240,
                      kFileName = 255, kScope = 200, kPattern = 255, kSkillDescription = 1024;

// An address of 254 characters, the longest the email limit takes: addresses are ASCII by rule here, so the
// limit is met in one-byte characters (a local part of 64, labels of at most 63). `tag` keeps two apart.
std::string longest_email(char tag) {
    // The parts add up to the limit: 64 + 1 for the local part and '@', 63 + 1 and 63 + 1 for two
    // full labels with their dots, 57 for the third and 4 for ".org", which makes 254. The tag
    // fills the local part, so two addresses with different tags differ there and nowhere else.
    return std::string(64, tag) + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(57, 'd') + ".org";
}

// A multipart body of text fields and then one file part for each file name.
std::string multipart(const std::string& boundary, const std::vector<std::string>& filenames,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
    // Values and file names go in as they are, with no escaping, so the boundary must not occur in
    // any of them and a file name must not hold a quote or a line break. The wide texts and ASCII
    // names used here meet that.
    std::string out;
    for (const auto& [k, v] : fields)
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    // Every file part has the field name "file", so several names make a repeated field, as a file
    // input that takes many files does. The content is the same few bytes each time, because the
    // names are what is at the limit.
    for (const auto& filename : filenames)
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
               "\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
    // The two dashes after the last boundary end the whole body. A parser would otherwise still
    // expect another part.
    return out + "--" + boundary + "--\r\n";
}
std::string multipart(const std::string& boundary, const std::string& filename,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
    // The vector is spelled out so that the call picks the overload for several files, with a list
    // of one.
    return multipart(boundary, std::vector<std::string>{filename}, fields);
}

// `url` (a TCP URL of the test cluster) over the cluster's Unix socket, when it has one. A Unix socket holds a
// fixed couple of hundred kilobytes each way where loopback TCP grows its buffers, so a round of these sizes
// overfills them on every run, as it does over a network.
std::string over_unix_socket(const std::string& url) {
    // Asks the cluster itself over TCP, since the socket directory is a server setting. The
    // setting may list several directories separated by commas; the cut at the first comma or line
    // end keeps the first, so "/run/pg, /tmp" gives "/run/pg".
    std::string dirs = apitest::sh("psql -X -q -At -d " + apitest::shell_quote(url) + " -c 'show unix_socket_directories'");
    const auto dir = dirs.substr(0, dirs.find_first_of(",\n"));
    std::smatch m;
    // The URL comes back unchanged when the setting is empty, when its first entry is not a path,
    // or when the URL does not have the user, host, port and database that the pattern needs. The
    // test then runs over TCP. The emptiness check must come first, because the next one reads the
    // first character.
    if (dir.empty() || dir[0] != '/' || !std::regex_search(url, m, std::regex(R"(^postgres(?:ql)?://([^@/]+)@[^:/]+:(\d+)/([^?]+))")))
        return url;
    return "postgresql://" + m[1].str() + "@/" + m[3].str() + "?host=" + dir + "&port=" + m[2].str();
}

// The slug "notes" is in this path and in the web paths, so the cases that change the repository's
// settings by form send the same slug again. A different one would break the paths of the cases
// after them.
std::string repo_path() { return "/api/v1/users/ta_ann/repos/notes"; }

// An array with static storage rather than a string literal, because a literal cannot be a
// template argument. It also names the database made for this suite.
constexpr char kTag[] = "textatlimit";
// Holds the users, repository and tokens shared by the suite, and one helper for each face. Every
// helper turns its face's answer into a Said, so the cases can be run and judged by one loop
// whatever protocol they use.
class TextAtLimitFaces : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        // The limit of one connection is what gives the test its force: if a request keeps the
        // connection, no later request that needs the database can answer, so a single stuck write
        // shows in everything after it.
        start({.extra_args = {"--database-max-connections", "1"}, .database_url = over_unix_socket(vtest::fresh_database(kTag))});
        // Must come before the repository is created on disk and the commits are made, so that the
        // fixture writes them in the directory the server reads from.
        world->state().repos_dir = srv->repos_dir();
        // These copies live on the heap because the suite's setup is static and the objects can
        // only be built once the world exists. TearDownTestSuite deletes them.
        ann = new models::User(world->user("ta_ann"));
        bob = new models::User(world->user("ta_bob"));
        cat = new models::User(world->user("ta_cat"));
        dan = new models::User(world->user("ta_dan"));
        eve = new models::User(world->user("ta_eve", {.staff = true}));
        repo = new models::Repo(world->repo(*ann, "notes", {.on_disk = true}));
        // Pings between teammates only.
        world->team("ta-team", {{*ann, models::TeamMemberRole::Owner}, {*bob, models::TeamMemberRole::Member}});
        // Takes pull number 1, which the update and review cases of all faces address. Pulls and
        // threads are numbered apart, so the large thread made below is number 1 as well.
        world->pull(*repo, *ann);
        // The profile's invite pages are open when sign-ups need an invite and anyone may invite.
        world->exec("update site_settings set signup_invite_creators = 'anyone', signups_require_invite = true");
        // The order fixes the index each case passes as `who`: 0 ann, 1 bob, 2 cat, 3 dan, 4 eve,
        // who is staff. A user added anywhere but at the end would shift the indexes used
        // throughout the table.
        for (auto* u : {ann, bob, cat, dan, eve}) tokens.push_back(world->token(*u));
        // A branch for each face's pull (2: REST, 3: MCP, 4: web), then main moves on, so that merging each
        // makes a merge commit whose message is the one given.
        world->commit(*repo, "main", "base.txt", "base\n");
        // Each branch starts from main and adds a file of its own, so the three can be merged one
        // after the other without touching the same file.
        for (std::string b : {"ta-rest", "ta-mcp", "ta-web"}) world->commit(*repo, b, b + ".txt", "change\n", "main");
        world->commit(*repo, "main", "later.txt", "later\n");
        // The large stored row every thread write then reads and locks: thread 1, its body at the limit.
        auto big = apitest::call(*srv, "POST", repo_path() + "/threads", tokens[0],
                                 boost::json::serialize(boost::json::object{{"title", "Large"}, {"body", wide(kBody)}}));
        // A fatal assertion, as nearly every later case counts on thread 1 being there and large.
        // The answer is cut to 300 bytes because it may carry the whole body back.
        ASSERT_EQ(big.status, 201) << big.body.substr(0, 300);
    }
    // The fixture's own objects go first and the base class is torn down last, the reverse of the
    // setup.
    static void TearDownTestSuite() {
        for (auto* u : {ann, bob, cat, dan, eve}) delete u;
        delete repo;
        PageSuite::TearDownTestSuite();
    }

    // What a write answered: whether it succeeded and, when not, its status and words.
    struct Said {
        // False until a helper sets it, so a Said that was never filled in counts as a failure.
        bool ok = false;
        std::string text;
        // Set by the REST and MCP helpers. The form helpers leave it empty, since a redirect
        // carries no record, and the cases that need the uuid of something a form made ask the
        // database through one().
        std::string uuid;  // of the record a success made
    };
    // Sends the object as JSON with the token of user `who`. Only 200 and 201 count as success.
    // The text keeps the status and the start of the answer, so that a failure message does not
    // print a quarter of a megabyte.
    static Said rest(const std::string& method, const std::string& path, std::size_t who, const boost::json::object& body) {
        auto r = apitest::call(*srv, method, path, tokens[who], boost::json::serialize(body));
        const bool ok = r.status == 200 || r.status == 201;
        return {ok, std::to_string(r.status) + " " + r.body.substr(0, 300), ok ? uuid_in(r.body) : ""};
    }
    // An MCP tool reports failure inside its answer, so success is read from the error flag and
    // not from an HTTP status. The uuid is taken from the tool's text, which is parsed as JSON.
    static Said mcp(const std::string& tool, std::size_t who, boost::json::object args) {
        auto a = mcpmore::call_tool(*srv, tool, boost::json::serialize(args), tokens[who]);
        return {!a.error, a.text.substr(0, 300), a.error ? "" : uuid_in(a.text)};
    }
    // A form posted with the session's form token; a success redirects.
    static Said form(const models::User& user, const std::string& action, Fields fields) { return form_in(as(user), "/", action, fields); }
    // The same from a browser nobody signed in to, with the token of `page`.
    static Said anonymous_form(const std::string& page, const std::string& action, Fields fields) {
        // The browser is new and has no session of a user, so the form token must come from a page
        // that is open to visitors. The caller names that page.
        return form_in(webtest::Browser(*srv), page, action, std::move(fields));
    }
    static Said form_in(webtest::Browser b, const std::string& page, const std::string& action, Fields fields) {
        // The token is fetched with the same browser that posts the form, because it belongs to
        // that browser's session. This also makes every form case a page read followed by a write.
        fields.emplace_back("csrf_token", b.csrf_token(page));
        auto r = b.post_form(action, fields);
        // Only a 303 counts. A page shown again with an error fails the case, even where its
        // status is 200, and the error's words are taken from the page for the message.
        return {r.status == 303, std::to_string(r.status) + " " + webtest::error_detail(r.body).substr(0, 300)};
    }
    // A multipart form posted with the session's form token first, as the pages send it; a success redirects.
    static Said upload_form(const models::User& user, const std::string& action, const std::vector<std::string>& filenames, Fields fields) {
        auto b = as(user);
        // Put at the front, and multipart() writes the text fields before the files, so the token
        // is the first part of the body and arrives ahead of the file parts.
        fields.insert(fields.begin(), {"csrf_token", b.csrf_token("/")});
        const std::string boundary = "ta-form-boundary-0123456789";
        auto r =
            b.send("POST", action, multipart(boundary, filenames, fields), {{"content-type", "multipart/form-data; boundary=" + boundary}});
        return {r.status == 303, std::to_string(r.status) + " " + webtest::error_detail(r.body).substr(0, 300)};
    }
    // The one text a query answers, as the store holds it: uuids of what a form made.
    static std::string one(const std::string& sql) {
        // Runs psql with a connection of its own, so the lookup neither needs nor occupies the
        // server's single one. The flags skip the user's start-up file and print bare values
        // without headers or alignment.
        std::string out =
            apitest::sh("psql -X -q -At -d " + apitest::shell_quote(srv->database_url()) + " -c " + apitest::shell_quote(sql));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        // A query that finds no row gives an empty string, and one that finds several gives them
        // joined by line breaks, so the queries passed here must pick out a single row.
        return out;
    }
    // Reads only a "uuid" at the top level of a JSON object. Text that does not parse, a value
    // that is no object, and a missing or non-string uuid all give an empty string instead of an
    // exception.
    static std::string uuid_in(const std::string& json) {
        boost::system::error_code ec;
        auto v = boost::json::parse(json, ec);
        const auto* uuid = !ec && v.is_object() ? v.as_object().if_contains("uuid") : nullptr;
        return uuid && uuid->is_string() ? std::string(uuid->as_string()) : "";
    }

    // Static because the suite's setup and the static helpers use them without a test object. They
    // are null until SetUpTestSuite has run.
    static inline models::User *ann = nullptr, *bob = nullptr, *cat = nullptr, *dan = nullptr, *eve = nullptr;
    static inline models::Repo* repo = nullptr;
    static inline std::vector<std::string> tokens;
};

// One test on purpose in its shape: a single table run from top to bottom, where later cases use
// the threads, pulls, reviews, invites and teams that earlier ones made. Moving or removing a case
// can break others far below it, and the counts checked at the end as well.
TEST_F(TextAtLimitFaces, EveryTextFieldAtItsLimitIsTakenOnEveryFace) {
    const std::string r = repo_path();
    const std::string web = "/ta_ann/notes";
    // In bytes these are 800, 1200, 4000 and 262144. They are built once and captured by
    // reference, so each case sends the same text without building it again.
    const std::string name = wide(kName), title = wide(kTitle), description = wide(kDescription), body = wide(kBody);
    // The reviews and timers the later cases change, by the uuid their creation answered.
    std::string bob_review, cat_review, rest_timer, mcp_timer, rest_upload, mcp_upload;
    const std::string pattern = wide(kPattern), scope = wide(kScope);
    // Lock names are ASCII by rule (letters, digits, '.', '_', '-'): the longest, 200 of them.
    const std::string lock_name(200, 'l');
    // Skill names are lower-case ASCII by rule: the longest, 64 of them, one skill per face.
    const auto rest_skill = skill_at_limit("r" + std::string(63, 'a'), wide(kSkillDescription));
    // The first letter keeps the skills of the faces apart, while all the names stay 64 characters
    // long.
    const auto mcp_skill = skill_at_limit("m" + std::string(63, 'a'), wide(kSkillDescription));
    const auto web_skill = skill_at_limit("w" + std::string(63, 'a'), wide(kSkillDescription));
    const auto staff_skill = skill_at_limit("s" + std::string(63, 'a'), wide(kSkillDescription));
    // Confirms that the fill in skill_at_limit comes out exactly, and that rendering did not fail,
    // which would give a size of 0. The other three have names and descriptions of the same
    // length, so this one check speaks for them too.
    ASSERT_EQ(rest_skill.content.size(), models::kMaxSkillContent);
    // Keeps the name, by which the skill is addressed, and swaps the description for another of
    // the same length. The new document is different but still exactly at the byte limit.
    const auto renewed = [](const SkillAtLimit& s) { return skill_at_limit(s.name, wide_other(kSkillDescription)); };
    std::string rest_invite, mcp_invite;
    // The three strings only label a failure. The function does the write, and it runs in the loop
    // below, not when the table is built. Because the functions capture by reference, one can read
    // a uuid that an earlier one stored, such as bob_review, which is still empty while the table
    // is being filled.
    struct Case {
        std::string face, write, fields;
        std::function<Said()> act;
    };
    // A timer of the pages' form, its message at the limit.
    const Fields timer_form = {{"message", wide(kTimerMessage)},
                               {"schedule_kind", "once"},
                               {"once_kind", "after"},
                               {"run_in", "10m"},
                               {"timezone", "UTC"},
                               {"status", "active"}};
    std::vector<Case> cases = {
        // REST
        {"REST", "thread create", "title, body",
         [&] {
             // Makes a further thread in the repository. Thread 1, from the suite's setup, stays
             // the one that the other cases address.
             return rest("POST", r + "/threads", 0, {{"title", title}, {"body", body}});
         }},
        {"REST", "thread update", "title, body",
         [&] {
             // Replaces a body at the limit with another at the limit, so both the row read and
             // the row written are large.
             return rest("PATCH", r + "/threads/1", 0, {{"title", title}, {"body", body}});
         }},
        {"REST", "reply create", "body",
         [&] {
             // The first reply on thread 1, so it gets number 1. The reply updates of all three
             // faces address that number as bob, which is why no other reply may be made before
             // this one.
             return rest("POST", r + "/threads/1/replies", 1, {{"kind", "comment"}, {"body", body}});
         }},
        {"REST", "reply update", "body",
         [&] {
             return rest("PATCH", r + "/threads/1/replies/1", 1, {{"body", body}});
         }},
        {"REST", "pull update", "title, body",
         [&] {
             return rest("PUT", r + "/pulls/1", 0, {{"title", title}, {"body", body}});
         }},
        {"REST", "review create", "body",
         [&] {
             // Each face reviews pull 1 as a different user: bob here, cat over MCP, dan on the
             // web. The uuid is kept for the update that follows.
             auto s = rest("POST", r + "/pulls/1/reviews", 1, {{"status", "approved"}, {"body", body}});
             bob_review = s.uuid;
             return s;
         }},
        {"REST", "review update", "body",
         [&] {
             return rest("PUT", r + "/pulls/1/reviews/" + bob_review, 1, {{"body", body}});
         }},
        {"REST", "repository update", "name, description, about",
         [&] {
             // Changes the name but not the slug, so the path in `r` still leads to the repository
             // afterwards.
             return rest("PUT", r, 0, {{"name", name}, {"description", description}, {"about", body}});
         }},
        {"REST", "team create", "name",
         [&] {
             return rest("POST", "/api/v1/teams", 0, {{"name", name}, {"slug", "ta-crew"}});
         }},
        {"REST", "token create", "name",
         [&] {
             return rest("POST", "/api/v1/api-tokens", 0, {{"name", name}});
         }},
        {"REST", "timer create", "message",
         [&] {
             // The uuid is stored before the result is returned, since the next case puts it in
             // its path. If this write fails, the uuid is empty and the update fails too.
             auto s = rest("POST", "/api/v1/users/ta_ann/timers", 0, {{"message", wide(kTimerMessage)}, {"run_in", "10m"}});
             rest_timer = s.uuid;
             return s;
         }},
        {"REST", "timer update", "message",
         [&] {
             return rest("PUT", "/api/v1/users/ta_ann/timers/" + rest_timer, 0, {{"message", wide(kTimerMessage)}});
         }},
        {"REST", "activity", "activity",
         [&] {
             return rest("PUT", "/api/v1/users/ta_ann/activity", 0, {{"activity", wide(kActivity)}});
         }},
        {"REST", "ping", "body",
         [&] {
             // 240 characters, 960 bytes. Bob can be pinged because the setup put him in a team
             // with ann.
             return rest("POST", "/api/v1/users/ta_bob/ping", 0, {{"body", wide(kPing)}});
         }},
        {"REST", "pull create", "title, body",
         [&] {
             // The first pull made after the setup's, so it becomes number 2, which the next case
             // merges. The MCP and web faces follow with 3 and 4 in the same way, so the order of
             // the three creations matters.
             return rest(
                 "POST", r + "/pulls", 0,
                 {{"source_repo", "ta_ann/notes"}, {"source_ref", "ta-rest"}, {"target_ref", "main"}, {"title", title}, {"body", body}});
         }},
        {"REST", "pull merge", "message",
         [&] {
             // The message becomes that of the merge commit, so here the long text goes to git as
             // well as through the database.
             return rest("POST", r + "/pulls/2/merge", 0, {{"message", body}});
         }},
        {"REST", "repository create", "name, description, about",
         [&] {
             return rest("POST", "/api/v1/users/ta_ann/repos", 0,
                         {{"name", name},
                          {"slug", "ta-rest-made"},
                          {"visibility", "public"},
                          {"default_branch", "main"},
                          {"description", description},
                          {"about", body}});
         }},
        {"REST", "team rename", "name",
         [&] {
             // Uses the second text, so that the name really changes from the one the team was
             // created with.
             return rest("PUT", "/api/v1/teams/ta-crew", 0, {{"name", wide_other(kName)}});
         }},
        {"REST", "upload create (multipart)", "filename, description",
         [&] {
             // Calls the API directly because rest() sends JSON and this body is multipart. The
             // file name is 251 wide characters and ".txt", which is 255 characters and 1008
             // bytes.
             const std::string boundary = "ta-boundary-0123456789";
             auto res = apitest::call(*srv, "POST", r + "/uploads", tokens[0],
                                      // 255 characters with the extension that names its kind.
                                      multipart(boundary, wide(kFileName - 4) + ".txt", {{"description", description}}),
                                      "multipart/form-data; boundary=" + boundary);
             const bool ok = res.status == 201;
             // Kept for the REST update and also for the web form that edits an upload much
             // further down, so a failure here shows in both.
             rest_upload = ok ? uuid_in(res.body) : "";
             return Said{ok, std::to_string(res.status) + " " + res.body.substr(0, 300), rest_upload};
         }},
        {"REST", "upload update", "description",
         [&] {
             return rest("PUT", r + "/uploads/" + rest_upload, 0, {{"description", description}});
         }},
        {"REST", "lock acquire", "lock name (ASCII by rule)",
         [&] {
             // The name is part of the path. The MCP case takes a different name and request uuid,
             // so the two are separate locks and separate requests.
             return rest("POST", r + "/locks/" + lock_name + "/tickets", 0,
                         {{"request_uuid", "00000000-0000-4000-8000-0000000000a1"}, {"lease_seconds", 60}});
         }},
        // Staff only.
        {"REST", "user create", "name, email (ASCII by rule)",
         [&] {
             return rest("POST", "/api/v1/users", 4, {{"username", "ta_fay"}, {"email", longest_email('f')}, {"name", name}});
         }},
        {"REST", "user update", "name, email (ASCII by rule)",
         [&] {
             return rest("PUT", "/api/v1/users/ta_fay", 4, {{"email", longest_email('g')}, {"name", wide_other(kName)}});
         }},
        {"REST", "invite create", "email (ASCII by rule)",
         [&] {
             // This invite is changed to a second address by the next case and then used by the
             // sign-up form among the web cases, so its uuid has to last until there.
             auto s = rest("POST", "/api/v1/signup-invites", 4, {{"email", longest_email('h')}, {"expires_at", "1d"}});
             rest_invite = s.uuid;
             return s;
         }},
        {"REST", "invite update", "email (ASCII by rule)",
         [&] {
             // Changes the tag from 'h' to 'p'. The sign-up by this invite later gives the 'p'
             // address, so the two cases must keep the same letter.
             return rest("PUT", "/api/v1/signup-invites/" + rest_invite, 4, {{"email", longest_email('p')}});
         }},
        {"REST", "skill create", "description, content (name ASCII by rule)",
         [&] {
             return rest("POST", "/api/v1/users/ta_ann/skills", 0, {{"content", rest_skill.content}});
         }},
        {"REST", "skill replace", "description, content",
         [&] {
             return rest("PUT", "/api/v1/users/ta_ann/skills/" + rest_skill.name, 0, {{"content", renewed(rest_skill).content}});
         }},
        {"REST", "repository skill create", "description, content",
         [&] {
             // The same document as the user's skill, this time owned by the repository. Both stay
             // active and both count towards the six skills checked at the end.
             return rest("POST", r + "/skills", 0, {{"content", rest_skill.content}});
         }},
        {"REST", "rate limit create", "scope",
         [&] {
             return rest("POST", "/api/v1/rate-limits", 4,
                         {{"scope", scope}, {"max_requests", 100}, {"window_seconds", 60}, {"is_enabled", false}});
         }},
        {"REST", "protection create", "branch pattern",
         [&] {
             // The pattern is 255 emoji with no wildcard and is not the name of any branch made
             // here, so the rule does not stand in the way of the merges into main that come
             // later.
             return rest("POST", r + "/protections", 0,
                         {{"branch_pattern", pattern},
                          {"require_pull", false},
                          {"require_pull_single_commit", false},
                          {"require_fastforward", false},
                          {"require_owner_merge", false},
                          {"allow_owner_bypass", false},
                          {"allow_multi_commit_fastforward_pull", false},
                          {"require_num_approvals", 0}});
         }},
        // MCP
        {"MCP", "update_thread", "title, body",
         [&] {
             return mcp("update_thread", 0, {{"repo", "ta_ann/notes"}, {"thread_number", 1}, {"title", title}, {"body", body}});
         }},
        {"MCP", "create_reply", "body",
         [&] {
             // Sent by cat, so it becomes a later reply than bob's number 1, which the next case
             // updates as bob.
             return mcp("create_reply", 2, {{"repo", "ta_ann/notes"}, {"thread_number", 1}, {"kind", "comment"}, {"body", body}});
         }},
        {"MCP", "update_reply", "body",
         [&] {
             return mcp("update_reply", 1, {{"repo", "ta_ann/notes"}, {"thread_number", 1}, {"reply_number", 1}, {"body", body}});
         }},
        {"MCP", "update_pull", "title, body",
         [&] {
             return mcp("update_pull", 0, {{"repo", "ta_ann/notes"}, {"pull_number", 1}, {"title", title}, {"body", body}});
         }},
        {"MCP", "create_pull_review", "body",
         [&] {
             // A second review of pull 1, by cat. Its uuid goes to the update below, as bob's did
             // over REST.
             auto s = mcp("create_pull_review", 2, {{"repo", "ta_ann/notes"}, {"pull_number", 1}, {"status", "approved"}, {"body", body}});
             cat_review = s.uuid;
             return s;
         }},
        {"MCP", "update_pull_review", "body",
         [&] {
             return mcp("update_pull_review", 2,
                        {{"repo", "ta_ann/notes"}, {"pull_number", 1}, {"review_uuid", cat_review}, {"body", body}});
         }},
        {"MCP", "update_repo", "name, description, about",
         [&] {
             return mcp("update_repo", 0, {{"repo", "ta_ann/notes"}, {"name", name}, {"description", description}, {"about", body}});
         }},
        {"MCP", "create_timer", "message",
         [&] {
             auto s = mcp("create_timer", 0, {{"message", wide(kTimerMessage)}, {"run_in", "10m"}});
             mcp_timer = s.uuid;
             return s;
         }},
        {"MCP", "update_timer", "message",
         [&] {
             return mcp("update_timer", 0, {{"timer_uuid", mcp_timer}, {"message", wide(kTimerMessage)}});
         }},
        {"MCP", "update_activity", "activity",
         [&] {
             return mcp("update_activity", 0, {{"activity", wide(kActivity)}});
         }},
        {"MCP", "ping_user", "body",
         [&] {
             return mcp("ping_user", 0, {{"username", "ta_bob"}, {"body", wide(kPing)}});
         }},
        {"MCP", "create_pull", "title, body",
         [&] {
             // Becomes pull 3, as the REST case made number 2. The merge after it relies on that
             // number.
             return mcp("create_pull", 0,
                        {{"repo", "ta_ann/notes"}, {"source_ref", "ta-mcp"}, {"target_ref", "main"}, {"title", title}, {"body", body}});
         }},
        {"MCP", "merge_pull", "message",
         [&] {
             return mcp("merge_pull", 0, {{"repo", "ta_ann/notes"}, {"pull_number", 3}, {"message", body}});
         }},
        {"MCP", "create_file_upload", "filename, description",
         [&] {
             // The file travels as base64 inside the JSON arguments, so only the name and
             // description are at their limits here. The uuid is kept for the description's
             // update.
             auto s = mcp("create_file_upload", 0,
                          {{"repo", "ta_ann/notes"},
                           {"filename", wide(kFileName - 4) + ".txt"},
                           {"description", description},
                           {"content_base64", "aGVsbG8="}});
             mcp_upload = s.uuid;
             return s;
         }},
        {"MCP", "update_file_upload", "description",
         [&] {
             return mcp("update_file_upload", 0, {{"repo", "ta_ann/notes"}, {"uuid", mcp_upload}, {"description", description}});
         }},
        {"MCP", "acquire_lock", "lock name (ASCII by rule)",
         [&] {
             return mcp("acquire_lock", 0,
                        {{"repo", "ta_ann/notes"},
                         {"lock_name", std::string(200, 'm')},
                         {"request_uuid", "00000000-0000-4000-8000-0000000000a2"}});
         }},
        {"MCP", "create_signup_invite", "email (ASCII by rule)",
         [&] {
             auto s = mcp("create_signup_invite", 4, {{"email", longest_email('i')}, {"expires_at", "1d"}});
             mcp_invite = s.uuid;
             return s;
         }},
        {"MCP", "update_signup_invite", "email (ASCII by rule)",
         [&] {
             return mcp("update_signup_invite", 4, {{"uuid", mcp_invite}, {"email", longest_email('q')}});
         }},
        {"MCP", "create_skill", "description, content (name ASCII by rule)",
         [&] {
             // The scope says who owns the skill: "users/ta_ann" for a user here, "ta_ann/notes"
             // for a repository two cases below.
             return mcp("create_skill", 0, {{"scope", "users/ta_ann"}, {"content", mcp_skill.content}});
         }},
        {"MCP", "update_skill", "description, content",
         [&] {
             // The skill is found by its slug, which is the same as its name, so the new content
             // must keep that name.
             return mcp("update_skill", 0, {{"scope", "users/ta_ann"}, {"slug", mcp_skill.name}, {"content", renewed(mcp_skill).content}});
         }},
        {"MCP", "create_skill in a repository", "description, content",
         [&] {
             return mcp("create_skill", 0, {{"scope", "ta_ann/notes"}, {"content", mcp_skill.content}});
         }},
        // Web forms
        {"web", "thread form", "title, body",
         [&] {
             return form(
                 *ann, web + "/threads/new",
                 {{"title", title}, {"body", body}, {"kind", "discussion"}, {"status", "open"}, {"priority", "now"}, {"size", "small"}});
         }},
        {"web", "thread edit form", "title, body",
         [&] {
             // The last case to write the body of thread 1. The final check of that body's length
             // measures what this form stored.
             return form(
                 *ann, web + "/threads/1/update",
                 {{"title", title}, {"body", body}, {"kind", "discussion"}, {"status", "open"}, {"priority", "now"}, {"size", "small"}});
         }},
        {"web", "reply form", "body",
         [&] {
             // Dan replies here, so each face creates its reply as a different user: bob, cat and
             // then dan.
             return form(*dan, web + "/threads/1/replies", {{"kind", "comment"}, {"status", "open"}, {"body", body}});
         }},
        {"web", "reply edit form", "body",
         [&] {
             return form(*bob, web + "/threads/1/replies/1/update", {{"kind", "comment"}, {"status", "open"}, {"body", body}});
         }},
        {"web", "pull edit form", "title, body",
         [&] {
             // Sends the status as open, so that pull 1 can still take the review that dan gives
             // it further down.
             return form(*ann, web + "/pulls/1/update", {{"title", title}, {"body", body}, {"status", "open"}});
         }},
        {"web", "repository settings form", "name, description, about",
         [&] {
             // The settings pages address a repository by uuid and not by its path. The form sends
             // the slug and the other settings along with the three long texts, leaving them as
             // the later cases need them.
             const std::string settings = "/profile/repos/" + repo->uuid.to_string();
             return form(*ann, settings,
                         {{"name", name},
                          {"description", description},
                          {"about", body},
                          {"slug", "notes"},
                          {"visibility", "public"},
                          {"default_branch", "main"}});
         }},
        {"web", "team form", "name",
         [&] {
             return form(*ann, "/profile/teams/new", {{"name", name}, {"slug", "ta-web-crew"}});
         }},
        {"web", "token form", "name",
         [&] {
             return form(*ann, "/profile/tokens", {{"name", name}, {"expires_in", "1d"}});
         }},
        {"web", "timer form", "message", [&] { return form(*ann, "/profile/timers", timer_form); }},
        {"web", "pull create form", "title, body",
         [&] {
             // Becomes pull 4, the third and last of the pulls opened from the prepared branches,
             // and is merged by the next case.
             return form(
                 *ann, web + "/pulls/create",
                 {{"source_repo", "ta_ann/notes"}, {"source_ref", "ta-web"}, {"target_ref", "main"}, {"title", title}, {"body", body}});
         }},
        {"web", "merge form", "message",
         [&] {
             return form(*ann, web + "/pulls/4/merge", {{"message", body}});
         }},
        {"web", "review form", "body",
         [&] {
             return form(*dan, web + "/pulls/1/reviews", {{"status", "changes"}, {"body", body}});
         }},
        {"web", "ping form", "body",
         [&] {
             return form(*ann, "/ta_bob/ping", {{"body", wide(kPing)}});
         }},
        {"web", "team settings form", "name",
         [&] {
             // The form that made the team only redirected, so the uuid is looked up by slug. This
             // must happen when the case runs and not while the table is built, when the team does
             // not exist yet.
             const std::string team = one("select uuid from team where slug = 'ta-web-crew'");
             return form(*ann, "/profile/teams/" + team, {{"name", wide_other(kName)}, {"slug", "ta-web-crew"}});
         }},
        {"web", "upload form", "filenames, description, group name, group description",
         [&] {
             // Two files in one post, both with names at the limit. The second uses the other
             // character so that the names differ. The group's name and description are two more
             // fields at their limits.
             return upload_form(*ann, web + "/uploads", {wide(kFileName - 4) + ".txt", wide_other(kFileName - 4) + ".txt"},
                                {{"description", description}, {"group_name", name}, {"group_description", description}});
         }},
        {"web", "upload edit form", "description",
         [&] {
             // Edits the upload that the REST case made, with the second text in place of the
             // first.
             return form(*ann, web + "/uploads/" + rest_upload + "/update", {{"description", wide_other(kDescription)}});
         }},
        {"web", "skill form", "description, instructions (name ASCII by rule)",
         [&] {
             // The page takes the parts of the skill and not the finished document. The server has
             // to put them together into content of exactly the byte limit, which the check on
             // octet_length at the end confirms.
             return form(*ann, "/profile/skills",
                         {{"name", web_skill.name}, {"description", web_skill.description}, {"instructions", web_skill.body}});
         }},
        {"web", "skill edit form", "description, instructions",
         [&] {
             // The condition on the status keeps the answer to the skill's active row, since the
             // result must be one uuid.
             const std::string skill = one("select uuid from skill where slug = '" + web_skill.name + "' and status = 'active'");
             // The new description has as many bytes as the old one, so the same instructions
             // still fill the document exactly to its limit.
             return form(*ann, "/profile/skills/" + skill,
                         {{"name", web_skill.name}, {"description", wide_other(kSkillDescription)}, {"instructions", web_skill.body}});
         }},
        {"web", "sign-up by invite form", "name, email (ASCII by rule)",
         [&] {
             // The invite's page gives the form token and also takes the post. The address is the
             // one the REST update gave the invite, and the account made here is looked for among
             // the stored rows at the end.
             return anonymous_form(
                 "/signup/invite/" + rest_invite, "/signup/invite/" + rest_invite,
                 {{"username", "ta_hal"}, {"name", name}, {"email", longest_email('p')}, {"password", "a long enough password 1"}});
         }},
        // Staff pages
        {"web", "staff new user form", "name, email (ASCII by rule)",
         [&] {
             return form(*eve, "/staff/users/new", {{"username", "ta_gus"}, {"name", name}, {"email", longest_email('t')}});
         }},
        {"web", "staff user form", "name, email (ASCII by rule), activity",
         [&] {
             const std::string gus = one("select uuid from user_ where username = 'ta_gus'");
             // Changes the name and address given at creation and adds an activity, so one post
             // carries three fields at their limits. The final check joins the user to the
             // activity to see that all three were stored.
             return form(*eve, "/staff/users/" + gus,
                         {{"username", "ta_gus"},
                          {"name", wide_other(kName)},
                          {"email", longest_email('u')},
                          {"activity", wide(kActivity)},
                          {"is_active", "true"}});
         }},
        {"web", "staff token form", "name",
         [&] {
             // The third token with this same name, after the REST case and the profile's form.
             // Eve makes it for ann.
             return form(*eve, "/staff/users/" + ann->uuid.value.to_string() + "/tokens", {{"name", name}, {"expires_in", "1d"}});
         }},
        {"web", "staff repository form", "name, description, about",
         [&] {
             // The last change to the repository, with the second character in all three texts.
             // The stored name checked at the end is therefore this one and not that of the
             // earlier cases.
             return form(*eve, "/staff/repos/" + repo->uuid.to_string(),
                         {{"name", wide_other(kName)},
                          {"description", wide_other(kDescription)},
                          {"about", wide_other(kBody)},
                          {"slug", "notes"},
                          {"visibility", "public"},
                          {"default_branch", "main"},
                          {"max_disk_bytes", "1073741824"}});
         }},
        {"web", "staff new team form", "name",
         [&] {
             return form(*eve, "/staff/teams/new", {{"name", name}, {"slug", "ta-staff-crew"}, {"is_active", "true"}});
         }},
        {"web", "staff team form", "name",
         [&] {
             const std::string team = one("select uuid from team where slug = 'ta-staff-crew'");
             // The slug is sent unchanged, because the cases below still find the team by it.
             return form(*eve, "/staff/teams/" + team, {{"name", wide_other(kName)}, {"slug", "ta-staff-crew"}, {"is_active", "true"}});
         }},
        {"web", "staff new team repository form", "name, description, about",
         [&] {
             const std::string team = one("select uuid from team where slug = 'ta-staff-crew'");
             return form(*eve, "/staff/teams/" + team + "/repos/new",
                         {{"name", name},
                          {"description", description},
                          {"about", body},
                          {"slug", "ta-staff-made"},
                          {"visibility", "public"},
                          {"default_branch", "main"}});
         }},
        {"web", "staff protection form", "branch pattern",
         [&] {
             // The second text is used because the REST case already made a rule with the first in
             // this repository.
             return form(*eve, "/staff/repos/" + repo->uuid.to_string() + "/protections",
                         {{"branch_pattern", wide_other(kPattern)}, {"require_num_approvals", "0"}});
         }},
        {"web", "staff protection edit form", "branch pattern",
         [&] {
             // Finds the rule by its full pattern. The text holds no quote, so it can be put in
             // the SQL as it is.
             const std::string rule = one("select uuid from branch_protection where branch_pattern = '" + wide_other(kPattern) + "'");
             // A third text, as the first is taken by the REST rule and the second is this rule's
             // present value. With either of those, the edit would clash with the other rule or
             // change nothing.
             return form(*eve, "/staff/repos/" + repo->uuid.to_string() + "/protections/" + rule,
                         {{"branch_pattern", wide_third(kPattern)}, {"require_num_approvals", "0"}});
         }},
        {"web", "staff rate limit form", "scope",
         [&] {
             return form(*eve, "/staff/rate-limits/new",
                         {{"scope", wide_other(kScope)}, {"max_requests", "100"}, {"window_seconds", "60"}});
         }},
        {"web", "staff rate limit edit form", "scope",
         [&] {
             const std::string rule = one("select uuid from rate_limit_setting where scope = '" + wide_other(kScope) + "'");
             // The third text for the same reason as with the branch patterns: REST has a limit
             // with the first scope, and this one was created with the second.
             return form(*eve, "/staff/rate-limits/" + rule,
                         {{"scope", wide_third(kScope)}, {"max_requests", "100"}, {"window_seconds", "60"}});
         }},
        {"web", "staff team skill form", "description, instructions (name ASCII by rule)",
         [&] {
             const std::string team = one("select uuid from team where slug = 'ta-staff-crew'");
             return form(*eve, "/staff/teams/" + team + "/skills",
                         {{"name", staff_skill.name}, {"description", staff_skill.description}, {"instructions", staff_skill.body}});
         }},
        {"web", "staff team timer form", "message",
         [&] {
             const std::string team = one("select uuid from team where slug = 'ta-staff-crew'");
             // The same fields as the profile's timer form, posted for a team. The stored timer is
             // checked through its team, so ann's timers do not count.
             return form(*eve, "/staff/teams/" + team + "/timers", timer_form);
         }},
    };
    // An invite and its change, on the profile's pages and the staff's, each at the email limit.
    for (const auto& [label, base, made, changed] :
         {std::tuple{"", "/profile/invites", 'r', 's'}, std::tuple{"staff ", "/staff/invites", 'v', 'w'}}) {
        // Copied into a string and captured by value below, together with the letters. The
        // functions run after this loop has ended, when its variables are gone. Everything else
        // they use belongs to the test or the suite and can be captured by reference.
        const std::string pages = base;
        cases.push_back({"web", std::string(label) + "invite form", "email (ASCII by rule)", [&, pages, made] {
                             return form(*eve, pages + "/new", {{"email", longest_email(made)}, {"expires_in", "1d"}});
                         }});
        // Finds the invite by the address it was made with and gives it another: 'r' becomes 's'
        // on the profile's pages, 'v' becomes 'w' on the staff's. Four different letters keep the
        // two rounds from finding each other's invites.
        cases.push_back({"web", std::string(label) + "invite edit form", "email (ASCII by rule)", [&, pages, made, changed] {
                             const std::string invite = one("select uuid from signup_invite where email = '" + longest_email(made) + "'");
                             return form(*eve, pages + "/" + invite, {{"email", longest_email(changed)}, {"expires_in", "1d"}});
                         }});
    }
    // Runs the cases in the order of the table. A write that is refused is reported and the loop
    // goes on, while an exception ends the test at once.
    for (const auto& c : cases) {
        Said said;
        try {
            said = c.act();
        } catch (const std::exception& e) {
            // An answer that never came: with one connection, nothing after it would answer either.
            FAIL() << c.face << " " << c.write << " (" << c.fields << ") never answered: " << e.what();
        }
        // The message names the face, the write and the fields, then gives the status and the
        // start of the answer, so a failed case can be found without the long texts being printed.
        EXPECT_TRUE(said.ok) << c.face << " " << c.write << " (" << c.fields << "): " << said.text;
    }
    // What the pages' redirects stand for was stored at the limit, not refused on the way.
    const std::string wide_name = wide_other(kName);
    // Each entry begins with the table's name, goes on with a condition, and has the number of
    // rows expected. The six skills are one user's and one repository's from REST, the same two
    // from MCP, the profile form's and the staff team's. The four addresses are those the invites
    // were changed to. Three tokens share the name, one from REST and two from forms.
    const std::vector<std::pair<std::string, std::int64_t>> stored = {
        {"skill where status = 'active' and octet_length(content) = " + std::to_string(models::kMaxSkillContent) +
             " and char_length(description) = " + std::to_string(kSkillDescription),
         6},
        {"signup_invite where email in ('" + longest_email('p') + "', '" + longest_email('q') + "', '" + longest_email('s') + "', '" +
             longest_email('w') + "')",
         4},
        {"user_ where username = 'ta_hal' and name = '" + name + "'", 1},
        {"user_ u join user_activity a on a.user_id = u.id where u.username = 'ta_gus' and u.name = '" + wide_name + "' and email = '" +
             longest_email('u') + "' and char_length(a.activity) = " + std::to_string(kActivity),
         1},
        {"team where slug in ('ta-web-crew', 'ta-staff-crew') and name = '" + wide_name + "'", 2},
        {"api_token where name = '" + name + "'", 3},
        {"file_upload_group where name = '" + name + "' and char_length(description) = " + std::to_string(kDescription), 1},
        {"branch_protection where branch_pattern = '" + wide_third(kPattern) + "'", 1},
        {"rate_limit_setting where scope = '" + wide_third(kScope) + "'", 1},
        {"repo where slug = 'notes' and name = '" + wide_name + "' and char_length(about) = " + std::to_string(kBody), 1},
        {"repo where slug = 'ta-staff-made' and name = '" + name + "'", 1},
        {"timer t join team on team.id = t.team_id where team.slug = 'ta-staff-crew' and char_length(t.message) = " +
             std::to_string(kTimerMessage),
         1},
    };
    // char_length counts characters and octet_length counts bytes, so a text cut short or stored
    // in another form would change these counts. The label is cut to 200 bytes because some
    // conditions hold whole texts at the limit.
    for (const auto& [where, n] : stored) EXPECT_EQ(count(where), n) << where.substr(0, 200);

    // The one connection is free again: a read and a write of the large thread still answer.
    EXPECT_EQ(apitest::call(*srv, "GET", r + "/threads/1", tokens[3]).status, 200);
    // A short body this time, by dan: what matters is that the write can still lock the large
    // thread's row, which it could not if an earlier request still held it.
    EXPECT_EQ(rest("POST", r + "/threads/1/replies", 3, {{"kind", "comment"}, {"body", "still here"}}).ok, true);
    // Counted straight from the database and not through an answer of the server. The repository's
    // id is needed, as thread numbers start again in each repository.
    EXPECT_EQ(world->count("select char_length(body)::bigint as n from repo_thread where number = 1 and repo_id = " +
                           std::to_string(repo->id.value)),
              static_cast<std::int64_t>(kBody))
        << "the thread kept its body at the limit";
}

}  // namespace
