// The pull create form: the page, filled from the query string and the repository, and its submission, which
// checks what the user can mend (shown again on the form with the values kept), names the source repository
// the viewer may read, and hands the pull with what it attaches to the shared pull operation.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/unicode.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/pull.hpp"
#include "tmpl/value.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/pull_access.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

constexpr const char* kRequiredMessage = "Source repo, refs, and title are required.";
constexpr const char* kSourceFormMessage = "Source repo should be '<username>/<repo>' or 'teams/<team>/<repo>'.";
constexpr const char* kStatusMessage = "Status must be open or draft on create.";
constexpr const char* kIdenticalMessage = "Source and target refs cannot be identical for the same repo.";
constexpr const char* kDuplicateMessage = "An open repo pull already exists for these refs.";

// The query both create routes read: starting values of the form; each key at most once.
struct PullCreateQuery {
    std::optional<std::string> source_repo;
    std::optional<std::string> source_ref;
    std::optional<std::string> target_ref;
};

std::expected<PullCreateQuery, http::Rejection> pull_create_query(const http::Request& req) {
    auto query = http::query(req);
    if (!query) return std::unexpected(std::move(query.error()));
    PullCreateQuery out;
    for (auto [key, into] :
         {std::pair{"source_repo", &out.source_repo}, std::pair{"source_ref", &out.source_ref}, std::pair{"target_ref", &out.target_ref}}) {
        auto v = query->one(key);
        if (!v) return std::unexpected(std::move(v.error()));
        *into = std::move(*v);
    }
    return out;
}

struct PullCreateForm {
    std::string source_repo;
    std::string source_ref;
    std::string target_ref;
    std::string title;
    std::optional<std::string> body;
    std::optional<models::RepoPullStatus> status;
    std::optional<std::string> visibility;
    std::optional<std::string> next;
    std::string csrf_token;
};

// Nothing when a required field is missing or any field is repeated, or `status` is not one of its words (an
// empty one counts as absent).
std::optional<PullCreateForm> read_pull_create_form(const http::Params& p) {
    PullCreateForm f;
    for (auto [key, into] :
         {std::pair{"source_repo", &f.source_repo}, std::pair{"source_ref", &f.source_ref}, std::pair{"target_ref", &f.target_ref},
          std::pair{"title", &f.title}, std::pair{"csrf_token", &f.csrf_token}}) {
        auto v = p.required(key);
        if (!v) return std::nullopt;
        *into = std::move(*v);
    }
    for (auto [key, into] : {std::pair{"body", &f.body}, std::pair{"visibility", &f.visibility}, std::pair{"next", &f.next}}) {
        auto v = p.one(key);
        if (!v) return std::nullopt;
        *into = std::move(*v);
    }
    auto status = p.one("status");
    if (!status) return std::nullopt;
    if (*status && !(*status)->empty()) {
        auto word = models::from_word<models::RepoPullStatus>(**status);
        if (!word) return std::nullopt;
        f.status = *word;
    }
    return f;
}

// White space off both ends, then every "/" off both ends.
std::string trimmed_locator(std::string_view text) {
    std::string_view s = base::unicode::trim(text);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

struct SourceRepoRef {
    OwnerLocator owner;
    std::string repo_slug;
};

// "<username>/<repo>" or "teams/<team>/<repo>"; blank pieces between slashes are dropped, the others are kept
// as written.
std::optional<SourceRepoRef> parse_source_repo(std::string_view text) {
    const std::string s = trimmed_locator(text);
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at <= s.size()) {
        auto slash = s.find('/', at);
        if (slash == std::string::npos) slash = s.size();
        std::string piece = s.substr(at, slash - at);
        if (!base::unicode::trim(piece).empty()) pieces.push_back(std::move(piece));
        at = slash + 1;
    }
    if (pieces.size() == 3 && pieces[0] == "teams") return SourceRepoRef{OwnerLocator::team(pieces[1]), pieces[2]};
    if (pieces.size() == 2) return SourceRepoRef{OwnerLocator::user(pieces[0]), pieces[1]};
    return std::nullopt;
}

