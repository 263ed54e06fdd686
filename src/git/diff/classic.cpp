// The classic diff for stretches the histogram cannot anchor: drop the equal ends, set aside lines that
// cannot or should not be matched, then split the rest at the middle of a shortest edit path, giving up
// on minimality once the cost grows large.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "git/diff/engine.hpp"

namespace git::diff::engine {
namespace {

constexpr long kMaxCostMin = 256;
constexpr long kHeuristicMinCost = 256;
constexpr long kSnakeCount = 20;
constexpr long kHeuristicFactor = 4;
constexpr long kMaxEqualLimit = 1024;
constexpr long kSimilarScanWindow = 100;
constexpr long kKeepRunFactor = 4;
constexpr long kLineMax = std::numeric_limits<long>::max();

// An integer near the square root, from shifts.
long rough_sqrt(long n) {
    // Doubles once for every two bits of n, so for a positive n the result is a power of two above
    // the root and at most twice it: 100 shifts to 25, 6, 1, 0 and gives 16.
    long i = 1;
    for (; n > 0; n >>= 2) i <<= 1;
    return i;
}

// The first part of a cut ends before i1 and i2 and the second starts there; min_lo and min_hi
// become need_min for those parts.
struct Split {
    long i1 = 0, i2 = 0;
    bool min_lo = false, min_hi = false;
};

// One side after the clean-up: the kept lines' tokens and where each came from.
struct Kept {
    std::vector<Token> tokens;
    std::vector<long> origin;
};

using Counts = std::unordered_map<Token, long>;

// The pointers set in run() lead into its local vectors, so compare() and split() can work only
// while run() is active.
class Classic {
public:
    Classic(Side a, Side b) : a_(a), b_(b) {}

    void run() {
        long n1 = static_cast<long>(a_.tokens.size()), n2 = static_cast<long>(b_.tokens.size());
        // How often each text occurs on the other side decides whether a line can be matched at all.
        Counts in_a, in_b;
        in_a.reserve(a_.tokens.size());
        in_b.reserve(b_.tokens.size());
        for (Token t : a_.tokens) ++in_a[t];
        for (Token t : b_.tokens) ++in_b[t];

        long start = 0;
        long lim = std::min(n1, n2);
        while (start < lim && a_.tokens[start] == b_.tokens[start]) ++start;
        // The bound lim - start keeps a line from counting in both equal ends: with 2 equal lines
        // against 3, start reaches 2 and tail stays 0.
        long tail = 0;
        while (tail < lim - start && a_.tokens[n1 - 1 - tail] == b_.tokens[n2 - 1 - tail]) ++tail;

        // The bounds are inclusive, so an empty middle arrives with its end one below its start
        // and keeps nothing.
        Kept ka = clean(a_, in_b, start, n1 - tail - 1);
        Kept kb = clean(b_, in_a, start, n2 - tail - 1);

        long nreff1 = static_cast<long>(ka.tokens.size()), nreff2 = static_cast<long>(kb.tokens.size());
        // Diagonal d is i1 - i2, from -nreff2 to nreff1, with room for a sentinel beyond each end.
        // For 3 and 2 kept lines ndiags is 8: forward diagonals -3 to 4 use slots 0 to 7, backward
        // ones 8 to 15.
        long ndiags = nreff1 + nreff2 + 3;
        std::vector<long> kv(static_cast<std::size_t>(2 * ndiags + 2));
        kvdf_ = kv.data() + nreff2 + 1;
        kvdb_ = kv.data() + ndiags + nreff2 + 1;
        // Up to 65535 diagonals the cut-off stays at 256; from 65536 rough_sqrt gives 512 and
        // takes over.
        mxcost_ = std::max(rough_sqrt(ndiags), kMaxCostMin);
        ha1_ = ka.tokens.data();
        ha2_ = kb.tokens.data();
        origin1_ = ka.origin.data();
        origin2_ = kb.origin.data();
        compare(0, nreff1, 0, nreff2, false);
    }

private:
    // Lines of [dstart, dend] with no equal line on the other side are changed; lines with many equal lines
    // there are changed too when they sit inside a run of such lines; the rest are kept for the comparison.
    Kept clean(Side s, const Counts& other_count, long dstart, long dend) {
        long n = static_cast<long>(s.tokens.size());
        std::vector<char> dis(static_cast<std::size_t>(n + 1), 0);
        // In a side of 100 lines, a text found 16 or more times on the other side counts as too
        // frequent.
        long mlim = std::min(rough_sqrt(n), kMaxEqualLimit);
        for (long i = dstart; i <= dend; ++i) {
            auto found = other_count.find(s.tokens[i]);
            long nm = found == other_count.end() ? 0 : found->second;
            // 0 has no match, 1 is kept, 2 is decided by its neighbours. All classes must be set
            // before the next loop, because discard_multimatch also looks ahead of i.
            dis[i] = nm == 0 ? 0 : nm >= mlim ? 2 : 1;
        }
        Kept kept;
        for (long i = dstart; i <= dend; ++i) {
            if (dis[i] == 1 || (dis[i] == 2 && !discard_multimatch(dis, i, dstart, dend))) {
                kept.tokens.push_back(s.tokens[i]);
                // compare() works on kept indices; origin turns one back into a line number when a
                // flag is set.
                kept.origin.push_back(i);
            } else {
                // s is a copy, but its flag pointer is shared, so the mark reaches the caller's
                // array.
                s.changed[i] = 1;
            }
        }
        return kept;
    }

