// The API description document as built: its totals and texts, its references, its server URL, and the
// documented operations against the API router both ways (each operation routed with its method, each route
// of the router documented; the left-out routes listed here). The timer routes are not in the document; their
// description beside it, for the documentation's timer pages, is held to the same forms and routes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/openapi/document.hpp"
#include "api/router.hpp"
#include "base/json.hpp"
#include "http/request.hpp"

namespace {

namespace json = boost::json;

const json::object& document() {
    static const json::object doc = api::openapi::build_openapi_document("http://example.test/api/v1");
    return doc;
}

const json::object& timer_description() {
    static const json::object described = api::openapi::build_timer_description();
    return described;
}

const std::vector<std::string_view> kMethods = {"get", "post", "put", "patch", "delete"};

struct Op {
    std::string path, method;
    const json::object* body;
};

std::vector<Op> operations(const json::object& described = document()) {
    std::vector<Op> out;
    for (const auto& [path, item] : described.at("paths").as_object())
        for (const auto& [method, op] : item.as_object()) out.push_back({std::string(path), std::string(method), &op.as_object()});
    return out;
}

// The operations of the document, then those of the timer description: both are written in the same forms.
std::vector<Op> described_operations() {
    auto out = operations();
    for (auto& op : operations(timer_description())) out.push_back(std::move(op));
    return out;
}

// A component schema of the document or of the timer description, by its name.
const json::object& component(std::string_view name) {
    if (const auto* own = document().at("components").at("schemas").as_object().if_contains(name)) return own->as_object();
    return timer_description().at("components").at("schemas").at(name).as_object();
}

// How every operation is written: a one-word id, one tag, a summary without a full stop, a security list of
// the three forms, answers and parameters described in sentences.
void expect_written_form(const Op& op) {
    std::string id(op.body->at("operationId").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-z]+[A-Za-z]*"))) << id;
    EXPECT_EQ(op.body->at("tags").as_array().size(), 1u) << id;
    std::string summary(op.body->at("summary").as_string());
    EXPECT_FALSE(summary.ends_with(".")) << id;
    // An open operation says so with an empty list; one where a token is optional with an empty
    // requirement beside the two schemes.
    const auto& security = op.body->at("security").as_array();
    if (!security.empty() && !(security.size() == 3 && security[0].as_object().empty())) {
        EXPECT_EQ(base::json::write_sorted(security), R"([{"bearerAuth":[]},{"basicAuth":[]}])") << id;
    }
    for (const auto& [status, response] : op.body->at("responses").as_object())
        EXPECT_TRUE(std::string(response.at("description").as_string()).ends_with(".")) << id << " " << status;
    if (auto* ps = op.body->if_contains("parameters")) {
        EXPECT_FALSE(ps->as_array().empty()) << id;
        for (const auto& p : ps->as_array()) EXPECT_TRUE(std::string(p.at("description").as_string()).ends_with(".")) << id;
    }
}

void collect_refs(const json::value& v, std::vector<std::string>& refs) {
    if (v.is_object()) {
        for (const auto& [k, x] : v.as_object()) {
            if (k == "$ref") refs.emplace_back(x.as_string());
            else collect_refs(x, refs);
        }
    } else if (v.is_array()) {
        for (const auto& x : v.as_array()) collect_refs(x, refs);
    }
}

TEST(OpenApiDocument, TotalsAsDescribed) {
    const auto& doc = document();
    EXPECT_EQ(doc.size(), 6u);
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("paths").as_object().size(), 122u);
    EXPECT_EQ(doc.at("components").at("schemas").as_object().size(), 42u);
    EXPECT_EQ(doc.at("tags").as_array().size(), 18u);

