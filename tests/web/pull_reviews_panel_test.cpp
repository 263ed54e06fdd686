// The reviews panel of the pull page from what the page loaded: each review as the reviews tab shows it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vtest/world.hpp"
#include "web/repo/pull_reviews.hpp"

namespace {

class WebPullReviewsPanel : public vtest::WorldTest {};

// A review names its author by their profile page; the review's own place on the pull page is its anchor.
TEST_F(WebPullReviewsPanel, AReviewLinksItsAuthorsProfile) {
    auto owner = user("panel_ann");
    auto reviewer = user("panel_bob");
    auto repo = world().repo(owner, "panel");
    auto pull = world().pull(repo, owner);
    auto review = world().review(pull, reviewer, models::RepoPullReviewStatus::Changes, "Rename it");

    web::repo::RepoContext context{.repo = repo, .owner = owner, .owner_path = "/panel_ann", .repo_path = "/panel_ann/panel"};
    const std::vector<ops::pull_protection::MatchedProtection> rules;
    const ops::pull_protection::PullProtection evaluation;
    ops::pull_protection::ReviewerEligibility who;
    who.users[owner.id] = owner;
    who.users[reviewer.id] = reviewer;
    const std::vector<models::RepoPullReview> reviews{review};
    const std::map<models::RepoPullReviewId, std::vector<models::ContentAttachmentDetail>> attachments;
    const std::map<models::RepoPullReviewId, web::repo::attachments::SectionRights> rights;
    web::repo::PullReviewsInput in;
    in.context = &context;
    in.pull = &pull;
    in.rules = &rules;
    in.merge_evaluation = &evaluation;
    in.page_evaluation = &evaluation;
    in.who = &who;
    in.all_reviews = &reviews;
    in.review_page = &reviews;
    in.attachments = &attachments;
    in.attachment_rights = &rights;

    const auto panel = web::repo::pull_reviews_panel(in);
    const auto& shown = panel.at("pull_review_results").as_array().at(0).as_object();
    EXPECT_EQ(std::string(shown.at("username").as_string()), "panel_bob");
    EXPECT_EQ(std::string(shown.at("href").as_string()), "/panel_bob");
    EXPECT_EQ(std::string(shown.at("status_label").as_string()), "Changes Requested");
}

}  // namespace
