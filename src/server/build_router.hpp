#pragma once
// The one router voskarn-server serves: the Git routes without any layer; the REST API, the MCP route and
// the CSRF-wrapped web router inside the body limit, the cookie session and the rate-limiter middleware.
#include "state/app_state.hpp"
#include "base/csrf_settings.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "limits/rate_limiter.hpp"

#include <cstdint>
#include <filesystem>

namespace server {

// The body limit of upload routes: the larger upload limit plus 1 MiB, saturating.
std::uint64_t body_limit(std::uint64_t uploads_max_size, std::uint64_t uploads_max_group_size);

// Puts a copy of the process's one RateLimiter (sharing its caches) into every API, MCP and web request;
// it counts nothing and refuses nothing.
http::Layer rate_limiter_middleware(limits::RateLimiter limiter);

http::Router build_router(http::SessionConfig session, std::filesystem::path static_dir, base::CsrfSettings csrf,
                          core::state::AppState state, std::uint64_t body_limit, http::Layer rate_limiter);

}  // namespace server
