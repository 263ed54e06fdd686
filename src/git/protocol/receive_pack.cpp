#include "git/protocol/receive_pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "core/ref_name.hpp"
#include "git/protocol/quarantine.hpp"
#include "git/protocol/ref_files.hpp"
#include "git/protocol/text.hpp"
#include "git/ref_lock_leftovers.hpp"
#include "git/ref_transaction.hpp"
#include "base/log.hpp"

namespace git::protocol::v1 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidPktLine = "invalid packet line";
constexpr std::string_view kUnreadableRefName = "ref name is not valid UTF-8";
constexpr std::string_view kShallow = "shallow push not supported";

struct Packet {
    enum class Kind { Data, Flush } kind = Kind::Data;
    std::string payload;
};

// One packet off the body; delimiter and response-end packets are passed over.
std::optional<Packet> read_packet(std::FILE* body) {
    while (true) {
        char head[4];
        if (std::fread(head, 1, 4, body) != 4) return std::nullopt;
        size_t len = 0;
        for (char c : head) {
            int v = base::hex::digit_value(c);
            if (v < 0) return std::nullopt;
            len = len * 16 + static_cast<size_t>(v);
        }
        if (len == 0) return Packet{Packet::Kind::Flush, {}};
        if (len == 1 || len == 2) continue;
        if (len == 3 || len > 65520) return std::nullopt;
        Packet p;
        p.payload.resize(len - 4);
        if (len > 4 && std::fread(p.payload.data(), 1, len - 4, body) != len - 4) return std::nullopt;
        return p;
    }
}

bool is_hex40(std::string_view s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_shallow_line(std::string_view line) {
    for (std::string_view p : {"shallow ", "deepen ", "deepen-since ", "deepen-not ", "unshallow "})
        if (line.starts_with(p)) return true;
    return false;
}

// Parses one command line into `cmds` (capabilities only from the first). Gives the failure text.
std::optional<std::string> parse_command(std::string_view line, std::vector<ReceiveCommand>& cmds, ReceiveCapabilities& caps) {
    size_t nul = line.find('\0');
    std::string_view cmd = line.substr(0, nul);
    std::string_view cap_list = nul == std::string_view::npos ? std::string_view{} : line.substr(nul + 1);
    if (nul == 0) return "invalid old oid";
    size_t sp = cmd.find(' ');
    std::string_view old_hex = cmd.substr(0, sp);
    if (!is_hex40(old_hex)) return "invalid old oid";
    if (sp == std::string_view::npos) return "malformed command";
    std::string_view rest = cmd.substr(sp + 1);
    sp = rest.find(' ');
    std::string_view new_hex = rest.substr(0, sp);
    if (!is_hex40(new_hex)) return "invalid new oid";
    if (sp == std::string_view::npos) return "malformed command";
    rest = rest.substr(sp + 1);
    if (rest.find(' ') != std::string_view::npos) return "malformed command";
    // A name that is not text is unreadable input: stored with replacement characters it would be another
    // name than the one the client sent.
    if (!base::unicode::is_valid_utf8(rest)) return std::string(kUnreadableRefName);

    if (cmds.empty() && !cap_list.empty()) {
        while (!cap_list.empty()) {
            size_t e = cap_list.find(' ');
            std::string_view item = cap_list.substr(0, e);
            if (item == "atomic") caps.atomic = true;
            else if (item == "push-options") caps.push_options = true;
            else if (item == "report-status") caps.report_status = true;
            else if (item.starts_with("object-format=")) caps.object_format = std::string(item.substr(14));
            if (e == std::string_view::npos) break;
            cap_list.remove_prefix(e + 1);
        }
    }
    cmds.push_back(ReceiveCommand{std::string(rest), *Oid::from_hex(old_hex), *Oid::from_hex(new_hex)});
    return std::nullopt;
}

ReceivePackOutcome refuse_all(const std::vector<ReceiveCommand>& cmds, const std::string& reason, bool report) {
    std::vector<CommandResult> results;
    for (const auto& c : cmds) results.push_back({c.name, reason});
    return {write_report_status(results, reason, report), {}};
}

// Whether `ancestor` is in the history of `tip` (a commit is in its own history).
std::optional<bool> reaches(git_repository* repo, const Oid& tip, const Oid& ancestor) {
    if (tip == ancestor) return true;
    int rc = git_graph_descendant_of(repo, tip.ptr(), ancestor.ptr());
    if (rc < 0) return std::nullopt;
    return rc == 1;
}

// Commits in new's history and not in old's, counted up to two; a walk that cannot start counts none.
int count_new_commits(git_repository* repo, const Oid& old_id, const Oid& new_id) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return 0;
    RevwalkPtr walk(raw);
    if (git_revwalk_push(walk.get(), new_id.ptr()) != 0) return 0;
    if (!old_id.is_zero() && git_revwalk_hide(walk.get(), old_id.ptr()) != 0) return 0;
    int count = 0;
    git_oid next;
    while (count < 2 && git_revwalk_next(&next, walk.get()) == 0) ++count;
    return count;
}

