/*
 * Builds distinct types out of five small wrapper templates and teaches the database codecs, and
 * for ids and uuids std::hash, to handle them. The tag structs are declared inside the aliases and
 * have no members or storage; they merely make equal wrappers different types. A new identifier
 * therefore needs one alias line and gets its codec from the partial specialisations below.
 */
#pragma once
// Identifier and value types that rows decode into. Each wraps one value of the column's own type with no
// conversion; the tags keep a UserId from being passed where a RepoId is expected.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "pg/types.hpp"

namespace models {

// No plain integer turns into an Id by itself; it has to be written out, as in UserId{5}. A
// default-made Id holds 0, and nothing here marks that as unset.
template <class Tag>
struct Id {
    std::int64_t value = 0;
    // A defaulted <=> also brings a defaulted ==, so ids of one tag can be compared, sorted and
    // used as map keys, while ids of different tags do not compare at all.
    friend auto operator<=>(const Id&, const Id&) = default;
};

template <class Tag>
struct UuidOf {
    pg::Uuid value;
    std::string to_string() const { return value.to_string(); }
    friend auto operator<=>(const UuidOf&, const UuidOf&) = default;
};

template <class Tag>
struct TextOf {
    std::string value;
    friend auto operator<=>(const TextOf&, const TextOf&) = default;
};

template <class Tag>
struct FlagOf {
    bool value = false;
    // Explicit, so a flag works in an "if" or after "!" but does not slip into arithmetic or a
    // plain bool parameter.
    explicit operator bool() const { return value; }
    friend auto operator<=>(const FlagOf&, const FlagOf&) = default;
};

template <class Tag>
struct InstantOf {
    pg::Timestamp value{};
    friend auto operator<=>(const InstantOf&, const InstantOf&) = default;
};

using UserId = Id<struct UserIdTag>;
using TeamId = Id<struct TeamIdTag>;
using RepoId = Id<struct RepoIdTag>;
using RepoPullId = Id<struct RepoPullIdTag>;
using RepoPullReviewId = Id<struct RepoPullReviewIdTag>;
using RepoThreadId = Id<struct RepoThreadIdTag>;
using RepoThreadReplyId = Id<struct RepoThreadReplyIdTag>;
using ContentAttachmentId = Id<struct ContentAttachmentIdTag>;
using FileUploadId = Id<struct FileUploadIdTag>;
using FileUploadGroupId = Id<struct FileUploadGroupIdTag>;
using NamedLockId = Id<struct NamedLockIdTag>;
using LockTicketId = Id<struct LockTicketIdTag>;
using TimerId = Id<struct TimerIdTag>;
using EventId = Id<struct EventIdTag>;

using UserUuid = UuidOf<struct UserUuidTag>;
using TeamUuid = UuidOf<struct TeamUuidTag>;
using FileUploadUuid = UuidOf<struct FileUploadUuidTag>;
using FileUploadGroupUuid = UuidOf<struct FileUploadGroupUuidTag>;
using NamedLockUuid = UuidOf<struct NamedLockUuidTag>;
using LockTicketUuid = UuidOf<struct LockTicketUuidTag>;
using TimerUuid = UuidOf<struct TimerUuidTag>;

using Username = TextOf<struct UsernameTag>;
using Email = TextOf<struct EmailTag>;
using TeamSlug = TextOf<struct TeamSlugTag>;

using IsStaff = FlagOf<struct IsStaffTag>;
using IsActive = FlagOf<struct IsActiveTag>;

using CreatedAt = InstantOf<struct CreatedAtTag>;
using DateTime = InstantOf<struct DateTimeTag>;

}  // namespace models

// Bound and decoded exactly like the value they wrap.
namespace pg {

// This one specialisation covers all aliases over Id. It has to be visible wherever such a type is
// bound or read, so it stands beside the types.
template <class Tag>
struct Codec<models::Id<Tag>> {
    static void encode(const models::Id<Tag>& v, std::string& out) { Codec<std::int64_t>::encode(v.value, out); }
    static std::expected<models::Id<Tag>, Error> decode(std::string_view t) {
        auto v = Codec<std::int64_t>::decode(t);
        // The inner codec's error is handed on unchanged, so a bad number reads the same as it
        // would for a bare 64-bit integer.
        if (!v) return std::unexpected(std::move(v.error()));
        return models::Id<Tag>{*v};
    }
};

template <class Tag>
struct Codec<models::UuidOf<Tag>> {
    static void encode(const models::UuidOf<Tag>& v, std::string& out) { Codec<Uuid>::encode(v.value, out); }
    static std::expected<models::UuidOf<Tag>, Error> decode(std::string_view t) {
        auto v = Codec<Uuid>::decode(t);
        if (!v) return std::unexpected(std::move(v.error()));
        return models::UuidOf<Tag>{*v};
    }
};

// Text needs no parsing: decode copies the view into a string of its own and has no error to
// return. Encode appends to out and keeps what is already there.
template <class Tag>
struct Codec<models::TextOf<Tag>> {
    static void encode(const models::TextOf<Tag>& v, std::string& out) { out += v.value; }
    static std::expected<models::TextOf<Tag>, Error> decode(std::string_view t) { return models::TextOf<Tag>{std::string(t)}; }
};

template <class Tag>
struct Codec<models::FlagOf<Tag>> {
    static void encode(const models::FlagOf<Tag>& v, std::string& out) { Codec<bool>::encode(v.value, out); }
    static std::expected<models::FlagOf<Tag>, Error> decode(std::string_view t) {
        auto v = Codec<bool>::decode(t);
        if (!v) return std::unexpected(std::move(v.error()));
        return models::FlagOf<Tag>{*v};
    }
};

template <class Tag>
struct Codec<models::InstantOf<Tag>> {
    static void encode(const models::InstantOf<Tag>& v, std::string& out) { Codec<Timestamp>::encode(v.value, out); }
    static std::expected<models::InstantOf<Tag>, Error> decode(std::string_view t) {
        auto v = Codec<Timestamp>::decode(t);
        if (!v) return std::unexpected(std::move(v.error()));
        return models::InstantOf<Tag>{*v};
    }
};

}  // namespace pg

// Lets ids serve as keys of unordered containers; equal ids hash equally because both hash and
// comparison look at the value alone.
template <class Tag>
struct std::hash<models::Id<Tag>> {
    std::size_t operator()(const models::Id<Tag>& id) const noexcept { return std::hash<std::int64_t>{}(id.value); }
};

template <class Tag>
struct std::hash<models::UuidOf<Tag>> {
    std::size_t operator()(const models::UuidOf<Tag>& u) const noexcept {
        std::uint64_t h = 0;
        // Each step multiplies by 131 before adding the next byte, so the order of the bytes
        // counts: zeros followed by 1, 2 give 1 * 131 + 2 = 133, zeros followed by 2, 1 give 263.
        // The unsigned product wraps around, which is well defined.
        for (auto b : u.value.bytes) h = h * 131 + b;
        return std::hash<std::uint64_t>{}(h);
    }
};
