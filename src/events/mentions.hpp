#pragma once
// Mention events: a text that names users or the subject's team with an at sign stores one event per
// mentionable user and at most one for the team, in the transaction of the change that holds the text.
#include <optional>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "core/validation.hpp"
#include "events/event_emit.hpp"

namespace event_emit {

// The record whose text holds the mentions.
struct MentionSource {
    struct Thread {
        const models::RepoThread* thread;
    };
    struct Reply {
        const models::RepoThread* thread;
        const models::RepoThreadReply* reply;
    };
    struct Pull {
        const models::RepoPull* pull;
    };
    struct PullReview {
        const models::RepoPull* pull;
        const models::RepoPullReview* review;
    };
    std::variant<Thread, Reply, Pull, PullReview> value;
};

// The fan-out: "user-mention" for every mentioned user who is the actor or shares a team with them,
// "team-mention" for the subject team when the actor is a member and names it. One insert for all of them,
// user mentions first; nothing is queried or stored for an empty mention set.
Task<std::vector<models::Event>> emit_mention_events(pg::Executor db, const models::User& actor, const core::validation::Mentions& mentions,
                                                     models::EventScope subject_scope, const boost::json::object& base_summary,
                                                     std::optional<models::TeamId> subject_team);

// Which mentioned teams get an event: the subject's own team alone (absent: none), or, for texts without a
// subject team such as an activity text, every mentioned team the writer belongs to.
struct MentionTeams {
    std::optional<models::TeamId> subject_team;
    bool every_member_team = false;
};
// The fan-out behind both: one query for the users, one for the teams, one insert for all the events.
Task<std::vector<models::Event>> store_mention_events(pg::Executor db, const models::User& actor,
                                                      const core::validation::Mentions& mentions, models::EventScope subject_scope,
                                                      const boost::json::object& base_summary, MentionTeams teams);

// The mentions of a thread, reply, pull or review text in `repo`.
Task<std::vector<models::Event>> emit_mentions(pg::Executor db, const models::User& actor, const models::Repo& repo,
                                               const std::optional<models::TeamSlug>& team_slug, const MentionSource& source,
                                               const core::validation::Mentions& mentions);

}  // namespace event_emit