enum class RefState { Absent, Present, Unreadable };

RefState read_ref(git_repository* repo, const std::string& name, Oid& target) {
    git_reference* raw = nullptr;
    int rc = git_reference_lookup(&raw, repo, name.c_str());
    if (rc == GIT_ENOTFOUND) return RefState::Absent;
    if (rc != 0) return RefState::Unreadable;
    RefPtr ref(raw);
    const git_oid* t = git_reference_target(ref.get());
    target = t ? Oid(*t) : Oid{};
    return RefState::Present;
}

// Why a command does not fit what its reference now holds, or nothing when it does: the reference moved
// since the client read it (or it read it wrong). Read failures are the caller's to judge.
std::optional<std::string> stale_reason(RefState state, const Oid& current, const ReceiveCommand& c) {
    if (state == RefState::Absent && !c.old_id.is_zero()) return "ref does not exist";
    if (state == RefState::Present && c.old_id.is_zero()) return "ref already exists";
    if (state == RefState::Present && !(current == c.old_id)) return "stale info";
    return std::nullopt;
}

// The references a push's commands need, read once for the whole push as every reader here reads the store:
// for each command's name its loose file, the loose files of the names it would nest in and the loose
// references under it (a broken one still stands in the way of a name), then packed-refs, once, after all of
// them, so that a `git pack-refs` meanwhile hides none; packed-refs is asked by name (a binary search of the
// sorted file Git writes). A push reads what its commands name, not every reference the repository holds.
struct StoredRefs {
    std::unordered_map<std::string, LooseRef> loose;  // every name looked at
    std::vector<std::string> loose_under;             // sorted: the loose references under the commands' names
    std::string packed_bytes;
    std::optional<PackedView> packed;

    // False when the store cannot be read. Only names Git takes for references are looked at.
    bool load(const std::string& commondir, const std::vector<ReceiveCommand>& cmds) {
        base::Fd common(::open(commondir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (common.get() < 0) return false;
        auto look = [&](const std::string& name) -> const LooseRef& {
            auto [at, fresh] = loose.try_emplace(name);
            if (fresh) at->second = read_loose_ref(common.get(), name.c_str());
            return at->second;
        };
        for (const auto& c : cmds) {
            int valid = 0;
            if (!c.name.starts_with("refs/") || git_reference_name_is_valid(&valid, c.name.c_str()) != 0 || !valid) continue;
            if (look(c.name).kind == LooseKind::Directory && !list_under(common.get(), c.name + "/")) return false;
            // The names it would nest in, below its namespace ("refs/heads/a" for "refs/heads/a/b").
            const std::size_t ns = c.name.find('/', 5);
            for (std::size_t slash = c.name.find('/', ns + 1); slash != std::string::npos; slash = c.name.find('/', slash + 1))
                look(c.name.substr(0, slash));
        }
        std::sort(loose_under.begin(), loose_under.end());
        loose_under.erase(std::unique(loose_under.begin(), loose_under.end()), loose_under.end());
        if (!read_packed_bytes(common.get(), packed_bytes)) return false;
        packed.emplace(packed_bytes);
        return !packed->corrupt();
    }

    // The loose references under the directory `dir` ("refs/heads/a/"), whatever they hold.
    bool list_under(int common, const std::string& dir) {
        const int fd = ::openat(common, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return false;
        }
        std::vector<std::string> below;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n == "." || n == ".." || n.ends_with(".lock")) continue;
            std::string name = dir + std::string(n);
            const LooseRef r = read_loose_ref(common, name.c_str(), O_NOFOLLOW);
            if (r.kind == LooseKind::Directory) below.push_back(name + "/");
            else if (r.kind != LooseKind::Missing) loose_under.push_back(std::move(name));
        }
        ::closedir(d);
        for (const auto& b : below)
            if (!list_under(common, b)) return false;
        return true;
    }

