/*
 * Serves the list, create, edit and delete pages of skills under every place that can own them.
 * Reading pages pass the gate and resolve their scope through open_scope; writes go through
 * write_post, which also reads the form and applies the write check. A successful write leaves a
 * flash message in the session and redirects, and the page that follows takes the message out. A
 * refused create or update shows the form again with the typed text.
 */
#include "web/skills/pages.hpp"

#include <optional>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "face/state.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"
#include "web/skills/form.hpp"
#include "web/skills/scope.hpp"

namespace asio = boost::asio;

namespace web::skills {

namespace {

// The session key of the message a write leaves before its redirect; the list and the edit page
// take it.
constexpr std::string_view kNotice = "skill_notice";
constexpr std::string_view kError = "skill_error";

// The gate, then the scope: what every page and action starts with.
asio::awaitable<ScopeResult> open_scope(http::Request& req, const RequestContext& ctx) {
    const auto& state = core::state::from(req);
    // The user the gate returns is moved into the scope, which later supplies current_user to the
    // pages.
    auto user = co_await gate(state, ctx);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return co_await resolve_skill_scope(state, ctx, req, std::move(*user));
}

// What a post has once every check has passed. It owns both parts, so a handler may keep pointers
// into it for as long as it holds the result.
template <class Form>
struct WritePost {
    Form form;
    SkillPageScope scope;
};

// A form post: the gate before its form is read (a visitor is sent to sign in whatever the form holds), the
// form, its token, then the scope with the write check.
template <class Reader, class Form = typename std::invoke_result_t<Reader, const http::Params&>::value_type>
asio::awaitable<std::expected<WritePost<Form>, PageResult>> write_post(http::Request& req, const RequestContext& ctx, Reader read) {
    using Out = std::expected<WritePost<Form>, PageResult>;
    const auto& state = core::state::from(req);
    auto user = co_await gate(state, ctx);
    // The error side is itself a PageResult, so the inner unexpected builds a PageResult with the
    // WebError and the outer tag puts it on the error side. A form's failure below is a PageResult
    // already and passes through as it is.
    if (!user) co_return Out(std::unexpect, std::unexpected(std::move(user.error())));
    auto form = co_await forms::checked_form(req, read);
    if (!form) co_return Out(std::unexpect, std::move(form.error()));
    auto scope = co_await resolve_skill_scope(state, ctx, req, std::move(*user));
    if (!scope) co_return Out(std::unexpect, std::unexpected(std::move(scope.error())));
    // Last, because whether the user may write is known only from the resolved scope.
    if (auto ok = write_check(*scope); !ok) co_return Out(std::unexpect, std::unexpected(std::move(ok.error())));
    co_return WritePost<Form>{std::move(*form), std::move(*scope)};
}

std::expected<SkillForm, http::Rejection> read_form(const http::Params& params) {
    auto fields = forms::pick_fields(params, {"name", "description", "instructions", "csrf_token"}, {});
    if (!fields) return std::unexpected(std::move(fields.error()));
    // The four lookups count on pick_fields having refused a post that lacks one of these keys.
    return SkillForm{.name = fields->at("name"),
                     .description = fields->at("description"),
                     .instructions = fields->at("instructions"),
                     .csrf_token = fields->at("csrf_token")};
}

// The form again with its message and a fresh token: a refused create or update.
PageTask form_again(http::Request& req, const SkillPageScope& scope, SkillForm form, std::string message,
                    std::optional<models::Skill> skill) {
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Replaces the posted token, so the form can be sent again with the one just issued for this
    // request.
    form.csrf_token = *token;
    const auto& state = core::state::from(req);
    // A field's own refusal is marked beside it as well; the message is the page's error either way.
    SkillManageMode mode{std::move(skill), std::nullopt};
    co_return co_await skill_manage_page(state, scope, std::move(form), std::move(message), std::move(mode));
}

enum class Write { Create, Update };

// Create and update share one path: checks, validation, store, flash, redirect. They differ in
// `current`, which stays empty for a create; that emptiness is also what makes form_again show the
// "new" form instead of the "edit" one.
PageTask write_skill(http::Request& req, Write kind) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto post = co_await write_post(req, *ctx, read_form);
    if (!post) co_return std::move(post.error());
    // Both point into `post`, which lives in the coroutine's frame to the end. The form is moved
    // out only in the calls that return straight away.
    SkillForm* form = &post->form;
    const SkillPageScope* scope = &post->scope;
    std::optional<models::Skill> current;
    if (kind == Write::Update) {
        // Loaded before the form is validated, so a refused update has its stored skill to show,
        // and a skill that cannot be loaded ends the request before any message about the form.
        auto loaded = co_await load_skill(state, *scope, req);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        current = std::move(*loaded);
    }
    auto document = validate_skill_form(*form);
    if (!document) {
        std::string message = std::move(document.error());
        // The message is moved out of the result first, as form_again takes the form, the message
        // and the stored skill by value.
        co_return co_await form_again(req, *scope, std::move(*form), std::move(message), std::move(current));
    }
    // Empty until one of the two branches below fills it; the dereference after them relies on
    // that.
    std::optional<::ops::Result<models::Skill>> written;
    const std::string skill_path = scope->base_path + "/";
    // A second send of the same new-skill form is a second create: its name is taken by the first.
    if (kind == Write::Create) written = co_await ::ops::skill::create(state, scope->access, *document);
    else written = co_await ::ops::skill::replace(state, scope->access, *current, *document);
    const auto& stored = *written;
    if (!stored) {
        // A name taken in the scope is the form's to show, beside what was typed.
        if (stored.error().is(::ops::OpError::Kind::Conflict)) {
            std::string message = op_error_text(stored.error());
            // Copied, not moved, because the same message goes over the form on the next line.
            form->name_error = message;
            co_return co_await form_again(req, *scope, std::move(*form), std::move(message), std::move(current));
        }
        co_return std::unexpected(web_error_from_op(stored.error()));
    }
    // Set only after the store has accepted the write, so a failed one announces nothing.
    flash::set_flash(*ctx->session, std::string(kNotice), kind == Write::Create ? "Skill created." : "Skill updated.");
    // The UUID comes from the stored skill, since a new one has none before the create. Status 303
    // makes the browser fetch the page with GET, so reloading it does not send the form again.
    co_return http::Response::redirect(skill_path + stored->uuid.to_string(), 303);
}

}  // namespace

