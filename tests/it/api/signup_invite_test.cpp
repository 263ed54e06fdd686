// Sign-up invites over HTTP: the life of an invite, staff only everywhere, the expiry and e-mail rules of
// create and update, invites that cannot be withdrawn, and the list's filters, orders, search and pages.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <map>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "db/signup_invite.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;
using apitest::str;

// An address another pending invite holds is refused by the name of the index that holds it.
const std::string kAddressTaken = "409 unique_signup_invite_email: Constraint violation.";

// The helpers are static and share one server, one world and two tokens through static members.
// SetUp replaces all four before each case, so a uuid or token kept from one case means nothing in
// the next.
class ApiSignupInvite : public ::testing::Test {
protected:
    // A server and database of each case's own: the cases read back lists and settings of the whole server,
    // which rows or changes of another case would alter when the binary runs whole.
    void SetUp() override {
        // The server has to exist first because the world connects to the database whose URL the
        // server hands out. TearDown deletes them in the opposite order for the same reason.
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiinvite"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        // The username and the display name differ on purpose: the list test searches for
        // "Samantha", which can then match only through the name and not through "sam".
        staff = world->token(world->user("sam", {.staff = true, .name = "Samantha"}));
        plain = world->token(world->user("ann"));
    }
    void TearDown() override {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpResponse create(const std::string& body) { return call(*srv, "POST", "/api/v1/signup-invites", staff, body); }
    // Uses EXPECT and not ASSERT because gtest's fatal assertions cannot be used in a function
    // that returns a value. A refused create is therefore recorded as a failure and the case runs
    // on with an empty uuid.
    static std::string created(const std::string& body) {
        auto r = create(body);
        EXPECT_EQ(r.status, 201) << body << ": " << r.body;
        return r.status == 201 ? str(json(r), "uuid") : "";
    }
    // Reads the row through the store and not over HTTP, so a test can still see a withdrawn
    // invite, which the API answers with 404. The uuid must be well formed, as the parse result is
    // dereferenced unchecked.
    static models::SignupInvite stored(const std::string& uuid) {
        return must(world->run(models::signup_invite::find_by_uuid(world->db(), *base::uuid::parse(uuid))));
    }
    // Signs a new user up with the invite, as the sign-up pages do.
    static void accept(const std::string& uuid, const std::string& username) {
        auto user = world->user(username);
        must(world->run(models::signup_invite::accept(world->db(), stored(uuid).id, user.id)));
    }
    static void expire(const std::string& uuid) {
        // Goes through the store because the API refuses an expiry in the past. Only expires_at is
        // set in the changes, and that alone has to make the invite count as expired.
        models::SignupInviteChanges past;
        past.expires_at = models::DateTime{base::time::now() - std::chrono::hours(1)};
        must(world->run(models::signup_invite::update(world->db(), stored(uuid).id, past)));
    }
    // Turns a failed store call into an exception, which gtest reports as a failure of the running
    // case. This lets value-returning helpers stop at once. The result is taken by value so that
    // its content can be moved out.
    template <class T>
    static T must(models::DbResult<T> r) {
        if (!r) throw std::runtime_error("store call failed: " + r.error().debug());
        return std::move(*r);
    }
    // Sends one staff request for a single invite and boils the answer down to a short text: the
    // bare status on success, such as "204", or status, code and message on refusal, such as "404
    // not_found: Signup invite not found."
    static std::string one(const std::string& method, const std::string& uuid, const std::string& body = "") {
        return outcome(call(*srv, method, "/api/v1/signup-invites/" + uuid, staff, body));
    }
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::string staff, plain;
};

vtest::ServerProcess* ApiSignupInvite::srv = nullptr;
vtest::World* ApiSignupInvite::world = nullptr;
std::string ApiSignupInvite::staff, ApiSignupInvite::plain;

TEST_F(ApiSignupInvite, LifeOfAnInvite) {
    auto r = create(R"({"expires_at":"3d"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto invite = json(r);
    // Boost.JSON objects keep their members in insertion order, so comparing vectors pins the
    // order of the members as well as their names.
    std::vector<std::string> keys;
    for (const auto& kv : invite.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "created_at", "expires_at", "status", "email", "accepted_at", "created_by_uuid",
                                              "created_by_username", "user_uuid", "user_username"}));
    EXPECT_EQ(str(invite, "status") + " " + str(invite, "email") + " " + str(invite, "accepted_at") + " " + str(invite, "user_uuid"),
              "pending null null null");
    EXPECT_EQ(str(invite, "created_by_username"), "sam");
    // "3d" should give 3 * 86400 = 259200 seconds between the two timestamps. The 60 seconds of
    // tolerance leave room for the two being taken at slightly different moments.
    auto lifetime =
        base::time::parse_rfc3339(str(invite, "expires_at"))->seconds - base::time::parse_rfc3339(str(invite, "created_at"))->seconds;
    EXPECT_NEAR(static_cast<double>(lifetime), 3 * 86400.0, 60.0);
    const std::string uuid = str(invite, "uuid");