    std::map<std::string, int> per_method;
    std::set<std::string> ids;
    std::set<std::string> used_tags;
    std::set<std::string> unsecured;
    std::set<std::string> optional;
    for (const auto& op : operations()) {
        ++per_method[op.method];
        expect_written_form(op);
        std::string id(op.body->at("operationId").as_string());
        EXPECT_TRUE(ids.insert(id).second) << "repeated operationId " << id;
        for (const auto& tag : op.body->at("tags").as_array()) used_tags.insert(std::string(tag.as_string()));
        const auto& security = op.body->at("security").as_array();
        if (security.empty()) unsecured.insert(id);
        else if (security.size() == 3 && security[0].as_object().empty()) optional.insert(id);
    }
    EXPECT_EQ(ids.size(), 208u);
    EXPECT_EQ(per_method, (std::map<std::string, int>{{"get", 94}, {"post", 45}, {"delete", 35}, {"put", 30}, {"patch", 4}}));
    EXPECT_EQ(unsecured, (std::set<std::string>{"checkTeamRepoSlug", "checkTeamSlug", "checkUserRepoSlug", "checkUsername",
                                                "getOpenApiDocument", "getUserActivity"}));
    EXPECT_EQ(optional, (std::set<std::string>{"getUserHistory", "suggestUsers"}));

    std::set<std::string> declared;
    for (const auto& t : doc.at("tags").as_array()) declared.insert(std::string(t.at("name").as_string()));
    std::set<std::string> undeclared;
    for (const auto& t : used_tags)
        if (!declared.contains(t)) undeclared.insert(t);
    EXPECT_EQ(undeclared, std::set<std::string>{});
    for (const auto& t : declared) EXPECT_TRUE(used_tags.contains(t)) << t;
    // The document lists no timer operation, and no timer schema or tag.
    EXPECT_FALSE(declared.contains("timers"));
    for (const auto& [path, item] : doc.at("paths").as_object()) EXPECT_EQ(path.find("/timers"), std::string::npos) << path;
    for (const auto& [name, schema] : doc.at("components").at("schemas").as_object())
        EXPECT_FALSE(std::string_view(name).starts_with("Timer")) << name;
}

// The timer routes, described beside the document in its forms: the eight paths of the four owner scopes with
// their twenty operations, their three schemas, and references that name either these or the document's.
TEST(OpenApiDocument, TimerRoutesAreDescribedBesideTheDocument) {
    const auto& described = timer_description();
    EXPECT_EQ(described.size(), 2u);
    const auto& paths = described.at("paths").as_object();
    EXPECT_EQ(paths.size(), 8u);
    std::set<std::string> ids;
    for (const auto& op : operations(described)) {
        expect_written_form(op);
        EXPECT_NE(op.path.find("/timers"), std::string::npos) << op.path;
        EXPECT_FALSE(document().at("paths").as_object().contains(op.path)) << op.path;
        EXPECT_EQ(op.body->at("tags").as_array()[0], "timers");
        ids.insert(std::string(op.body->at("operationId").as_string()));
    }
    EXPECT_EQ(ids.size(), 20u);
    std::set<std::string> own;
    for (const auto& [name, schema] : described.at("components").at("schemas").as_object()) own.insert(std::string(name));
    EXPECT_EQ(own, (std::set<std::string>{"Timer", "TimerCreateRequest", "TimerUpdateRequest"}));
    std::vector<std::string> refs;
    collect_refs(described, refs);
    std::set<std::string> named;
    for (const auto& r : refs) {
        ASSERT_TRUE(r.starts_with("#/components/schemas/")) << r;
        named.insert(r.substr(std::string("#/components/schemas/").size()));
    }
    for (const auto& name : own) EXPECT_TRUE(named.contains(name)) << name;
    for (const auto& name : named)
        EXPECT_TRUE(own.contains(name) || document().at("components").at("schemas").as_object().contains(name)) << name;
}

