#!/usr/bin/env bash
# scripts/check-layers.sh passes on the tree, and on a copy of it fails for each fault planted in it alone:
# an include or a library link from one layer to a layer above it, a cycle of libraries, a chain of links
# that brings the HTTP frame to the operations, a face that writes
# (a store function that writes whatever its name, a store function new to the check, a statement of the
# face's own, a transaction or unit of work of its own). Each refusal has to name what was planted, so a
# copy that fails for another cause does not pass for the planted one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-layers.sh
work=$(mktemp -d /tmp/voskarn-layers.XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
bash "$check" || { echo "FAIL: the tree itself does not pass" >&2; status=1; }

# Each case plants its fault in a copy of its own and is judged in the background, a few at a time: the
# check reads the whole tree, and one case after another would make the test's time a multiple of the
# machine's load.
cases=0
running=0
most=${VOSKARN_LAYER_CASES_AT_ONCE:-6}
fresh() {  # a copy of the parts of the tree the check reads, for the next case
  cases=$((cases + 1))
  tree=$work/t$cases
  mkdir -p "$tree"
  cp -r "$root/src" "$root/docs" "$root/migrations" "$tree/"
}
judge() {  # judge <function> <args...>: runs an expect_* on the current copy in the background
  if [ "$running" -ge "$most" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  ( "$@" > "$tree.out" 2>&1 || touch "$tree.failed"; rm -rf "$tree" ) </dev/null &
  running=$((running + 1))
}
expect_refused() {  # expect_refused <what> <text the refusal holds>
  local out rc=0
  out=$(bash "$check" "$tree" 2>&1) || rc=$?
  if [ "$rc" = 0 ]; then
    echo "FAIL: $1: the check passed"
    return 1
  elif [[ "$out" != *"$2"* ]]; then
    echo "FAIL: $1: the refusal does not say '$2':"
    echo "$out"
    return 1
  fi
}
expect_passed() {  # expect_passed <what>
  local out
  if ! out=$(bash "$check" "$tree" 2>&1); then
    echo "FAIL: $1: refused:"
    echo "$out"
    return 1
  fi
}
face_file() {  # face_file <path under src/> <body>: a face file calling what the body holds
  cat > "$tree/src/$1" <<EOF
#include "db/lock.hpp"
#include "db/repo_thread.hpp"
#include "db/request_rate_limit.hpp"

namespace planted {
boost::asio::awaitable<void> handle(pg::Executor db) {
$2
    co_return;
}
}  // namespace planted
EOF
}

fresh
judge expect_passed "an untouched copy"

# Store writes whose names begin with no verb of a list: known by their statements.
for call in 'models::repo_thread::soft_delete_reply' 'models::lock::finish_ticket' 'models::lock::clear_holder' \
            'models::request_rate_limit::take_back'; do
  fresh
  face_file api/planted.cpp "    (void)co_await ${call}(db, {}, {});"
  judge expect_refused "a face calling $call" "src/api/planted.cpp:7: calls $call,"
done
# Through a namespace alias, from another face.
fresh
face_file mcp/tools/planted.cpp $'    namespace locks = models::lock;\n    (void)co_await locks::finish_ticket(db, {}, {});'
judge expect_refused "a face calling a store write through an alias" "src/mcp/tools/planted.cpp:8: calls models::lock::finish_ticket,"
# A read of the same store is no write.
fresh
face_file web/planted.cpp '    (void)co_await models::lock::ticket_by_request(db, {}, {});'
judge expect_passed "a face reading a store"
# A store function the check has never seen, named like a read, writing through a statement built of a
# macro: known as a write the moment it exists.
fresh
cat > "$tree/src/db/planted.cpp" <<'EOF'
#include "db/fetch.hpp"

namespace models::planted {
namespace {
#define PLANTED_TABLE "repo"
constexpr const char* kTidy = R"sql(-- $1 - repo ID
update )sql" PLANTED_TABLE R"sql( r set description = '' where r.id = $1)sql";
}  // namespace

boost::asio::awaitable<DbResult<void>> look_at(pg::Executor db, RepoId id) {
    auto n = co_await db.execute(kTidy, id);
    if (!n) co_return db_fail(n.error());
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> glance(pg::Executor db, RepoId id) { co_return co_await look_at(db, id); }
}  // namespace models::planted
EOF
face_file web/planted.cpp '    (void)co_await models::planted::glance(db, {});'
judge expect_refused "a face calling a new store function that writes through another" "src/web/planted.cpp:7: calls models::planted::glance,"
# A store function whose statement calls a writing function of the schema.
fresh
face_file api/planted.cpp '    (void)co_await models::lock::acquire_call(db, {}, {}, {}, {}, {}, {}, {}, {}, {});'
judge expect_refused "a face calling a store function whose statement calls a writing function of the schema" \
  "calls models::lock::acquire_call,"
# A face's own statement, and its own transaction or unit of work.
fresh
face_file api/planted.cpp '    (void)co_await db.execute("DELETE FROM api_token WHERE id = $1", 1);'
judge expect_refused "a face running its own writing statement" "src/api/planted.cpp:7: runs a statement that writes"
fresh
face_file web/planted.cpp '    auto tx = co_await db.begin();'
judge expect_refused "a face beginning a transaction" "src/web/planted.cpp:7: opens a transaction"
fresh
face_file git_http/planted.cpp '    auto uow = co_await ops::UnitOfWork::begin(state);'
judge expect_refused "the Git face beginning a unit of work" "src/git_http/planted.cpp:7: opens a transaction"

# Includes.
fresh
echo '#include "ops/open_repo.hpp"' >> "$tree/src/db/repo.hpp"
judge expect_refused "a store including an operation" "src/db/repo.hpp: includes ops/open_repo.hpp from layer ops, above db"
fresh
echo '#include "runtime/runtime.hpp"' >> "$tree/src/core/paging.hpp"
judge expect_refused "the pure rules including the runtime" "src/core/paging.hpp: includes runtime/runtime.hpp, but core may include only: base"
fresh
echo '#include "api/error.hpp"' >> "$tree/src/mcp/auth.cpp"
judge expect_refused "a face including another face" "src/mcp/auth.cpp: includes api/error.hpp, but mcp may include only"
fresh
echo '#include "git_http/access.hpp"' >> "$tree/src/api/repo.cpp"
judge expect_refused "the REST face including the Git face" "src/api/repo.cpp: includes git_http/access.hpp, but api may include only"
fresh
echo '#include "pg/pool.hpp"' >> "$tree/src/git/merge.cpp"
judge expect_refused "Git reaching the database client" "src/git/merge.cpp: includes pg/pool.hpp, but git may include only"
fresh
echo 'auto planted(auto db) { return models::repo::find_by_id(db, {}); }' >> "$tree/src/git/merge.cpp"
judge expect_refused "Git calling a store function" "(git runs no statement: it is handed the rows)"

# A face telling refusals apart by their code or text.
fresh
face_file api/planted.cpp '    if (models::DbError(models::DbError::Kind::NotFound).code() == "not_found") co_return;'
judge expect_refused "a face comparing a refusal's code" "src/api/planted.cpp:7: compares a refusal's code or text"
fresh
face_file mcp/tools/planted.cpp '    const auto* e = static_cast<const ops::OpError*>(nullptr);
    if ("Not found." != e->message()) co_return;'
judge expect_refused "a face comparing a refusal's text" "src/mcp/tools/planted.cpp:8: compares a refusal's code or text"
# However the code or the text is reached: through a name given to it, a wrapping, a question about its
# content, a table looked up by it, the text an expected's error holds, or the text member of a refusal
# (an expected's error, named or not, a parameter of a refusal's type); in the Git protocol's code too.
while IFS='|' read -r where line body; do
  fresh
  face_file "$where" "$(printf '%b' "$body")"
  judge expect_refused "$where comparing a refusal's code or text: $body" "src/$where:$line: compares a refusal's code or text"
done <<'EOF'
api/planted.cpp|9|    const ops::OpError e = ops::OpError::archived();\n    const auto code = e.code();\n    if (code == "repo_archived") co_return;
web/planted.cpp|10|    ops::OpError op = ops::OpError::archived();\n    std::string message;\n    message = op.message();\n    if ("x" != message) co_return;
mcp/tools/planted.cpp|8|    const auto* e = static_cast<const ops::OpError*>(nullptr);\n    if (e->message().starts_with("Repo")) co_return;
face/planted.cpp|7|    if (std::string_view(ops::OpError::archived().code()) == "repo_archived") co_return;
git_http/planted.cpp|7|    if (ops::OpError::archived().message().find("read-only") != std::string::npos) co_return;
api/planted.cpp|8|    static const std::map<std::string, int> kStatus{{"repo_archived", 403}};\n    if (kStatus.contains(ops::OpError::archived().code())) co_return;
web/planted.cpp|7|    if (std::strcmp(ops::OpError::archived().code().c_str(), "repo_archived") == 0) co_return;
git_http/planted.cpp|8|    std::expected<int, std::string> spooled = 1;\n    if (!spooled && spooled.error() == "failed to create temp file") co_return;
git/protocol/planted.cpp|8|    std::expected<int, std::string> size = 1;\n    if (size.error().ends_with("length.")) co_return;
git/protocol/planted.cpp|7|    auto is_fault = [](std::string_view failure) { return failure == "malformed command"; };\n    (void)is_fault;
api/planted.cpp|9|    std::expected<int, http::Rejection> parts = 1;\n    const auto& r = parts.error();\n    if (r.message == http::kTooManyFileParts) co_return;
web/planted.cpp|8|    std::expected<int, http::Rejection> parts = 1;\n    if (!parts && parts.error().message == "Too many file parts") co_return;
mcp/tools/planted.cpp|7|    auto too_large = [](const http::Rejection& r) { return r.message.starts_with("A file part"); };\n    (void)too_large;
git_http/planted.cpp|9|    const auto e = ops::OpError::archived();\n    auto&& code = e.code();\n    if (code == "repo_archived") co_return;
web/planted.cpp|8|    const WebError error(WebError::Kind::NotFound, "repo_tree");\n    if (error.text() == "repo_tree") co_return;
api/planted.cpp|7|    auto is_archived = [](std::string_view code) { return code == "repo_archived"; };\n    (void)is_archived(ops::OpError::archived().code());
web/planted.cpp|7|    auto is_archived = [](const auto& code) { return code.starts_with("repo_"); };\n    (void)is_archived;
mcp/tools/planted.cpp|7|    if (fmt::format("{}", ops::OpError::archived().code()) == "repo_archived") co_return;
face/planted.cpp|7|    if ("x: " + fmt::format("{}: {}", 1, ops::OpError::archived().message()) != "x") co_return;
api/planted.cpp|7|    if (ops::reason_code(ops::OpError::archived().reason()) == "repo_archived") co_return;
web/planted.cpp|8|    const auto e = ops::OpError::archived();\n    if (reason_code(e.reason()).starts_with("repo")) co_return;
web/planted.cpp|8|    const auto e = ops::OpError::archived();\n    if (e.constraint_name() == "unique_team_member") co_return;
api/planted.cpp|7|    if (models::DbError::constraint("unique_user_email").constraint_name() == "unique_user_email") co_return;
api/planted.cpp|8|    const auto e = ApiError::forbidden("staff_only", "Only available to staff.");\n    if (e.detail().find("staff") != std::string::npos) co_return;
EOF
# Passing a code or a text on, or telling refusals apart by their reason, is no comparison.
fresh
face_file api/planted.cpp $'    const auto e = ops::OpError::archived();\n    if (e.reason() == ops::Reason::Archived) spdlog::info("{} {}", e.code(), e.message());\n    auto text = e.message();\n    (void)answer(text);'
judge expect_passed "a face passing a refusal's text on"
fresh
face_file web/planted.cpp $'    struct Form { std::string message, code; } form;\n    if (form.message.empty() || form.code == "1m") co_return;'
judge expect_passed "a face comparing the members of what is no refusal"

# Links.
fresh
sed -i 's/voskarn_library(NAME git DEPS /voskarn_library(NAME git DEPS voskarn_face /' "$tree/src/git/CMakeLists.txt"
judge expect_refused "Git storage linking the faces' library" "voskarn_git links voskarn_face of layer face, but git may link only"
fresh
sed -i 's/voskarn_library(NAME core DEPS /voskarn_library(NAME core DEPS voskarn_db /' "$tree/src/core/CMakeLists.txt"
judge expect_refused "core and the stores linking each other" "a cycle of libraries: voskarn_core -> voskarn_db -> voskarn_core"
fresh
echo 'target_link_libraries(voskarn_adm PUBLIC voskarn_ops)' >> "$tree/src/adm/CMakeLists.txt"
judge expect_refused "the administration program linking the operations" "voskarn_adm links voskarn_ops of layer ops, but adm may link only"
fresh
sed -i 's/voskarn_library(NAME limits DEPS /voskarn_library(NAME limits DEPS voskarn_http /' "$tree/src/limits/CMakeLists.txt"
judge expect_refused "the limiter bringing the HTTP frame to the operations" \
  "voskarn_ops reaches voskarn_http through voskarn_ops -> voskarn_limits -> voskarn_http, but ops must know nothing of http"
fresh
echo '#include "http/request.hpp"' >> "$tree/src/limits/subject.cpp"
judge expect_refused "the limiter reading a request" "src/limits/subject.cpp: includes http/request.hpp, but limits may include only"
fresh
sed -i 's/^foreach(dir base runtime pg /foreach(dir base pg runtime /' "$tree/src/CMakeLists.txt"
judge expect_refused "the build adding the folders in another order" "src/CMakeLists.txt: adds the folders"
wait
for i in $(seq 1 "$cases"); do
  if [ -e "$work/t$i.failed" ]; then
    cat "$work/t$i.out" >&2
    status=1
  fi
done
exit $status
