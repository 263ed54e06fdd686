#pragma once
// Whose actions a rate-limit counter counts: a user, or a client address for callers not identified as a
// user. The key bytes (16 for a user's UUID or an IPv6 address, 4 for IPv4) are what the counter rows store;
// they carry no kind, so a user's pings counted through any face share one counter.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/ids.hpp"

namespace limits::subject {

// An IPv4 or IPv6 address. An IPv4 address written in IPv6 form (::ffff:a.b.c.d) stays IPv6.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    // Dotted IPv4 (four parts of 1 to 3 digits, at most 255, no leading zero) or IPv6 text without
    // brackets, zone, prefix length or port; nothing else.
    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // The address bytes in network order: 4 or 16.
    std::string key_bytes() const;
    std::string text() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

class RateLimitSubject {
public:
    static RateLimitSubject user(const models::UserUuid& uuid);
    static RateLimitSubject anonymous(const IpAddress& address);
    // A name typed by a client (a sign-in identifier), counted by the first 16 bytes of a keyed SHA-256 digest so
    // that any text makes a key of fixed length. Never exempt.
    static RateLimitSubject named(std::string_view name);

    const std::string& key_bytes() const { return key_; }
    bool is_user() const { return !address_; }
    // The client address of an Anonymous subject.
    const std::optional<IpAddress>& address() const { return address_; }
    // User(UserUuid(<uuid>)) or Anonymous(<address>).
    std::string kind_debug() const;

private:
    std::string key_;
    std::optional<IpAddress> address_;
    std::string debug_;
};

// Per process: which user an API token belonged to, fresh for 300 whole seconds after it was stored. Bounded:
// a store into a full cache first evicts the entry stored earliest. The lock is held for one lookup or one
// store only, never across a database read.
class ApiTokenCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kCapacity = 10000;
    static constexpr std::int64_t kFreshSeconds = 300;

    explicit ApiTokenCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    std::optional<models::UserUuid> lookup(std::string_view token) const { return lookup(token, Clock::now()); }
    void store(std::string token, models::UserUuid user) { store(std::move(token), user, Clock::now()); }

    // The same with the clock reading given.
    std::optional<models::UserUuid> lookup(std::string_view token, Clock::time_point now) const;
    void store(std::string token, models::UserUuid user, Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        models::UserUuid user;
        Clock::time_point stored_at;
    };
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace limits::subject
