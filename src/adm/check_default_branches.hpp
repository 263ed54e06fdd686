#pragma once
// check-default-branches: every stored repository (whatever its status or flag) whose default branch breaks
// the branch name rule of the faces, one line each on standard output; fails when there is any. Such a value
// was accepted before the rule held, and it leaves HEAD unreadable for Git.
#include <boost/asio/awaitable.hpp>

#include "adm/cli.hpp"
#include "adm/error.hpp"

namespace adm::check_default_branches {

boost::asio::awaitable<AdmResult<>> check_default_branches(cli::CheckDefaultBranchesArgs args);

}  // namespace adm::check_default_branches
