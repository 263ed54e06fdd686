#pragma once
// The six Git smart HTTP routes: reference advertisement, upload-pack (clone and fetch) and receive-pack.
#include "http/router.hpp"

namespace git::http {

// Routes under /teams/{team_slug}/{repo_slug}/ and /{username}/{repo_slug}/. They read AppState from the
// request and take no web layers.
::http::Router routes();

}  // namespace git::http