TEST(OpenApiDocument, ReferencesNameComponentsAndEveryComponentIsNamed) {
    std::vector<std::string> refs;
    collect_refs(document().at("paths"), refs);
    collect_refs(document().at("components"), refs);
    std::set<std::string> named;
    for (const auto& r : refs) {
        ASSERT_TRUE(r.starts_with("#/components/schemas/")) << r;
        named.insert(r.substr(std::string("#/components/schemas/").size()));
    }
    std::set<std::string> components;
    for (const auto& [name, schema] : document().at("components").at("schemas").as_object()) components.insert(std::string(name));
    EXPECT_EQ(named, components);
}

TEST(OpenApiDocument, PathParametersFollowTheSegments) {
    for (const auto& op : described_operations()) {
        std::vector<std::string> segments;
        static const std::regex capture(R"(\{([a-z_]+)\})");
        for (std::sregex_iterator it(op.path.begin(), op.path.end(), capture), end; it != end; ++it) segments.push_back((*it)[1]);
        std::vector<std::string> in_path;
        if (auto* ps = op.body->if_contains("parameters"))
            for (const auto& p : ps->as_array())
                if (p.at("in") == "path") {
                    in_path.emplace_back(p.at("name").as_string());
                    EXPECT_EQ(p.at("required"), true);
                }
        EXPECT_EQ(in_path, segments) << op.method << " " << op.path;
    }
}

TEST(OpenApiDocument, ServerUrlResolvesV1AgainstTheApiBase) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://example.test/api/", "http://example.test/api/v1"},
        {"http://example.test/api", "http://example.test/v1"},
        {"http://example.test/", "http://example.test/v1"},
        {"https://user@example.test:8443/x/api/?q=1#frag", "https://user@example.test:8443/x/api/v1"},
    };
    for (const auto& [base, server] : cases) {
        auto url = api::openapi::server_url(base);
        ASSERT_TRUE(url) << base;
        EXPECT_EQ(*url, server) << base;
    }
    EXPECT_FALSE(api::openapi::server_url("mailto:someone@example.test"));
}

