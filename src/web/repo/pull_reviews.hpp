#pragma once
// The reviews panel of the pull page: the reviews with their authors' approver roles and attachments, the
// viewer's own review and the review form, whether the viewer may approve, one view per protection rule of
// the target branch, and whether merging is blocked. Built from what the page loaded; reads nothing itself.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/content_attachment.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/user.hpp"
#include "ops/pull_protection.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

struct PullReviewsInput {
    const RepoContext* context = nullptr;
    const models::RepoPull* pull = nullptr;
    std::optional<models::User> viewer;
    const std::vector<ops::pull_protection::MatchedProtection>* rules = nullptr;
    const ops::pull_protection::PullProtection* merge_evaluation = nullptr;
    const ops::pull_protection::PullProtection* page_evaluation = nullptr;
    const ops::pull_protection::ReviewerEligibility* who = nullptr;    // users and write access, one statement
    const std::vector<models::RepoPullReview>* all_reviews = nullptr;  // oldest first
    const std::vector<models::RepoPullReview>* review_page = nullptr;  // the tab's page
    const std::map<models::RepoPullReviewId, std::vector<models::ContentAttachmentDetail>>* attachments = nullptr;
    const std::map<models::RepoPullReviewId, attachments::SectionRights>* attachment_rights = nullptr;  // the viewer's
    bool can_merge_pull = false;
    std::optional<models::RepoPullReviewStatus> review_status;  // asked by the query
};

// The panel's template keys: pull_protections, pull_protection_status, merge_blocked, merge_blocked_reason,
// pull_review_results (the page's entries), my_review, pull_review_form, review_can_submit_approved,
// review_approved_disabled_reason.
boost::json::object pull_reviews_panel(const PullReviewsInput& in);

// A review form refused for what was typed: the pull page again on its reviews tab with the form as it was
// sent, each refusal beside its field, and the answer's status.
struct RefusedReview {
    int status = 400;
    bool update = false;        // the viewer's own review was being changed
    std::string review_status;  // the chosen status's word
    std::string body;
    std::optional<std::string> body_error;
    std::string form_once;
    std::vector<std::string> uploads;  // the chosen ones, checked again
    std::vector<std::string> groups;
    bool file_sent = false;  // a file cannot be kept: the picker asks for it again
    std::string description;
    std::optional<std::string> description_error;
    std::optional<std::string> file_error;  // the file's own texts (its name, its media type) refused
};
PageTask pull_page_with_refused_review(http::Request& req, const RefusedReview& refused);

}  // namespace web::repo