    bool holds(const std::string& name) const {
        auto at = loose.find(name);
        if (at != loose.end() && at->second.kind != LooseKind::Missing && at->second.kind != LooseKind::Directory) return true;
        return packed->find(name).has_value();
    }

    // What `name` holds: the loose file over the packed line, a symbolic reference present with no id, a
    // broken file unreadable.
    RefState value(const std::string& name, Oid& target) const {
        auto at = loose.find(name);
        if (at == loose.end()) return RefState::Unreadable;  // never looked at: no command's name
        switch (at->second.kind) {
            case LooseKind::Direct: target = at->second.id; return RefState::Present;
            case LooseKind::Symbolic: target = Oid{}; return RefState::Present;
            case LooseKind::Broken: return RefState::Unreadable;
            case LooseKind::Missing:
            case LooseKind::Directory: break;
        }
        auto line = packed->find(name);
        if (packed->corrupt()) return RefState::Unreadable;
        if (!line) return RefState::Absent;
        target = line->id;
        return RefState::Present;
    }

    // The first reference under `inside` ("refs/heads/a/") that `skip` does not name, or nothing.
    template <typename Skip>
    std::optional<std::string> first_under(const std::string& inside, Skip&& skip) const {
        for (auto at = std::lower_bound(loose_under.begin(), loose_under.end(), inside); at != loose_under.end() && at->starts_with(inside);
             ++at)
            if (!skip(*at)) return *at;
        std::optional<std::string> found;
        packed->each_under(inside, [&](const PackedView::Line& l) {
            if (skip(std::string(l.name))) return true;
            found = std::string(l.name);
            return false;
        });
        return found;
    }
};

// The names a push claims and frees, against the names the store holds: which reference cannot live beside
// a new one, one being a file where the other needs a directory. The store itself cannot hold both, and
// packed refs would not even stop it. Each question costs a few lookups in sorted sets, whatever the
// number of references.
struct NameSpace {
    std::string commondir;
    const std::vector<ReceiveCommand>* commands;
    std::optional<StoredRefs> stored;  // read once, at the first question
    bool unreadable = false;
    std::set<std::string, std::less<>> claimed;  // names accepted commands of this push will leave pointing somewhere
    std::unordered_set<std::string> freed;       // names accepted commands of this push remove

    const StoredRefs* store() {
        if (!stored && !unreadable) {
            stored.emplace();
            unreadable = !stored->load(commondir, *commands);
            if (unreadable) stored.reset();
        }
        return stored ? &*stored : nullptr;
    }

    RefState value(const std::string& name, Oid& target) {
        const StoredRefs* s = store();
        return s ? s->value(name, target) : RefState::Unreadable;
    }

    // A reference that `name` would nest in or that would nest in it, or a name this push already claimed.
    // Empty: no clash.
    std::expected<std::string, std::string> clashing_ref(const std::string& name) {
        const StoredRefs* s = store();
        if (!s) return std::unexpected(std::string("failed to read ref"));
        // Enclosing names below the namespace ("refs/heads/a" for "refs/heads/a/b/c"); refs/heads itself is no ref.
        const std::size_t ns = name.find('/', 5);
        for (std::size_t slash = name.find('/', ns + 1); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string outer = name.substr(0, slash);
            if (claimed.contains(outer) || (!freed.contains(outer) && s->holds(outer))) return outer;
        }
        const std::string inside = name + "/";
        if (auto c = claimed.lower_bound(inside); c != claimed.end() && c->starts_with(inside)) return *c;
        auto under = s->first_under(inside, [&](const std::string& n) { return freed.contains(n); });
        if (s->packed->corrupt()) return std::unexpected(std::string("failed to read ref"));
        return under ? *under : std::string();
    }
};

