/*
 * Turns the packet lines of a v0/v1 upload-pack request into a Prepared answer, builds the
 * reference advertisement, and holds the deepen and HEAD helpers that the v2 code calls too.
 * prepare_upload drives one round: it parses the body, checks that the wants exist and are
 * reachable, plans the shallow cut, then writes the acknowledgements into the job's preamble.
 * Whatever can refuse runs before the job is returned, so a refusal still gets its own status.
 * Nothing is kept between rounds: haves and shallow commits are read afresh from each body. The
 * pack is not built here; send_pack tells run_upload_pack whether to build it.
 */
#include "git/protocol/v1.hpp"

#include "base/unicode.hpp"
#include "git/protocol/pkt_line.hpp"
#include "git/utils/revision.hpp"

namespace git::protocol {

std::string_view service_name(Service s) { return s == Service::UploadPack ? "git-upload-pack" : "git-receive-pack"; }

namespace {

constexpr std::string_view kInvalidOid = "invalid object id";
constexpr std::string_view kInvalidDepth = "invalid deepen depth";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal number up to `max`, with the white space and leading "+" a client may write around it.
std::optional<uint64_t> parse_number(std::string_view s, uint64_t max) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    // Just one sign is taken, and only after the trimming, so "+5" is 5 while "++5" and "+ 5" fail
    // at the digit test.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Also the end of a lone "+" or of pure white space: no digits is an error, not zero.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With max 4294967295 and v 429496729, a digit
        // 5 gives (max - 5) / 10 = 429496729 and passes; a digit 6 gives 429496728 and is refused.
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// The id after a "want "/"have " prefix up to the next space; the rest (after that space) in `rest`.
std::optional<Oid> leading_oid(std::string_view text, std::string_view* rest) {
    // Without a space `sp` is npos, and substr then takes the whole text as the id.
    size_t sp = text.find(' ');
    auto id = Oid::from_hex(text.substr(0, sp));
    if (rest) *rest = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
    return id;
}

}  // namespace

// Handles one line whose trailing white space the caller has cut. False means "not mine", which
// lets the caller try its own keywords; an error ends the request. Repeated shallow and deepen-not
// lines add up, while a repeated depth or since replaces the earlier value.
std::expected<bool, std::string> parse_shallow_line(std::string_view line, std::vector<Oid>& shallows, Deepen& deepen) {
    if (line.starts_with("shallow ")) {
        // 48 is the 8 characters of "shallow " plus 40 hex digits, so text after the id makes the
        // line malformed.
        auto id = line.size() == 48 ? Oid::from_hex(line.substr(8)) : std::nullopt;
        if (!id) return std::unexpected(std::string(kInvalidOid));
        shallows.push_back(*id);
        return true;
    }
    // Accepted without effect: the unshallow lines of an answer come from the plan, not from the
    // client.
    if (line.starts_with("unshallow ")) return true;
    // The client's trailing white space is gone by now: "deepen-since" or "deepen-not" alone named nothing.
    if (line == "deepen-since" || line == "deepen-not") return std::unexpected("invalid " + std::string(line));
    if (line.starts_with("deepen-since ")) {
        auto t = parse_number(line.substr(13), INT64_MAX);
        if (!t) return std::unexpected(std::string("invalid deepen-since"));
        // The INT64_MAX limit given to parse_number makes this cast lossless.
        deepen.since = static_cast<int64_t>(*t);
        return true;
    }
    if (line.starts_with("deepen-not ")) {
        std::string_view name = line.substr(11);
        if (name.empty() || !base::unicode::is_valid_utf8(name)) return std::unexpected(std::string("invalid deepen-not"));
        deepen.not_refs.emplace_back(name);
        return true;
    }
    if (line == "deepen-relative") {
        deepen.relative = true;
        return true;
    }
    if (line.starts_with("deepen ")) {
        // Zero is accepted and stored, so "deepen 0" leaves `depth` set; later tests ask whether
        // it is present, not whether it is positive.
        auto d = parse_number(line.substr(7), UINT32_MAX);
        if (!d) return std::unexpected(std::string(kInvalidDepth));
        deepen.depth = static_cast<uint32_t>(*d);
        return true;
    }
    return false;
}

// The outer expected carries a refusal, the inner optional says whether there is a plan at all. A
// depth goes to plan_shallow; a time, excluded references or both go to plan_shallow_cut.
std::expected<std::optional<ShallowPlan>, std::string> plan_deepen(git_repository* repo, const std::vector<Oid>& wants,
                                                                   const Deepen& deepen, const std::vector<Oid>& shallows) {
    if (deepen.depth && (deepen.since || !deepen.not_refs.empty()))
        return std::unexpected(std::string("deepen cannot be combined with deepen-since or deepen-not"));
    if (deepen.depth) {
        auto plan = plan_shallow(repo, wants, *deepen.depth, shallows, deepen.relative);
        if (!plan) return std::unexpected(plan.error());
        return std::optional<ShallowPlan>(std::move(*plan));
    }
    // deepen-relative alone does not count as asking, since it only changes how a depth is
    // measured.
    if (!deepen.asked()) return std::optional<ShallowPlan>();
    DeepenCut cut{deepen.since, {}};
    if (!deepen.not_refs.empty()) {
        auto visible = list_visible_refs(repo, false);
        if (!visible) return std::unexpected(std::string(kRefsFailed));
        // The 4 matches the four spellings tried for each name below.
        const VisibleRefIndex by_name(*visible, 4 * deepen.not_refs.size());
        // A short name means what it would on the client's command line: a tag before a branch.
        for (const auto& name : deepen.not_refs) {
            // The first hit wins: "v1" is tried as "v1", "refs/v1", "refs/tags/v1" and
            // "refs/heads/v1", so a full name also works as sent. One name without a hit refuses
            // the whole request.
            const VisibleRef* found = nullptr;
            for (const std::string& full : {name, "refs/" + name, "refs/tags/" + name, "refs/heads/" + name})
                if ((found = by_name.find(full))) break;
            if (!found) return std::unexpected(std::string("deepen-not names no visible reference"));
            cut.excluded.push_back(found->id);
        }
    }
    auto plan = plan_shallow_cut(repo, wants, cut, shallows);
    if (!plan) return std::unexpected(plan.error());
    return std::optional<ShallowPlan>(std::move(*plan));
}

// Reads only the name HEAD holds, so a branch without commits is still reported. The returned
// string is built before `head` frees the reference that owns the characters.
std::string head_target(git_repository* repo, std::string_view default_branch) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") == 0) {
        RefPtr head(raw);
        if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) return git_reference_symbolic_target(head.get());
    }
    return "refs/heads/" + std::string(default_branch);
}

