#pragma once
// The settings of the CSRF layer, made once per start (a fresh salt and key each time) and copied into
// AppState.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace base {

struct CsrfSettings {
    std::string cookie_name = "Csrf_Token";
    bool prefix_with_host = false;
    std::string cookie_path = "/";
    std::optional<std::string> cookie_domain;
    bool http_only = true;
    bool secure = false;
    std::string same_site = "Lax";
    std::chrono::seconds lifetime{21600};
    std::size_t token_length = 32;
    std::string salt;                                 // 32 letters and digits
    std::optional<std::array<std::uint8_t, 64>> key;  // drawn at every start

    // The start-up values with a fresh salt and key.
    static CsrfSettings generate();
};

}  // namespace base