    EXPECT_EQ(json(call(*srv, "GET", "/api/v1/signup-invites/" + uuid, staff)), invite);
    // The doubled backslashes leave the escapes for the JSON parser, so the server receives a real
    // no-break space and tab. Trimming must therefore cover more than the plain space.
    auto with_mail = json(call(*srv, "PUT", "/api/v1/signup-invites/" + uuid, staff, "{\"email\":\" \\u00a0Kim@Example.com\\t\"}"));
    EXPECT_EQ(str(with_mail, "email"), "Kim@Example.com") << "trimmed, letter case kept";
    // An update tells three things apart: a missing member and a null both leave the stored value
    // alone, while a blank email clears it. The next two checks cover the null and the blank.
    EXPECT_EQ(json(call(*srv, "PUT", "/api/v1/signup-invites/" + uuid, staff, "{}")), with_mail);
    EXPECT_EQ(json(call(*srv, "PUT", "/api/v1/signup-invites/" + uuid, staff, R"({"email":null,"expires_at":null})")), with_mail);
    EXPECT_EQ(str(json(call(*srv, "PUT", "/api/v1/signup-invites/" + uuid, staff, R"({"email":"  "})")), "email"), "null");

    EXPECT_EQ(one("DELETE", uuid), "204");
    EXPECT_EQ(stored(uuid).status, models::SignupInviteStatus::Deleted) << "the row stays";
    // A withdrawn invite and an unknown uuid share status and message but not the code:
    // signup_invite for the first, not_found for the second.
    for (const char* method : {"GET", "DELETE"}) EXPECT_EQ(one(method, uuid), "404 signup_invite: Signup invite not found.") << method;
    EXPECT_EQ(one("PUT", uuid, "{}"), "404 signup_invite: Signup invite not found.");
    // Well formed, so it passes the path parser and reaches the lookup. A text such as "nope"
    // would end with 400 before that.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(one("GET", unknown), "404 not_found: Signup invite not found.");
    EXPECT_EQ(one("DELETE", unknown), "404 not_found: Signup invite not found.");
}

TEST_F(ApiSignupInvite, OnlyStaffAndTheReadersComeFirst) {
    const std::string uuid = created(R"({"expires_at":"1d"})");
    const std::string forbidden = "403 staff_only: Only available to staff.";
    struct Case {
        std::string method, target, body, expected;
    };
    // Several of these would fail for staff too: an unknown sort, an unreadable expiry, a uuid
    // without a row. Getting 403 for them shows that the staff check runs before those checks and
    // before the lookup, so a plain user can't learn which invites exist.
    const Case cases[] = {
        {"GET", "/api/v1/signup-invites", "", forbidden},
        {"GET", "/api/v1/signup-invites?sort=newest", "", forbidden},
        {"POST", "/api/v1/signup-invites", R"({"expires_at":"1d"})", forbidden},
        {"POST", "/api/v1/signup-invites", R"({"expires_at":"never"})", forbidden},
        {"GET", "/api/v1/signup-invites/" + uuid, "", forbidden},
        {"GET", "/api/v1/signup-invites/00000000-0000-4000-8000-000000000000", "", forbidden},
        {"PUT", "/api/v1/signup-invites/" + uuid, "{}", forbidden},
        {"DELETE", "/api/v1/signup-invites/" + uuid, "", forbidden},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(*srv, c.method, c.target, plain, c.body)), c.expected) << c.method << " " << c.target;
    auto unfit = call(*srv, "POST", "/api/v1/signup-invites", plain, R"({"email":"a@b.c"})");
    EXPECT_EQ(unfit.status, 422) << "the body reader runs before the staff check: " << unfit.body;
    EXPECT_NE(unfit.body.find("missing field `expires_at`"), std::string::npos);
    // Like the body, the uuid in the path is read before the staff check, so a plain user gets 400
    // here and not 403.
    EXPECT_EQ(call(*srv, "GET", "/api/v1/signup-invites/nope", plain).status, 400);
    EXPECT_EQ(call(*srv, "GET", "/api/v1/signup-invites", "").status, 401);
    // The DELETE and PUT sent by the plain user above left the invite as it was.
    EXPECT_EQ(stored(uuid).status, models::SignupInviteStatus::Pending);
}