// What a command's objects are, worked out once its pack is in (the costly walks), whatever the rules that
// judge it later: the reason its new object fails, or the facts the fast-forward and single-commit rules read.
ObjectFacts object_facts(git_repository* repo, const ReceiveCommand& c, SeenObjects& seen) {
    ObjectFacts f;
    if (c.new_id.is_zero()) return f;
    if (c.name.starts_with("refs/tags/")) {
        f.after_rules = check_tag_target(repo, c.new_id, seen);
        return f;
    }
    if (!c.name.starts_with("refs/heads/")) return f;
    git_commit* craw = nullptr;
    if (git_commit_lookup(&craw, repo, c.new_id.ptr()) != 0) {
        f.before_rules = "target is not a commit";
        return f;
    }
    CommitPtr commit(craw);
    if (!c.old_id.is_zero()) {
        auto r = reaches(repo, c.new_id, c.old_id);
        if (!r) {
            f.before_rules = "failed to check ancestry";
            return f;
        }
        f.fast_forward = *r;
    }
    f.new_commits = count_new_commits(repo, c.old_id, c.new_id);
    f.after_rules = check_commit_graph(repo, c.old_id, c.new_id, seen);
    return f;
}

struct Validator {
    git_repository* repo;
    std::string_view default_branch;
    const RefJudge& judge_ref;
    NameSpace names;
    bool transaction_refusal = false;  // what judge() last refused, it refused as the transaction would

    // The rejection reason, or nothing when the command may be applied. `repeat`: an earlier command of the
    // list names the same reference, which Git's receive-pack refuses once the command passed its other
    // checks: the name cannot move twice in one push.
    // `at_transaction`: the refusal is one Git's receive-pack finds only as its reference transaction commits (a
    // value gone stale, names that clash, a name twice), which fails an atomic push as a whole.
    std::optional<std::string> check(const ReceiveCommand& c, const ObjectFacts& facts, bool repeat, bool atomic, bool& at_transaction) {
        transaction_refusal = false;
        auto reason = judge(c, facts);
        if (!reason && repeat) {
            reason = atomic ? "atomic transaction failed" : "failed to update ref";
            transaction_refusal = true;
        }
        at_transaction = reason && transaction_refusal;
        if (!reason && !c.new_id.is_zero()) names.claimed.insert(c.name);
        if (!reason && c.new_id.is_zero() && !c.old_id.is_zero()) names.freed.insert(c.name);
        return reason;
    }

    std::optional<std::string> judge(const ReceiveCommand& c, const ObjectFacts& facts) {
        if (c.name == "HEAD") return "updates to HEAD are not supported";
        bool branch = c.name.starts_with("refs/heads/");
        bool tag = c.name.starts_with("refs/tags/");
        if (!branch && !tag) return "ref not allowed";
        int valid = 0;
        if (git_reference_name_is_valid(&valid, c.name.c_str()) != 0 || !valid) return "invalid ref name";
        bool deletion = c.new_id.is_zero();
        // A branch is written only under a name every face accepts; one named before the rule can still go.
        if (branch && !deletion && !core::ref_name::is_valid_branch_name(std::string_view(c.name).substr(11))) return "invalid ref name";
        if (branch && deletion && c.name == "refs/heads/" + std::string(default_branch)) return "deleting default branch is not allowed";

        Oid current;
        const RefState state = names.value(c.name, current);
        if (state == RefState::Unreadable) return "failed to read ref";
        transaction_refusal = true;
        if (auto stale = stale_reason(state, current, c)) return stale;
        if (state == RefState::Absent && !deletion) {
            auto clash = names.clashing_ref(c.name);
            if (!clash) return clash.error();
            if (!clash->empty()) return "ref name conflicts with " + *clash;
        }
        transaction_refusal = false;

        RefTerms terms = judge_ref(c.name);
        if (terms.refused) return terms.refused;
        if (deletion) return std::nullopt;
        if (tag) return facts.after_rules;
        if (facts.before_rules) return facts.before_rules;
        if (!c.old_id.is_zero() && !facts.fast_forward && terms.unless_fast_forward) return terms.unless_fast_forward;
        if (terms.unless_one_commit && facts.new_commits != 1) return terms.unless_one_commit;
        return facts.after_rules;
    }
};