// The nine texts the form shows, in their order.
struct PullCreateFormValues {
    std::string source_repo, source_ref, target_ref, title, body, status, visibility, next, csrf_token;
    std::string form_once;
    // A text over its limit, said beside its field.
    std::string title_error, body_error;
    // The field the form's error is about, said beside it as well ("" for a refusal of no single field).
    std::string error_field;

    boost::json::object value() const {
        return boost::json::object{{"source_repo", source_repo},
                                   {"source_ref", source_ref},
                                   {"target_ref", target_ref},
                                   {"title", title},
                                   {"body", body},
                                   {"status", status},
                                   {"visibility", visibility},
                                   {"next", next},
                                   {"csrf_token", csrf_token},
                                   {"form_once", form_once},
                                   {"title_error", title_error},
                                   {"body_error", body_error},
                                   {"error_field", error_field}};
    }
};

struct CreateFlags {
    bool pull_create_allowed = true;
    bool show_visibility_choice = false;
    bool force_private = false;
};

PageResult render_pull_create_page(const core::state::AppState& state, const RepoContext& context, const PullCreateFormValues& values,
                                   const boost::json::object& picker, const std::string& csrf_token,
                                   const std::optional<std::string>& form_error, const CreateFlags& flags, int status) {
    boost::json::object c;
    threads::frame_keys(c, context, "create pull", csrf_token);
    c["form"] = values.value();
    if (form_error) c["form_error"] = *form_error;
    else c["form_error"] = nullptr;
    c["pull_create_allowed"] = flags.pull_create_allowed;
    c["show_visibility_choice"] = flags.show_visibility_choice;
    c["force_private"] = flags.force_private;
    c["pending_attachments"] = picker;
    threads::linkify_keys(c, context);
    return render_page(state.templates, "repo/pulls_create.html", tmpl::Value::from_json(boost::json::value(std::move(c))), status);
}

struct Chosen {
    std::vector<std::string> uploads;
    std::vector<std::string> groups;
    bool file_sent = false;
    std::string description;                       // the sent file's, kept when the file cannot be
    std::optional<std::string> description_error;  // said beside it
    std::optional<std::string> file_error;         // the sent file refused for its own name or media type
};

// Whether the form offers the visibility choice, and whether a pull it makes is private anyway: a pull into a
// private repository is private anyway; a public one that requires private pulls leaves the choice to its
// writers only, by the rule the operation applies.
CreateFlags visibility_flags(const RepoContext& context) {
    CreateFlags flags;
    const auto& repo = context.repo;
    if (repo.visibility != models::RepoVisibility::Public) return flags;
    flags.show_visibility_choice = core::access::public_pull_allowed(context.decision, true, repo.require_private_pulls);
    flags.force_private = !flags.show_visibility_choice;
    return flags;
}

// The form again after a refusal: the values kept, the picker's choices kept (a sent file must be chosen
// again), the visibility choice offered as on the form; 403 and no submit for a refusal of the access rule.
PageTask render_pull_create_refusal(const core::state::AppState& state, const RepoContext& context, const std::string& message,
                                    const PullCreateFormValues& values, const Chosen& chosen, const std::string& csrf_token,
                                    bool forbidden) {
    if (!context.viewer) co_return std::unexpected(WebError(WebError::Kind::Forbidden, "repo_pull_create"));
    auto picker =
        co_await attachments::load_attachment_picker(state, context.repo, *context.viewer, chosen.uploads, chosen.groups, chosen.file_sent);
    if (!picker) co_return std::unexpected(std::move(picker.error()));
    attachments::keep_pending_description(*picker, chosen.description, chosen.description_error);
    if (chosen.file_error) (*picker)["file_error"] = *chosen.file_error;
    CreateFlags flags{.pull_create_allowed = false};
    if (!forbidden) flags = visibility_flags(context);
    // No message: the refusal is said beside its field, and the answer is the input error it is.
    std::optional<std::string> error;
    if (!message.empty()) error = message;
    co_return render_pull_create_page(state, context, values, *picker, csrf_token, error, flags, forbidden ? 403 : error ? 200 : 400);
}

// The query's starting text: trimmed, the default when that leaves nothing.
std::string start_value(const std::optional<std::string>& given, const std::string& fallback) {
    if (!given) return fallback;
    std::string s(base::unicode::trim(*given));
    return s.empty() ? fallback : s;
}

