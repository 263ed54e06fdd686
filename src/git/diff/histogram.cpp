// Histogram diff: anchor on the longest common run that contains the rarest shared lines of the old side,
// then diff what lies before and after it the same way.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "git/diff/engine.hpp"

namespace git::diff::engine {
namespace {

// A line seen more often than this in one stretch of the old side is no anchor; when every shared line
// is that frequent the stretch goes to the classic diff.
constexpr unsigned kMaxChainLength = 64;

// One stretch of both sides, 1-based line numbers, counts may be 0.
struct Region {
    long line1, count1, line2, count2;
};

struct Lcs {
    long begin1 = 0, end1 = 0, begin2 = 0, end2 = 0;
};

class Histogram {
public:
    Histogram(Side a, Side b, std::size_t token_count) : a_(a), b_(b), stamp_(token_count, 0), record_of_(token_count, 0) {}

    void run() {
        std::vector<Region> todo{{1, static_cast<long>(a_.tokens.size()), 1, static_cast<long>(b_.tokens.size())}};
        // The stretches never overlap, so the order in which they are done changes nothing.
        while (!todo.empty()) {
            Region r = todo.back();
            todo.pop_back();
            step(r, todo);
        }
    }

private:
    struct Record {
        long ptr;      // first line of the stretch with this text
        unsigned cnt;  // how often it occurs in the stretch
    };

    Token ta(long line) const { return a_.tokens[static_cast<std::size_t>(line - 1)]; }
    Token tb(long line) const { return b_.tokens[static_cast<std::size_t>(line - 1)]; }

    void mark_all(Region r) {
        for (long i = 0; i < r.count1; ++i) a_.changed[r.line1 - 1 + i] = 1;
        for (long i = 0; i < r.count2; ++i) b_.changed[r.line2 - 1 + i] = 1;
    }

    void step(Region r, std::vector<Region>& todo) {
        if (r.count1 <= 0 && r.count2 <= 0) return;
        if (r.count1 == 0 || r.count2 == 0) {
            mark_all(r);
            return;
        }
        Lcs lcs;
        bool fall_back = find_lcs(r, lcs);
        if (fall_back) {
            Side sa{a_.tokens.subspan(static_cast<std::size_t>(r.line1 - 1), static_cast<std::size_t>(r.count1)),
                    a_.changed + (r.line1 - 1)};
            Side sb{b_.tokens.subspan(static_cast<std::size_t>(r.line2 - 1), static_cast<std::size_t>(r.count2)),
                    b_.changed + (r.line2 - 1)};
            classic(sa, sb);
            return;
        }
        if (lcs.begin1 == 0 && lcs.begin2 == 0) {
            mark_all(r);
            return;
        }
        todo.push_back({r.line1, lcs.begin1 - r.line1, r.line2, lcs.begin2 - r.line2});
        long end1 = r.line1 + r.count1 - 1, end2 = r.line2 + r.count2 - 1;
        todo.push_back({lcs.end1 + 1, end1 - lcs.end1, lcs.end2 + 1, end2 - lcs.end2});
    }

    // Fills `lcs` with the chosen anchor run; true when the stretch must go to the classic diff instead.
    bool find_lcs(Region r, Lcs& lcs) {
        ++generation_;
        records_.clear();
        next_.assign(static_cast<std::size_t>(r.count1), 0);
        line_record_.assign(static_cast<std::size_t>(r.count1), 0);
        line1_ = r.line1;
        end1_ = r.line1 + r.count1 - 1;
        line2_ = r.line2;
        end2_ = r.line2 + r.count2 - 1;

        // Chains of equal lines, each in ascending line order.
        for (long ptr = end1_; ptr >= line1_; --ptr) {
            Token t = ta(ptr);
            std::size_t at = static_cast<std::size_t>(ptr - line1_);
            if (stamp_[t] == generation_) {
                Record& rec = records_[record_of_[t]];
                next_[at] = rec.ptr;
                rec.ptr = ptr;
                ++rec.cnt;
                line_record_[at] = record_of_[t];
            } else {
                stamp_[t] = generation_;
                record_of_[t] = static_cast<std::uint32_t>(records_.size());
                records_.push_back({ptr, 1});
                line_record_[at] = record_of_[t];
            }
        }

        has_common_ = false;
        cnt_ = kMaxChainLength + 1;
        for (long b_ptr = line2_; b_ptr <= end2_;) b_ptr = try_lcs(lcs, b_ptr);
        return has_common_ && kMaxChainLength < cnt_;
    }

    unsigned count_at(long line) const { return records_[line_record_[static_cast<std::size_t>(line - line1_)]].cnt; }
    long next_of(long line) const { return next_[static_cast<std::size_t>(line - line1_)]; }

    long try_lcs(Lcs& lcs, long b_ptr) {
        long b_next = b_ptr + 1;
        Token t = tb(b_ptr);
        if (stamp_[t] != generation_) return b_next;
        const Record& rec = records_[record_of_[t]];
        if (rec.cnt > cnt_) {
            has_common_ = true;
            return b_next;
        }
        has_common_ = true;
        long as = rec.ptr;
        for (;;) {
            long np = next_of(as);
            long bs = b_ptr, ae = as, be = bs;
            unsigned rc = rec.cnt;
            while (line1_ < as && line2_ < bs && ta(as - 1) == tb(bs - 1)) {
                --as;
                --bs;
                if (1 < rc) rc = std::min(rc, count_at(as));
            }
            while (ae < end1_ && be < end2_ && ta(ae + 1) == tb(be + 1)) {
                ++ae;
                ++be;
                if (1 < rc) rc = std::min(rc, count_at(ae));
            }
            if (b_next <= be) b_next = be + 1;
            if (lcs.end1 - lcs.begin1 < ae - as || rc < cnt_) {
                lcs = {as, ae, bs, be};
                cnt_ = rc;
            }
            if (np == 0) break;
            while (np <= ae) {
                np = next_of(np);
                if (np == 0) return b_next;
            }
            as = np;
        }
        return b_next;
    }

    Side a_, b_;
    std::vector<std::uint32_t> stamp_;      // per token: the lookup it was last seen in
    std::vector<std::uint32_t> record_of_;  // per token: its record in that lookup
    std::uint32_t generation_ = 0;
    std::vector<Record> records_;
    std::vector<long> next_;                  // per old line of the stretch: the next equal line, 0 for none
    std::vector<std::uint32_t> line_record_;  // per old line of the stretch: its record
    long line1_ = 0, end1_ = 0, line2_ = 0, end2_ = 0;
    bool has_common_ = false;
    unsigned cnt_ = 0;
};

}  // namespace

void histogram(Side a, Side b, std::size_t token_count) {
    Histogram h(a, b, token_count);
    h.run();
}

}  // namespace git::diff::engine