// Applies every edit under one lock set: each reference is locked, and the transaction compares its value
// with what the command expected under the lock, so a push racing ours on the same reference fails the whole
// set instead of losing an update (a reference named twice never gets here: the repeat is refused).
// Nothing is applied unless every edit can be. Removals are locked first: a reference set where a removed
// one stands (refs/heads/a/b for a removed refs/heads/a) takes its place once it is gone. The locks hold no
// descriptor, so the set may be as large as the push; they are recorded under the servers' spool, so that
// those of a killed server can be told and removed. The error is why the set failed, and what moved before.
std::expected<void, RefTransaction::CommitFailure> apply_edits(git_repository* repo, const std::vector<const ReceiveCommand*>& edits) {
    const std::string commondir = git_repository_commondir(repo);
    RefTransaction tx(commondir, ref_lock_leftovers::spool_of(commondir));
    using Action = RefTransaction::Action;
    std::vector<RefTransaction::Edit> locks;
    locks.reserve(edits.size());
    for (const bool removals : {true, false})
        for (const auto* c : edits) {
            if (c->new_id.is_zero() != removals) continue;
            const Action action = !removals             ? Action::Set
                                  : c->old_id.is_zero() ? Action::Keep  // nothing there to delete
                                                        : Action::Remove;
            locks.push_back(RefTransaction::Edit{c->name, action, c->new_id, c->old_id});
        }
    if (auto locked = tx.lock_all(locks); !locked) return std::unexpected(RefTransaction::CommitFailure{std::move(locked.error()), {}});
    return tx.commit();
}

// An applied command as the push reports it.
UpdatedRef updated_ref(git_repository* repo, const ReceiveCommand& c) {
    UpdatedRef u{c.name, c.old_id.hex(), c.new_id.hex(), false};
    if (c.name.starts_with("refs/heads/") && !c.old_id.is_zero() && !c.new_id.is_zero()) {
        auto r = reaches(repo, c.new_id, c.old_id);
        u.forced = r.has_value() && !*r;
    }
    return u;
}

std::unexpected<ReceiveFailure> request_fault(std::string_view message) {
    return std::unexpected(ReceiveFailure{ReceiveFailure::Kind::Request, std::string(message)});
}

std::unexpected<ReceiveFailure> server_fault(std::string_view message) {
    return std::unexpected(ReceiveFailure{ReceiveFailure::Kind::Server, std::string(message)});
}

}  // namespace

