#include "git/utils/repo_init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/ref_name.hpp"
#include "git/ref_lock_leftovers.hpp"
#include "runtime/server_marks.hpp"
#include "base/log.hpp"

namespace git::utils {

namespace {

// refs/heads/<name> when the library takes it as a reference name: enough to look a branch up.
std::optional<std::string> branch_ref(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    ensure_libgit2();
    std::string full = "refs/heads/" + std::string(name);
    int valid = 0;
    if (git_reference_name_is_valid(&valid, full.c_str()) != 0 || !valid) return std::nullopt;
    return full;
}

}  // namespace

std::optional<std::string> validate_branch_name(std::string_view name) {
    if (!core::ref_name::is_valid_branch_name(name)) return std::nullopt;
    return branch_ref(name);
}

namespace {

// The library's refusal `rc` as the cause of `k`, with the class and message of its last error.
HeadSyncError head_error(HeadSyncError::Kind k, int rc) {
    const git_error* e = git_error_last();
    return {k, last_error_text(), HeadSyncError::LibraryCause{rc, e ? e->klass : 0}};
}

// A text as its debug form: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

RepoInitError from_head(const HeadSyncError& e) {
    switch (e.kind) {
        case HeadSyncError::Kind::InvalidDefaultBranch: return {RepoInitError::Kind::InvalidDefaultBranch, e.detail};
        case HeadSyncError::Kind::OpenRepo: return {RepoInitError::Kind::OpenRepo, e.detail};
        case HeadSyncError::Kind::ReadHead: return {RepoInitError::Kind::ReadHead, e.detail};
        case HeadSyncError::Kind::UpdateHead: return {RepoInitError::Kind::UpdateHead, e.detail, e.unleased};
    }
    return {RepoInitError::Kind::UpdateHead, e.detail};
}

}  // namespace

std::expected<HeadUpdate, HeadSyncError> set_head(git_repository* repo, std::string_view branch) {
    auto full = validate_branch_name(branch);
    if (!full) return std::unexpected(HeadSyncError{HeadSyncError::Kind::InvalidDefaultBranch, {}, std::nullopt});
    git_reference* raw = nullptr;
    if (int rc = git_reference_lookup(&raw, repo, "HEAD"); rc != 0) return std::unexpected(head_error(HeadSyncError::Kind::ReadHead, rc));
    RefPtr head(raw);
    HeadUpdate up;
    up.target = *full;
    bool symbolic = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC;
    if (symbolic) {
        up.previous = {true, git_reference_symbolic_target(head.get())};
        if (up.previous.value == *full) return up;
    } else {
        const git_oid* id = git_reference_target(head.get());
        if (!id) return std::unexpected(HeadSyncError{HeadSyncError::Kind::ReadHead, "HEAD names no object", std::nullopt});
        up.previous = {false, Oid(*id).hex()};
    }
    // Written under HEAD's lock and only if HEAD still holds what was read, so the later of two concurrent
    // changes fails instead of overwriting. In a server the lock is recorded as a push's are
    // (git/ref_lock_leftovers.hpp), so that one killed while it holds it leaves nothing another cannot take.
    std::string dir = git_repository_commondir(repo);
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    const std::string lock = dir + "HEAD.lock";
    const std::string content = "ref: " + *full + "\n";
    const std::string own = runtime::server_marks::own_id();
    const auto spool = ref_lock_leftovers::spool_of(dir);
    std::optional<ref_lock_leftovers::Record> record;
    auto update_failed = [](std::string why) {
        return std::unexpected(HeadSyncError{HeadSyncError::Kind::UpdateHead, std::move(why), std::nullopt});
    };
    if (!own.empty() && !spool.empty()) {
        auto opened = ref_lock_leftovers::Record::open(spool, dir, own);
        if (!opened) return update_failed(opened.error());
        record.emplace(std::move(*opened));
        if (record->make_lock(lock, content) != 0) return update_failed(fmt::format("failed to lock HEAD: {}", std::strerror(errno)));
    } else {
        int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return update_failed(fmt::format("failed to lock HEAD: {}", std::strerror(errno)));
        const bool written = ref_lock_leftovers::write_all(fd, content);
        if (::close(fd) != 0 || !written) {
            ::unlink(lock.c_str());
            return update_failed("failed to write HEAD's lock");
        }
    }
    git_reference* again_raw = nullptr;
    if (int rc = git_reference_lookup(&again_raw, repo, "HEAD"); rc != 0) {
        ::unlink(lock.c_str());
        return std::unexpected(head_error(HeadSyncError::Kind::UpdateHead, rc));
    }
    RefPtr again(again_raw);
    bool same =
        symbolic
            ? git_reference_type(again.get()) == GIT_REFERENCE_SYMBOLIC && up.previous.value == git_reference_symbolic_target(again.get())
            : git_reference_type(again.get()) == GIT_REFERENCE_DIRECT && Oid(*git_reference_target(again.get())).hex() == up.previous.value;
    if (!same) {
        ::unlink(lock.c_str());
        return update_failed("HEAD changed concurrently");
    }
    // A server whose lease may lapse soon moves nothing (runtime::server_marks::usable).
    if (record && !runtime::server_marks::usable_as(own)) {
        ::unlink(lock.c_str());
        return std::unexpected(
            HeadSyncError{HeadSyncError::Kind::UpdateHead, "this server's lease in the database is not renewed", std::nullopt, true});
    }
    if (::rename(lock.c_str(), (dir + "HEAD").c_str()) != 0) {
        const int err = errno;
        ::unlink(lock.c_str());
        return update_failed(fmt::format("failed to move HEAD: {}", std::strerror(err)));
    }
    up.changed = true;
    return up;
}

std::string debug_text(const HeadSyncError& e) {
    using K = HeadSyncError::Kind;
    std::string_view name = "UpdateHead";
    switch (e.kind) {
        case K::InvalidDefaultBranch: return "InvalidDefaultBranch";
        case K::OpenRepo: name = "OpenRepo"; break;
        case K::ReadHead: name = "ReadHead"; break;
        case K::UpdateHead: name = "UpdateHead"; break;
    }
    const std::string cause =
        e.library ? fmt::format("Error {{ code: {}, klass: {}, message: {} }}", e.library->code, e.library->klass, debug_quoted(e.detail))
                  : debug_quoted(e.detail);
    return fmt::format("{} {{ source: {} }}", name, cause);
}

std::expected<HeadUpdate, HeadSyncError> set_default_branch(const std::string& repo_dir, std::string_view default_branch) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open_ext(&raw, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc != 0)
        return std::unexpected(head_error(HeadSyncError::Kind::OpenRepo, rc));
    RepoPtr repo(raw);
    return set_head(repo.get(), default_branch);
}