TEST(OpenApiDocument, WrittenCompactWithSortedKeysAndTheSameBytesEachTime) {
    auto first = api::openapi::document_text("http://example.test/api/");
    auto second = api::openapi::document_text("http://example.test/api/");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(first->starts_with(R"({"components":{"schemas":{"AcquireLockRequest":)")) << first->substr(0, 80);
    EXPECT_TRUE(first->ends_with(R"({"name":"signup-invites"}]})"));
    EXPECT_NE(first->find(R"("servers":[{"description":"voskarn API V1","url":"http://example.test/api/v1"}])"), std::string::npos);
    auto doc = json::parse(*first).as_object();
    // Compact, keys in byte order at every depth: writing the parsed text again gives the same bytes.
    EXPECT_EQ(base::json::write_sorted(doc), *first);
    const auto& paths = doc.at("paths").as_object();
    EXPECT_EQ(paths.begin()->key(), "/api-tokens");
    EXPECT_EQ((paths.end() - 1)->key(), "/users/{username}/skills/{skill_slug}");
    auto other = api::openapi::document_text("http://other.test/");
    ASSERT_TRUE(other);
    EXPECT_NE(other->find(R"("url":"http://other.test/v1")"), std::string::npos);
}

// Operation texts where the owner forms and the families name things differently.
TEST(OpenApiDocument, OperationTexts) {
    struct Case {
        std::string id, method, path, summary, parameters;
    };
    const Case cases[] = {
        {"listProtectionApprovers", "get", "/teams/{team_slug}/repos/{repo_slug}/protections/{protection_uuid}/approvers",
         "List protection approvers", "team_slug repo_slug protection_uuid"},
        {"deleteUserProtectionApprover", "delete",
         "/users/{username}/repos/{repo_slug}/protections/{protection_uuid}/approvers/{user_uuid}", "Delete user protection approver",
         "username repo_slug protection_uuid user_uuid"},
        {"listReplyVersions", "get", "/teams/{team_slug}/repos/{repo_slug}/threads/{number}/replies/{reply_number}/versions",
         "List reply versions", "team_slug repo_slug number reply_number"},
        {"getUserReplyVersion", "get", "/users/{username}/repos/{repo_slug}/threads/{number}/replies/{reply_number}/versions/{version}",
         "Get a user reply version", "username repo_slug number reply_number version"},
        {"createTeamThread", "post", "/teams/{team_slug}/repos/{repo_slug}/threads", "Create team thread", "team_slug repo_slug"},
        {"downloadTeamRepoUploadContentWithoutFilename", "get", "/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}/content",
         "Download a team repo upload", "team_slug repo_slug upload_uuid"},
        {"listUserRepoUploadGroups", "get", "/users/{username}/repos/{repo_slug}/upload-groups", "List repo upload groups",
         "username repo_slug page per_page"},
        {"getTeamRepoForkByUser", "get", "/teams/{team_slug}/repos/{repo_slug}/forks/user/{username}", "Get team repo fork by user",
         "team_slug repo_slug username"},
        {"getUserRepoForkByUser", "get", "/users/{username}/repos/{repo_slug}/forks/user/{fork_username}", "Get user repo fork by user",
         "username repo_slug fork_username"},
        {"attachUserRepoReplyUpload", "post", "/users/{username}/repos/{repo_slug}/threads/{number}/replies/{reply_number}/attachments",
         "Attach an upload to a Reply", "username repo_slug number reply_number"},
        {"detachTeamRepoPullReviewUpload", "delete",
         "/teams/{team_slug}/repos/{repo_slug}/pulls/{number}/reviews/{review_uuid}/attachments/{upload_uuid}",
         "Detach an upload from a PullReview", "team_slug repo_slug number review_uuid upload_uuid"},
        {"heartbeatTeamRepoLockTicket", "put", "/teams/{team_slug}/repos/{repo_slug}/locks/{lock_name}/tickets/{ticket_uuid}",
         "Heartbeat a TeamRepo lock ticket", "team_slug repo_slug lock_name ticket_uuid"},
        {"listUserRepoSkills", "get", "/users/{username}/repos/{repo_slug}/skills", "List UserRepo skills",
         "username repo_slug page per_page"},
        {"listTeamRepoTimers", "get", "/teams/{team_slug}/repos/{repo_slug}/timers", "List team repo timers",
         "team_slug repo_slug status page per_page"},
        {"updateUserTimer", "put", "/users/{username}/timers/{timer_uuid}", "Update user timer", "username timer_uuid"},
    };
    const auto& paths = document().at("paths").as_object();
    const auto& timer_paths = timer_description().at("paths").as_object();
    for (const auto& c : cases) {
        const auto& item = paths.contains(c.path) ? paths.at(c.path) : timer_paths.at(c.path);
        const auto* op = item.as_object().if_contains(c.method);
        ASSERT_TRUE(op) << c.id;
        EXPECT_EQ(op->at("operationId"), c.id.c_str());
        EXPECT_EQ(op->at("summary"), c.summary.c_str()) << c.id;
        std::string names;
        for (const auto& p : op->at("parameters").as_array()) names += (names.empty() ? "" : " ") + std::string(p.at("name").as_string());
        EXPECT_EQ(names, c.parameters) << c.id;
    }
    // The skill families call the owner "Username or self." and the page size "Results per page.".
    const auto& skill_list = paths.at("/users/{username}/skills").at("get").at("parameters").as_array();
    EXPECT_EQ(skill_list[0].at("description"), "Username or self.");
    EXPECT_EQ(skill_list[2].at("description"), "Results per page.");
    // Both downloads answer the bytes in the type they were stored with, described in the same words.
    for (const char* path : {"/teams/{team_slug}/repos/{repo_slug}/uploads/{upload_uuid}/content",
                             "/users/{username}/repos/{repo_slug}/uploads/{upload_uuid}/content/{filename}"})
        EXPECT_EQ(paths.at(path).at("get").at("responses").at("200").at("description"), "Upload bytes.") << path;
    // Only the acquire answers 202 and 503 carry Retry-After.
    const auto& acquire = paths.at("/teams/{team_slug}/locks/{lock_name}/tickets").at("post").at("responses").as_object();
    for (const char* status : {"201", "409"}) EXPECT_FALSE(acquire.at(status).as_object().contains("headers")) << status;
    for (const char* status : {"202", "503"})
        EXPECT_EQ(
            json::serialize(acquire.at(status).at("headers")),
            R"({"Retry-After":{"description":"Suggested seconds before polling or retrying.","schema":{"type":"integer","minimum":1}}})");
}

// Each builder's form, as one operation shows it.
TEST(OpenApiDocument, BuilderForms) {
    const auto& paths = document().at("paths").as_object();
    EXPECT_EQ(
        json::serialize(paths.at("/openapi.json").at("get").at("responses").at("200").at("content").at("application/json").at("schema")),
        R"({"type":"object","description":"OpenAPI document for the voskarn V1 API.","additionalProperties":true})");
    const auto& get_self = paths.at("/users/self").at("get").as_object();
    EXPECT_EQ(json::serialize(get_self.at("security")), R"([{"bearerAuth":[]},{"basicAuth":[]}])");
    EXPECT_FALSE(get_self.contains("parameters"));
    const auto& list_users = paths.at("/users").at("get").as_object();
    EXPECT_EQ(
        json::serialize(list_users.at("parameters").as_array().back()),
        R"({"name":"per_page","in":"query","required":false,"description":"Page size.","schema":{"type":"integer","minimum":0,"maximum":4294967295,"description":"0 is read as 1, and a size over 100 as 100."}})");
    const auto& delete_user = paths.at("/users/{username}").at("delete").as_object();
    EXPECT_EQ(json::serialize(delete_user.at("responses").at("204")), R"({"description":"Deleted user."})");
    EXPECT_EQ(json::serialize(delete_user.at("responses").at("404")),
              R"({"description":"Not found.","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}}})");
    EXPECT_FALSE(delete_user.contains("requestBody"));
}

// Every list reads its page and size the same way, 0 and sizes over 100 included: the document says so.
TEST(OpenApiDocument, PagingParametersTakeWhatTheListsRead) {
    std::set<std::string> paged;
    for (const auto& op : described_operations()) {
        const auto* ps = op.body->if_contains("parameters");
        if (!ps) continue;
        for (const auto& p : ps->as_array()) {
            const std::string name(p.at("name").as_string());
            if (p.at("in").as_string() != "query" || (name != "page" && name != "per_page")) continue;
            paged.insert(std::string(op.body->at("operationId").as_string()));
            const std::string said = name == "page" ? "0 is read as 1." : "0 is read as 1, and a size over 100 as 100.";
            EXPECT_EQ(json::serialize(p.at("schema")),
                      R"({"type":"integer","minimum":0,"maximum":4294967295,"description":")" + said + "\"}")
                << op.path << " " << name;
        }
    }
    EXPECT_GE(paged.size(), 31u);
}

