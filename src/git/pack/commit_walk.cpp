/*
 * Walks history from the haves and the wants together and returns the wanted commits that the
 * haves do not reach. Both sides are seeded into one queue; run then takes commits by date, queues
 * their parents and lets the held mark spread down to commits already seen. Commits come from a
 * cache that remembers failed reads as well as parsed ones. The walk keeps pointers into that
 * cache, so the cache must outlive it.
 */
#include "git/pack/commit_walk.hpp"

#include <charconv>
#include <queue>

#include "git/pack/object_reader.hpp"

namespace git::pack {

int64_t commit_date(std::string_view data) {
    size_t at = data.starts_with("committer ") ? 0 : data.find("\ncommitter ");
    if (at == std::string_view::npos) return 0;
    size_t line_end = data.find('\n', at + 1);
    std::string_view line = data.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
    // A name may itself contain '>', so the last one on the line is taken as the end of the
    // address. Parsing then stops at the space before the zone: "> 1700000000 +0200" gives
    // 1700000000.
    size_t gt = line.rfind('>');
    if (gt == std::string_view::npos) return 0;
    std::string_view rest = line.substr(gt + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int64_t when = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), when);
    return ec == std::errc() ? when : 0;
}

const CommitNode* CommitCache::get(const Oid& id) {
    if (auto it = nodes_.find(id); it != nodes_.end()) return &it->second;
    if (missing_.contains(id)) return nullptr;
    CommitNode node;
    if (!reader_.read_commit_head(id, head_) || !parse_commit(head_, node.tree, node.parents)) {
        missing_.emplace(id, true);
        return nullptr;
    }
    node.date = commit_date(head_);
    // An unordered_map keeps its elements in place when it rehashes, so the returned pointer stays
    // valid while later calls add commits.
    return &nodes_.emplace(id, std::move(node)).first->second;
}

namespace {

// Commits taken after the last sent one whose queue holds only held commits: how far a clock may run ahead.
constexpr int kSlop = 5;

struct Mark {
    const CommitNode* node = nullptr;
    bool held = false;
    bool taken = false;  // out of the queue, its parents queued
};

struct Queued {
    int64_t date;
    uint64_t seq;
    Oid id;
    bool operator<(const Queued& o) const {  // newest first, then in the order queued
        // priority_queue puts the greatest element on top, so seq compares the other way round: at
        // equal dates, seq 1 is taken before seq 2.
        return date != o.date ? date < o.date : seq > o.seq;
    }
};

class Walk {
public:
    explicit Walk(CommitCache& commits) : commits_(commits) {}

    // False when the commit does not read.
    bool push(const Oid& id, bool held) {
        auto [it, fresh] = marks_.try_emplace(id);
        Mark& m = it->second;
        if (!fresh) {
            if (held) hold(id);
            return true;
        }
        m.node = commits_.get(id);
        if (!m.node) {
            // Takes back the mark just made: run and hold follow node without a check, so no mark
            // may stay with a null one.
            marks_.erase(it);
            return false;
        }
        m.held = held;
        if (!held) ++interesting_;
        queue_.push({m.node->date, seq_++, id});
        return true;
    }

    std::expected<std::vector<Oid>, WalkFailure> run(const std::stop_token& stop) {
        std::vector<Oid> sent;
        int64_t last_sent_date = 0;
        int slop = kSlop;
        while (!queue_.empty()) {
            if (stop.stop_requested()) return std::unexpected(WalkFailure::Stopped);
            Queued q = queue_.top();
            queue_.pop();
            Mark& m = marks_.at(q.id);
            m.taken = true;
            if (m.held) {
                for (const auto& p : m.node->parents) {
                    auto it = marks_.find(p);
                    if (it != marks_.end()) hold(p);
                    else push(p, true);  // a held parent that does not read holds nothing below it
                }
                if (queue_.empty()) break;
                // The countdown runs only while everything queued is held and older than the last
                // sent commit. Otherwise it starts again at 5, so the fifth such held commit in a
                // row ends the walk.
                if (q_newest() >= last_sent_date || interesting_ > 0) slop = kSlop;
                else if (--slop == 0) break;
                continue;
            }
            --interesting_;
            sent.push_back(q.id);
            last_sent_date = m.node->date;
            for (const auto& p : m.node->parents)
                if (!marks_.contains(p) && !push(p, false)) return std::unexpected(WalkFailure::Walk);
        }
        // hold can reach a commit after it went into sent, so the list is filtered once the marks
        // are final.
        std::erase_if(sent, [&](const Oid& id) { return marks_.at(id).held; });
        return sent;
    }

private:
    int64_t q_newest() const { return queue_.top().date; }

    // Marks a commit held, and everything below it the walk has already seen.
    void hold(const Oid& id) {
        std::vector<Oid> stack{id};
        while (!stack.empty()) {
            Oid c = stack.back();
            stack.pop_back();
            auto it = marks_.find(c);
            // A commit already held ends this branch: its parents have been dealt with, or will be
            // when it leaves the queue.
            if (it == marks_.end() || it->second.held) continue;
            Mark& m = it->second;
            m.held = true;
            if (!m.taken) {
                --interesting_;  // still queued: it no longer keeps the walk going
                continue;        // its parents are marked when it is taken
            }
            for (const auto& p : m.node->parents) stack.push_back(p);
        }
    }

    CommitCache& commits_;
    std::unordered_map<Oid, Mark, OidHash> marks_;
    std::priority_queue<Queued> queue_;
    uint64_t seq_ = 0;
    int64_t interesting_ = 0;  // queued commits not held
};

}  // namespace

std::expected<std::vector<Oid>, WalkFailure> commits_to_send(CommitCache& commits, const std::vector<Oid>& tips,
                                                             const std::vector<Oid>& held, const std::stop_token& stop) {
    Walk walk(commits);
    // The haves go in first, so a tip that is also a have finds its mark and stays held.
    for (const auto& h : held) walk.push(h, true);
    for (const auto& t : tips)
        if (!walk.push(t, false)) return std::unexpected(WalkFailure::Walk);
    return walk.run(stop);
}

}  // namespace git::pack
