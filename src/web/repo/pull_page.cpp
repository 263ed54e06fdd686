// The pull page: the pull, its source, the threads that link it, its commits a page at a time and its changed
// files (the first with its rows, the others on demand through the one-file fragment), its reviews and the
// reviews panel, and the merge panel: the last merge failure, whether the viewer may merge, what the merge
// would do, and the protection state of the target branch. Only the session changes (flashes are taken).
#include <boost/json/parse.hpp>

#include "base/time.hpp"
#include "db/content_attachment.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "events/user_ping.hpp"
#include "face/paging_request.hpp"
#include "face/pull_view.hpp"
#include "face/state.hpp"
#include "ops/pull_detail.hpp"
#include "ops/pull_protection.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/people/ping.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/diff_view.hpp"
#include "web/repo/history_values.hpp"
#include "web/repo/pull_comparison.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/pull_merge_flash.hpp"
#include "web/repo/pull_reviews.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/routes.hpp"
#include "web/session.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

namespace protection = ops::pull_protection;
namespace attach = ops::attachment_ops;

WebError db_failure(models::DbError e) { return error::from_db_error(std::move(e)); }

// Absent becomes JSON null, while a present but empty string stays an empty string, so the
// template can tell the two apart.
boost::json::value opt_text(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return boost::json::value(*v);
}

// The page's query once checked. `tab` holds one of the three known words, `review_action` is
// passed on as it was sent, and a missing `review_status` stays empty rather than taking a
// default.
struct PullPageQuery {
    std::string tab = "detail";
    std::optional<std::string> review_action;
    std::optional<models::RepoPullReviewStatus> review_status;
};

// Each lookup answers on two levels: the outer result fails when the parameter can't be read, the
// inner optional is empty when it wasn't sent. With `?tab=reviews&review_status=open` both fields
// are set and `review_action` stays empty; with `?tab=files` the whole query is rejected rather
// than falling back to `detail`.
std::expected<PullPageQuery, http::Rejection> pull_page_query(const http::Request& req) {
    auto query = http::query(req);
    if (!query) return std::unexpected(std::move(query.error()));
    PullPageQuery out;
    auto tab = query->one("tab");
    if (!tab) return std::unexpected(std::move(tab.error()));
    if (*tab) {
        if (**tab != "detail" && **tab != "reviews" && **tab != "protection")
            return std::unexpected(
                query->reject("tab: unknown variant `" + **tab + "`, expected one of `detail`, `reviews`, `protection`"));
        out.tab = **tab;
    }
    auto action = query->one("review_action");
    if (!action) return std::unexpected(std::move(action.error()));
    out.review_action = std::move(*action);
    auto status = query->one("review_status");
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status) {
        auto word = models::from_word<models::RepoPullReviewStatus>(**status);
        if (!word)
            return std::unexpected(query->reject("review_status: unknown variant `" + **status +
                                                 "`, expected one of `open`, `approved`, `changes`, `closed`, `deleted`"));
        out.review_status = *word;
    }
    return out;
}

// What a failed merge left for the next view of the pull; a text that is not the record's JSON is shown as a
// generic failure with the pull's refs.
boost::json::object merge_error_value(const std::string& text, const models::RepoPull& pull) {
    // Built before parsing because each early return below falls back to it, with the whole stored
    // text as the message.
    boost::json::object generic{{"kind", "generic"}, {"message", text}, {"source_ref", pull.source_ref}, {"target_ref", pull.target_ref}};
    // The error-code form of parse reports malformed text through `ec` instead of throwing, so
    // plain text in the session leads to the generic failure and not to a broken page.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec);
    if (ec || !parsed.is_object()) return generic;
    const auto& o = parsed.as_object();
    boost::json::object out;
    // Copies just the four required strings, so other keys in the stored record don't reach the
    // template. One that is missing or not a string drops the whole record: `{"kind":"generic"}`
    // has no message, so that JSON text itself is shown as the message.
    for (const char* key : {"kind", "message", "source_ref", "target_ref"}) {
        auto* v = o.if_contains(key);
        if (!v || !v->is_string()) return generic;
        out[key] = *v;
    }
    // The loop has proved this is a string, so `as_string` can't throw here.
    const auto kind = out["kind"].as_string();
    if (kind != "fast_forward_required" && kind != "content_conflict" && kind != "generic") return generic;
    // The paths are optional, but if present they must be an array of strings. An empty array is
    // left out, so the template sees the key only when there is at least one path to list.
    if (auto* paths = o.if_contains("conflict_paths")) {
        if (!paths->is_array()) return generic;
        for (const auto& p : paths->as_array())
            if (!p.is_string()) return generic;
        if (!paths->as_array().empty()) out["conflict_paths"] = *paths;
    }
    return out;
}

