#pragma once
// Skill documents: SKILL.md texts for agents, owned by exactly one user, team or repository. A document is a
// front matter block of `name` and `description` followed by a Markdown body; what is stored is always the
// canonical rendering of the three fields, with its SHA-256 beside it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct SkillDocument {
    std::string name;         // trimmed; lower-case kebab case of 1 to 64 bytes
    std::string description;  // trimmed; 1 to 1024 characters
    std::string body;         // line endings normalised, never trimmed
    std::string content;      // the canonical text, at most kMaxSkillContent bytes
};

enum class SkillDocumentError {
    MissingFrontMatter,
    UnknownFrontMatterField,
    InvalidName,
    InvalidDescription,
    ContentTooLarge,
};

inline constexpr std::size_t kMaxSkillContent = 262144;

enum class SkillScopeKind { User, Team, Repo };

struct SkillScope {
    SkillScopeKind kind;
    std::int64_t id = 0;  // the owning user's, team's or repository's id
    friend bool operator==(const SkillScope&, const SkillScope&) = default;
};

struct Skill {
    std::int64_t id = 0;
    pg::Uuid uuid;
    std::optional<UserId> user_id;
    std::optional<TeamId> team_id;
    std::optional<RepoId> repo_id;
    std::string slug;
    std::string description;
    std::string content;  // empty in list rows
    std::string content_sha256;
    SkillStatus status = SkillStatus::Active;
    UserId created_by_id;
    DateTime created_at;
    DateTime updated_at;

    // Aborts on a row without exactly one owner (the table's check constraint forbids it).
    SkillScope scope() const;
};

// Absent values keep the stored ones.
struct SkillUpdate {
    std::optional<std::string> slug;
    std::optional<std::string> description;
    std::optional<std::string> content;
    std::optional<std::string> content_sha256;
};

namespace skill {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// The message of each document error.
std::string_view message(SkillDocumentError e);

// Every CR LF becomes LF, then every remaining CR becomes LF.
std::string normalize_line_endings(std::string_view text);
std::expected<SkillDocument, SkillDocumentError> parse_document(std::string_view text);
std::expected<SkillDocument, SkillDocumentError> render_canonical(std::string_view name, std::string_view description,
                                                                  std::string_view body);
// 64 lower-case hexadecimal digits.
std::string content_sha256(std::string_view text);

// Keys uuid, slug, description, content, content_sha256, created_at, updated_at.
boost::json::object detail_json(const Skill& skill);
// The same without content.
boost::json::object summary_json(const Skill& skill);

struct NewSkill {
    SkillScope owner;
    std::string slug;
    std::string description;
    std::string content;
    std::string content_sha256;
    UserId created_by_id;
};

Task<Skill> insert(pg::Executor db, const NewSkill& skill);
// Active skills only; slugs compare exactly.
Task<Skill> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);
Task<Skill> find_by_slug(pg::Executor db, SkillScope owner, std::string_view slug);
// Active skills of the owner by slug, then id; the rows carry no content.
Task<std::vector<Skill>> list(pg::Executor db, SkillScope owner, std::int64_t limit, std::int64_t offset);
// Active rows only; NotFound otherwise.
Task<Skill> update(pg::Executor db, std::int64_t id, const SkillUpdate& change);
Task<Skill> remove(pg::Executor db, std::int64_t id);

}  // namespace skill
}  // namespace models
