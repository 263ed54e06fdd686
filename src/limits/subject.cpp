/*
 * Makes the byte keys that rate-limit counters are kept under, and remembers for a short while
 * which user a token belonged to. Address text goes through parse into a fixed byte array, and the
 * part its family uses becomes the key. The cache's map is shared between threads and is touched
 * only under its mutex, with the clock reading handed in by the caller.
 */
#include "limits/subject.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "base/crypto.hpp"

namespace limits::subject {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton refuses leading zeros in IPv4 parts, brackets, zones, prefixes and ports.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton reads up to a terminating zero, which a string_view need not have.
    std::string s(text);
    IpAddress a;
    if (s.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
        return a;
    }
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::string IpAddress::key_bytes() const { return std::string(reinterpret_cast<const char*>(bytes.data()), v6 ? 16 : 4); }

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    // The buffer fits the longest text of either family.
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

RateLimitSubject RateLimitSubject::user(const models::UserUuid& uuid) {
    RateLimitSubject s;
    s.key_.assign(reinterpret_cast<const char*>(uuid.value.bytes.data()), uuid.value.bytes.size());
    s.debug_ = "User(UserUuid(" + uuid.value.to_string() + "))";
    return s;
}

RateLimitSubject RateLimitSubject::anonymous(const IpAddress& address) {
    RateLimitSubject s;
    s.key_ = address.key_bytes();
    s.address_ = address;
    s.debug_ = "Anonymous(" + address.text() + ")";
    return s;
}

RateLimitSubject RateLimitSubject::named(std::string_view name) {
    RateLimitSubject s;
    s.key_ = base::crypto::hmac_sha256("voskarn rate limit subject", name).substr(0, 16);
    s.debug_ = "Named";
    return s;
}

std::string RateLimitSubject::kind_debug() const { return debug_; }

std::optional<models::UserUuid> ApiTokenCache::lookup(std::string_view token, Clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(token));
    if (it == entries_.end()) return std::nullopt;
    // The caller reads the clock before the lock is taken, so another thread's entry may carry a
    // later stamp; its age then counts as zero.
    auto elapsed = now > it->second.stored_at ? now - it->second.stored_at : Clock::duration::zero();
    // The cast drops fractions: 300.9 s still hits, 301 s misses. A stale entry stays until it is
    // overwritten or evicted.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > kFreshSeconds) return std::nullopt;
    return it->second.user;
}

void ApiTokenCache::store(std::string token, models::UserUuid user, Clock::time_point now) {
    std::lock_guard lock(mu_);
    // With a capacity of 0 the empty test keeps erase away from end(), and one entry is still
    // held.
    if (!entries_.empty() && entries_.size() >= capacity_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.stored_at < oldest->second.stored_at) oldest = it;
        }
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(std::move(token), Entry{user, now});
}

std::size_t ApiTokenCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace limits::subject