// Chooses between advice and a plain sentence. The advice needs a NotFound error whose reason is a
// missing tree or commit, and a pull that isn't merged: updating the branch or closing the pull
// would make no sense once it is merged, so that case gets the plain sentence even when its refs
// are gone.
std::string pull_diff_error_notice(const models::RepoPull& pull, const ops::OpError& error) {
    const bool gone_ref = error.is(ops::OpError::Kind::NotFound) &&
                          (error.reason() == ops::Reason::TreeMissing || error.reason() == ops::Reason::CommitMissing);
    if (gone_ref && pull.status != models::RepoPullStatus::Merged)
        return "The pull diff is unavailable because the current refs for " + pull.source_ref + " -> " + pull.target_ref +
               " can no longer be resolved. The source or target branch may have been deleted. Update or re-push the branch, "
               "or close the pull if it is no longer valid.";
    return "Unable to render diff for the current refs.";
}

// A default-made value stands for a comparison that failed: no files and an empty commit page,
// which the page then replaces with one filled from the paging. The files are shared and const, so
// one section can be held by several requests at once.
struct Comparison {
    std::shared_ptr<const ChangedFiles> files;  // none when the comparison could not be made
    core::paging::Page<CommitListEntry> commits;
};

// The changed files and one page of the commits the pull brings. Blocking.
std::expected<Comparison, WebError> compare(const core::state::AppState& state, const models::Repo& target, const PullComparison& c,
                                            const std::string& repo_path, const std::string& pull_path,
                                            const core::paging::Paging& paging) {
    Comparison out;
    // The files come first, and their failure ends the comparison before any commit is listed. The
    // path given last is the start of the one-file route, which expects the file's index after the
    // slash.
    auto files = changed_files_section(changed_files_cache(), state, target, c, repo_path, pull_path + "/diff/");
    if (!files) return std::unexpected(std::move(files.error()));
    out.files = std::move(*files);
    out.commits = commit_list_page(c.repo.get(), c.source_oid, c.target_oid, paging);
    return out;
}

// The page's context as the template takes it: the keys written, with the changed files' keys after
// `can_merge_pull` (shared with the kept section rather than copied into the page's document) and their
// drawing as `changed_files_html`.
tmpl::Value page_context(boost::json::object c, const std::shared_ptr<const ChangedFiles>& files) {
    const tmpl::Value written = tmpl::Value::from_json(std::make_shared<const boost::json::value>(std::move(c)));
    tmpl::Value changed;
    if (files) changed = tmpl::Value::from_json(files->keys);
    tmpl::Map m;
    // The keys keep their order, and the file keys are slipped in straight after `can_merge_pull`.
    // The caller must therefore have written that key: without it, none of the file keys would be
    // added here.
    for (auto& [key, value] : written.items()) {
        m.insert(key, std::move(value));
        if (key != "can_merge_pull") continue;
        for (const char* k : {"diffs", "pull_diff_path", "files_changed", "insertions", "deletions"}) {
            // This one belongs to the page and not to the kept section, so it is read from the
            // written keys. The caller must have set it, since the lookup is dereferenced.
            if (std::string_view(k) == "pull_diff_path") m.insert(k, *written.get("pull_diff_path"));
            else if (files) m.insert(k, *changed.get(k));
            else if (std::string_view(k) == "diffs") m.insert(k, tmpl::Value(tmpl::List{}));
            else m.insert(k, tmpl::Value(0));
        }
    }
    // Without files this key is absent, not null or empty.
    if (files) m.insert("changed_files_html", tmpl::Value::safe(*files->html));
    return tmpl::Value(std::move(m));
}