std::expected<Intake, ReceiveFailure> take_in_push(std::FILE* body, git_repository* repo) {
    std::vector<ReceiveCommand> cmds;
    ReceiveCapabilities caps;
    bool shallow = false;
    while (true) {
        auto p = read_packet(body);
        if (!p) return request_fault(kInvalidPktLine);
        if (p->kind == Packet::Kind::Flush) break;
        std::string_view line = trim_trailing_ws(p->payload);
        if (line.empty()) continue;
        if (is_shallow_line(line)) {
            shallow = true;
            continue;
        }
        if (auto err = parse_command(line, cmds, caps)) return request_fault(*err);
    }
    if (shallow) return refuse_all(cmds, std::string(kShallow), caps.report_status);
    if (caps.object_format && *caps.object_format != "sha1")
        return refuse_all(cmds, "unsupported object format " + *caps.object_format, caps.report_status);
    if (caps.push_options) {
        while (true) {
            auto p = read_packet(body);
            if (!p) return request_fault(kInvalidPktLine);
            if (p->kind == Packet::Kind::Flush) break;
        }
    }

    off_t pos = ::ftello(body);
    if (pos < 0 || ::fseeko(body, 0, SEEK_END) != 0) return server_fault("invalid pack data");
    off_t end = ::ftello(body);
    if (end < 0) return server_fault("invalid pack data");
    std::int64_t pack_len = std::max<std::int64_t>(0, end - pos);

    if (cmds.empty()) {
        if (pack_len == 0 && end < 5) return ReceivePackOutcome{};
        return request_fault("no commands provided");
    }

    TakenPush taken{std::move(cmds), caps, std::nullopt};
    if (pack_len > 0) {
        std::vector<Oid> tips;
        for (const auto& c : taken.commands)
            if (!c.new_id.is_zero()) tips.push_back(c.new_id);
        auto intake = take_in_pack(repo, body, pos, pack_len, tips);
        if (!intake) {
            if (auto* refused = std::get_if<IntakeRefused>(&intake.error()))
                return refuse_all(taken.commands, refused->message, taken.caps.report_status);
            return server_fault(std::get<IntakeFailed>(intake.error()).message);
        }
        taken.quarantine.emplace(std::move(*intake));
    }
    SeenObjects seen = taken.quarantine ? std::move(taken.quarantine->complete()) : SeenObjects{};
    // Commands that move references between the same two objects (many branches to one tip) have the same
    // facts: each pair is walked once.
    std::unordered_map<std::string, std::size_t> walked;
    for (const auto& c : taken.commands) {
        const char kind = c.name.starts_with("refs/tags/") ? 't' : c.name.starts_with("refs/heads/") ? 'h' : 'o';
        auto [at, fresh] = walked.try_emplace(kind + c.old_id.hex() + c.new_id.hex(), taken.facts.size());
        taken.facts.push_back(fresh ? object_facts(repo, c, seen) : taken.facts[at->second]);
    }
    return taken;
}

ReceivePackOutcome refuse_push(const TakenPush& push, std::string_view reason) {
    std::vector<CommandResult> results;
    for (const auto& c : push.commands) results.push_back({c.name, std::string(reason)});
    return {write_report_status(results, std::nullopt, push.caps.report_status), {}};
}

std::expected<ReceivePackOutcome, ReceiveFailure> receive_pack(std::FILE* body, git_repository* repo, std::string_view default_branch,
                                                               const RefJudge& judge) {
    auto taken = take_in_push(body, repo);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (auto* answered = std::get_if<ReceivePackOutcome>(&*taken)) return std::move(*answered);
    return apply_push(std::get<TakenPush>(*taken), repo, default_branch, judge);
}