    // Walks both ways from line i to a class 1 line or the window's edge, counting unmatched lines
    // (rdis) and frequent ones (rpdis). Unless both directions have an unmatched line, i is kept.
    // Both rpdis counters begin at 1, so i counts twice: with no other frequent line near, 7
    // unmatched lines drop it (8 < 9) and 6 keep it (8 < 8 fails).
    static bool discard_multimatch(const std::vector<char>& dis, long i, long s, long e) {
        if (i - s > kSimilarScanWindow) s = i - kSimilarScanWindow;
        if (e - i > kSimilarScanWindow) e = i + kSimilarScanWindow;
        long r, rdis0 = 0, rpdis0 = 1, rdis1 = 0, rpdis1 = 1;
        for (r = 1; i - r >= s; ++r) {
            if (!dis[i - r]) ++rdis0;
            else if (dis[i - r] == 2) ++rpdis0;
            else break;
        }
        if (rdis0 == 0) return false;
        for (r = 1; i + r <= e; ++r) {
            if (!dis[i + r]) ++rdis1;
            else if (dis[i + r] == 2) ++rpdis1;
            else break;
        }
        if (rdis1 == 0) return false;
        rdis1 += rdis0;
        rpdis1 += rpdis0;
        return rpdis1 * kKeepRunFactor < rpdis1 + rdis1;
    }

    // Once one side of the box is used up, what remains of the other has no partner and is marked;
    // otherwise both parts of the split go through the same steps.
    void compare(long off1, long lim1, long off2, long lim2, bool need_min) {
        while (off1 < lim1 && off2 < lim2 && ha1_[off1] == ha2_[off2]) ++off1, ++off2;
        while (off1 < lim1 && off2 < lim2 && ha1_[lim1 - 1] == ha2_[lim2 - 1]) --lim1, --lim2;
        if (off1 == lim1) {
            for (; off2 < lim2; ++off2) b_.changed[origin2_[off2]] = 1;
        } else if (off2 == lim2) {
            for (; off1 < lim1; ++off1) a_.changed[origin1_[off1]] = 1;
        } else {
            Split spl;
            split(off1, lim1, off2, lim2, need_min, spl);
            compare(off1, spl.i1, off2, spl.i2, spl.min_lo);
            compare(spl.i1, lim1, spl.i2, lim2, spl.min_hi);
        }
    }

