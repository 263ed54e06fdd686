#pragma once
// The cookie cryptography: AES-256-GCM sealing and HMAC-SHA-256.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::crypto {

using Key32 = std::array<std::uint8_t, 32>;

std::string hmac_sha256(std::string_view key, std::string_view data);
// A key for one purpose derived from a master key, so one master key never serves two ciphers.
Key32 derive_key(std::string_view master, std::string_view purpose);

// nonce (12) || ciphertext || tag (16), with `aad` authenticated but not stored.
std::string seal(const Key32& key, std::string_view plain, std::string_view aad);
std::optional<std::string> open(const Key32& key, std::string_view sealed, std::string_view aad);

bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace base::crypto
