/*
 * Turns SKILL.md text into one canonical form and keeps skills in the database under a user, team
 * or repository. parse_document takes a whole document apart and passes the pieces to
 * render_canonical, which can also be called with separate fields and holds the limits on name,
 * description and size. The queries store what they are given, so the document and its hash must
 * be made beforehand. Removal only marks a row deleted, and the reads and later writes here see
 * active rows alone.
 */
#include "db/skill.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "db/api_token.hpp"
#include "db/fetch.hpp"

namespace models {

// Relies on exactly one owner id being set. None or several, say a user and a repository together,
// stops the process rather than picking one, since the wrong scope would attach the skill to the
// wrong owner.
SkillScope Skill::scope() const {
    int owners = int(user_id.has_value()) + int(team_id.has_value()) + int(repo_id.has_value());
    if (owners != 1) {
        std::fputs("skill scope must be constrained to exactly one owner\n", stderr);
        std::abort();
    }
    if (user_id) return {SkillScopeKind::User, user_id->value};
    if (team_id) return {SkillScopeKind::Team, team_id->value};
    return {SkillScopeKind::Repo, repo_id->value};
}

namespace skill {
namespace {

// Outside text may be any bytes; trimming works on valid UTF-8.
std::string trimmed(std::string_view text) {
    std::string valid = base::unicode::to_valid_utf8(text);
    return std::string(base::unicode::trim(valid));
}

// Accepts lowercase letters and digits in pieces joined by single hyphens. piece_empty is true
// until the current piece has a character, so "-a" fails at its first hyphen, "a--b" at its
// second, and "ab-" at the final return. As only ASCII passes, the byte count is also the
// character count.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    bool piece_empty = true;
    for (char c : name) {
        if (c == '-') {
            if (piece_empty) return false;
            piece_empty = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            piece_empty = false;
        } else {
            return false;
        }
    }
    return !piece_empty;
}

// One JSON string literal and nothing else; escapes must decode to valid Unicode.
std::optional<std::string> read_json_string(std::string_view value) {
    boost::system::error_code ec;
    // With an error code, malformed input gives an error instead of an exception. Text after the
    // literal is an error as well, because parse expects the whole input to be one value.
    boost::json::value v = boost::json::parse(value, ec);
    if (ec || !v.is_string()) return std::nullopt;
    return std::string(v.get_string());
}

// Reads a small part of YAML: single-quoted, double-quoted (by JSON's rules) and plain one-line
// values. Lists, maps and block texts are refused by their first character. A plain value is taken
// literally, so true or 12 stays text and a "#" does not begin a comment.
std::optional<std::string> read_value(std::string_view value) {
    if (value.empty()) return std::nullopt;
    switch (value.front()) {
        case '\'': {
            // A lone quote is both first and last character, hence the length test before the ends
            // are cut off.
            if (value.size() < 2 || value.back() != '\'') return std::nullopt;
            std::string_view inner = value.substr(1, value.size() - 2);
            std::string out;
            for (std::size_t i = 0; i < inner.size(); ++i) {
                out += inner[i];
                // A doubled quote stands for one: the first is written and the second skipped, so
                // 'it''s' gives it's.
                if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
            }
            return out;
        }
        case '"': return read_json_string(value);
        case '[':
        case '{':
        case '>':
        case '|': return std::nullopt;
        default: return std::string(value);
    }
}

}  // namespace

std::string_view message(SkillDocumentError e) {
    switch (e) {
        case SkillDocumentError::MissingFrontMatter: return "SKILL.md must begin with YAML frontmatter";
        case SkillDocumentError::UnknownFrontMatterField: return "SKILL.md frontmatter must contain only name and description fields";
        case SkillDocumentError::InvalidName: return "Skill name must be 1-64 lowercase kebab-case characters";
        case SkillDocumentError::InvalidDescription: return "Skill description must be 1-1024 characters";
        case SkillDocumentError::ContentTooLarge: return "Canonical SKILL.md content must be at most 262144 bytes";
    }
    // Reached only by a value outside the enum; leaving default out of the switch lets the
    // compiler warn about a missing case.
    return "";
}

std::string normalize_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CRLF and a lone CR both become one LF: "a\r\nb\rc" gives "a\nb\nc". The result is never
        // longer than the input, so the reserved size is enough.
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::expected<SkillDocument, SkillDocumentError> parse_document(std::string_view input) {
    std::string text = normalize_line_endings(input);
    if (text.size() < 4 || text.compare(0, 4, "---\n") != 0) { return std::unexpected(SkillDocumentError::MissingFrontMatter); }
    // The search starts after the opening line's own newline, so a closing line directly below it
    // is not found there: front matter needs at least one line. The closing line must itself end
    // in a newline.
    std::size_t close = text.find("\n---\n", 4);
    if (close == std::string::npos) return std::unexpected(SkillDocumentError::MissingFrontMatter);
    // For "---\nname: a\n---\n" close is 11, so the front is the 7 characters from 4 and the body
    // starts at 16, past the 5 characters of the closing mark.
    std::string_view front = std::string_view(text).substr(4, close - 4);
    std::string_view body = std::string_view(text).substr(close + 5);
    // Drops just the blank line that render_canonical puts before the body, so parsing a canonical
    // text again does not change it. Further blank lines belong to the body.
    if (!body.empty() && body.front() == '\n') body.remove_prefix(1);

    std::optional<std::string> name;
    std::optional<std::string> description;
    // These are views into text, which must stay alive and unchanged until the loops are done.
    std::vector<std::string_view> lines;
    while (!front.empty()) {
        std::size_t nl = front.find('\n');
        // The last line has no newline, since that one was matched as part of the closing mark. A
        // blank line in the middle is kept and fails below for want of a colon.
        if (nl == std::string_view::npos) {
            lines.push_back(front);
            break;
        }
        lines.push_back(front.substr(0, nl));
        front.remove_prefix(nl + 1);
    }
    for (std::string_view line : lines) {
        // Only the first colon separates, so "description: a: b" has the value "a: b".
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(SkillDocumentError::UnknownFrontMatterField);
        std::string key = trimmed(line.substr(0, colon));
        std::optional<std::string> value = read_value(trimmed(line.substr(colon + 1)));
        // A value holding NUL, escaped or as it is, does not read: no stored text can hold it, so such a
        // document is the client's fault rather than the store's, and no canonical text carries one.
        if (!value || value->find('\0') != std::string::npos) return std::unexpected(SkillDocumentError::UnknownFrontMatterField);
        // The test for an earlier value sends a repeated key to the error branch, so neither the
        // first nor the last one silently wins.
        if (key == "name" && !name) {
            name = std::move(*value);
        } else if (key == "description" && !description) {
            description = std::move(*value);
        } else {
            return std::unexpected(SkillDocumentError::UnknownFrontMatterField);
        }
    }
    // A missing field gets the same error as an invalid one, while an unknown or unreadable line
    // was already refused above.
    if (!name) return std::unexpected(SkillDocumentError::InvalidName);
    if (!description) return std::unexpected(SkillDocumentError::InvalidDescription);
    return render_canonical(*name, *description, body);
}

// Writes the fields in a fixed order, spacing and quoting, so the same trimmed values and body
// give the same bytes and therefore the same hash.
std::expected<SkillDocument, SkillDocumentError> render_canonical(std::string_view name_in, std::string_view description_in,
                                                                  std::string_view body_in) {
    std::string name = trimmed(name_in);
    if (!valid_name(name)) return std::unexpected(SkillDocumentError::InvalidName);
    std::string description = trimmed(description_in);
    // Counts Unicode scalar values, not bytes, so 1024 of them can take up to 4096 bytes in UTF-8.
    if (description.empty() || base::unicode::scalar_count(description) > 1024) {
        return std::unexpected(SkillDocumentError::InvalidDescription);
    }
    std::string body = normalize_line_endings(body_in);
    std::string content = "---\nname: ";
    content += name;
    content += "\ndescription: ";
    // Quoting keeps line breaks and quotes of the description inside one line, where read_value
    // can read them back. The name needs none, as valid_name leaves nothing that would have to be
    // escaped.
    base::json::append_quoted(content, description);
    content += "\n---\n\n";
    content += body;
    // The limit covers the finished text, so front matter and escapes count along with the body.
    if (content.size() > kMaxSkillContent) return std::unexpected(SkillDocumentError::ContentTooLarge);
    return SkillDocument{std::move(name), std::move(description), std::move(body), std::move(content)};
}

// Shares its digest with the API tokens; changing that function would make new hashes differ from
// those already stored for the same content.
std::string content_sha256(std::string_view text) { return api_token::digest(text); }

boost::json::object summary_json(const Skill& s) {
    boost::json::object o;
    o["uuid"] = s.uuid.to_string();
    o["slug"] = s.slug;
    o["description"] = s.description;
    o["content_sha256"] = s.content_sha256;
    o["created_at"] = base::time::format_rfc3339(s.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return o;
}

// Needs a skill from a query that reads the content. One from list() has an empty text there,
// which would go out beside the hash of the real content.
boost::json::object detail_json(const Skill& s) {
    boost::json::object o;
    o["uuid"] = s.uuid.to_string();
    o["slug"] = s.slug;
    o["description"] = s.description;
    o["content"] = s.content;
    o["content_sha256"] = s.content_sha256;
    o["created_at"] = base::time::format_rfc3339(s.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(s.updated_at.value);
    return o;
}

namespace {

#define SKILL_COLUMNS                                                                                          \
    "id, uuid, user_id, team_id, repo_id, slug, description, content, content_sha256, status, created_by_id, " \
    "created_at, updated_at"
// List rows leave the content out; an empty text stands in its place.
#define SKILL_LIST_COLUMNS                                                                            \
    "id, uuid, user_id, team_id, repo_id, slug, description, '' as content, content_sha256, status, " \
    "created_by_id, created_at, updated_at"

// One of $1 to $3 is set and the other two are null; insert() sees to that from the single owner
// scope. The status is left to the table.
constexpr const char* kInsert =
    "-- $1 - owning user id or null\n"
    "-- $2 - owning team id or null\n"
    "-- $3 - owning repository id or null\n"
    "-- $4 - slug\n"
    "-- $5 - description\n"
    "-- $6 - canonical content\n"
    "-- $7 - content sha256\n"
    "-- $8 - creator id\n"
    "insert into skill (user_id, team_id, repo_id, slug, description, content, content_sha256, created_by_id)\n"
    "values ($1::bigint, $2::bigint, $3::bigint, $4, $5, $6, $7, $8::bigint)\n"
    "returning " SKILL_COLUMNS;

constexpr const char* kFindByUuid =
    "-- $1 - skill uuid\n"
    "select " SKILL_COLUMNS " from skill where uuid = $1::uuid and status = 'active'";

// A column name cannot be a parameter, so each kind of owner has its own text, here and for the
// lists.
constexpr const char* kFindByUserSlug =
    "-- $1 - user id\n"
    "-- $2 - slug\n"
    "select " SKILL_COLUMNS " from skill where user_id = $1::bigint and slug = $2 and status = 'active'";
constexpr const char* kFindByTeamSlug =
    "-- $1 - team id\n"
    "-- $2 - slug\n"
    "select " SKILL_COLUMNS " from skill where team_id = $1::bigint and slug = $2 and status = 'active'";
constexpr const char* kFindByRepoSlug =
    "-- $1 - repository id\n"
    "-- $2 - slug\n"
    "select " SKILL_COLUMNS " from skill where repo_id = $1::bigint and slug = $2 and status = 'active'";

// The id settles equal slugs, so the order is fixed and paging by offset stays consistent while
// the rows do not change.
constexpr const char* kListByUser =
    "-- $1 - user id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select " SKILL_LIST_COLUMNS
    " from skill where user_id = $1::bigint and status = 'active'\n"
    "order by slug, id limit $2::bigint offset $3::bigint";
constexpr const char* kListByTeam =
    "-- $1 - team id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select " SKILL_LIST_COLUMNS
    " from skill where team_id = $1::bigint and status = 'active'\n"
    "order by slug, id limit $2::bigint offset $3::bigint";
constexpr const char* kListByRepo =
    "-- $1 - repository id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select " SKILL_LIST_COLUMNS
    " from skill where repo_id = $1::bigint and status = 'active'\n"
    "order by slug, id limit $2::bigint offset $3::bigint";

// Each value is kept or replaced on its own, yet they depend on each other: the content carries
// name and description, and the hash is of the content, so a caller should change them together.
// updated_at moves even when all four are null.
constexpr const char* kUpdate =
    "-- $1 - skill id\n"
    "-- $2 - slug or null to keep it\n"
    "-- $3 - description or null to keep it\n"
    "-- $4 - content or null to keep it\n"
    "-- $5 - content sha256 or null to keep it\n"
    "update skill set slug = coalesce($2, slug), description = coalesce($3, description),\n"
    "  content = coalesce($4, content), content_sha256 = coalesce($5, content_sha256), updated_at = now()\n"
    "where id = $1::bigint and status = 'active'\n"
    "returning " SKILL_COLUMNS;

// A second removal finds no active row and so leaves the first one's updated_at alone.
constexpr const char* kDelete =
    "-- $1 - skill id\n"
    "update skill set status = 'deleted', updated_at = now() where id = $1::bigint and status = 'active'\n"
    "returning " SKILL_COLUMNS;

#undef SKILL_COLUMNS
#undef SKILL_LIST_COLUMNS

Skill skill_fields(const pg::Row& r) {
    Skill s;
    s.id = r.get<std::int64_t>("id");
    s.uuid = r.get<pg::Uuid>("uuid");
    s.user_id = r.get<std::optional<UserId>>("user_id");
    s.team_id = r.get<std::optional<TeamId>>("team_id");
    s.repo_id = r.get<std::optional<RepoId>>("repo_id");
    s.slug = r.get<std::string>("slug");
    s.description = r.get<std::string>("description");
    s.content = r.get<std::string>("content");
    s.content_sha256 = r.get<std::string>("content_sha256");
    s.status = r.get<SkillStatus>("status");
    s.created_by_id = r.get<UserId>("created_by_id");
    s.created_at = r.get<DateTime>("created_at");
    s.updated_at = r.get<DateTime>("updated_at");
    return s;
}

// Gives a decoding failure as a value for fetch::one; list() passes skill_fields to fetch::all
// directly.
std::expected<Skill, pg::Error> read_skill(const pg::Row& row) { return pg::decode_row(row, skill_fields); }

// Called once per kind, it spreads a scope over the three owner columns: team 7 gives null, 7,
// null.
template <class T>
std::optional<T> owner_id(const SkillScope& s, SkillScopeKind kind) {
    if (s.kind != kind) return std::nullopt;
    return T{s.id};
}

}  // namespace

Task<Skill> insert(pg::Executor db, const NewSkill& s) {
    std::optional<UserId> user = owner_id<UserId>(s.owner, SkillScopeKind::User);
    std::optional<TeamId> team = owner_id<TeamId>(s.owner, SkillScopeKind::Team);
    std::optional<RepoId> repo = owner_id<RepoId>(s.owner, SkillScopeKind::Repo);
    return fetch::one(db, kInsert, read_skill, user, team, repo, s.slug, s.description, s.content, s.content_sha256, s.created_by_id);
}

Task<Skill> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return fetch::one(db, kFindByUuid, read_skill, uuid); }

Task<Skill> find_by_slug(pg::Executor db, SkillScope owner, std::string_view slug) {
    std::string text(slug);
    // Any kind other than User or Team falls to the repository text, so a new kind needs a branch
    // here and in list().
    const char* sql = owner.kind == SkillScopeKind::User   ? kFindByUserSlug
                      : owner.kind == SkillScopeKind::Team ? kFindByTeamSlug
                                                           : kFindByRepoSlug;
    return fetch::one(db, sql, read_skill, owner.id, text);
}

// The limit goes to the query as given; a caller that wants to know whether more rows follow has
// to ask for one extra itself.
Task<std::vector<Skill>> list(pg::Executor db, SkillScope owner, std::int64_t limit, std::int64_t offset) {
    const char* sql = owner.kind == SkillScopeKind::User ? kListByUser : owner.kind == SkillScopeKind::Team ? kListByTeam : kListByRepo;
    co_return co_await fetch::all(db, sql, skill_fields, owner.id, limit, offset);
}

Task<Skill> update(pg::Executor db, std::int64_t id, const SkillUpdate& c) {
    return fetch::one(db, kUpdate, read_skill, id, c.slug, c.description, c.content, c.content_sha256);
}

Task<Skill> remove(pg::Executor db, std::int64_t id) { return fetch::one(db, kDelete, read_skill, id); }

}  // namespace skill
}  // namespace models