    // Searches from both corners, one more edit per round each. kvdf[d] holds the furthest i1
    // reached forward on diagonal d, kvdb[d] the lowest reached backward.
    void split(long off1, long lim1, long off2, long lim2, bool need_min, Split& spl) {
        const Token* ha1 = ha1_;
        const Token* ha2 = ha2_;
        long* kvdf = kvdf_;
        long* kvdb = kvdb_;
        long dmin = off1 - lim2, dmax = lim1 - off2;
        long fmid = off1 - off2, bmid = lim1 - lim2;
        // The edit total has the parity of the length difference. If odd, the searches meet after
        // a forward step (2 * ec - 1 edits), otherwise after a backward one (2 * ec), so each loop
        // tests one case.
        bool odd = ((fmid - bmid) & 1) != 0;
        long fmin = fmid, fmax = fmid;
        long bmin = bmid, bmax = bmid;
        long ec, d, i1, i2, prev1, best, dd, v, k;

        kvdf[fmid] = off1;
        kvdb[bmid] = lim1;

        for (ec = 1;; ec++) {
            bool got_snake = false;

            // Widening plants a -1 that loses to any real position. At the edge of the box the
            // range narrows instead, so the parity of d still alternates between rounds.
            if (fmin > dmin) kvdf[--fmin - 1] = -1;
            else ++fmin;
            if (fmax < dmax) kvdf[++fmax + 1] = -1;
            else --fmax;

            // Steps of 2 leave d - 1 and d + 1 holding the previous round's values, which this
            // round reads.
            for (d = fmax; d >= fmin; d -= 2) {
                // Coming from d - 1 uses up a line of a, from d + 1 a line of b; equal lines after
                // that cost no edit.
                if (kvdf[d - 1] >= kvdf[d + 1]) i1 = kvdf[d - 1] + 1;
                else i1 = kvdf[d + 1];
                prev1 = i1;
                i2 = i1 - d;
                for (; i1 < lim1 && i2 < lim2 && ha1[i1] == ha2[i2]; i1++, i2++) {}
                if (i1 - prev1 > kSnakeCount) got_snake = true;
                kvdf[d] = i1;
                if (odd && bmin <= d && d <= bmax && kvdb[d] <= i1) {
                    spl = {i1, i2, true, true};
                    return;
                }
            }

            // The backward search prefers the smaller position, so here the losing sentinel is
            // kLineMax.
            if (bmin > dmin) kvdb[--bmin - 1] = kLineMax;
            else ++bmin;
            if (bmax < dmax) kvdb[++bmax + 1] = kLineMax;
            else --bmax;

            for (d = bmax; d >= bmin; d -= 2) {
                if (kvdb[d - 1] < kvdb[d + 1]) i1 = kvdb[d - 1];
                else i1 = kvdb[d + 1] - 1;
                prev1 = i1;
                i2 = i1 - d;
                for (; i1 > off1 && i2 > off2 && ha1[i1 - 1] == ha2[i2 - 1]; i1--, i2--) {}
                if (prev1 - i1 > kSnakeCount) got_snake = true;
                kvdb[d] = i1;
                if (!odd && fmin <= d && d <= fmax && i1 <= kvdf[d]) {
                    spl = {i1, i2, true, true};
                    return;
                }
            }

            if (need_min) continue;

            // Past the trigger cost, take a diagonal that has gone far along a good run of equal lines.
            if (got_snake && ec > kHeuristicMinCost) {
                for (best = 0, d = fmax; d >= fmin; d -= 2) {
                    dd = d > fmid ? d - fmid : fmid - d;
                    i1 = kvdf[d];
                    i2 = i1 - d;
                    // Lines covered on both sides less the drift from the starting diagonal; at ec
                    // 257 it must exceed 1028.
                    v = (i1 - off1) + (i2 - off2) - dd;
                    // Being at least kSnakeCount past both starts keeps the look back over 20
                    // lines inside the box.
                    if (v > kHeuristicFactor * ec && v > best && off1 + kSnakeCount <= i1 && i1 < lim1 && off2 + kSnakeCount <= i2 &&
                        i2 < lim2) {
                        for (k = 1; ha1[i1 - k] == ha2[i2 - k]; k++)
                            if (k == kSnakeCount) {
                                best = v;
                                spl.i1 = i1;
                                spl.i2 = i2;
                                break;
                            }
                    }
                }
                if (best > 0) {
                    spl.min_lo = true;
                    spl.min_hi = false;
                    return;
                }

                for (best = 0, d = bmax; d >= bmin; d -= 2) {
                    dd = d > bmid ? d - bmid : bmid - d;
                    i1 = kvdb[d];
                    i2 = i1 - d;
                    v = (lim1 - i1) + (lim2 - i2) - dd;
                    if (v > kHeuristicFactor * ec && v > best && off1 < i1 && i1 <= lim1 - kSnakeCount && off2 < i2 &&
                        i2 <= lim2 - kSnakeCount) {
                        // k starts at 0 because the run begins at the backward position itself;
                        // the 20th equal line is k 19.
                        for (k = 0; ha1[i1 + k] == ha2[i2 + k]; k++)
                            if (k == kSnakeCount - 1) {
                                best = v;
                                spl.i1 = i1;
                                spl.i2 = i2;
                                break;
                            }
                    }
                }
                if (best > 0) {
                    spl.min_lo = false;
                    spl.min_hi = true;
                    return;
                }
            }

            // Too costly: split at the furthest point either search reached.
            if (ec >= mxcost_) {
                long fbest = -1, fbest1 = -1;
                for (d = fmax; d >= fmin; d -= 2) {
                    // A step can overrun a side, so the point is pulled back along its diagonal:
                    // with lim2 10 and d 3, i2 11 becomes 10 and i1 becomes 13.
                    i1 = std::min(kvdf[d], lim1);
                    i2 = i1 - d;
                    if (lim2 < i2) i1 = lim2 + d, i2 = lim2;
                    if (fbest < i1 + i2) {
                        fbest = i1 + i2;
                        fbest1 = i1;
                    }
                }
                long bbest = kLineMax, bbest1 = kLineMax;
                for (d = bmax; d >= bmin; d -= 2) {
                    i1 = std::max(off1, kvdb[d]);
                    i2 = i1 - d;
                    if (i2 < off2) i1 = off2 + d, i2 = off2;
                    if (i1 + i2 < bbest) {
                        bbest = i1 + i2;
                        bbest1 = i1;
                    }
                }
                // Compares the ground covered from each corner; a tie goes to the backward point.
                // With offsets 0 and limits adding up to 1000, fbest 500 and bbest 450 give 550
                // against 500, so the backward point is used.
                if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) {
                    spl = {fbest1, fbest - fbest1, true, false};
                } else {
                    spl = {bbest1, bbest - bbest1, false, true};
                }
                return;
            }
        }
    }

    Side a_, b_;
    const Token* ha1_ = nullptr;
    const Token* ha2_ = nullptr;
    const long* origin1_ = nullptr;
    const long* origin2_ = nullptr;
    long* kvdf_ = nullptr;
    long* kvdb_ = nullptr;
    long mxcost_ = 0;
};

}  // namespace

// Flags are set to 1 here and never cleared, so marks already present in the stretch remain.
void classic(Side a, Side b) {
    Classic c(a, b);
    c.run();
}

}  // namespace git::diff::engine
