// What a team role gives is the same for staff as for anyone: a staff owner of the team is its repositories'
// owner where a branch rule asks for one (the owner-merge check and the owner bypass, judged and merged, over
// REST, MCP and the pages), gets the repository's settings link and the team's Timers tab; a staff member is a
// member; staff outside the team are what their powers make them, and a staff creator is the creator. One table
// of callers is run against every state of a repository on every face that shows or enforces these rights.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "../mcp/more_fixture.hpp"
#include "../shared/api_fixture.hpp"
#include "../web/page_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kSatisfied = "You satisfy the repo owner requirement.";
const std::string kRefused = "Only the repo owner can merge this pull.";
const std::string kApprovals = "0/1 approvals recorded.";

// The states a repository can be in, each made once for a repository created by a team member and once for one
// created by a staff user outside the team.
struct State {
    std::string name;
    bool everyone_reads;  // public, and live
    bool members_read;    // live: its team and staff read it
    bool writable;        // live and not archived
};
const std::vector<State> kStates = {
    {"public", true, true, true},     {"private", false, true, true},    {"archived", true, true, false},
    {"deleted", false, false, false}, {"inactive", false, false, false},
};

struct Caller {
    std::string name;  // empty: nobody signed in
    bool staff = false;
    std::optional<models::TeamMemberRole> role;
};

// Staff with each role, outside the team (and creator of the "s-" repositories), the team's owner, the creator
// of the "m-" repositories (a member), a member, a stranger and nobody signed in.
const std::vector<Caller> kCallers = {
    {"ts_staff_owner", true, models::TeamMemberRole::Owner},
    {"ts_staff_member", true, models::TeamMemberRole::Member},
    {"ts_staff", true, std::nullopt},
    {"ts_owner", false, models::TeamMemberRole::Owner},
    {"ts_creator", false, models::TeamMemberRole::Member},
    {"ts_member", false, models::TeamMemberRole::Member},
    {"ts_stranger", false, std::nullopt},
    {"", false, std::nullopt},
};

constexpr char kTag[] = "teamstanding";
class TeamStanding : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({.database_url = vtest::fresh_database(kTag)});
        world->state().repos_dir = srv->repos_dir();
        std::vector<std::pair<models::User, models::TeamMemberRole>> members;
        for (const auto& c : kCallers) {
            if (c.name.empty()) continue;
            auto u = world->user(c.name, {.staff = c.staff});
            users->emplace(c.name, u);
            tokens->emplace(c.name, world->token(u));
            if (c.role) members.emplace_back(u, *c.role);
        }
        team = new models::Team(world->team("ts-team", members));
        for (const std::string maker : {"m", "s"}) {
            const auto& creator = users->at(maker == "m" ? "ts_creator" : "ts_staff");
            for (const auto& s : kStates) {
                const std::string slug = maker + "-" + s.name;
                auto repo =
                    world->repo(creator, slug,
                                {.team = team->id,
                                 .visibility = s.name == "private" ? models::RepoVisibility::Private : models::RepoVisibility::Public,
                                 .on_disk = true});
                world->commit(repo, "rel", "rel.txt", "release\n", "main");
                world->commit(repo, "topic", "topic.txt", "a change\n", "main");
                world->commit(repo, "topic-rel", "topic-rel.txt", "a change\n", "rel");
                world->pull(repo, users->at("ts_member"), {.source_ref = "topic"});                           // #1
                world->pull(repo, users->at("ts_member"), {.source_ref = "topic-rel", .target_ref = "rel"});  // #2
                world->exec(
                    "insert into branch_protection (repo_id, branch_pattern, require_fastforward, require_owner_merge) select id, "
                    "'main', false, true from repo where slug = '" +
                    slug + "'");
                world->exec(
                    "insert into branch_protection (repo_id, branch_pattern, require_fastforward, require_num_approvals, "
                    "allow_owner_bypass) select id, 'rel', false, 1, true from repo where slug = '" +
                    slug + "'");
                repos->emplace(slug, repo);
            }
            world->exec("update repo set status = 'archived' where slug = '" + maker + "-archived'");
            world->exec("update repo set status = 'deleted' where slug = '" + maker + "-deleted'");
            world->exec("update repo set is_active = false where slug = '" + maker + "-inactive'");
        }
    }
    static void TearDownTestSuite() {
        delete team;
        PageSuite::TearDownTestSuite();
    }

    static std::string token_of(const std::string& name) { return name.empty() ? std::string() : tokens->at(name); }
    static webtest::Browser browser(const std::string& name) { return name.empty() ? webtest::Browser(*srv) : as(users->at(name)); }

    static void check(const State& s);

    static inline models::Team* team = nullptr;
    static inline int fresh_pulls = 0;
    static inline std::map<std::string, models::User> users_;
    static inline std::map<std::string, std::string> tokens_;
    static inline std::map<std::string, models::Repo> repos_;
    static inline auto* users = &users_;
    static inline auto* tokens = &tokens_;
    static inline auto* repos = &repos_;
};