TEST_F(ApiSignupInvite, ARefusedTokenComesFirstAndStoresNothing) {
    const std::string uuid = created(R"({"expires_at":"1d","email":"kept@example.com"})");
    const std::string base = "/api/v1/signup-invites", none = base + "/00000000-0000-4000-8000-000000000000";
    // Mixes writes that would succeed with ones that would end in 400, 404 or 422 under a good
    // token, so that a refusal of the token can be seen to win over each of those answers.
    const std::vector<apitest::RestWrite> writes{
        {"a fine invite", "POST", base, R"({"expires_at":"1d","email":"new@example.com"})"},
        {"an expiry that does not read", "POST", base, R"({"expires_at":"never"})"},
        {"a body missing a member", "POST", base, R"({"email":"a@b.c"})"},
        {"a fine change", "PUT", base + "/" + uuid, R"({"email":"other@example.com"})"},
        {"no such invite", "PUT", none, R"({"expires_at":"1d"})"},
        {"a path that is no uuid", "PUT", base + "/nope", "{}"},
        {"a withdrawal", "DELETE", base + "/" + uuid, ""},
        {"no such invite to withdraw", "DELETE", none, ""},
    };
    for (const auto& owner : apitest::staff_and_plain(*srv, "si"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"signup_invite", "event", "form_send"});
    // The list above holds a valid withdrawal of this invite, so a status still Pending shows that
    // it was never carried out.
    EXPECT_EQ(stored(uuid).status, models::SignupInviteStatus::Pending);
    // With good tokens the same kinds of request get their ordinary answers again, which shows
    // that the refusals came from the token and not from the requests.
    EXPECT_EQ(outcome(call(*srv, "PUT", none, staff, R"({"expires_at":"1d"})")), "404 not_found: Signup invite not found.");
    EXPECT_EQ(outcome(call(*srv, "DELETE", base + "/" + uuid, plain)), "403 staff_only: Only available to staff.");
}