// The pull page; with `refused`, the reviews tab holding the review form as it was sent and refused.
PageTask render_pull_page(http::Request& req, const RefusedReview* refused) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const RequestContext* ctx = &start->ctx;
    auto number = http::path_integer<std::int32_t>(req, "number");
    // A malformed number, query or paging answers with its own rejection response, unlike the
    // other failures, which travel back as a WebError.
    if (!number) co_return number.error().response();
    auto query = pull_page_query(req);
    if (!query) co_return query.error().response();
    // Overrides what the URL asked for, so that the refused form is on the tab being shown, opened
    // as an edit or as a new review according to what was sent.
    if (refused) {
        query->tab = "reviews";
        query->review_action = refused->update ? "edit" : "new";
    }
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    const OwnerLocator& locator = start->locator;
    const std::string& slug = start->slug;
    const std::optional<std::string>& target = start->target;
    auto found = co_await find_visible_pull(state, *ctx, locator, slug, *number, target);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // These references, and `repo` and `viewer` below, point into `found`, so it must not be moved
    // from or reassigned before the page is rendered.
    const RepoContext& context = found->context;
    const models::RepoPull& pull = found->pull;
    const models::Repo& repo = context.repo;
    const auto& viewer = context.viewer;
    const std::string pull_path = context.repo_path + "/pulls/" + std::to_string(pull.number);

    // Source, linked threads, the flashes left by earlier actions.
    std::optional<models::Repo> source;
    auto found_source = co_await models::repo::find_by_id(state.db, pull.source_repo_id);
    // A source repository that no longer exists is an expected state: `source` stays empty and the
    // page says "(deleted repo)". Any other database error ends the page.
    if (found_source) source = std::move(*found_source);
    else if (!found_source.error().is(models::DbError::Kind::NotFound))
        co_return std::unexpected(db_failure(std::move(found_source.error())));
    auto threads = co_await models::repo_thread::find_by_pull_link(state.db, repo.id, pull.number);
    if (!threads) co_return std::unexpected(db_failure(std::move(threads.error())));
    boost::json::array linked_threads;
    for (const auto& t : *threads)
        linked_threads.push_back(boost::json::object{{"number", t.number},
                                                     {"title", t.title},
                                                     {"kind", models::word(t.kind)},
                                                     {"status", models::word(t.status)},
                                                     {"href", context.repo_path + "/threads/" + std::to_string(t.number)}});
    boost::json::value merge_error = nullptr;
    // The key is built from the same repository uuid and number as the one the merge wrote, so a
    // failure left for pull 8 isn't taken by a view of pull 7 and waits for its own page.
    if (auto text = flash::take_flash(*ctx->session, pull_merge_error_key(repo, pull.number))) merge_error = merge_error_value(*text, pull);
    // The pull's own notice wins. The ping notice is taken only when there is none, so if both are
    // waiting, the ping one stays in the session for a later view. The two errors below follow the
    // same rule.
    auto notice = flash::take_flash(*ctx->session, "repo_pull_notice");
    if (!notice) notice = flash::take_flash(*ctx->session, "user_ping_notice");
    auto flash_error = flash::take_flash(*ctx->session, "repo_pull_error");
    if (!flash_error) flash_error = flash::take_flash(*ctx->session, "user_ping_error");
    const auto refused_section = attachments::take_refused_section(*ctx->session);

    // Rights: editing the pull's content, and merging (write access, which an archived repository refuses).
    bool can_edit_content = false, can_merge_pull = false;
    if (viewer) {
        auto edit = co_await viewer_can_edit_pull(state.db, repo, pull, *viewer);
        if (!edit) co_return std::unexpected(std::move(edit.error()));
        can_edit_content = *edit;
        auto decision = co_await repo_access::decide(state.db, *viewer, repo);
        if (!decision) co_return std::unexpected(db_failure(std::move(decision.error())));
        // The pull's status goes into the decision along with the viewer's access, so the right is
        // worked out for this pull as it stands and not for the repository alone.
        can_merge_pull = core::access::may_merge(*decision, pull.status == models::RepoPullStatus::Open);
    }
    // The pull's attachments with the viewer's rights on them, and the uploads the attach forms offer.
    auto pull_rows = co_await models::content_attachment::list_for_target(state.db, models::AttachmentTarget{.pull_id = pull.id});
    if (!pull_rows) co_return std::unexpected(db_failure(std::move(pull_rows.error())));
    const attach::AttachmentTarget pull_target{attach::AttachmentTarget::Pull{pull}};
    auto pull_rights = co_await attachments::target_section_rights(state, repo, pull_target, viewer);
    if (!pull_rights) co_return std::unexpected(std::move(pull_rights.error()));
    auto pull_attachments =
        attachments::section_value("Pull #" + std::to_string(pull.number), pull_path, attachments::TargetRef::pull(pull.number),
                                   context.repo_path, viewer, *pull_rights, repo, *pull_rows);
    // Attaching needs a viewer and a repository that isn't archived. Otherwise the uploads aren't
    // listed, and the empty choices and the false `can_upload` go to the template as they are.
    const bool picker_enabled = viewer && repo.status != models::RepoStatus::Archived;
    attachments::UploadChoices choices;
    bool can_upload = false;
    if (picker_enabled) {
        auto listed = co_await attachments::list_attachable_uploads(state, repo);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        choices = std::move(*listed);
        auto may = co_await attachments::viewer_can_upload(state, repo, *viewer);
        if (!may) co_return std::unexpected(std::move(may.error()));
        can_upload = *may;
    }

    // The comparison: files and commits, or the notice of why there are none.
    Comparison shown;
    std::optional<std::string> diff_error;
    auto compared = co_await ops::pull_comparison::load(state, viewer, repo, pull);
    if (compared) {
        // The worker gets plain pointers to objects in this coroutine's frame. They stay valid
        // because the coroutine is suspended until the worker is done, and nothing else changes
        // them meanwhile. The comparison reads Git, which would hold up other requests if it ran
        // on the event loop's thread.
        const auto* c = &*compared;
        const auto* p = &*paging;
        const std::string* path = &context.repo_path;
        const std::string* at = &pull_path;
        auto compared_files =
            co_await runtime::run_blocking([&state, &repo, c, p, path, at] { return compare(state, repo, *c, *path, *at, *p); });
        if (!compared_files) co_return std::unexpected(std::move(compared_files.error()));
        shown = std::move(*compared_files);
    } else if (compared.error().reason() == ops::Reason::PullChangesHidden) {
        diff_error = std::string(ops::pull_comparison::kHiddenSentence);
    } else if (compared.error().is(ops::OpError::Kind::Store)) {
        co_return std::unexpected(db_failure(*compared.error().db()));
    } else {
        diff_error = pull_diff_error_notice(pull, compared.error());
    }
    // Gives the missing commit list the same paging fields a real one has. A comparison that
    // succeeded but found no commits has no `diff_error` and keeps the page it made.
    if (!shown.commits.results.size() && diff_error) shown.commits = paging->fill(std::vector<CommitListEntry>{});

    // Reviews: all of them (for the roles and the viewer's own), and the tab's page of the others'.
    auto all_reviews = co_await models::repo_pull_review::list_for_pull(state.db, pull.id);
    if (!all_reviews) co_return std::unexpected(db_failure(std::move(all_reviews.error())));
    models::DbResult<std::vector<models::RepoPullReview>> listed;
    // The viewer's own review is shown apart from the list, so the query leaves it out before
    // cutting the page. Dropping it afterwards would leave the page one short: with a page size of
    // 10, the viewer would see 9 others.
    if (viewer)
        listed = co_await models::repo_pull_review::list_others_page_for_pull(state.db, pull.id, viewer->id, paging->page(),
                                                                              paging->page_size());
    else listed = co_await models::repo_pull_review::list_page_for_pull(state.db, pull.id, paging->page(), paging->page_size());
    if (!listed) co_return std::unexpected(db_failure(std::move(listed.error())));
    auto review_page = paging->fill(std::move(*listed));
    std::map<models::RepoPullReviewId, std::vector<models::ContentAttachmentDetail>> review_attachments;
    // Holds pointers into `review_page.results` and `all_reviews`, so neither may be changed or
    // moved from while this list or the panel input is in use. The viewer's own review comes from
    // the full list because the page has left it out, which also means no review is added twice.
    std::vector<const models::RepoPullReview*> shown_reviews;
    for (const auto& r : review_page.results) shown_reviews.push_back(&r);
    if (viewer)
        for (const auto& r : *all_reviews)
            if (r.created_by_id == viewer->id) shown_reviews.push_back(&r);
    std::map<models::RepoPullReviewId, attachments::SectionRights> review_rights;
    // With no reviews to show, the attachment query is skipped rather than run with an empty list
    // of ids.
    if (!shown_reviews.empty()) {
        std::vector<models::RepoPullReviewId> ids;
        for (const auto* r : shown_reviews) ids.push_back(r->id);
        auto rows = co_await models::content_attachment::list_for_reviews(state.db, ids);
        if (!rows) co_return std::unexpected(db_failure(std::move(rows.error())));
        // Groups the rows by review. A review without attachments gets no entry, so readers of the
        // map must expect a missing key.
        for (auto& row : *rows) review_attachments[row.review_id].push_back(std::move(row.detail));
    }
    // Rights are worked out for each review on its own, since they depend on the review as well as
    // on the pull, and every shown review ends up with an entry.
    for (const auto* r : shown_reviews) {
        const attach::AttachmentTarget review_target{attach::AttachmentTarget::PullReview{pull, *r}};
        auto rights = co_await attachments::target_section_rights(state, repo, review_target, viewer);
        if (!rights) co_return std::unexpected(std::move(rights.error()));
        review_rights[r->id] = *rights;
    }

    // Protection and the merge preview read Git between their statements, so no connection is held across
    // them (with a pool of one it would stall every other request): each statement takes one of its own.
    std::vector<protection::MatchedProtection> rules;
    std::optional<protection::PullInspection> preview;
    protection::PullProtection merge_evaluation, page_evaluation;
    protection::ReviewerEligibility who;
    ops::pull_detail::PullDetail detail;
    {
        pg::Executor db(state.db);
        auto matched = co_await protection::load_protection(db, repo, pull);
        if (!matched) co_return std::unexpected(web_error_from_read_op(matched.error()));
        rules = std::move(*matched);
        // Git is inspected only if someone could use the result: a viewer who may merge, or rules
        // to check the pull against. Otherwise `preview` stays empty, and further down both commit
        // ids become null and no merge message is asked for.
        if (can_merge_pull || !rules.empty()) preview = co_await protection::inspect_pull_commits(state.repos_dir, source, repo, pull);
        // Hands on the source commit the preview has already found, so the detail can be based on
        // the same commit. Without a preview it stays empty.
        std::optional<std::string> known;
        if (preview) known = preview->source_commit.hex();
        detail = co_await ops::pull_detail::load_pull_detail(db, state.repos_dir, pull, known);
        // The same pull is evaluated twice, for the viewer's merge and for the page, and the
        // results are kept apart. Both go to the reviews panel, while the ping form below looks at
        // the page's result alone.
        auto for_merge = co_await protection::evaluate_for_user(db, state.repos_dir, viewer, repo, pull);
        if (!for_merge) co_return std::unexpected(web_error_from_read_op(for_merge.error()));
        merge_evaluation = std::move(*for_merge);
        auto for_page = co_await protection::evaluate_for_page(db, state.repos_dir, viewer, repo, pull);
        if (!for_page) co_return std::unexpected(web_error_from_read_op(for_page.error()));
        page_evaluation = std::move(*for_page);
        // Runs after the rules and the full list of reviews are loaded, because it needs both.
        auto eligible = co_await protection::load_reviewer_eligibility(db, repo, rules, *all_reviews, viewer);
        if (!eligible) co_return std::unexpected(web_error_from_read_op(eligible.error()));
        who = std::move(*eligible);
    }
    // The input mostly points at locals of this page, so they must all be in their final state
    // before the panel is built. Anything moved out of them earlier than that would show up empty
    // in the panel.
    PullReviewsInput panel_in;
    panel_in.context = &context;
    panel_in.pull = &pull;
    panel_in.viewer = viewer;
    panel_in.rules = &rules;
    panel_in.merge_evaluation = &merge_evaluation;
    panel_in.page_evaluation = &page_evaluation;
    panel_in.who = &who;
    panel_in.all_reviews = &*all_reviews;
    panel_in.review_page = &review_page.results;
    panel_in.attachments = &review_attachments;
    panel_in.attachment_rights = &review_rights;
    panel_in.can_merge_pull = can_merge_pull;
    panel_in.review_status = query->review_status;
    boost::json::object panel = pull_reviews_panel(panel_in);
    // The panel has drawn the form without knowing about the refused post, so what the viewer sent
    // is written over it and nothing they typed is lost. `form_once` is replaced only if the post
    // carried one; otherwise the panel's own value stays.
    if (refused) {
        auto& form = panel["pull_review_form"].as_object();
        form["status"] = refused->review_status;
        form["body"] = refused->body;
        form["body_error"] = opt_text(refused->body_error);
        if (!refused->form_once.empty()) form["form_once"] = refused->form_once;
    }

    // Who opened it, the e-mail address only for themself and staff.
    auto creator = co_await models::user::find_by_id(state.db, pull.created_by_id);
    if (!creator) co_return std::unexpected(db_failure(std::move(creator.error())));
    boost::json::object created_by = models::user::serialize_user(*creator);
    // The address is set to null instead of being erased, so the key is there for every viewer.
    if (!core::access::sees_contact_of(repo_access::viewer_of(viewer), creator->id.value)) created_by["email"] = nullptr;

    // The author's ping form, when protections fail and the viewer may ping them.
    boost::json::value ping_form = nullptr;
    // Offered only to a viewer, and only when the page's evaluation isn't Ok. The connection
    // handle is a new one because the earlier one ended with its block. For pull 7 the body ends
    // in "pull 7." and `next` leads back to `/pulls/7?tab=protection` under the repository's path.
    if (viewer && page_evaluation.status != protection::CheckStatus::Ok) {
        pg::Executor db(state.db);
        auto may = co_await user_ping::can_ping(&*viewer, *creator, db);
        if (!may) co_return std::unexpected(db_failure(std::move(may.error())));
        if (*may)
            ping_form = boost::json::object{{"target_path", "/" + creator->username.value},
                                            {"body", "Pull protections are failing on " + owner_slug(context.owner) + "/" + repo.slug +
                                                         " pull " + std::to_string(pull.number) + "."},
                                            {"next", pull_path + "?tab=protection"},
                                            {"csrf_token", *token}};
    }

    boost::json::object c;
    threads::frame_keys(c, context, "pull #" + std::to_string(pull.number), *token);
    c["pull"] = face::pull_view(pull);
    c["tab"] = query->tab;
    if (source) {
        c["source_repo_path"] = "/" + pull.source_repo;
        // The label drops the "teams/" prefix, which is 6 characters long, while the path keeps
        // it: "teams/core/site" links to "/teams/core/site" and reads "core/site". A name without
        // the prefix is used whole in both.
        c["source_repo_label"] = pull.source_repo.starts_with("teams/") ? pull.source_repo.substr(6) : pull.source_repo;
    } else {
        c["source_repo_path"] = "";
        c["source_repo_label"] = "(deleted repo)";
    }
    c["created_by"] = std::move(created_by);
    c["linked_threads"] = std::move(linked_threads);
    c["pull_attachments"] = std::move(pull_attachments);
    c["attachment_picker_enabled"] = static_cast<bool>(picker_enabled);
    c["attachment_refused"] = attachments::refused_section_value(refused_section, flash_error);
    c["attachment_picker_can_upload"] = can_upload;
    c["attachment_picker_uploads"] = choices.entries;
    c["attachment_picker_max_upload_size"] = attachments::size_label(static_cast<std::int64_t>(state.uploads_max_size));
    c["can_edit_content"] = can_edit_content;
    c["can_merge_pull"] = can_merge_pull;
    c["pull_diff_path"] = pull_path + "/diff";
    c["notice"] = opt_text(notice);
    c["error"] = opt_text(flash_error);
    c["diff_error"] = opt_text(diff_error);
    c["merge_error"] = std::move(merge_error);
    // Only a merge that creates a commit needs a message. Without a preview the mode is unknown
    // and this is false.
    const bool merge_commit = preview && preview->mode == git::merge::MergeMode::MergeCommit;
    c["merge_requires_message"] = merge_commit;
    // The panel's values are copied, not moved, because its form is read again below to tell a new
    // review from an update.
    c["merge_blocked"] = panel["merge_blocked"];
    c["merge_blocked_reason"] = panel["merge_blocked_reason"];
    c["merge_blocked_reasons"] = panel["merge_blocked_reasons"];
    if (preview) {
        c["pull_target_oid"] = preview->target_commit.hex();
        c["pull_source_oid"] = preview->source_commit.hex();
    } else {
        c["pull_target_oid"] = nullptr;
        c["pull_source_oid"] = nullptr;
    }
    c["default_merge_message"] = "Merge " + pull.source_ref + " into " + pull.target_ref;
    c["merge_next"] = pull_path;
    c["protection_path"] = pull_path + "?tab=protection";
    c["current_source_oid"] = opt_text(detail.current_source_oid);
    c["source_branch_advanced_after_merge"] = detail.source_branch_advanced_after_merge;
    c["pull_protections"] = panel["pull_protections"];
    c["pull_protection_status"] = panel["pull_protection_status"];
    c["pull_creator_ping_form"] = std::move(ping_form);
    c["ping_body_max_len"] = user::kPingBodyMaxLen;
    // The links come from the page of reviews and the results from the panel, so both cover the
    // same set, without the viewer's own review. The total below counts every review: with 4 of
    // them, one by the viewer, the list runs over 3 and the total says 4.
    c["pull_reviews"] = boost::json::object{
        {"next", opt_text(review_page.next)}, {"previous", opt_text(review_page.previous)}, {"results", panel["pull_review_results"]}};
    c["reviews_total"] = all_reviews->size();
    c["my_review"] = panel["my_review"];
    c["review_action"] = opt_text(query->review_action);
    c["pull_review_form"] = panel["pull_review_form"];
    c["review_can_submit_approved"] = panel["review_can_submit_approved"];
    c["review_approved_disabled_reason"] = panel["review_approved_disabled_reason"];
    // A new review (not the viewer's own being changed) may bring files, from the uploads the page offers.
    const auto* is_update = panel["pull_review_form"].as_object().if_contains("is_update");
    if (viewer && !(is_update && is_update->is_bool() && is_update->as_bool())) {
        // After a refusal the picker is filled again with the uploads, groups and description that
        // were sent. The file itself can't be put back, since browsers don't let a page preset a
        // file input.
        if (refused) {
            auto picker = attachments::picker_fields(choices, can_upload, state.uploads_max_size, refused->uploads, refused->groups,
                                                     refused->file_sent);
            attachments::keep_pending_description(picker, refused->description, refused->description_error);
            if (refused->file_error) picker["file_error"] = *refused->file_error;
            c["pending_attachments"] = std::move(picker);
        } else {
            c["pending_attachments"] = attachments::picker_fields(choices, can_upload, state.uploads_max_size, {}, {}, false);
        }
    } else {
        c["pending_attachments"] = nullptr;
    }
    // Signing in brings the visitor back to this pull, without the tab or page they were on.
    c["signin_href"] = session::path_with_next("/signin", session::local_redirect_target(pull_path));
    c["pull_commits"] = commit_list_value(shown.commits);
    // Commits and reviews are cut by the same paging, so both get the same position: asking for
    // page 2 moves the two lists together.
    c["commits_query"] = page_position_value(paging->page_num, paging->per_page);
    c["reviews_query"] = page_position_value(paging->page_num, paging->per_page);
    // Comes last, so that the keys written above are there for it to work on.
    threads::linkify_keys(c, context);
    // The files are handed over beside the document and joined to it by `page_context`. A refused
    // review is answered with the refusal's own status instead of 200.
    co_return render_page(state.templates, "repo/pull.html", page_context(std::move(c), shown.files), refused ? refused->status : 200);
}

