// The staff tools over HTTP: sign-up invites (list filters, sorts and paging, expiries, e-mail rules of the
// schema, soft deletes) and the site settings (partial updates, value checks, the update time).
#include <gtest/gtest.h>

#include <string>

#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

// One server is shared by the suite, and InviteLifecycleAndList compares complete lists of
// invites. Cases that run before it must therefore withdraw or remove the invites they make. The
// default caller is the staff user "chief"; "ann" stands for a user without that standing.
class McpStaffTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcpstaff"});
        apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "chief", true);
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // `args` is raw JSON text, and an empty string stands for a call without arguments, which is
    // not the same as "{}".
    static Answer tool(const std::string& name, const std::string& args, const std::string& who = "chief") {
        return mcpmore::call_tool(*srv, name, args, "tok-" + who);
    }
    // It creates an invite and hands back its uuid. The check is an EXPECT because googletest's
    // ASSERT macros return without a value and cannot be used in a function that returns one.
    // After a refusal the result is an empty string, so the refusal's plain text is not parsed as
    // JSON.
    static std::string invite(const std::string& email, const std::string& expires = "1d") {
        auto a = tool("create_signup_invite", R"({"expires_at":")" + expires + R"(","email":")" + email + R"("})");
        EXPECT_FALSE(a.error) << a.text;
        return a.error ? std::string() : str(a.json(), "uuid");
    }
    // One string per list, in the order of the answer and with a blank after each entry. An invite
    // without an address appears as "-", so it still takes its place in the order.
    static std::string emails(const Answer& a) {
        std::string out;
        const auto v = a.json();
        for (const auto& r : v.at("results").as_array())
            out += (r.at("email").is_null() ? std::string("-") : std::string(r.at("email").as_string())) + " ";
        return out;
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpStaffTools::srv = nullptr;

TEST_F(McpStaffTools, OnlyStaffWhateverTheArguments) {
    for (const char* name : {"list_signup_invites", "get_signup_invite", "create_signup_invite", "update_signup_invite",
                             "delete_signup_invite", "get_site_settings", "update_site_settings"}) {
        // The first call has no arguments and the second has bad ones, and neither fault may show:
        // a caller who is not staff learns nothing about what the tool would have accepted.
        EXPECT_EQ(outcome(tool(name, "", "ann")), "Only available to staff.") << name;
        EXPECT_EQ(outcome(tool(name, R"({"uuid":"x","signup_invite_min_account_age":"bad"})", "ann")), "Only available to staff.") << name;
    }
}

TEST_F(McpStaffTools, ARefusedTokenComesFirstAndStoresNothing) {
    // A real invite, so that the change and the withdrawal in the list would succeed with a good
    // token. If a refused token let one of them through, the stored row would differ.
    const std::string uuid = invite("kept@example.com");
    // A well-formed UUID that no invite has, which leads to a failed lookup; "x" further down does
    // not even read as a UUID.
    const std::string nothing = "00000000-0000-4000-8000-00000000abcd";
    // Fine writes stand beside writes with a fault of their own. The fine ones would change a
    // table if the token were judged too late, the faulty ones would answer with their own text
    // instead of the token's.
    const std::vector<apitest::McpWrite> writes{
        {"a fine invite", "create_signup_invite", R"({"expires_at":"1d","email":"new@example.com"})"},
        {"an expiry that does not read", "create_signup_invite", R"({"expires_at":"never"})"},
        {"no expiry", "create_signup_invite", "{}"},
        {"no arguments", "create_signup_invite", ""},
        {"a fine change", "update_signup_invite", R"({"uuid":")" + uuid + R"(","email":"other@example.com"})"},
        {"no such invite", "update_signup_invite", R"({"uuid":")" + nothing + R"("})"},
        {"a uuid that does not read", "update_signup_invite", R"({"uuid":"x"})"},
        {"a withdrawal", "delete_signup_invite", R"({"uuid":")" + uuid + R"("})"},
        {"no such invite to withdraw", "delete_signup_invite", R"({"uuid":")" + nothing + R"("})"},
        {"no uuid", "delete_signup_invite", "{}"},
        {"a fine settings change", "update_site_settings", R"({"signups_enabled":false})"},
        {"a value outside its choices", "update_site_settings", R"({"signup_invite_creators":"nobody"})"},
        {"a count beyond its column", "update_site_settings", R"({"signup_invite_max_per_24h":2147483648})"},
    };
    // The list runs for each owner that staff_and_plain returns. The last argument names the
    // tables to watch, "event" among them, so a write that stored no invite but still recorded an
    // event would be noticed.
    for (const auto& owner : apitest::staff_and_plain(*srv, "ms"))
        apitest::expect_mcp_refusals_first(*srv, owner, writes, {"signup_invite", "site_settings", "event"});
    // With good tokens: staff standing still comes ahead of the arguments, then the arguments.
    EXPECT_EQ(outcome(tool("update_site_settings", R"({"signup_invite_max_per_24h":2147483648})", "ann")), "Only available to staff.");
    // 2147483648 is 2^31, one more than a signed 32-bit column holds. The same call by ann, just
    // above, is refused for her standing, so the range is judged after it.
    EXPECT_EQ(outcome(tool("update_site_settings", R"({"signup_invite_max_per_24h":2147483648})")),
              "signup_invite_max_per_24h must be at most 2147483647.");
    EXPECT_EQ(outcome(tool("delete_signup_invite", R"({"uuid":"x"})", "ann")), "Only available to staff.");
    // The suite's other cases list the invites of the server.
    EXPECT_EQ(outcome(tool("delete_signup_invite", R"({"uuid":")" + uuid + R"("})")), "ok");
}

TEST_F(McpStaffTools, InviteRefusals) {
    const std::string nothing = "00000000-0000-4000-8000-00000000abcd";
    struct Case {
        std::string tool;
        std::string args;
        std::string expected;
    };
    // Two texts tell apart an expiry that is no string from one that is blank: 5 counts as
    // missing, "  " is "required". Status and sort are trimmed but match exact letters, so "
    // accepted " passes and "Accepted" does not, and a bad status is answered before a bad sort.
    // "all" is taken though the message does not list it. No create in the table succeeds, so no
    // invite is left behind.
    const Case cases[] = {
        {"get_signup_invite", "", "Missing arguments."},
        {"get_signup_invite", "{}", "Missing required parameter 'uuid'."},
        {"get_signup_invite", R"({"uuid":")" + nothing + R"("})", "Not found."},
        {"update_signup_invite", R"({"uuid":")" + nothing + R"(","email":"x@example.com"})", "Not found."},
        {"delete_signup_invite", R"({"uuid":")" + nothing + R"("})", "Not found."},
        {"create_signup_invite", "{}", "Missing required parameter 'expires_at'."},
        {"create_signup_invite", R"({"expires_at":5})", "Missing required parameter 'expires_at'."},
        {"create_signup_invite", R"({"expires_at":"  "})", "expires_at is required."},
        {"create_signup_invite", R"({"expires_at":"2001-01-01T00:00:00Z"})", "expires_at must be in the future."},
        {"create_signup_invite", R"({"expires_at":"soon"})",
         "expires_at must be an ISO 8601 timestamp in the future or a duration like `1h`, `1d`, or `3d`."},
        // Refused by the schema's name, where REST words it.
        {"create_signup_invite", R"({"expires_at":"1d","email":"not an address"})", "Constraint violation: valid_signup_invite_email"},
        {"list_signup_invites", R"({"status":"Accepted"})", "status must be one of: pending, accepted, expired"},
        {"list_signup_invites", R"({"status":"deleted"})", "status must be one of: pending, accepted, expired"},
        {"list_signup_invites", R"({"status":"bad","sort":"bad"})", "status must be one of: pending, accepted, expired"},
        {"list_signup_invites", R"({"sort":"newest"})", "sort must be one of: created, -created, accepted, -accepted, expires, -expires"},
        {"list_signup_invites", R"({"status":" accepted ","sort":" expires "})", "ok"},
        {"list_signup_invites", R"({"status":"all"})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool(c.tool, c.args)), c.expected) << c.tool << " " << c.args;
    auto bad = tool("get_signup_invite", R"({"uuid":"nope"})");
    // Only the beginning is compared, because the rest of the text is the detail of why the value
    // did not read.
    EXPECT_EQ(bad.text.rfind("Invalid uuid: ", 0), 0u) << bad.text;
}

// A write whose commit fails is a store failure like any other: one fixed text, nothing stays, and the invite
// tools log nothing of it.
TEST_F(McpStaffTools, InviteWritesWhoseCommitFailsAnswerTheStoresText) {
    const std::string pending = invite("commit@example.com");
    // The output grows for as long as the server runs; remembering its size here limits the later
    // search to what these calls logged.
    const std::size_t log_from = srv->output().size();
    // A deferred constraint trigger runs at commit, not at the statement. The insert or update
    // itself therefore succeeds, and the failure appears at the very end, where code that answered
    // before committing would already have reported success. "insert or update" covers the
    // withdrawal as well, since a soft delete is an update of the row.
    apitest::sql(*srv, R"(create function refuse_invite_write() returns trigger language plpgsql as $$
                          begin raise exception 'refused at commit'; end $$;
                          create constraint trigger refuse_invite_write after insert or update on signup_invite
                          deferrable initially deferred for each row execute function refuse_invite_write();)");
    const std::string uuid = R"({"uuid":")" + pending + "\"";
    EXPECT_EQ(outcome(tool("create_signup_invite", R"({"expires_at":"1d","email":"never@example.com"})")), "An internal error occurred.");
    EXPECT_EQ(outcome(tool("update_signup_invite", uuid + R"(,"email":"other@example.com"})")), "An internal error occurred.");
    EXPECT_EQ(outcome(tool("delete_signup_invite", uuid + "}")), "An internal error occurred.");
    // The trigger goes before the function because it depends on it. Both must be gone before
    // another case writes an invite, and the calls above use EXPECT so that a wrong answer cannot
    // skip this line.
    apitest::sql(*srv, "drop trigger refuse_invite_write on signup_invite; drop function refuse_invite_write();");
    EXPECT_TRUE(vtest::lines_fitting(srv->output().substr(log_from), "* voskarn::mcp::tools::*").empty()) << srv->output().substr(log_from);
    auto kept = tool("get_signup_invite", uuid + "}");
    ASSERT_FALSE(kept.error) << kept.text;
    // The old address shows that the update was rolled back, and the successful read shows the
    // same for the withdrawal.
    EXPECT_EQ(str(kept.json(), "email"), "commit@example.com");
    // The suite's cases share one server: the lists of the next case see only their own invites.
    apitest::sql(*srv, "delete from signup_invite where uuid = '" + pending + "'");
}

TEST_F(McpStaffTools, InviteLifecycleAndList) {
    const std::string a = invite("a@example.com");
    auto made = tool("get_signup_invite", R"({"uuid":")" + a + R"("})").json();
    EXPECT_EQ(mcpmore::keys(made), (std::vector<std::string>{"uuid", "created_at", "expires_at", "status", "email", "accepted_at",
                                                             "created_by_uuid", "created_by_username", "user_uuid", "user_username"}));
    EXPECT_EQ(str(made, "status"), "pending");
    EXPECT_EQ(str(made, "created_by_username"), "chief");
    // Another pending invite for the same address in other letters is refused by the schema's name.
    EXPECT_EQ(outcome(tool("create_signup_invite", R"({"expires_at":"1d","email":"A@Example.com"})")),
              "Constraint violation: unique_signup_invite_email");
    // A blank address is stored as none at all, and str() gives "null" for a JSON null. With three
    // days it is also the last of the pending invites to expire, which the sort by expiry relies
    // on.
    auto blank = tool("create_signup_invite", R"({"expires_at":"3d","email":"  "})");
    EXPECT_EQ(str(blank.json(), "email"), "null");
    // Two hours make this the first pending invite to expire although it was created third, so
    // sorting by expiry and by creation give different orders. The underscore in the address
    // serves the search below.
    const std::string b = invite("b_x@example.com", "2h");
    // The tool refuses an expiry in the past, so the invite is made in the normal way and its time
    // moved back by SQL. Only expires_at is touched, yet the list files it under "expired" and no
    // longer under "pending": the state follows from the time.
    const std::string expired = invite("old@example.com");
    apitest::sql(*srv, "update signup_invite set expires_at = now() - interval '1 minute' where uuid = '" + expired + "'");
    // Staff list every creator's invites, not only their own.
    apitest::sql(*srv, "update signup_invite set created_by_id = (select id from user_ where username = 'ann') where uuid = '" + b + "'");

    // Without a sort the newest comes first: the invites were made in the order a, no address,
    // b_x, old, and the list is exactly the reverse of that.
    EXPECT_EQ(emails(tool("list_signup_invites", "")), "old@example.com b_x@example.com - a@example.com ");
    EXPECT_EQ(emails(tool("list_signup_invites", R"({"sort":"created"})")), "a@example.com - b_x@example.com old@example.com ");
    // Sorted by expiry the three pending invites come at 2 hours, 1 day and 3 days; the expired
    // one is filtered out.
    EXPECT_EQ(emails(tool("list_signup_invites", R"({"status":"pending","sort":"expires"})")), "b_x@example.com a@example.com - ");
    EXPECT_EQ(emails(tool("list_signup_invites", R"({"status":"expired"})")), "old@example.com ");
    // The search is a pattern: "_" stands for any one character; a full UUID finds its invite.
    EXPECT_EQ(emails(tool("list_signup_invites", R"({"search":" b_x "})")), "b_x@example.com ");
    // "ol_@" finds "old@" because "_" matches the "d"; taken literally it would find nothing.
    EXPECT_EQ(emails(tool("list_signup_invites", R"({"search":"ol_@"})")), "old@example.com ");
    EXPECT_EQ(emails(tool("list_signup_invites", R"({"search":")" + a + R"("})")), "a@example.com ");
    // Four invites at two to a page leave the last two of the default order for page 2.
    auto page = tool("list_signup_invites", R"({"per_page":2,"page":2})");
    EXPECT_EQ(emails(page), "- a@example.com ");
    EXPECT_EQ(page.text.rfind(R"({"page":2,"per_page":2,"results":)", 0), 0u);
    // Numbers out of range move to the nearest bound and values that are no integer give the
    // default. Here the page is capped too, so 500 becomes 100, whereas list_skills takes page 150
    // as it is.
    const std::pair<std::string, std::string> paging[] = {
        {R"({"page":0,"per_page":0})", R"({"page":1,"per_page":1,)"},
        {R"({"page":500,"per_page":1000})", R"({"page":100,"per_page":100,)"},
        {R"({"per_page":"5"})", R"({"page":1,"per_page":20,)"},
        {R"({"per_page":5.5})", R"({"page":1,"per_page":20,)"},
    };
    for (const auto& [args, prefix] : paging) EXPECT_EQ(tool("list_signup_invites", args).text.rfind(prefix, 0), 0u) << args;

    // Updates: an e-mail member replaces (null clears), no member keeps; the expiry only from a string.
    auto cleared = tool("update_signup_invite", R"({"uuid":")" + a + R"(","email":null})").json();
    EXPECT_EQ(str(cleared, "email"), "null");
    // The expiry 5 is no string and is passed over, not refused. The empty string two lines below
    // is a string, so it is read and refused.
    auto kept = tool("update_signup_invite", R"({"uuid":")" + b + R"(","expires_at":5})").json();
    EXPECT_EQ(str(kept, "email"), "b_x@example.com");
    EXPECT_EQ(outcome(tool("update_signup_invite", R"({"uuid":")" + b + R"(","expires_at":""})")), "expires_at is required.");
    // The uuid is also accepted in braces, and the blanks around the new address are dropped.
    auto readdressed = tool("update_signup_invite", R"({"uuid":"{)" + b + R"(}","email":" new@example.com ","expires_at":"1h"})").json();
    EXPECT_EQ(str(readdressed, "email"), "new@example.com");

    EXPECT_EQ(tool("delete_signup_invite", R"({"uuid":")" + b + R"("})").text, "Deleted signup invite.");
    // The withdrawn invite is answered in other words than a uuid that was never used, which gives
    // "Not found." in InviteRefusals. A client that compares texts has to know both.
    EXPECT_EQ(outcome(tool("delete_signup_invite", R"({"uuid":")" + b + R"("})")), "Signup invite not found.");
    EXPECT_EQ(outcome(tool("get_signup_invite", R"({"uuid":")" + b + R"("})")), "Signup invite not found.");
    // An accepted invite is neither deleted nor changed, as over REST; it stays accepted as it was.
    const std::string used = invite("used@example.com");
    // None of the staff tools called here accepts an invite, so the row is put into that state
    // directly, together with the time and the user that go with it.
    apitest::sql(
        *srv,
        "update signup_invite set status = 'accepted', accepted_at = now(), user_id = (select id from user_ where username = 'ann') "
        "where uuid = '" +
            used + "'");
    // Both tools get the same arguments, the new address included, so the address check at the end
    // would reveal an update that was refused in words but still written.
    for (const std::string& call : {std::string("delete_signup_invite"), std::string("update_signup_invite")}) {
        auto refused = tool(call, R"({"uuid":")" + used + R"(","email":"x@example.com"})");
        EXPECT_TRUE(refused.error) << call;
        EXPECT_EQ(refused.text, "Accepted signup invites cannot be changed.") << call;
    }
    auto still = tool("get_signup_invite", R"({"uuid":")" + used + R"("})").json();
    EXPECT_EQ(str(still, "status") + " " + str(still, "email"), "accepted used@example.com");
}

TEST_F(McpStaffTools, SiteSettings) {
    // An argument the tool does not know is passed over and does not make the call fail. The text
    // of this answer is the reference for the calls below that must write nothing.
    auto read = tool("get_site_settings", R"({"ignored":true})");
    ASSERT_FALSE(read.error) << read.text;
    // The values from before the first change. They are used again near the end, to see that a
    // setting was left alone and to send a value that is already in force.
    auto s = read.json();
    EXPECT_EQ(mcpmore::keys(s),
              (std::vector<std::string>{"signups_enabled", "signups_require_invite", "rate_limits_enabled", "signup_invite_min_account_age",
                                        "signup_invite_max_per_24h", "signup_invite_creators", "updated_at"}));
    // Nothing given, nothing written, the update time included.
    for (const std::string& args :
         {std::string(), std::string("{}"), std::string(R"({"rate_limits_enabled":true,"signups_enabled":"true"})"),
          std::string(R"({"signup_invite_max_per_24h":2.5,"signup_invite_min_account_age":7})")})
        EXPECT_EQ(tool("update_site_settings", args).text, read.text) << args;

    // The age refusal is the one MCP text of these without a closing full stop (REST keeps it).
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"signup_invite_min_account_age":"1W"})", "signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y"},
        {R"({"signup_invite_min_account_age":""})", "signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y"},
        {R"({"signup_invite_creators":"all","signup_invite_min_account_age":"x"})",
         "signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y"},
        {R"({"signup_invite_max_per_24h":-1})", "signup_invite_max_per_24h must be a non-negative integer."},
        {R"({"signup_invite_max_per_24h":4294967296})", "signup_invite_max_per_24h must be at most 2147483647."},
        {R"({"signup_invite_creators":"Staff"})", "signup_invite_creators must be one of: staff, anyone."},
    };
    // The age is judged before the creators: the entry with both wrong is answered for its age.
    // 4294967296 is 2^32, whose low 32 bits are 0, so a narrowing conversion would have stored a
    // valid-looking 0.
    for (const auto& [args, expected] : refusals) EXPECT_EQ(outcome(tool("update_site_settings", args)), expected) << args;
    // Comparing the whole text covers updated_at, so a refused update may not even touch the row.
    EXPECT_EQ(tool("get_site_settings", "").text, read.text);

    // Four settings change in one call. 0 is the smallest count allowed, next to the refused -1,
    // and must be stored as a value and not be taken for "not given".
    auto changed = tool("update_site_settings",
                        R"({"signup_invite_max_per_24h":0,"signup_invite_creators":"anyone","signup_invite_min_account_age":"1mo",)"
                        R"("signups_require_invite":true})")
                       .json();
    EXPECT_EQ(str(changed, "signup_invite_max_per_24h"), "0");
    EXPECT_EQ(str(changed, "signup_invite_creators"), "anyone");
    EXPECT_EQ(str(changed, "signup_invite_min_account_age"), "1mo");
    EXPECT_EQ(str(changed, "signups_require_invite"), "true");
    // This setting is not open to the tool: a call above sent it as true and got the unchanged
    // settings back, the update time included.
    EXPECT_EQ(str(changed, "rate_limits_enabled"), str(s, "rate_limits_enabled"));
    // The same value again still counts as an update.
    apitest::sql(*srv, "update site_settings set updated_at = '2001-01-01T00:00:00Z'");
    // str() gives the boolean as true or false without quotes, which is a JSON literal as it
    // stands. With the time set to a known old value first, the check needs no pause between two
    // updates.
    auto same = tool("update_site_settings", R"({"signups_enabled":)" + str(s, "signups_enabled") + "}").json();
    EXPECT_NE(str(same, "updated_at"), "2001-01-01T00:00:00Z");
}