// Who the caller is to the repositories a maker created: its owner where a branch rule asks (the creator, or an
// owner of the team), and whose the settings pages are (the team's owners alone).
struct Standing {
    bool merge_owner;
    bool team_owner;
    bool member;  // a member of the team, or staff (who read and write every live repository)
    bool signed_in;
};

Standing standing_of(const Caller& c, const std::string& maker) {
    const bool owner = c.role == models::TeamMemberRole::Owner;
    const bool created = (maker == "m" && c.name == "ts_creator") || (maker == "s" && c.name == "ts_staff");
    return {owner || created, owner, c.role.has_value() || c.staff, !c.name.empty()};
}

// The protection as judged for one pull: "hidden" when the face does not show the pull, "bypassed" when every
// rule was left out for the owner, else the owner-merge check's verdict ("owner", "not owner") or, for the rule
// that does not ask for the owner, "judged" (its approvals counted).
std::string judged(const boost::json::value& v) {
    const auto& rules = v.at("rules").as_array();
    if (rules.empty()) return v.at("status").as_string() == "ok" ? "bypassed" : "no rules, not ok";
    const auto& checks = rules.at(0).at("checks").as_array();
    const std::string owner = std::string(checks.at(3).at("detail").as_string());
    if (owner == kSatisfied) return "owner";
    if (owner == kRefused) return "not owner";
    return std::string(checks.at(0).at("detail").as_string()) == kApprovals ? "judged" : "other: " + boost::json::serialize(v);
}

