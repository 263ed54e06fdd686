#pragma once
// The four ways the store refuses an API token that was once good, for the suites that check that such a
// token is refused ahead of everything else a request could be refused for, in each face's own words.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace refusedtokens {

struct Refusal {
    const char* what;
    bool unknown;            // the token sent is one no row has; `make` and `undo` are then empty
    std::string make, undo;  // SQL that makes the user's token bad, and undoes it
    std::string rest;        // as the REST suites print an error: "<status> <code>: <detail>"
    int mcp_status;          // the MCP endpoint's answer
    std::string mcp_message;
};

inline std::vector<Refusal> refusals(std::int64_t user_id) {
    const std::string id = std::to_string(user_id);
    const std::string inactive = "API token user is invalid or inactive.";
    return {
        {"unknown", true, "", "", "401 api_token: Invalid API token.", 401, "Invalid API token."},
        {"revoked", false, "update api_token set status = 'revoked' where user_id = " + id,
         "update api_token set status = 'active' where user_id = " + id, "403 api_token_inactive: API token is inactive.", 403, inactive},
        {"expired", false, "update api_token set expires_at = now() - interval '1 second' where user_id = " + id,
         "update api_token set expires_at = now() + interval '1 day' where user_id = " + id,
         "403 api_token_expired: API token has expired.", 403, inactive},
        {"owner inactive", false, "update user_ set is_active = false where id = " + id,
         "update user_ set is_active = true where id = " + id, "403 user_inactive: User account is inactive.", 403, inactive},
    };
}

// `each(token_text, refusal)` once per refusal, with the refusal in place; `exec` runs a statement.
template <class Exec, class Each>
void for_each_refusal(Exec&& exec, std::int64_t user_id, const std::string& token, Each&& each) {
    for (const auto& r : refusals(user_id)) {
        if (!r.make.empty()) exec(r.make);
        each(r.unknown ? std::string("no-such-token") : token, r);
        if (!r.undo.empty()) exec(r.undo);
    }
}

// One REST request of a table.
struct Write {
    std::string method, path, body;
};

// Every write of `writes`, answered by `answer(write, token)` as the suite prints an error, is refused with
// each refusal's own words.
template <class Exec, class Answer>
void expect_writes_refused(Exec&& exec, std::int64_t user_id, const std::string& token, const std::vector<Write>& writes, Answer&& answer) {
    for_each_refusal(exec, user_id, token, [&](const std::string& sent, const Refusal& refusal) {
        for (const auto& w : writes)
            EXPECT_EQ(answer(w, sent), refusal.rest) << refusal.what << ": " << w.method << " " << w.path << " " << w.body.substr(0, 60);
    });
}

}  // namespace refusedtokens