std::expected<ReceivePackOutcome, ReceiveFailure> apply_push(TakenPush& push, git_repository* repo, std::string_view default_branch,
                                                             const RefJudge& judge) {
    const std::vector<ReceiveCommand>& cmds = push.commands;
    const ReceiveCapabilities& caps = push.caps;
    std::optional<Quarantine>& quarantine = push.quarantine;
    Validator v{repo, default_branch, judge, NameSpace{git_repository_commondir(repo), &cmds, {}, false, {}, {}}};
    std::vector<CommandResult> results(cmds.size());
    // Which refusals are the reference transaction's own (Validator::check).
    std::vector<bool> at_commit(cmds.size());
    // The commands naming a reference an earlier command of the list already names.
    std::vector<bool> repeats(cmds.size());
    {
        std::unordered_set<std::string_view> named;
        for (size_t i = 0; i < cmds.size(); ++i) repeats[i] = !named.insert(cmds[i].name).second;
    }
    // Removals first, whatever their place in the push: a name a removal frees is free for a new reference
    // of this push (the whole set is applied together).
    for (const bool removals : {true, false})
        for (size_t i = 0; i < cmds.size(); ++i)
            if (cmds[i].new_id.is_zero() == removals) {
                bool at_transaction = false;
                results[i] = {cmds[i].name, v.check(cmds[i], push.facts[i], repeats[i], caps.atomic, at_transaction)};
                at_commit[i] = at_transaction;
            }

    if (caps.atomic) {
        // Nothing moves, answered as Git's receive-pack answers: the first command refused for itself keeps its
        // reason and every other is "atomic push failure"; failing that, a refusal of the transaction's own (a
        // stale value, a clash, a name twice) fails it as a whole, "atomic transaction failed" for every command.
        // A command whose object is missing is refused like any other, where Git would still move the rest: all
        // or nothing is what the client asked.
        std::size_t own = 0;
        while (own < results.size() && (!results[own].reason || at_commit[own])) ++own;
        if (own < results.size()) {
            for (std::size_t i = 0; i < results.size(); ++i)
                if (i != own) results[i].reason = "atomic push failure";
            return ReceivePackOutcome{write_report_status(results, std::nullopt, caps.report_status), {}};
        }
        if (std::any_of(results.begin(), results.end(), [](const auto& r) { return r.reason.has_value(); })) {
            for (auto& r : results) r.reason = "atomic transaction failed";
            return ReceivePackOutcome{write_report_status(results, std::nullopt, caps.report_status), {}};
        }
    }
    std::vector<const ReceiveCommand*> edits;
    for (size_t i = 0; i < cmds.size(); ++i)
        if (!results[i].reason) edits.push_back(&cmds[i]);
    if (edits.empty()) return ReceivePackOutcome{write_report_status(results, std::nullopt, caps.report_status), {}};

    fs::path objects = fs::path(git_repository_path(repo)) / "objects";
    if (quarantine)
        if (auto err = move_pack_into_store(*quarantine, objects)) return server_fault(*err);
    // A pack moved into the store stays there when the references cannot be updated: another push may
    // already be using objects of an identical pack, and unreferenced objects are harmless.
    // A branch's move was judged from its facts: it was forced when it was no fast-forward.
    auto told = [&](const ReceiveCommand& c) {
        UpdatedRef u{c.name, c.old_id.hex(), c.new_id.hex(), false};
        if (c.name.starts_with("refs/heads/") && !c.old_id.is_zero() && !c.new_id.is_zero())
            u.forced = !push.facts[static_cast<std::size_t>(&c - cmds.data())].fast_forward;
        return u;
    };
    if (auto applied = apply_edits(repo, edits); !applied) {
        VOSKARN_ERROR("failed to edit references error={} moved_refs={}", applied.error().why, applied.error().moved.size());
        ReceiveFailure failure{ReceiveFailure::Kind::Server, "failed to edit references", {}};
        const std::unordered_set<std::string> moved(applied.error().moved.begin(), applied.error().moved.end());
        for (const auto* c : edits)
            if (moved.contains(c->name)) failure.moved.push_back(told(*c));
        return std::unexpected(std::move(failure));
    }

    ReceivePackOutcome out;
    for (const auto* c : edits) {
        if (c->old_id.is_zero() && c->new_id.is_zero()) continue;
        out.updated.push_back(told(*c));
    }
    out.report = write_report_status(results, std::nullopt, caps.report_status);
    return out;
}

std::expected<std::vector<UpdatedRef>, std::string> updates_in_place(git_repository* repo, const std::vector<ReceiveCommand>& commands,
                                                                     const std::vector<std::optional<Oid>>& held_after) {
    std::vector<const ReceiveCommand*> holding;
    // A command that leaves its ref as it was holds its new value whether or not the transaction ran: only a
    // command that changed its ref shows that it did, and the transaction applies all of its edits or none.
    bool ran = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const ReceiveCommand& c = commands[i];
        if (c.old_id.is_zero() && c.new_id.is_zero()) continue;
        Oid current;
        RefState state;
        if (i < held_after.size() && held_after[i]) {
            current = *held_after[i];
            state = current.is_zero() ? RefState::Absent : RefState::Present;
        } else {
            state = read_ref(repo, c.name, current);
        }
        if (state == RefState::Unreadable) return std::unexpected(last_error_text());
        const bool holds_new = c.new_id.is_zero() ? state == RefState::Absent : state == RefState::Present && current == c.new_id;
        if (!holds_new) continue;
        holding.push_back(&c);
        if (c.old_id != c.new_id) ran = true;
    }
    std::vector<UpdatedRef> out;
    if (!ran) return out;
    for (const auto* c : holding) out.push_back(updated_ref(repo, *c));
    return out;
}

}  // namespace git::protocol::v1