PageTask pull_create_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto query = pull_create_query(req);
    if (!query) co_return query.error().response();
    auto opened = co_await signed_in_page(req, std::move(*start));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const RequestContext* ctx = &opened->start.ctx;
    const auto& target = opened->start.target;
    const std::string* token = &opened->token;
    const models::User* user = &opened->user;
    auto context = co_await find_repo_by_owner_slug(state, *ctx, opened->start.locator, opened->start.slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const models::Repo& repo = context->repo;

    PullCreateFormValues values;
    const std::string own_source = source_repo_locator(*context);
    if (query->source_repo && !base::unicode::trim(*query->source_repo).empty()) values.source_repo = trimmed_locator(*query->source_repo);
    else values.source_repo = own_source;
    values.source_ref = start_value(query->source_ref, repo.default_branch);
    values.target_ref = start_value(query->target_ref, repo.default_branch);
    values.status = "open";
    values.visibility = "public";
    values.next = target.value_or(context->repo_path + "/pulls/create");
    values.csrf_token = *token;
    values.form_once = form_once::fresh();

    const Chosen none;
    auto refused = co_await pull_create_access(state, repo, context->viewer);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    if (*refused) {
        PageResult page = co_await render_pull_create_refusal(state, *context, **refused, values, none, *token, true);
        co_return page;
    }
    const auto flags = visibility_flags(*context);
    auto picker = co_await attachments::load_attachment_picker(state, repo, *user, none.uploads, none.groups, false);
    if (!picker) co_return std::unexpected(std::move(picker.error()));

    const std::optional<std::string> no_error;
    co_return render_pull_create_page(state, *context, values, *picker, *token, no_error, flags, 200);
}

