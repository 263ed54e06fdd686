#pragma once
// What a push reads for all its references at once: the judgement where the refs move holds the rules it read.
// The many-branch form of a store function beside it (db/branch_protection.hpp), defined with it.
#include <vector>

#include "db/branch_protection.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models::branch_protection {

// `list_for_repo`, each row held (for share) until `tx` ends, locked in the order of their patterns: an edit
// or a removal of one waits for the end of `tx`.
Task<std::vector<BranchProtection>> list_for_repo_held(pg::Executor tx, RepoId repo_id);

}  // namespace models::branch_protection