std::expected<HeadUpdate, RepoInitError> init_bare_repo(const std::string& repo_dir, std::string_view default_branch) {
    if (!validate_branch_name(default_branch)) return std::unexpected(RepoInitError{RepoInitError::Kind::InvalidDefaultBranch, {}});
    auto finish = [&](git_repository* repo) -> std::expected<HeadUpdate, RepoInitError> {
        auto r = set_head(repo, default_branch);
        if (!r) return std::unexpected(from_head(r.error()));
        return *r;
    };
    if (auto existing = open_bare(repo_dir)) return finish(existing.get());
    std::error_code ec;
    std::filesystem::create_directories(repo_dir, ec);
    if (ec) {
        VOSKARN_ERROR("failed to create repo directory error={}", ec.message());
        return std::unexpected(RepoInitError{RepoInitError::Kind::CreateRepoDirectory, ec.message()});
    }
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_MKPATH;
    opts.initial_head = "main";
    git_repository* raw = nullptr;
    bool empty = std::filesystem::is_empty(repo_dir, ec) && !ec;
    int rc = empty ? git_repository_init_ext(&raw, repo_dir.c_str(), &opts) : -1;
    RepoPtr repo(raw);
    if (rc != 0) {
        std::string why = empty ? last_error_text() : "directory is not empty";
        repo = open_bare(repo_dir);  // another request may have created it meanwhile
        if (!repo) {
            VOSKARN_ERROR("failed to init bare repo error={}", why);
            return std::unexpected(RepoInitError{RepoInitError::Kind::InitBareRepo, why});
        }
    } else if (auto written = write_core_config(repo.get()); !written) {
        // Reported as the failed initialisation it is: a repository without its settings is not made.
        VOSKARN_ERROR("failed to init bare repo error={}", written.error());
        return std::unexpected(RepoInitError{RepoInitError::Kind::InitBareRepo, written.error()});
    }
    return finish(repo.get());
}

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::error_code(err, std::generic_category()).message(); }

// Puts `text` at `path` in one step, by the lock-file protocol every Git writer keeps: written to
// `<path>.lock`, made exclusively so that a lock another writer holds fails this write instead of being
// overwritten, then renamed over the file. On failure the file is untouched and no lock of ours stays.
std::expected<void, std::string> replace_under_lock(const std::string& path, std::string_view text) {
    const std::string lock = path + ".lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error("failed to lock " + lock, errno));
    auto abandon = [&](const std::string& what, int err) {
        ::unlink(lock.c_str());
        return std::unexpected(os_error(what + " " + lock, err));
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return abandon("failed to write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return abandon("failed to write", errno);
    if (::rename(lock.c_str(), path.c_str()) != 0) return abandon("failed to rename", errno);
    return {};
}

}  // namespace

std::expected<void, std::string> write_core_config(git_repository* repo) {
    using ConfigPtr = std::unique_ptr<git_config, Freer<git_config, git_config_free>>;
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) != 0) return std::unexpected(last_error_text());
    const ConfigPtr levels(raw);
    // The repository's own file alone: what the user's or the system's settings say is no fact of this file
    // system, and reading through them would write their values into the repository for good.
    git_config* own = nullptr;
    if (git_config_open_level(&own, levels.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) return std::unexpected(last_error_text());
    const ConfigPtr cfg(own);
    // What the library found of the file system where it created the repository, or what it takes when it
    // wrote nothing: the executable bit and symbolic links kept, letter case and Unicode forms told apart.
    auto probed = [&](const char* key, bool fallback) {
        int value = fallback ? 1 : 0;
        if (git_config_get_bool(&value, cfg.get(), key) != 0) value = fallback ? 1 : 0;
        return value != 0 ? "true" : "false";
    };
    // The whole file: the library wrote nothing but the "core" section into a repository it just created.
    const std::string text = fmt::format(
        "[core]\n\trepositoryformatversion = 0\n\tfilemode = {}\n\tbare = true\n\tlogallrefupdates = false\n"
        "\tsymlinks = {}\n\tignorecase = {}\n\tprecomposeunicode = {}\n",
        probed("core.filemode", true), probed("core.symlinks", true), probed("core.ignorecase", false),
        probed("core.precomposeunicode", false));
    return replace_under_lock(std::string(git_repository_path(repo)) + "config", text);
}

bool branch_exists(git_repository* repo, std::string_view branch) {
    // A lookup, not a write: a branch stored before the rule was tightened is still found.
    auto full = branch_ref(branch);
    if (!full) return false;
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, full->c_str()) != 0) return false;
    git_reference_free(raw);
    return true;
}

}  // namespace git::utils
