#include "git/protocol/upload_job.hpp"

#include "git/pack/writer.hpp"
#include "git/protocol/pkt_line.hpp"

namespace git::protocol {

std::string stream_error_line(std::string_view message, bool side_band) {
    std::string out;
    if (side_band) {
        std::string band(1, kBandError);
        encode_pkt_line(out, band + "ERR ", message, "\n");
    } else {
        encode_pkt_line(out, "ERR ", message);
    }
    return out;
}

void run_upload_job(UploadJob job, pack::Sink& sink) {
    if (!sink.send(std::move(job.preamble))) return;  // the client is gone: build nothing
    if (!job.send_pack) return;
    auto repo = open_bare(job.repo_path);
    std::optional<std::string> failure;
    if (!repo) {
        failure = std::string(pack::kBuildFailed);
    } else {
        job.select.plan = job.plan ? &*job.plan : nullptr;
        failure = pack::write_pack_for(repo.get(), job.select, job.side_band, sink);
    }
    if (failure) sink.send(stream_error_line(*failure, job.side_band));
}

}  // namespace git::protocol