// Peels to a commit, so a HEAD on a branch that does not exist yet gives nothing, although the
// lookup itself succeeds.
std::optional<Oid> head_id(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::nullopt;
    RefPtr head(raw);
    git_object* obj_raw = nullptr;
    if (git_reference_peel(&obj_raw, head.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
    ObjectPtr obj(obj_raw);
    return Oid(*git_object_id(obj.get()));
}

std::optional<Oid> head_id(git_repository* repo, const std::vector<VisibleRef>& listed) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::nullopt;
    RefPtr head(raw);
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
        // A view into memory owned by `head`, which must stay alive through the loop.
        const std::string_view target = git_reference_symbolic_target(head.get());
        for (const auto& r : listed) {
            if (r.name != target) continue;
            git_object* obj_raw = nullptr;
            // Starts from the listed id instead of reading the branch again. A failure from here
            // on gives nothing and does not fall back to a fresh read, which could disagree with
            // the list.
            if (git_object_lookup(&obj_raw, repo, r.id.ptr(), GIT_OBJECT_ANY) != 0) return std::nullopt;
            ObjectPtr obj(obj_raw);
            git_object* peeled_raw = nullptr;
            if (git_object_peel(&peeled_raw, obj.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
            ObjectPtr peeled(peeled_raw);
            return Oid(*git_object_id(peeled.get()));
        }
    }
    // Reached when HEAD is detached or its target is not in `listed`; there is then no entry it
    // could contradict.
    return head_id(repo);
}

namespace v1 {

// Lines are recognised by their text, not by their place, so wants and haves are collected
// wherever they stand. Unknown lines are skipped, but a malformed id or deepen value fails the
// request.
std::expected<UploadRequest, std::string> parse_upload_request(std::string_view body) {
    auto packets = split_pkt_lines(body);
    if (!packets) return std::unexpected(packets.error());
    UploadRequest req;
    bool wants_ended = false;
    for (const auto& pkt : *packets) {
        // Tested before this packet is looked at, so the flush that ends the wants does not count
        // itself. Wants and a flush leave it false; whatever packet comes next, even a second
        // flush, sets it.
        if (wants_ended) req.negotiates = true;
        if (pkt.kind != PacketLine::Kind::Data) {
            wants_ended = wants_ended || pkt.kind == PacketLine::Kind::Flush;
            continue;
        }
        std::string_view line = trim_trailing_ws(pkt.payload);
        if (line.empty()) continue;
        // Cuts by time or by reference are protocol v2's; v0/v1 neither advertise nor take them.
        if (line.starts_with("deepen-since") || line.starts_with("deepen-not"))
            return std::unexpected(std::string("deepen-since/deepen-not not supported"));
        auto shallow = parse_shallow_line(line, req.shallows, req.deepen);
        if (!shallow) return std::unexpected(shallow.error());
        if (*shallow) continue;
        if (line == "done") {
            req.done = true;
            continue;
        }
        // Too short for "want " or "have " with its space; a bare "want" left by the trimming is
        // skipped here.
        if (line.size() < 5) continue;
        if (line.starts_with("want ")) {
            std::string_view caps;
            auto id = leading_oid(line.substr(5), &caps);
            if (!id) return std::unexpected(std::string(kInvalidOid));
            req.wants.push_back(*id);
            // Capabilities are taken from each want line, not just the first. multi_ack_detailed
            // sets multi_ack as well, so later code can test multi_ack for both modes. A doubled
            // space yields an empty word that matches nothing.
            while (!caps.empty()) {
                size_t sp = caps.find(' ');
                std::string_view word = caps.substr(0, sp);
                if (word == "multi_ack") req.multi_ack = true;
                else if (word == "multi_ack_detailed") req.multi_ack = req.multi_ack_detailed = true;
                else if (word == "side-band" || word == "side-band-64k") req.side_band = true;
                else if (word == "thin-pack") return std::unexpected(std::string("thin-pack not supported"));
                else if (word == "deepen-relative") req.deepen.relative = true;
                else if (word == "no-done") req.no_done = true;
                else if (word == "include-tag") req.include_tag = true;
                // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing and read
                // the last word forever.
                if (sp == std::string_view::npos) break;
                caps.remove_prefix(sp + 1);
            }
            continue;
        }
        if (line.starts_with("have ")) {
            auto id = leading_oid(line.substr(5), nullptr);
            if (!id) return std::unexpected(std::string(kInvalidOid));
            req.haves.push_back(*id);
        }
    }
    return req;
}

// Capabilities travel behind a NUL on the first reference line, so the order of `lines` decides
// which one carries them. Gives nothing as soon as a line cannot be written.
std::optional<std::string> advertisement(Service service, const std::vector<VisibleRef>& refs, const std::optional<Oid>& head,
                                         std::string_view head_target, bool version_line) {
    std::string out;
    if (!write_text_line(out, "# service=" + std::string(service_name(service)))) return std::nullopt;
    out.append(kFlush);
    if (version_line && !write_text_line(out, "version 1")) return std::nullopt;
    std::string caps = "agent=" + std::string(kAgent) + " object-format=sha1 ";
    if (service == Service::UploadPack)
        caps +=
            "side-band-64k ofs-delta allow-tip-sha1-in-want allow-reachable-sha1-in-want multi_ack "
            "multi_ack_detailed no-done no-progress include-tag shallow deepen-relative";
    else caps += "report-status delete-refs atomic ofs-delta no-thin";
    caps += " symref=HEAD:" + std::string(head_target);
    // Clients learn the default branch from HEAD, which therefore leads the list when it resolves.
    std::vector<std::pair<std::string, Oid>> lines;
    if (head && service == Service::UploadPack) lines.emplace_back("HEAD", *head);
    for (const auto& r : refs) lines.emplace_back(r.name, r.id);
    if (lines.empty()) {
        // With no reference to carry the capabilities, a placeholder line of forty zeros does. The
        // NUL is pushed separately because inside the literal it would end the string.
        std::string first = std::string(40, '0') + " capabilities^{}";
        first.push_back('\0');
        if (!write_text_line(out, first + caps)) return std::nullopt;
    } else {
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i].second.hex() + " " + lines[i].first;
            if (i == 0) {
                line.push_back('\0');
                line += caps;
            }
            if (!write_text_line(out, line)) return std::nullopt;
        }
    }
    out.append(kFlush);
    return out;
}

// Existence is checked before reachability, so an unknown want answers 400 and a present but
// unreachable one 403. The preamble is filled in wire order: shallow state first, then
// acknowledgements.
Prepared prepare_upload(git_repository* repo, const std::string& repo_path, std::string_view body) {
    auto parsed = parse_upload_request(body);
    if (!parsed) return Refusal{400, parsed.error()};
    UploadRequest& req = *parsed;
    if (req.wants.empty()) {
        std::string nak;
        write_text_line(nak, "NAK");
        nak.append(kFlush);
        return Complete{std::move(nak)};
    }
    auto visible = visible_refs_for_wants(repo, req.wants);
    if (!visible) return Refusal{500, std::string(kRefsFailed)};
    for (const auto& w : req.wants)
        if (!odb_contains(repo, w)) return Refusal{400, std::string(utils::kObjectNotFound)};
    if (auto msg = check_wants_reachable(repo, req.wants, *visible)) return Refusal{403, *msg};

    UploadJob job;
    job.repo_path = repo_path;
    job.side_band = req.side_band;
    // May still turn true below, when "ready" meets no-done.
    job.send_pack = req.done;
    auto plan = plan_deepen(repo, req.wants, req.deepen, req.shallows);
    if (!plan) return Refusal{400, plan.error()};
    job.plan = std::move(*plan);
    // Every answer of a deepening exchange opens with the shallow state and a flush.
    if (job.plan) {
        for (const auto& s : job.plan->shallow) write_text_line(job.preamble, "shallow " + s.hex());
        for (const auto& u : job.plan->unshallow) write_text_line(job.preamble, "unshallow " + u.hex());
        job.preamble.append(kFlush);
    }
    // A request that ends with its wants only asks for the shallow state (the client's first step of a
    // deepening fetch); a round of acknowledgements would be read as a broken shallow list.
    if (!req.done && !req.negotiates) return job;
    // Acknowledgements as the client's negotiation expects them: each common have as it is read, then a
    // NAK closing a round, or the final ACK once the client said "done".
    std::vector<Oid> common;
    // The set drops repeated haves while `common` keeps the order sent, because the closing ACK
    // names the last one.
    protocol::OidSet common_set;
    for (const auto& h : req.haves) {
        if (!odb_contains(repo, h)) continue;
        if (!common_set.insert(h).second) continue;
        common.push_back(h);
        if (req.multi_ack_detailed) write_text_line(job.preamble, "ACK " + h.hex() + " common");
        else if (req.multi_ack) write_text_line(job.preamble, "ACK " + h.hex() + " continue");
        else if (common.size() == 1) write_text_line(job.preamble, "ACK " + h.hex());
    }
    // Without multi_ack the single ACK written in the loop already is the final one, so "done"
    // adds nothing when something is common, and an unfinished round then gets no NAK either.
    if (req.done) {
        if (common.empty()) write_text_line(job.preamble, "NAK");
        else if (req.multi_ack) write_text_line(job.preamble, "ACK " + common.back().hex());
    } else if (common.empty() || req.multi_ack) {
        // A client that reads detailed acknowledgements stops sending haves at "ready" and says "done" next,
        // or, when it offered "no-done", takes the final acknowledgement and the pack from this answer.
        bool ready = req.multi_ack_detailed && !common.empty() && haves_cover_wants(repo, req.wants, common);
        if (ready) write_text_line(job.preamble, "ACK " + common.back().hex() + " ready");
        write_text_line(job.preamble, "NAK");
        if (ready && req.no_done) {
            write_text_line(job.preamble, "ACK " + common.back().hex());
            job.send_pack = true;
        }
    }
    // Only haves found in the store are passed on. `common` is moved from here, so code that reads
    // it belongs above. select.plan is left to run_upload_pack, which points it at its own copy of
    // the job.
    job.select.wants = req.wants;
    job.select.haves = std::move(common);
    job.select.client_shallows = req.shallows;
    job.select.include_tag = req.include_tag;
    return job;
}

}  // namespace v1
}  // namespace git::protocol