// The errors every operation of a kind can answer: 401 and 403 where credentials are read, 404 where the path
// names a record or a filter or the body names one; the answers an operation lists itself stay.
TEST(OpenApiDocument, ErrorAnswers) {
    std::set<std::string> without_401, without_403;
    // Operations whose path names nothing, yet which look up a record a filter or the body names.
    const std::set<std::string> looks_up_a_named_record = {"createApiToken", "listApiTokens", "listEvents", "listUsers", "tailEvents"};
    for (const auto& op : described_operations()) {
        const auto& responses = op.body->at("responses").as_object();
        std::string id(op.body->at("operationId").as_string());
        if (!responses.contains("401")) without_401.insert(id);
        if (!responses.contains("403")) without_403.insert(id);
        // A user's own timer list names nobody but the caller: another name is refused before any lookup.
        const bool names_only_the_caller = id == "listUserTimers" || id == "createUserTimer";
        EXPECT_EQ(responses.contains("404"), (op.path.find('{') != std::string::npos && !names_only_the_caller) || id == "pingUser" ||
                                                 looks_up_a_named_record.contains(id))
            << id;
        for (const char* status : {"401", "403", "404", "409"}) {
            if (const auto* r = responses.if_contains(status)) {
                EXPECT_TRUE(r->at("content").as_object().contains("application/json")) << id << " " << status;
            }
        }
    }
    // The ones that never read a token, and the open ones that read none.
    const std::set<std::string> reads_no_token = {"checkTeamRepoSlug", "checkTeamSlug",      "checkUserRepoSlug",
                                                  "checkUsername",     "getOpenApiDocument", "getUserActivity"};
    EXPECT_EQ(without_401, reads_no_token);
    EXPECT_EQ(without_403, reads_no_token);
    const auto& paths = document().at("paths").as_object();
    EXPECT_EQ(paths.at("/users/{username}/ping").at("post").at("responses").at("404").at("description"), "User not found.");

    // The readers' plain-text refusals: 400 where a path or query is read, 400 where a body is and 413 where
    // that body is no multipart form (which the operation refuses in its own words), 415 and 422 where it is
    // JSON; beside an ErrorBody the operation lists for the same status.
    for (const auto& op : described_operations()) {
        const auto& responses = op.body->at("responses").as_object();
        std::string id(op.body->at("operationId").as_string());
        auto plain = [&](const char* status) {
            const auto* r = responses.if_contains(status);
            return r && r->as_object().contains("content") && r->at("content").as_object().contains("text/plain");
        };
        const auto* body = op.body->if_contains("requestBody");
        const bool json_body = body && body->at("content").as_object().contains("application/json");
        const bool form_body = body && body->at("content").as_object().contains("multipart/form-data");
        EXPECT_EQ(plain("400"), op.body->contains("parameters") || body) << id;
        // A head too large to read: a request line too long, header fields too large; on any operation, both
        // before any route, as an ErrorBody.
        EXPECT_TRUE(responses.contains("414")) << id;
        EXPECT_TRUE(responses.contains("431")) << id;
        for (const char* status : {"414", "431"}) {
            if (const auto* r = responses.if_contains(status)) {
                EXPECT_EQ(json::serialize(r->at("content")), R"({"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}})")
                    << id;
            }
        }
        // A connection over its address's cap: 503 in plain text with the seconds to wait, on any operation.
        EXPECT_TRUE(plain("503")) << id;
        if (const auto* r = responses.if_contains("503")) {
            EXPECT_EQ(json::serialize(r->at("headers").at("Retry-After").at("schema")), R"({"type":"integer","minimum":1})") << id;
        }
        EXPECT_EQ(plain("413"), body != nullptr && !form_body) << id;
        EXPECT_EQ(plain("415"), json_body) << id;
        EXPECT_EQ(plain("422"), json_body) << id;
    }
    const auto& create_team = paths.at("/teams").at("post").at("responses").as_object();
    EXPECT_EQ(json::serialize(create_team.at("415")),
              R"({"description":"The body is not JSON.","content":{"text/plain":{"schema":{"type":"string"}}}})");
    const auto& merge = paths.at("/teams/{team_slug}/repos/{repo_slug}/pulls/{number}/merge").at("post").at("responses").as_object();
    EXPECT_TRUE(merge.at("400").at("content").as_object().contains("application/json"));
    EXPECT_TRUE(merge.at("400").at("content").as_object().contains("text/plain"));
    EXPECT_EQ(paths.at("/teams/{team_slug}/repos/{repo_slug}/threads/{number}/attachments/{upload_uuid}")
                  .at("delete")
                  .at("responses")
                  .at("404")
                  .at("description"),
              "Attachment not found.");
}