TEST_F(ApiSignupInvite, ExpiryAndAddressRules) {
    struct Case {
        std::string body, expected;
    };
    const Case cases[] = {
        {R"({"expires_at":""})", "400 signup_invite: expires_at is required."},
        {R"({"expires_at":" \t "})", "400 signup_invite: expires_at is required."},
        {R"({"expires_at":"2001-01-01T00:00:00Z"})", "400 signup_invite: expires_at must be in the future."},
        {R"({"expires_at":"soon"})",
         "400 signup_invite: expires_at must be an ISO 8601 timestamp in the future or a duration like `1h`, `1d`, or `3d`."},
        {R"({"expires_at":"1h","email":"no-at-sign"})", "409 constraint_violation: Enter a valid email address or leave it blank."},
        {R"({"expires_at":"1h","email":"Dup@Example.com"})", "201"},
        {R"({"expires_at":"1h","email":"dup@example.COM"})", kAddressTaken},
        {R"({"expires_at":"1h","email":"   "})", "201"},
        {R"({"expires_at":"1h","email":null})", "201"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(create(c.body)), c.expected) << c.body;
    // These fail while the body is read, hence 422. An empty string is a readable value and gets
    // as far as the expiry rule, which answers 400. Unlike in an update, a null expiry is not
    // accepted here.
    for (const char* body : {R"({"email":"a@b.co"})", R"({"expires_at":null})", R"({"expires_at":3})"}) {
        auto r = create(body);
        EXPECT_EQ(r.status, 422) << body << ": " << r.body;
    }

    const std::string uuid = created(R"({"expires_at":"1d","email":"keep@example.com"})");
    const auto before = stored(uuid);
    // The first case pairs a bad expiry with a good new address. The comparison with the earlier
    // row below then shows that an update is applied as a whole or not at all.
    const Case updates[] = {
        {R"({"expires_at":"","email":"new@example.com"})", "400 signup_invite: expires_at is required."},
        {R"({"email":"broken"})", "409 constraint_violation: Enter a valid email address or leave it blank."},
        {R"({"email":"DUP@example.com"})", kAddressTaken},
        {R"({"expires_at":"2001-01-01T00:00:00Z"})", "400 signup_invite: expires_at must be in the future."},
    };
    for (const auto& c : updates) EXPECT_EQ(one("PUT", uuid, c.body), c.expected) << c.body;
    EXPECT_EQ(stored(uuid).email, before.email) << "refused updates change nothing";
    EXPECT_EQ(stored(uuid).expires_at, before.expires_at);
}

TEST_F(ApiSignupInvite, AcceptedInvitesAreChangedNoMoreAndWithdrawnOnesFreeTheirAddress) {
    const std::string taken = created(R"({"expires_at":"1d","email":"taken@example.com"})");
    accept(taken, "newcomer");
    const auto before = stored(taken);
    const std::string refused = "409 signup_invite_accepted: Accepted signup invites cannot be changed.";
    EXPECT_EQ(one("DELETE", taken), refused);
    EXPECT_EQ(one("PUT", taken, R"({"expires_at":"2d"})"), refused);
    EXPECT_EQ(one("PUT", taken, R"({"email":"other@example.com"})"), refused);
    // Even a change that asks for nothing is refused, so the answer depends on the invite's state
    // and not on the body.
    EXPECT_EQ(one("PUT", taken, R"({})"), refused);
    auto read = json(call(*srv, "GET", "/api/v1/signup-invites/" + taken, staff));
    EXPECT_EQ(str(read, "status") + " " + str(read, "user_username"), "accepted newcomer");
    EXPECT_NE(str(read, "accepted_at"), "null");
    EXPECT_EQ(stored(taken).email, before.email) << "a refused change changes nothing";
    EXPECT_EQ(stored(taken).expires_at, before.expires_at);

    // Only pending invites hold their address: a withdrawn one frees it, and withdrawn ones never clash.
    const std::string first = created(R"({"expires_at":"1d","email":"Twice@example.com"})");
    EXPECT_EQ(outcome(create(R"({"expires_at":"1d","email":"twice@EXAMPLE.com"})")), kAddressTaken);
    EXPECT_EQ(one("DELETE", first), "204");
    const std::string second = created(R"({"expires_at":"1d","email":"twice@EXAMPLE.com"})");
    // Both rows are now withdrawn and carry the same address apart from letter case.
    EXPECT_EQ(one("DELETE", second), "204");
    EXPECT_EQ(stored(second).status, models::SignupInviteStatus::Deleted);
}

// Results are written as one letter per invite. Creation order is a, b, c, d, so newest first
// reads "dcba". The setup leaves a and d pending, b accepted, c expired and a fifth invite
// withdrawn.
TEST_F(ApiSignupInvite, TheListFiltersOrdersAndPages) {
    const std::string a = created(R"({"expires_at":"1d","email":"alpha@example.com"})");
    const std::string b = created(R"({"expires_at":"2d","email":"beta@example.com"})");
    const std::string c = created(R"({"expires_at":"3d"})");
    const std::string d = created(R"({"expires_at":"4d"})");
    const std::string gone = created(R"({"expires_at":"5d"})");
    accept(b, "bea");
    expire(c);
    EXPECT_EQ(one("DELETE", gone), "204");
    // Staff list every creator's invites, not only their own.
    world->exec("update signup_invite set created_by_id = (select id from user_ where username = 'ann') where uuid = '" + a + "'");
    // The withdrawn invite is left out on purpose: if the list returned it, names.at would throw
    // and fail the case.
    const std::map<std::string, std::string> names{{a, "a"}, {b, "b"}, {c, "c"}, {d, "d"}};
    auto list = [&](const std::string& query) {
        auto r = call(*srv, "GET", "/api/v1/signup-invites" + query, staff);
        if (r.status != 200) return error_of(r);
        std::string out;
        auto page = json(r);
        for (const auto& row : page.at("results").as_array()) out += names.at(str(row, "uuid"));
        return out;
    };
    struct Case {
        std::string query, expected;
    };
    // Status is trimmed but case-sensitive, and it is checked before sort. By acceptance, invites
    // never accepted come before b when ascending and after it when descending, with creation
    // order breaking ties: "acdb" and "bdca". By expiry, c leads because it lapsed an hour ago,
    // then a, b and d at one, two and four days: "cabd".
    const Case cases[] = {
        {"", "dcba"},
        {"?status=all", "dcba"},
        {"?status=", "dcba"},
        {"?status=pending", "da"},
        {"?status=%20pending%20", "da"},
        {"?status=expired", "c"},
        {"?status=accepted", "b"},
        {"?status=Pending", "400 signup_invite: status must be one of: pending, accepted, expired"},
        {"?status=bad&sort=bad", "400 signup_invite: status must be one of: pending, accepted, expired"},
        {"?sort=", "dcba"},
        {"?sort=created", "abcd"},
        {"?sort=accepted", "acdb"},
        {"?sort=-accepted", "bdca"},
        {"?sort=expires", "cabd"},
        {"?sort=-expires", "dbac"},
        {"?sort=newest", "400 signup_invite: sort must be one of: created, -created, accepted, -accepted, expires, -expires"},
        {"?search=" + d, "d"},
        {"?search=%7B" + d + "%7D", "d"},
        {"?search=ALPHA", "a"},
        {"?search=bea", "b"},
        {"?search=Samantha", "dcb"},
        {"?search=ann", "a"},
        {"?search=%25", "dcba"},
        {"?search=%20%20", "dcba"},
        {"?search=" + d.substr(0, 8), ""},
        {"?per_page=3", "dcb"},
        {"?per_page=3&page=2", "a"},
        {"?per_page=0", "d"},
        {"?per_page=2&page=9", ""},
    };
    // Search finds an address in any letter case, the username of the accepting user, and the
    // creator's username or display name. "Samantha" misses a because that invite now belongs to
    // ann. A uuid matches whole, with or without braces, but not by its first eight characters. A
    // page size of 0 acts as 1, and a page past the end is empty, not an error.
    for (const auto& k : cases) EXPECT_EQ(list(k.query), k.expected) << k.query;
    auto past_end = json(call(*srv, "GET", "/api/v1/signup-invites?per_page=2&page=9", staff));
    // Four invites at two a page fill two pages, yet the previous link of page 9 is simply page 8,
    // not the last page with rows.
    EXPECT_EQ(str(past_end, "next"), "null");
    EXPECT_NE(str(past_end, "previous").find("page=8"), std::string::npos);
    // The links must carry the filter along, or following next would silently switch to another
    // list.
    auto first = json(call(*srv, "GET", "/api/v1/signup-invites?per_page=2&status=all", staff));
    EXPECT_NE(str(first, "next").find("status=all"), std::string::npos);
    EXPECT_NE(str(first, "next").find("page=2"), std::string::npos);
    EXPECT_EQ(call(*srv, "GET", "/api/v1/signup-invites?sort=a&sort=b", staff).status, 400);

    // Moving an expired invite's expiry into the future moves it from one filter to the other.
    ASSERT_EQ(one("PUT", c, R"({"expires_at":"1d"})"), "200");
    EXPECT_EQ(list("?status=expired"), "");
    // The invite takes its old place between d and a, because the default order follows creation
    // and not expiry.
    EXPECT_EQ(list("?status=pending"), "dca");
}

}  // namespace
