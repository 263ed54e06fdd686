#pragma once
// Upload-pack protocol v0/v1: request parsing, the reference advertisement and one stateless round.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "git/protocol/refs.hpp"
#include "git/protocol/upload_job.hpp"

namespace git::protocol {

enum class Service { UploadPack, ReceivePack };

std::string_view service_name(Service s);  // "git-upload-pack" / "git-receive-pack"

inline constexpr std::string_view kAgent = "voskarn/0.1";

// The deepen lines of an upload-pack request.
struct Deepen {
    std::optional<uint32_t> depth;
    bool relative = false;              // deepen-relative: the depth counts from the client's shallow commits
    std::optional<int64_t> since;       // deepen-since, seconds since the epoch
    std::vector<std::string> not_refs;  // deepen-not, reference names as sent
    bool asked() const { return depth || since || !not_refs.empty(); }
};

// Reads one shallow, unshallow, deepen, deepen-relative, deepen-since or deepen-not line. True when the
// line was one of them; the message when it was malformed.
std::expected<bool, std::string> parse_shallow_line(std::string_view line, std::vector<Oid>& shallows, Deepen& deepen);

// The shallow plan of a request's deepen lines, nothing when it asked for none; the message (an answer of
// 400) when the lines cannot be honoured together or name no visible reference.
std::expected<std::optional<ShallowPlan>, std::string> plan_deepen(git_repository* repo, const std::vector<Oid>& wants,
                                                                   const Deepen& deepen, const std::vector<Oid>& shallows);

namespace v1 {

struct UploadRequest {
    std::vector<Oid> wants;
    std::vector<Oid> haves;
    std::vector<Oid> shallows;
    Deepen deepen;
    bool done = false;
    bool negotiates = false;  // anything follows the flush that ends the wants
    bool side_band = false;
    bool multi_ack = false;
    bool multi_ack_detailed = false;
    bool no_done = false;      // after "ready" the pack follows in the same answer, without a "done" round
    bool include_tag = false;  // annotated tags of what travels come along
};

std::expected<UploadRequest, std::string> parse_upload_request(std::string_view body);

// The v1 advertisement body of `info/refs`. `refs` must be sorted; `head_id` is where HEAD resolves, if it
// does; `head_target` the full name HEAD points at. With `version_line` (the client asked for version 1) the
// references follow a "version 1" line.
std::optional<std::string> advertisement(Service service, const std::vector<VisibleRef>& refs, const std::optional<Oid>& head_id,
                                         std::string_view head_target, bool version_line = false);

// One request of a stateless v1 exchange, from the decompressed body to the answer.
Prepared prepare_upload(git_repository* repo, const std::string& repo_path, std::string_view body);

}  // namespace v1

// HEAD's symbolic target, or refs/heads/<default branch> when HEAD is detached or unreadable.
std::string head_target(git_repository* repo, std::string_view default_branch);

// Where HEAD resolves (through symbolic references and tags), if it does.
std::optional<Oid> head_id(git_repository* repo);
// The same for an advertisement of the references `listed`: when HEAD points at one of them, it resolves where
// that entry does, so a push landing between the two reads cannot show HEAD and its branch at two commits (a
// client would fetch both and keep the newer one unreferenced).
std::optional<Oid> head_id(git_repository* repo, const std::vector<VisibleRef>& listed);

}  // namespace git::protocol