// A request body lists its members and no other: each schema an operation takes, inline or a component, is
// closed. The skill text is bounded in bytes of its canonical form, which no character count can say, so its
// schema says it in words and declares no `maxLength`.
TEST(OpenApiDocument, RequestBodiesAreClosed) {
    std::size_t bodies = 0;
    for (const auto& op : described_operations()) {
        const auto* body = op.body->if_contains("requestBody");
        if (!body) continue;
        for (const auto& [media, content] : body->at("content").as_object()) {
            const json::object* schema = &content.at("schema").as_object();
            if (const auto* ref = schema->if_contains("$ref")) {
                std::string name(ref->as_string());
                schema = &component(name.substr(name.rfind('/') + 1));
            }
            ++bodies;
            SCOPED_TRACE(std::string(op.body->at("operationId").as_string()) + " " + std::string(media));
            EXPECT_EQ(schema->at("type"), "object");
            ASSERT_TRUE(schema->contains("additionalProperties"));
            EXPECT_EQ(schema->at("additionalProperties"), false);
        }
    }
    EXPECT_GT(bodies, 80u);
    const auto& content = component("SkillContentRequest").at("properties").at("content").as_object();
    EXPECT_FALSE(content.contains("maxLength"));
    EXPECT_NE(std::string(content.at("description").as_string()).find("262144 bytes"), std::string::npos);
}