PageTask skills_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // Read before the gate and the scope, so a query that is refused ends the request without
    // either.
    auto query = profile::list_query(req, {});
    if (!query) co_return std::move(query.error());
    auto scope = co_await open_scope(req, *ctx);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    const auto& paging = query->paging;
    pg::Executor db(state.db);
    // Asks for one row more than the page holds, so that fill can tell whether another page
    // follows: for 20 per page it requests 21.
    auto rows = co_await ::ops::skill::list(db, scope->access.target, paging.limit_plus_one(), paging.offset());
    if (!rows) co_return std::unexpected(web_error_from_op(rows.error()));
    auto page = paging.fill(std::move(*rows));
    // Taken after the rows were read; if that read fails, the messages stay in the session for the
    // next page.
    auto notice = flash::take_flash(*ctx->session, kNotice);
    auto error = flash::take_flash(*ctx->session, kError);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto invites = co_await profile_invites_nav_flag(state, scope->surface);
    if (!invites) co_return std::unexpected(std::move(invites.error()));

    boost::json::object c;
    c["title"] = "Skills";
    c["mode"] = "list";
    c["surface"] = scope->surface;
    c["current_user"] = models::user::serialize_user(scope->user());
    owner_context(c, *scope);
    c["base_url"] = scope->base_path;
    c["can_manage"] = scope->can_manage();
    c["page"] = page.to_json(skill_row_value);
    boost::json::object q;
    // Hands back what the query asked for, null when it named no page size, and not the size the
    // paging settled on.
    q["per_page"] = query->per_page ? boost::json::value(*query->per_page) : boost::json::value(nullptr);
    c["query"] = std::move(q);
    c["notice"] = text_or_null(notice);
    c["error"] = text_or_null(error);
    c["csrf_token"] = *token;
    c["show_profile_invites_nav"] = *invites;
    c["session"] = nullptr;
    co_return render_page(state.templates, "skills/manage.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask new_skill_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto scope = co_await open_scope(req, *ctx);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    // Refuses the empty form to a user whose post write_post would refuse anyway, before anything
    // is typed.
    if (auto ok = write_check(*scope); !ok) co_return std::unexpected(std::move(ok.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The other fields start empty, and a mode without a skill makes the shared page the create
    // form.
    SkillForm form{.csrf_token = *token};
    std::optional<std::string> no_error;
    SkillManageMode mode;
    co_return co_await skill_manage_page(state, *scope, std::move(form), std::move(no_error), std::move(mode));
}

PageTask edit_skill_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto scope = co_await open_scope(req, *ctx);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto skill = co_await load_skill(state, *scope, req);
    if (!skill) co_return std::unexpected(std::move(skill.error()));
    // What is stored is always canonical; a text that no longer reads is a fault to look into, never to repair.
    auto document = models::skill::parse_document(skill->content);
    if (!document) {
        // Wraps the bare enum value in a type with the display and debug texts that are passed on
        // for the fault.
        struct ParseError {
            models::SkillDocumentError e;
            std::string display() const { return std::string(models::skill::message(e)); }
            std::string debug() const { return "SkillDocumentError(" + display() + ")"; }
        };
        const ParseError fault{document.error()};
        co_return std::unexpected(error::internal_error(ops::reason_code(ops::Reason::SkillDocumentInvalid), "skills.edit.parse", fault));
    }
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Taken after the load, the parse and the token, so a failure in one of those does not use up
    // the message.
    auto notice = flash::take_flash(*ctx->session, kNotice);
    auto error = flash::take_flash(*ctx->session, kError);
    // The fields come from the parsed document, not from the skill's columns, so the form shows
    // what the content says. The values are positional: name, description, instructions, token.
    SkillForm form{document->name, document->description, document->body, *token};
    SkillManageMode mode{std::move(*skill), std::move(notice)};
    co_return co_await skill_manage_page(state, *scope, std::move(form), std::move(error), std::move(mode));
}

PageTask create_skill(http::Request& req) { co_return co_await write_skill(req, Write::Create); }
PageTask update_skill(http::Request& req) { co_return co_await write_skill(req, Write::Update); }

PageTask delete_skill(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // Uses the same checks as the other writes but reads a token form in place of the skill's
    // fields. There is nothing typed to show again, so a failure from here on is an error and not
    // a form.
    auto post = co_await write_post(req, *ctx, forms::token_form);
    if (!post) co_return std::move(post.error());
    const SkillPageScope* scope = &post->scope;
    auto skill = co_await load_skill(state, *scope, req);
    if (!skill) co_return std::unexpected(std::move(skill.error()));
    auto removed = co_await ::ops::skill::remove(state, scope->access, *skill);
    if (!removed) co_return std::unexpected(web_error_from_op(removed.error()));
    flash::set_flash(*ctx->session, std::string(kNotice), "Skill permanently deleted.");
    // Goes to the list, because the page of the deleted skill no longer has anything to show.
    co_return http::Response::redirect(scope->base_path, 303);
}

http::Router router(const std::string& base) {
    http::Router r;
    // `base` may hold placeholders of its own: "/staff/teams/{team_uuid}/skills" becomes
    // "/staff/teams/{team_uuid}/skills/{skill_uuid}".
    const std::string item = base + "/{skill_uuid}";
    r.get(base, page(skills_page)).post(base, page(create_skill));
    // A GET for "/new" fits the item pattern as well, so the create page depends on the fixed path
    // being the one chosen.
    r.get(base + "/new", page(new_skill_page));
    r.get(item, page(edit_skill_page)).post(item, page(update_skill));
    // A POST with its own path, since an HTML form can send only GET and POST.
    r.post(item + "/delete", page(delete_skill));
    return r;
}

http::Router mounts() {
    http::Router r;
    // The handlers are the same under each base; who owns the skills is worked out per request by
    // resolve_skill_scope. A base added here therefore also has to be one that function can
    // resolve.
    for (const char* base : {"/profile/skills", "/profile/teams/{team_uuid}/skills", "/profile/repos/{repo_uuid}/skills",
                             "/profile/teams/{team_uuid}/repos/{repo_uuid}/skills", "/staff/users/{user_uuid}/skills",
                             "/staff/teams/{team_uuid}/skills", "/staff/repos/{repo_uuid}/skills"})
        r.merge(router(base));
    return r;
}

}  // namespace web::skills