// The settings row is the schema's own: losing it is the server's fault, logged in each tool's words and level.
TEST_F(McpStaffTools, SiteSettingsStoreFailuresAreLogged) {
    // The server may be the suite's: only what it logs from here on is this case's.
    const auto from = srv->output().size();
    // The row is removed but the table stays, so the query itself works and finds nothing. A copy
    // keeps the settings, because the suite goes on using them.
    apitest::sql(*srv, "create table site_settings_kept as select * from site_settings; delete from site_settings");
    // Both answers are held until the row is back, and nothing between the delete and the insert
    // can end the test early. The insert relies on the copy having the same columns in the same
    // order, which "select *" gives.
    const auto read = tool("get_site_settings", "");
    const auto update = tool("update_site_settings", R"({"signups_enabled":true})");
    apitest::sql(*srv, "insert into site_settings select * from site_settings_kept; drop table site_settings_kept");
    EXPECT_EQ(outcome(read), "Failed to load site settings.");
    EXPECT_EQ(outcome(update), "Failed to update site settings.");
    const auto log = srv->output().substr(from);
    // The two tools log the same loss at different levels, ERROR for the read and WARN for the
    // update, and exactly one line each.
    EXPECT_EQ(vtest::lines_fitting(log, "ERROR *: get_site_settings failed: *").size(), 1u) << log;
    EXPECT_EQ(vtest::lines_fitting(log, "WARN *: update_site_settings failed: *").size(), 1u) << log;
    EXPECT_FALSE(tool("get_site_settings", "").error);
}

}  // namespace