PageTask create_pull(http::Request& req) {
    const auto& state = core::state::from(req);
    auto query = pull_create_query(req);
    if (!query) co_return query.error().response();
    auto post = co_await guarded_upload_post<PullCreateForm>(req, read_pull_create_form);
    if (!post) co_return std::move(post.error());
    const auto* read = &post->read;
    const auto* form = &post->form;
    const auto& user = post->guard.user;
    const RepoContext* context = &post->guard.context;
    const RequestContext* ctx = &post->guard.ctx;
    const auto& target = post->guard.target;

    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    PullCreateFormValues values{.source_repo = trimmed_locator(form->source_repo),
                                .source_ref = forms::trimmed(form->source_ref),
                                .target_ref = forms::trimmed(form->target_ref),
                                .title = forms::trimmed(form->title),
                                .body = forms::trimmed(form->body.value_or("")),
                                .status = form->status ? std::string(models::word(*form->status)) : "open",
                                .visibility = form->visibility.value_or("public"),
                                .next = target.value_or(context->repo_path + "/pulls/create"),
                                .csrf_token = *token,
                                .form_once = form_once::posted(read->fields)};
    // The same form sent again lands on the pull it made.
    if (auto landed = co_await form_once::sent_before(req, user, values.form_once)) co_return std::move(*landed);
    Chosen chosen{uuid_texts(read->upload_uuids), uuid_texts(read->group_uuids), read->pending.has_value()};
    if (read->pending) chosen.description = read->pending->description;
    auto again = [&](const std::string& message, bool forbidden = false) {
        return render_pull_create_refusal(state, *context, message, values, chosen, *token, forbidden);
    };

    if (values.source_repo.empty() || values.source_ref.empty() || values.target_ref.empty() || values.title.empty() ||
        form->csrf_token.empty()) {
        // The first blank field is marked; a missing token is no field's.
        for (const auto& [field, text] : {std::pair{"source_repo", &values.source_repo}, std::pair{"source_ref", &values.source_ref},
                                          std::pair{"target_ref", &values.target_ref}, std::pair{"title", &values.title}})
            if (values.error_field.empty() && text->empty()) values.error_field = field;
        const std::string message = kRequiredMessage;
        PageResult page = co_await again(message);
        co_return page;
    }
    namespace limit = core::validation::text_limit;
    if (auto long_title = core::validation::too_long("Title", values.title, limit::kTitle)) values.title_error = std::move(*long_title);
    if (auto long_body = core::validation::too_long("Description", values.body, limit::kBody)) values.body_error = std::move(*long_body);
    chosen.description_error = attachments::pending_description_too_long(chosen.description);
    if (!values.title_error.empty() || !values.body_error.empty() || chosen.description_error) {
        const std::string beside_the_fields;
        PageResult page = co_await again(beside_the_fields);
        co_return page;
    }
    auto refused = co_await pull_create_access(state, context->repo, context->viewer);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    if (*refused) {
        const std::string message = **refused;
        PageResult page = co_await again(message, true);
        co_return page;
    }
    auto source_ref = parse_source_repo(values.source_repo);
    if (!source_ref) {
        values.error_field = "source_repo";
        const std::string message = kSourceFormMessage;
        PageResult page = co_await again(message);
        co_return page;
    }
    // The source is a repository the viewer reads. One that is not there (or not the viewer's to see) is a
    // mistyped name: the form comes back with what was typed and the lookup's text.
    auto source = co_await find_repo_by_owner_slug(state, *ctx, source_ref->owner, source_ref->repo_slug, target);
    if (!source && source.error().kind() == WebError::Kind::NotFound) {
        values.error_field = "source_repo";
        const std::string message = source.error().text();
        PageResult page = co_await again(message);
        co_return page;
    }
    if (!source) co_return std::unexpected(std::move(source.error()));
    const models::RepoPullStatus status = form->status.value_or(models::RepoPullStatus::Open);
    if (status != models::RepoPullStatus::Open && status != models::RepoPullStatus::Draft) {
        values.error_field = "status";
        const std::string message = kStatusMessage;
        PageResult page = co_await again(message);
        co_return page;
    }

    ops::pull::CreateInput input;
    input.source = ops_locator(*source);
    input.source_ref = values.source_ref;
    input.target_ref = values.target_ref;
    input.title = values.title;
    input.body = values.body;
    input.status = status;
    // Anything but "private" asks for a public pull where one is allowed, and a private one where it is not.
    if (form->visibility == "private") input.visibility = models::RepoPullVisibility::Private;
    ops::Attachments attach;
    attach.uploads = read->upload_uuids;
    attach.groups = read->group_uuids;
    if (read->pending) attach.file = read->file_view();
    const ops::RepoLocator where = post->guard.where();
    const std::string pulls_path = context->repo_path + "/pulls/";
    const auto note = web::form_once::note<models::RepoPull>(
        req, values.form_once, [&pulls_path](const models::RepoPull& made) { return pulls_path + std::to_string(made.number); });
    auto created = co_await ops::pull::create_with_attachments(state, user, where, input, attach, note);
    if (!created) {
        if (auto landed = co_await form_once::sent_before(req, user, values.form_once)) co_return std::move(*landed);
        if (const auto& op = created.error(); attachments::refuses_new_file(op, read->pending.has_value())) {
            chosen.file_error = op.message();
            const std::string beside_the_file;
            PageResult page = co_await again(beside_the_file);
            co_return page;
        }
        if (const auto* op = &created.error(); !ops::refuses_attachment(*op)) {
            std::optional<std::string> message;
            bool forbidden = false;
            if (ops::pull::is_ref_refusal(op->reason())) {
                auto refused = ref_refusal(*op, values.source_ref, values.target_ref);
                message = std::move(refused.message);
                values.error_field = std::move(refused.field);
            } else if (op->constraint() == ops::Constraint::PullRefsIdentical) message = kIdenticalMessage;
            else if (op->constraint() == ops::Constraint::PullRefsOpenTwice) message = kDuplicateMessage;
            else if (op->reason() == ops::Reason::PullPolicy) message = op->message(), forbidden = true;
            if (message) {
                PageResult page = co_await again(*message, forbidden);
                co_return page;
            }
        }
        co_return std::unexpected(create_failure(created.error()));
    }
    co_return http::Response::redirect(context->repo_path + "/pulls/" + std::to_string(created->pull.number));
}

}  // namespace

void add_pull_create_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/pulls/create", page(pull_create_page));
    r.post(owner + "/{repo_slug}/pulls/create", page(create_pull), http::BodyKind::UploadForm);
}

}  // namespace web::repo