// Every caller of the table against the two repositories of one state, on every face.
void TeamStanding::check(const State& s) {
    const std::string team_uuid = team->uuid.value.to_string();
    // A pull of its own for a merge that is to succeed; the others try the suite's pull, which they leave open.
    auto pull_for = [&](const std::string& slug, bool bypass_rule, bool to_merge) {
        if (!to_merge) return bypass_rule ? 2 : 1;
        const std::string branch = "fresh-" + std::to_string(++fresh_pulls);
        const std::string base = bypass_rule ? "rel" : "main";
        world->commit(repos->at(slug), branch, branch + ".txt", "change\n", base);
        return static_cast<int>(world->pull(repos->at(slug), users->at("ts_member"), {.source_ref = branch, .target_ref = base}).number);
    };
    auto status_of = [&](const std::string& slug, int n) {
        return apitest::sql(*srv, "select p.status from repo_pull p join repo r on r.id = p.target_repo_id where r.slug = '" + slug +
                                      "' and p.number = " + std::to_string(n));
    };

    for (const std::string maker : {"m", "s"}) {
        const std::string slug = maker + "-" + s.name;
        const auto& repo = repos->at(slug);
        const std::string rest_base = "/api/v1/teams/ts-team/repos/" + slug + "/pulls/";
        const std::string page_base = "/teams/ts-team/" + slug;
        for (const auto& c : kCallers) {
            const Standing st = standing_of(c, maker);
            const std::string who = (c.name.empty() ? std::string("anonymous") : c.name) + " on " + slug;
            SCOPED_TRACE(who);
            // The pages read what is live, REST and MCP ask for a token, and MCP shows a deleted or inactive
            // repository to those who may manage it: staff and the team's owners.
            const bool reads = s.everyone_reads || (s.members_read && st.member);
            const bool manages = st.signed_in && (c.staff || st.team_owner);
            const bool rest_reads = st.signed_in && reads;
            const bool mcp_reads = st.signed_in && (reads || (!s.members_read && manages));
            const bool writes = s.writable && st.member;
            const std::string token = token_of(c.name);

            // The judgement of both pulls, over REST, MCP and the pull page's protection tab.
            auto verdict = [&](bool shown, int n) -> std::string {
                if (!shown) return "hidden";
                if (n == 1) return st.merge_owner ? "owner" : "not owner";
                return st.merge_owner ? "bypassed" : "judged";
            };
            const std::string owner_pull = verdict(reads, 1);
            for (int n : {1, 2}) {
                auto rest = apitest::call(*srv, "GET", rest_base + std::to_string(n) + "/protection", token);
                EXPECT_EQ(rest.status == 200 ? judged(boost::json::parse(rest.body)) : "hidden", verdict(rest_reads, n))
                    << "REST protection #" << n;
                if (st.signed_in) {
                    boost::json::object args{{"repo", "teams/ts-team/" + slug}, {"pull_number", n}};
                    auto mcp = mcpmore::call_tool(*srv, "get_pull_protection", boost::json::serialize(args), token);
                    EXPECT_EQ(mcp.error ? "hidden" : judged(boost::json::parse(mcp.text)), verdict(mcp_reads, n))
                        << "MCP protection #" << n;
                }
            }
            // The pull page judges without the bypass and shows the owner-merge check; its merge button and the
            // author's ping form follow the merge's own judgement.
            auto b = browser(c.name);
            auto tab = b.get(page_base + "/pulls/1?tab=protection");
            const std::string tab_seen = tab.status != 200                                 ? "hidden"
                                         : holds(webtest::unescaped(tab.body), kSatisfied) ? "owner"
                                         : holds(webtest::unescaped(tab.body), kRefused)   ? "not owner"
                                                                                           : "other";
            EXPECT_EQ(tab_seen, owner_pull) << "pull page's protection tab";
            for (int n : {1, 2}) {
                auto page = b.get(page_base + "/pulls/" + std::to_string(n));
                std::string form = "hidden";
                if (page.status == 200)
                    form = !holds(page.body, ">Merge pull</button>") ? "no form"
                           : holds(page.body, "data-merge-blocked")  ? "blocked"
                                                                     : "open";
                const std::string expected = !reads ? "hidden" : !writes ? "no form" : st.merge_owner ? "open" : "blocked";
                EXPECT_EQ(form, expected) << "pull page's merge form #" << n;
                if (n == 1 && page.status == 200 && st.merge_owner) {
                    EXPECT_FALSE(holds(page.body, "Protections are failing")) << "the owner is offered no ping of the author";
                }
            }

            // The settings link on the repository's pages, and the team's Timers tab on its settings page.
            const std::string settings = "href=\"/profile/teams/" + team_uuid + "/repos/" + repo.uuid.to_string() + "\">Settings";
            for (const std::string path : {"", "/pulls", "/threads"}) {
                auto r = b.get(page_base + path);
                const std::string seen = r.status != 200 ? "hidden" : holds(webtest::unescaped(r.body), settings) ? "link" : "no link";
                EXPECT_EQ(seen, !reads ? "hidden" : st.team_owner ? "link" : "no link") << "settings link on " << page_base + path;
            }
            auto settings_page = b.get("/profile/teams/" + team_uuid + "/repos/" + repo.uuid.to_string());
            std::string tabs = "refused";
            if (settings_page.status == 200)
                tabs = holds(webtest::unescaped(settings_page.body), "href=\"/profile/teams/" + team_uuid + "/timers\"") ? "timers tab"
                                                                                                                         : "no timers tab";
            const bool on_settings = st.member && st.signed_in && s.members_read;
            EXPECT_EQ(tabs, !on_settings ? "refused" : st.team_owner ? "timers tab" : "no timers tab") << "repository settings page";

            // The merges themselves: the owner's go through, on each face, under either rule; anyone else's is
            // refused and leaves the pull open.
            for (bool bypass_rule : {false, true}) {
                const bool merges = writes && st.merge_owner;
                const std::string rule = bypass_rule ? "bypass rule" : "owner-merge rule";
                int n = pull_for(slug, bypass_rule, merges);
                auto rest = apitest::call(*srv, "POST", rest_base + std::to_string(n) + "/merge", token, "{}");
                EXPECT_EQ(status_of(slug, n), merges ? "merged" : "open") << "REST merge, " << rule << ": " << apitest::outcome(rest);
                if (writes && !merges) {
                    const std::string text = bypass_rule ? kApprovals : kRefused;
                    EXPECT_EQ(apitest::outcome(rest), "409 repo_pull_merge_branch_protection: " + text) << rule;
                }
                if (st.signed_in) {
                    n = pull_for(slug, bypass_rule, merges);
                    boost::json::object args{{"repo", "teams/ts-team/" + slug}, {"pull_number", n}};
                    auto mcp = mcpmore::call_tool(*srv, "merge_pull", boost::json::serialize(args), token);
                    EXPECT_EQ(status_of(slug, n), merges ? "merged" : "open") << "MCP merge, " << rule << ": " << mcp.text;
                    if (writes && !merges) { EXPECT_EQ(mcp.text, bypass_rule ? kApprovals : kRefused) << rule; }
                }
                n = pull_for(slug, bypass_rule, merges);
                const std::string pull_path = page_base + "/pulls/" + std::to_string(n);
                b.post_form(pull_path + "/merge", {{"csrf_token", b.csrf_token("/")}});
                EXPECT_EQ(status_of(slug, n), merges ? "merged" : "open") << "page merge, " << rule;
            }
        }
    }
}

TEST_F(TeamStanding, Public) { check(kStates[0]); }
TEST_F(TeamStanding, Private) { check(kStates[1]); }
TEST_F(TeamStanding, Archived) { check(kStates[2]); }
TEST_F(TeamStanding, Deleted) { check(kStates[3]); }
TEST_F(TeamStanding, Inactive) { check(kStates[4]); }

}  // namespace
