/*
 * Answers protocol v2: the capability list, the split of a request into command and arguments, and
 * the ls-refs and fetch commands. parse_request yields the arguments as views, which ls_refs or
 * fetch then reads line by line. ls_refs returns a finished body, while fetch returns a Refusal,
 * or an UploadJob whose preamble holds the sections before the pack. Deepen parsing and planning
 * and the HEAD lookups are shared with v1. Unlike v1's parser, the argument parsers here refuse
 * lines they do not know.
 */
#include "git/protocol/v2.hpp"

#include "git/protocol/pkt_line.hpp"
#include "git/protocol/refs.hpp"
#include "base/unicode.hpp"
#include "git/protocol/text.hpp"
#include "git/protocol/v1.hpp"
#include "git/utils/revision.hpp"

namespace git::protocol::v2 {

// Each word offered for ls-refs and fetch needs a branch in ls_refs or parse_fetch (shallow is
// covered by parse_shallow_line), as unknown arguments are refused there.
std::string capability_advertisement() {
    std::string out;
    write_text_line(out, "version 2");
    write_text_line(out, "ls-refs=ref-prefix symrefs peel");
    write_text_line(out, "fetch=ofs-delta no-progress sideband-all wait-for-done shallow");
    write_text_line(out, "object-format=sha1");
    write_text_line(out, "agent=" + std::string(kAgent));
    out.append(kFlush);
    return out;
}

// The first section holds key=value headers, the optional second the arguments. Request.args are
// views, not copies, so the bytes behind the packets must outlive the Request.
std::expected<Request, std::string> parse_request(std::string_view body, std::string* object_format) {
    auto packets = split_pkt_lines(body);
    if (!packets) return std::unexpected(packets.error());
    std::vector<std::vector<std::string_view>> sections;
    std::vector<std::string_view> current;
    for (const auto& p : *packets) {
        switch (p.kind) {
            case PacketLine::Kind::Data: current.push_back(p.payload); break;
            case PacketLine::Kind::Flush:
            case PacketLine::Kind::Delimiter:
                // A flush or delimiter closes a section even when it is empty. Command, delimiter,
                // arguments, flush make two sections; one more flush adds an empty third, which is
                // refused below.
                sections.push_back(std::move(current));
                current.clear();
                break;
            case PacketLine::Kind::ResponseEnd: return std::unexpected(std::string(kInvalidPacketLine));
        }
    }
    // A body that stops without a closing flush still counts its last section.
    if (!current.empty()) sections.push_back(std::move(current));
    if (sections.empty()) return std::unexpected(std::string("missing protocol v2 header"));
    if (sections.size() >= 3) return std::unexpected(std::string("unexpected extra protocol v2 sections"));
    // A body that opens with a flush or delimiter ends here, its first section being empty.
    if (sections[0].empty()) return std::unexpected(std::string("missing protocol v2 command"));
    Request req;
    bool have_command = false;
    for (auto raw : sections[0]) {
        std::string_view line = trim_trailing_ws(raw);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        // Needs a key before the "=". Well-formed headers that are not known, such as an agent
        // line, pass and are ignored, as is object-format when the caller gave no place for it.
        if (eq == std::string_view::npos || eq == 0) return std::unexpected(std::string("malformed protocol v2 header"));
        if (line.starts_with("command=")) {
            if (have_command) return std::unexpected(std::string("duplicate protocol v2 command"));
            have_command = true;
            req.command = base::unicode::to_valid_utf8(line.substr(8));
        } else if (line.starts_with("object-format=") && object_format) {
            *object_format = base::unicode::to_valid_utf8(line.substr(14));
        }
    }
    // Tests the flag and not the text, so "command=" with nothing after it passes with an empty
    // command.
    if (!have_command) return std::unexpected(std::string("missing protocol v2 command"));
    if (sections.size() == 2) req.args = std::move(sections[1]);
    return req;
}

// Options are all read before the references are, so their order does not matter and a bad one
// costs no listing. HEAD comes first, then the sorted references.
std::expected<std::string, std::string> ls_refs(git_repository* repo, std::string_view default_branch,
                                                const std::vector<std::string_view>& args) {
    bool peel = false, symrefs = false;
    std::vector<std::string> prefixes;
    for (auto raw : args) {
        std::string_view a = trim_trailing_ws(raw);
        if (a.empty()) continue;
        if (a == "peel") peel = true;
        else if (a == "symrefs") symrefs = true;
        else if (a.starts_with("ref-prefix ") && a.size() > 11) prefixes.push_back(base::unicode::to_valid_utf8(a.substr(11)));
        else if (a == "unborn") return std::unexpected(std::string("unborn not supported"));
        else return std::unexpected(std::string("unsupported ls-refs option"));
    }
    auto refs = list_visible_refs(repo, false, prefixes);
    if (!refs) return std::unexpected(std::string(kRefsFailed));
    sort_refs(*refs);
    // Prefixes are compared as plain text, not by path component: "refs/heads/ma" matches
    // "refs/heads/main". No prefix at all matches everything.
    auto matches = [&](std::string_view name) {
        if (prefixes.empty()) return true;
        for (const auto& p : prefixes)
            if (name.starts_with(p)) return true;
        return false;
    };
    std::string out;
    const std::string failed_write = "failed to write response";
    std::string target = head_target(repo, default_branch);
    // Given the same list that is printed below, so HEAD and its branch show one commit. A HEAD
    // that does not resolve is left out.
    if (auto head = head_id(repo, *refs)) {
        bool want_head = prefixes.empty();
        // HEAD is not under refs/, so it needs its own test: "H", "HE", "HEA" and "HEAD" ask for
        // it, "refs/" does not.
        for (const auto& p : prefixes)
            if (p.size() <= 4 && std::string_view("HEAD").starts_with(p)) want_head = true;
        if (want_head) {
            std::string line = head->hex() + " HEAD";
            if (symrefs) line += " symref-target:" + target;
            if (!write_text_line(out, line)) return std::unexpected(failed_write);
        }
    }
    for (const auto& r : *refs) {
        if (!matches(r.name)) continue;
        std::string line = r.id.hex() + " " + r.name;
        if (peel && r.name.starts_with("refs/tags/")) {
            git_object* raw = nullptr;
            if (git_object_lookup(&raw, repo, r.id.ptr(), GIT_OBJECT_ANY) != 0) return std::unexpected(std::string(utils::kObjectNotFound));
            ObjectPtr obj(raw);
            // A tag reference that points straight at a commit gets no "peeled:" attribute; its
            // own id already says where it leads.
            if (git_object_type(obj.get()) == GIT_OBJECT_TAG) {
                git_object* peeled_raw = nullptr;
                if (git_object_peel(&peeled_raw, obj.get(), GIT_OBJECT_ANY) != 0)
                    return std::unexpected(std::string(utils::kObjectNotFound));
                ObjectPtr peeled(peeled_raw);
                // git_object_peel with ANY stops after one level; follow the chain to its end.
                for (int hops = 0; git_object_type(peeled.get()) == GIT_OBJECT_TAG; ++hops) {
                    // Bounds the walk along nested tags; a chain past the limit fails the whole
                    // answer rather than printing a half-peeled id.
                    if (hops > 1000) return std::unexpected(std::string(utils::kObjectNotFound));
                    git_object* next = nullptr;
                    if (git_object_peel(&next, peeled.get(), GIT_OBJECT_ANY) != 0)
                        return std::unexpected(std::string(utils::kObjectNotFound));
                    // Frees the previous tag, which had to live until the peel call above was done
                    // with it.
                    peeled.reset(next);
                }
                line += " peeled:" + Oid(*git_object_id(peeled.get())).hex();
            }
        }
        if (!write_text_line(out, line)) return std::unexpected(failed_write);
    }
    out.append(kFlush);
    return out;
}

// With sideband-all the band byte precedes the text inside the packet: "ready" is 6 payload bytes
// with its newline, or 7 with the band. Flush and delimiter packets are appended bare in both
// modes.
void write_section_line(std::string& out, std::string_view text, bool sideband_all) {
    if (sideband_all) encode_pkt_line(out, std::string(1, kBandData), text, "\n");
    else encode_pkt_line(out, {}, text, "\n");
}

// The same two forms as stream_error_line: only the side-band one ends in a newline.
void encode_err_line(std::string& out, std::string_view message, bool sideband_all) {
    if (sideband_all) encode_pkt_line(out, std::string(1, kBandError) + "ERR ", message, "\n");
    else encode_pkt_line(out, "ERR ", message);
}

namespace {

// fetch resolves want_refs to ids and appends them to `wants`, so the later checks and the pack
// selection read one list.
struct FetchRequest {
    std::vector<Oid> wants, haves, shallows;
    std::vector<std::string> want_refs;
    Deepen deepen;
    bool sideband_all = false;
    bool done = false;
    bool wait_for_done = false;  // the client wants no "ready": it says "done" itself
    bool include_tag = false;
};

// Shallow and deepen lines are tried first, then the options of fetch itself. The first line that
// fits neither, or has a bad value, ends the parse.
std::expected<FetchRequest, std::string> parse_fetch(const std::vector<std::string_view>& args) {
    FetchRequest req;
    for (auto raw : args) {
        std::string_view a = trim_trailing_ws(raw);
        if (a.empty()) continue;
        auto shallow = parse_shallow_line(a, req.shallows, req.deepen);
        if (!shallow) return std::unexpected(shallow.error());
        if (*shallow) continue;
        // "done" is the only argument this short; a bare "want" or "have" is refused here, where
        // v1 skips it.
        if (a.size() < 5) {
            if (a == "done") {
                req.done = true;
                continue;
            }
            return std::unexpected(std::string("unsupported fetch option"));
        }
        if (a.starts_with("want ") || a.starts_with("have ")) {
            std::string_view rest = a.substr(5);
            // Text after the id's first space is ignored; without a space, npos makes substr take
            // everything.
            auto id = Oid::from_hex(rest.substr(0, rest.find(' ')));
            if (!id) return std::unexpected(std::string("invalid object id"));
            (a[0] == 'w' ? req.wants : req.haves).push_back(*id);
            continue;
        }
        if (a == "wait-for-done") {
            req.wait_for_done = true;
            continue;
        }
        if (a == "include-tag") {
            req.include_tag = true;
            continue;
        }
        // Accepted without effect on the request.
        if (a == "ofs-delta" || a == "thin-pack" || a == "no-progress") continue;
        if (a == "sideband-all" || a == "sideband-all-64k") {
            req.sideband_all = true;
            continue;
        }
        if (a.starts_with("filter ")) return std::unexpected(std::string("filter not supported"));
        if (a.starts_with("packfile-uris ")) return std::unexpected(std::string("packfile-uris not supported"));
        if (a.starts_with("want-ref ")) {
            std::string_view name = a.substr(9);
            if (!base::unicode::is_valid_utf8(name)) return std::unexpected(std::string("malformed want-ref"));
            req.want_refs.emplace_back(name);
            continue;
        }
        return std::unexpected(std::string("unsupported fetch option"));
    }
    return req;
}

}  // namespace

// Everything that can refuse runs while the preamble is still only in memory, so even a late
// refusal replaces the answer whole. `done` decides the shape: with it there is no acknowledgments
// section and the pack always follows.
Prepared fetch(git_repository* repo, const std::string& repo_path, const std::vector<std::string_view>& args) {
    auto parsed = parse_fetch(args);
    if (!parsed) {
        // A failed parse leaves no request to ask, yet the error line must be framed as the client
        // expects. All arguments are scanned again, since sideband-all may stand after the line
        // that failed.
        bool sideband_all = false;
        for (auto raw : args) {
            std::string_view a = trim_trailing_ws(raw);
            if (a == "sideband-all" || a == "sideband-all-64k") sideband_all = true;
        }
        return Refusal{400, parsed.error(), sideband_all};
    }
    FetchRequest& req = *parsed;
    auto refuse = [&](int status, std::string_view msg) { return Refusal{status, std::string(msg), req.sideband_all}; };
    if (req.wants.empty() && req.want_refs.empty()) return refuse(400, "no wants provided");
    // A want-ref may name any visible reference: those requests read them all.
    auto visible = req.want_refs.empty() ? visible_refs_for_wants(repo, req.wants) : list_visible_refs(repo, false);
    if (!visible) return refuse(500, kRefsFailed);
    std::vector<std::pair<std::string, Oid>> wanted_refs;
    const VisibleRefIndex by_name(*visible, req.want_refs.size());
    for (const auto& name : req.want_refs) {
        const VisibleRef* found = by_name.find(name);
        // One message for a missing and a hidden reference, so the answer does not tell them
        // apart.
        if (!found) return refuse(403, "requested ref not found or not visible");
        // Added before the checks below, so a want-ref passes the same existence and reachability
        // tests as a plain want. The name is kept apart for the wanted-refs section.
        req.wants.push_back(found->id);
        wanted_refs.emplace_back(name, found->id);
    }
    for (const auto& w : req.wants)
        if (!odb_contains(repo, w)) return refuse(400, utils::kObjectNotFound);
    if (auto msg = check_wants_reachable(repo, req.wants, *visible)) return refuse(403, *msg);

    UploadJob job;
    job.repo_path = repo_path;
    job.side_band = true;
    std::vector<Oid> common;
    protocol::OidSet common_set;
    // Haves the store lacks are dropped silently, and repeated ones count once, in the order sent.
    for (const auto& h : req.haves)
        if (odb_contains(repo, h) && common_set.insert(h).second) common.push_back(h);

    if (!req.done) {
        // A negotiation round: acknowledge what we share. Once the common haves cover every want, say "ready"
        // and send the pack in this answer; otherwise the client goes on with older haves.
        write_section_line(job.preamble, "acknowledgments", req.sideband_all);
        for (const auto& c : common) write_section_line(job.preamble, "ACK " + c.hex(), req.sideband_all);
        if (common.empty()) write_section_line(job.preamble, "NAK", req.sideband_all);
        if (req.wait_for_done || common.empty() || !haves_cover_wants(repo, req.wants, common)) {
            // The flush ends the answer here, and send_pack is still false, so run_upload_pack
            // adds nothing.
            job.preamble.append(kFlush);
            return job;
        }
        write_section_line(job.preamble, "ready", req.sideband_all);
        // A delimiter instead of a flush, because more sections follow in this answer.
        job.preamble.append(kDelim);
    }
    // Reached only when a pack will follow, so a round that merely acknowledges carries no
    // shallow-info.
    auto planned = plan_deepen(repo, req.wants, req.deepen, req.shallows);
    if (!planned) return refuse(400, planned.error());
    if (*planned) {
        auto& plan = *planned;
        write_section_line(job.preamble, "shallow-info", req.sideband_all);
        for (const auto& s : plan->shallow) write_section_line(job.preamble, "shallow " + s.hex(), req.sideband_all);
        for (const auto& u : plan->unshallow) write_section_line(job.preamble, "unshallow " + u.hex(), req.sideband_all);
        job.preamble.append(kDelim);
        // `plan` refers to the same object, so this move has to come after both loops.
        job.plan = std::move(*planned);
    }
    if (!wanted_refs.empty()) {
        write_section_line(job.preamble, "wanted-refs", req.sideband_all);
        for (const auto& [name, id] : wanted_refs) write_section_line(job.preamble, id.hex() + " " + name, req.sideband_all);
        job.preamble.append(kDelim);
    }
    // The last section: no delimiter or flush is appended, as the pack's own packets continue it.
    write_section_line(job.preamble, "packfile", req.sideband_all);
    job.send_pack = true;
    // Includes the ids that came from want-ref lines.
    job.select.wants = req.wants;
    job.select.haves = std::move(common);
    job.select.client_shallows = req.shallows;
    job.select.include_tag = req.include_tag;
    return job;
}

}  // namespace git::protocol::v2