namespace {

// The store failing under an invite tool: one fixed text, nothing logged, nothing changed.
TEST_F(McpStaffTools, AnInviteToolWhoseStoreFailsSaysSoInOneTextAndLogsNothing) {
    // ARefusedTokenComesFirstAndStoresNothing used this address too. It can be used again because
    // that invite was withdrawn; a second pending invite for one address is refused by the schema.
    const std::string uuid = invite("kept@example.com");
    struct Case {
        const char* what;
        const char* fault;  // SQL that makes the store fail for the call
        const char* tool;
        std::string args;
    };
    // Unlike the deferred trigger of the commit case, this one raises before the row is written,
    // so the statement itself fails. The table stays readable, which lets a change or a withdrawal
    // find its invite and fail at the write.
    const std::string refuse = R"(create function refuse_invite() returns trigger language plpgsql as $$
                                  begin raise exception 'invite refused by the test'; end $$;
                                  create trigger refuse_invite before insert or update on signup_invite for each row
                                  execute function refuse_invite();)";
    // The entries keep a bare pointer into `refuse`, which is declared before them and so outlives
    // them.
    const Case cases[] = {
        {"a list", "alter table signup_invite rename to signup_invite_away", "list_signup_invites", "{}"},
        {"a lookup", "alter table signup_invite rename to signup_invite_away", "get_signup_invite", R"({"uuid":")" + uuid + R"("})"},
        {"a new invite", refuse.c_str(), "create_signup_invite", R"({"expires_at":"1d","email":"new@example.com"})"},
        {"a change", refuse.c_str(), "update_signup_invite", R"({"uuid":")" + uuid + R"(","email":"other@example.com"})"},
        {"a withdrawal", refuse.c_str(), "delete_signup_invite", R"({"uuid":")" + uuid + R"("})"},
    };
    // Concatenating a null address gives null, and string_agg skips nulls, so the snapshot covers
    // the invites that have an address; the one these calls aim at has one.
    const auto stored = [] { return apitest::sql(*srv, "select string_agg(email || ':' || status, ',' order by id) from signup_invite"); };
    const std::string before = stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t log_from = srv->output().size();
        apitest::sql(*srv, c.fault);
        auto answer = tool(c.tool, c.args);
        // The first word of the fault tells how to undo it: "alter" means the table was renamed,
        // otherwise the trigger and its function are dropped. It has to happen before stored() is
        // called, which reads signup_invite by its own name.
        if (std::string(c.fault).starts_with("alter")) apitest::sql(*srv, "alter table signup_invite_away rename to signup_invite");
        else apitest::sql(*srv, "drop trigger refuse_invite on signup_invite; drop function refuse_invite();");
        EXPECT_EQ(outcome(answer), "An internal error occurred.");
        const std::string log = srv->output().substr(log_from);
        // The whole log slice is searched for errors and warnings, not just the lines of the
        // tools, so noise from elsewhere in the server during the call would fail the case as
        // well.
        EXPECT_EQ(vtest::error_lines(log), "") << log;
        EXPECT_TRUE(vtest::lines_fitting(log, "WARN *").empty()) << log;
        EXPECT_EQ(stored(), before);
    }
}

}  // namespace