// The refusals particular to some operations, in the media types their handlers answer them in: a JSON error
// body (beside the readers' plain text where a reader refuses with the same status), and Retry-After where the
// caller is asked to come back.
TEST(OpenApiDocument, RefusalsOfParticularOperations) {
    std::map<std::string, const json::object*> by_id;
    for (const auto& op : operations()) by_id[std::string(op.body->at("operationId").as_string())] = &op.body->at("responses").as_object();
    struct Case {
        const char* operation;
        const char* status;
        std::vector<std::string> media;
        bool retry_after = false;
    };
    const std::vector<Case> cases = {
        {"attachTeamRepoThreadUpload", "400", {"application/json", "text/plain"}},
        {"checkUserRepoSlug", "400", {"application/json", "text/plain"}},
        {"checkTeamSlug", "400", {"application/json", "text/plain"}},
        {"listEvents", "400", {"application/json", "text/plain"}},
        {"listEvents", "404", {"application/json"}},
        {"getUserLockTicket", "400", {"application/json", "text/plain"}},
        {"releaseTeamRepoLockTicket", "503", {"application/json", "text/plain"}, true},
        {"heartbeatUserRepoLockTicket", "410", {"application/json"}},
        {"acquireTeamLock", "200", {"application/json"}},
        {"acquireTeamLock", "403", {"application/json"}},
        {"getTeamLockTicket", "403", {"application/json"}},
        {"createUserRepoSkill", "400", {"application/json", "text/plain"}},
        {"updateTeamSkill", "409", {"application/json"}},
        {"suggestUsers", "400", {"application/json", "text/plain"}},
        {"suggestUsers", "401", {"application/json"}},
        {"getUserHistory", "401", {"application/json"}},
        {"tailEvents", "429", {"application/json"}, true},
        {"updateUserActivity", "429", {"application/json"}, true},
        {"createTeamRepoUpload", "413", {"application/json"}},
        {"createUser", "409", {"application/json"}},
        {"createTeamMember", "409", {"application/json"}},
        {"listApiTokens", "404", {"application/json"}},
        {"getTeamRepo", "500", {"application/json"}},
        {"getOpenApiDocument", "500", {"text/plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.status);
        ASSERT_TRUE(by_id.contains(c.operation));
        const auto* response = by_id[c.operation]->if_contains(c.status);
        ASSERT_TRUE(response);
        std::vector<std::string> media;
        for (const auto& [type, _] : response->at("content").as_object()) media.emplace_back(type);
        EXPECT_EQ(media, c.media);
        if (media.front() == "application/json" && std::stoi(c.status) >= 400) {
            EXPECT_EQ(json::serialize(response->at("content").at("application/json").at("schema")),
                      R"({"$ref":"#/components/schemas/ErrorBody"})");
        }
        EXPECT_EQ(response->as_object().contains("headers") && response->at("headers").as_object().contains("Retry-After"), c.retry_after);
    }
    // An operation whose handler never refuses with a status does not list it.
    EXPECT_FALSE(by_id["getUserActivity"]->contains("401"));
    EXPECT_FALSE(by_id["getUserActivity"]->contains("403"));
    EXPECT_FALSE(by_id["getTeamThread"]->contains("409"));
    EXPECT_FALSE(by_id["listUserPulls"]->contains("409"));
}

// The routes of the API that the document leaves out besides the timer routes (which the timer description
// holds): the redirects of the bare prefixes to the documentation. (The MCP endpoint, /api/v1/mcp, is mounted
// beside the API router and is not described either.)
const std::vector<std::pair<std::string, std::string>> kLeftOut = {
    {"get", "/api"},
    {"get", "/api/"},
    {"get", "/api/v1"},
    {"get", "/api/v1/"},
};

http::Method method_of(std::string_view lower) {
    std::string upper(lower);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return http::parse_method(upper);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string concrete(const std::string& pattern) { return std::regex_replace(pattern, std::regex(R"(\{[a-z_]+\})"), "x1"); }
std::string unstarred(std::string pattern) { return std::regex_replace(pattern, std::regex(R"(\{\*)"), "{"); }

TEST(OpenApiDocument, EveryOperationIsRoutedWithItsMethodAndNoOtherMethod) {
    const http::Router router = api::router();
    std::map<std::string, std::set<std::string>> documented;
    for (const auto& op : described_operations()) documented["/api/v1" + op.path].insert(op.method);
    std::map<std::string, std::set<std::string>> left_out;
    for (const auto& [method, path] : kLeftOut) left_out[path].insert(method);

    for (const auto& [path, methods] : documented) {
        EXPECT_FALSE(left_out.contains(path)) << path;
        std::set<std::string> routed;
        for (auto m : kMethods)
            if (unstarred(router.match(method_of(m), concrete(path))) == path) routed.insert(std::string(m));
        EXPECT_EQ(routed, methods) << path;
    }
    for (const auto& [path, methods] : left_out) {
        std::set<std::string> routed;
        for (auto m : kMethods)
            if (router.match(method_of(m), concrete(path)) == path) routed.insert(std::string(m));
        EXPECT_EQ(routed, methods) << path;
    }
}

// The other way round, from the router's own list: every route it holds is an operation of the document with
// that method, a timer route of the timer description, or one of the routes left out. A route added without its
// document entry fails here.
TEST(OpenApiDocument, EveryRouteIsDocumentedOrLeftOut) {
    std::set<std::pair<std::string, std::string>> documented, timers;
    for (const auto& op : operations()) documented.emplace(op.method, "/api/v1" + op.path);
    for (const auto& op : operations(timer_description())) timers.emplace(op.method, "/api/v1" + op.path);
    std::set<std::pair<std::string, std::string>> left_out(kLeftOut.begin(), kLeftOut.end());
    std::set<std::pair<std::string, std::string>> routed;
    for (const auto& route : api::router().routes()) {
        std::pair<std::string, std::string> entry{lower(http::method_name(route.method)), unstarred(route.pattern)};
        EXPECT_TRUE(documented.contains(entry) || timers.contains(entry) || left_out.contains(entry))
            << entry.first << " " << entry.second << " is not in the document";
        routed.insert(std::move(entry));
    }
    for (const auto& entry : documented) EXPECT_TRUE(routed.contains(entry)) << entry.first << " " << entry.second << " is not routed";
    for (const auto& entry : timers) {
        EXPECT_TRUE(routed.contains(entry)) << entry.first << " " << entry.second << " is not routed";
        EXPECT_FALSE(documented.contains(entry)) << entry.first << " " << entry.second << " is in the document";
    }
    EXPECT_EQ(timers.size(), 20u);
    EXPECT_EQ(routed.size(), documented.size() + timers.size() + left_out.size());
}

}  // namespace