PageTask pull_page(http::Request& req) { co_return co_await render_pull_page(req, nullptr); }

// One changed file of the pull, by its position in the page's list (from 1; 0 is the first too).
PageTask pull_diff_body_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const RequestContext* ctx = &start->ctx;
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto index = http::path_integer<std::uint64_t>(req, "index");
    if (!index) co_return index.error().response();
    const OwnerLocator& locator = start->locator;
    const std::string& slug = start->slug;
    const std::optional<std::string>& target = start->target;
    auto found = co_await find_visible_pull(state, *ctx, locator, slug, *number, target);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto compared = co_await load_pull_comparison(state, found->context.viewer, found->context.repo, found->pull);
    if (!compared) co_return std::unexpected(std::move(compared.error()));
    const auto* c = &*compared;
    const std::string* repo_path = &found->context.repo_path;
    // Turns the position into an offset: 2 becomes 1, while 1 and 0 both become 0. The test for 0
    // is needed because the type is unsigned, and 0 - 1 would wrap to its largest value.
    const std::uint64_t at = *index == 0 ? 0 : *index - 1;
    // The position as asked for goes along unchanged to the drawing, so a request for 0 is drawn
    // with 0 and not with 1.
    const std::uint64_t shown_index = *index;
    // The captured pointers refer to `compared` and `found`, which this coroutine keeps alive
    // while it waits for the worker.
    PageResult answer = co_await runtime::run_blocking([&state, c, repo_path, at, shown_index]() -> PageResult {
        git_repository* repo = c->repo.get();
        auto files = file_changes(repo, c->changes);
        // With 3 files, index 3 gives offset 2 and the last file, while index 4 gives offset 3 and
        // is not found. A pull that has lost files since the page was drawn can lead here too.
        if (at >= files.size()) return std::unexpected(WebError(WebError::Kind::NotFound, "commit_diff"));
        const FileChange& file = files[at];
        DiffLinks links{*repo_path, c->source_oid.hex(), c->target_oid.hex()};
        FileDiff diff =
            render_file_diff(DiffSide{repo, file.old_path, file.old_id}, DiffSide{repo, file.new_path, file.new_id}, links, true);
        diff.path = file.path;
        return render_diff_body(state, diff, shown_index);
    });
    co_return answer;
}

}  // namespace

// Lets a refused review post answer with the full page. `refused` is held by reference across the
// awaits, so the caller must keep it alive until the task has finished.
PageTask pull_page_with_refused_review(http::Request& req, const RefusedReview& refused) {
    co_return co_await render_pull_page(req, &refused);
}

// `owner` is the part of the route before the repository, so the same two pages can be added under
// more than one kind of owner.
void add_pull_page_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/pulls/{number}", page(pull_page));
    r.get(owner + "/{repo_slug}/pulls/{number}/diff/{index}", page(pull_diff_body_page));
}

}  // namespace web::repo
