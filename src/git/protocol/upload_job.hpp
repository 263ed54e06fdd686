#pragma once
// What an upload-pack answer needs once its checks passed: the bytes before the pack and what the pack
// carries. The request task prepares it; a blocking-pool task runs it into the response channel.
#include <optional>
#include <string>
#include <variant>

#include "git/pack/select.hpp"
#include "git/pack/sink.hpp"
#include "git/protocol/refs.hpp"

namespace git::protocol {

struct UploadJob {
    std::string repo_path;
    std::string preamble;    // acknowledgements, shallow lines, section headers: sent as one message
    bool send_pack = false;  // false for a negotiation round that only acknowledges
    bool side_band = false;  // pack in side-band channel 1 packets
    pack::SelectInput select;
    std::optional<ShallowPlan> plan;
};

// A refusal decided before the answer starts: a git error answer with this status.
struct Refusal {
    int status = 400;
    std::string message;
    bool side_band = false;  // v2 fetch: the error line goes in side-band channel 3
};

// A finished 200 body built in memory (the NAK answer, ls-refs).
struct Complete {
    std::string body;
};

using Prepared = std::variant<Refusal, Complete, UploadJob>;

// Runs the job on the calling (blocking) thread: preamble, then the pack, then an error line if it failed.
void run_upload_job(UploadJob job, pack::Sink& sink);
// The same without the preamble: what follows it, for a job whose preamble each reader sends itself.
void run_upload_pack(UploadJob job, pack::Sink& sink);

// What a job's pack bytes follow from, when they follow from the request and the repository alone: the set of
// wants, the framing, include-tag and the tags it may add, and the stored packs the entries are copied from.
// Puts the job's wants in one order (sorted, each once) first, so two jobs of one key write the very same bytes
// and one pack may serve both, whatever the order or repetition of their want lines. Nothing for a job whose
// pack depends on what its client holds (haves, shallow commits, a deepen plan) or that sends no pack, and when
// the references cannot be read.
std::optional<std::string> pack_share_key(git_repository* repo, UploadJob& job);

// The error line sent after the answer started.
std::string stream_error_line(std::string_view message, bool side_band);

}  // namespace git::protocol
