/*
 * Turns the data the pull page has already loaded into the JSON its reviews panel is drawn from.
 * pull_reviews_panel writes the protection rules, the merge state, the reviews of the current
 * page, the viewer's own review and the form's starting values, and calls review_value for each
 * review it shows. Two evaluations are kept apart: page_evaluation feeds the rule views,
 * merge_evaluation decides what blocks the merge. The input's pointers are followed without a null
 * test, so the caller must set them, and what they point to must outlive the call.
 */
#include "web/repo/pull_reviews.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "web/form_once.hpp"
#include "web/repo/attachments.hpp"

namespace web::repo {

namespace {

namespace protection = ops::pull_protection;

std::string_view status_label(models::RepoPullReviewStatus s) {
    switch (s) {
        case models::RepoPullReviewStatus::Open: return "Open";
        case models::RepoPullReviewStatus::Approved: return "Approved";
        case models::RepoPullReviewStatus::Changes: return "Changes Requested";
        case models::RepoPullReviewStatus::Closed: return "Closed";
        case models::RepoPullReviewStatus::Deleted: return "Deleted";
    }
    // Reached only by a value outside the enumerators above; a new status needs its own case, or
    // its label is empty.
    return "";
}

// A name without a wording of its own is shown as it stands, so a new kind of check still gets a
// label.
std::string check_label(const std::string& name) {
    if (name == "approvals") return "Approvals";
    if (name == "single_commit") return "Single Commit";
    if (name == "fast_forward") return "Fast-forward";
    if (name == "owner_merge") return "Owner Merge";
    return name;
}

// Builds the entry of one review, used for the page's list and for my_review alike. Authors,
// attachments and rights are looked up in the input's maps, and a missing entry falls back to a
// default instead of failing.
boost::json::object review_value(const PullReviewsInput& in, const models::RepoPullReview& r) {
    const auto& who = *in.who;
    auto user = who.users.find(r.created_by_id);
    const std::string username = user == who.users.end() ? "unknown" : user->second.username.value;
    boost::json::value role = nullptr;
    // Stays null when the rules give the author no approver role on this pull.
    if (auto part = protection::approver_role(*in.rules, who, *in.pull, r.created_by_id)) role = std::string(*part);
    const std::string& repo_path = in.context->repo_path;
    const std::string uuid = r.uuid.to_string();
    // For pull 7 this ends in "/pulls/7?tab=reviews#review-<uuid>", so an attachment action
    // returns to the review it was made on.
    const std::string next = repo_path + "/pulls/" + std::to_string(in.pull->number) + "?tab=reviews#review-" + uuid;
    // A lasting empty list gives both arms of the choice below the same const type, so the stored
    // rows are passed by reference and not copied.
    static const std::vector<models::ContentAttachmentDetail> none;
    auto rows = in.attachments->find(r.id);
    auto rights = in.attachment_rights->find(r.id);
    // A review without an entry in the rights map gets default-made rights, not those of another
    // review.
    const attachments::SectionRights granted = rights == in.attachment_rights->end() ? attachments::SectionRights{} : rights->second;
    auto section =
        attachments::section_value("Review by " + username, next, attachments::TargetRef::review(in.pull->number, uuid), repo_path,
                                   in.viewer, granted, in.context->repo, rows == in.attachments->end() ? none : rows->second);
    boost::json::object o;
    o["uuid"] = uuid;
    o["username"] = username;
    o["href"] = "/" + username;
    o["status"] = models::word(r.status);
    o["status_label"] = status_label(r.status);
    o["approver_role"] = std::move(role);
    o["body"] = r.body;
    o["created_at"] = base::time::format_rfc3339(r.created_at.value);
    if (r.updated_at) o["updated_at"] = base::time::format_rfc3339(r.updated_at->value);
    else o["updated_at"] = nullptr;
    o["attachments"] = std::move(section);
    return o;
}

}  // namespace

// Everything comes from `in`, apart from the fresh one-time value of a new review's form. Optional
// values are written as null when empty, so the template finds the same keys each time.
boost::json::object pull_reviews_panel(const PullReviewsInput& in) {
    boost::json::object out;
    boost::json::array rules;
    for (const auto& rule : in.page_evaluation->rules) {
        boost::json::array approvers, checks;
        for (const auto& a : rule.approvers) approvers.push_back(boost::json::value(a));
        for (const auto& c : rule.checks)
            checks.push_back(boost::json::object{
                {"label", check_label(c.label)}, {"status", protection::check_status_text(c.status)}, {"detail", c.detail}});
        // The wording for a rule that names no approvers; a rule that does replaces it below.
        std::string summary = "Any repo maintainer can approve this rule, except the pull author.";
        if (!rule.approvers.empty()) {
            summary = "Trusted approvers: ";
            // The separator goes before each name but the first: "ann" and "bob" give "Trusted
            // approvers: ann, bob".
            for (std::size_t i = 0; i < rule.approvers.size(); ++i) summary += (i ? ", " : "") + rule.approvers[i];
        }
        rules.push_back(boost::json::object{{"pattern", rule.branch_pattern},
                                            {"status", protection::check_status_text(rule.status)},
                                            {"summary", summary},
                                            {"trusted_approvers", std::move(approvers)},
                                            {"checks", std::move(checks)}});
    }
    out["pull_protections"] = std::move(rules);
    out["pull_protection_status"] = protection::check_status_text(in.page_evaluation->status);
    // A viewer who may not merge gets false here even when the rules block the merge, which also
    // leaves the reason null and the list of reasons empty.
    const bool blocked = in.can_merge_pull && in.merge_evaluation->merge_blocked;
    out["merge_blocked"] = blocked;
    if (blocked && in.merge_evaluation->merge_blocked_reason) out["merge_blocked_reason"] = *in.merge_evaluation->merge_blocked_reason;
    else out["merge_blocked_reason"] = nullptr;
    // Everything that holds the merge back, not only the first: whoever may merge sees all that is left to do.
    // The first is the blocked reason above; a text two rules share is said once.
    boost::json::array reasons;
    // Walks rules and checks in their order and keeps the first of equal texts: failing details A,
    // B, A give A, B. Checks that are Ok add nothing.
    if (blocked)
        for (const auto& rule : in.merge_evaluation->rules)
            for (const auto& c : rule.checks)
                if (c.status != ops::pull_protection::CheckStatus::Ok &&
                    std::ranges::find(reasons, boost::json::value(c.detail)) == reasons.end())
                    reasons.emplace_back(c.detail);
    out["merge_blocked_reasons"] = std::move(reasons);

    boost::json::array results;
    for (const auto& r : *in.review_page) results.push_back(review_value(in, r));
    out["pull_review_results"] = std::move(results);

    // Searched in all_reviews and not in review_page, because the viewer's review may sit on
    // another page of the tab. The caller's attachment maps have to cover it too, or my_review is
    // drawn without its attachments.
    const models::RepoPullReview* mine = nullptr;
    if (in.viewer)
        for (const auto& r : *in.all_reviews)
            if (r.created_by_id == in.viewer->id) {
                mine = &r;
                break;
            }
    if (mine) out["my_review"] = review_value(in, *mine);
    else out["my_review"] = nullptr;
    // The status asked for by the query wins over the viewer's stored one, and "open" is left when
    // there is neither. A query for Approved over a stored Changes opens the form on Approved,
    // still with the stored body.
    std::string status = "open";
    if (in.review_status) status = models::word(*in.review_status);
    else if (mine) status = models::word(mine->status);
    // An own review makes this an update form with its text and an empty one-time value; otherwise
    // it is a new form with a fresh value, which the submit uses to recognise a resend.
    out["pull_review_form"] =
        boost::json::object{{"status", status},
                            {"body", mine ? mine->body : std::string()},
                            {"next", in.context->repo_path + "/pulls/" + std::to_string(in.pull->number) + "?tab=reviews"},
                            {"is_update", mine != nullptr},
                            {"form_once", mine ? std::string() : form_once::fresh()}};
    // An anonymous viewer is not put to the rule; the default-made value is written out as it is.
    protection::ApprovalRight approve;
    if (in.viewer) approve = protection::approval_right(*in.rules, *in.who, *in.pull, in.viewer->id);
    out["review_can_submit_approved"] = approve.allowed;
    if (approve.reason) out["review_approved_disabled_reason"] = *approve.reason;
    else out["review_approved_disabled_reason"] = nullptr;
    return out;
}

}  // namespace web::repo
