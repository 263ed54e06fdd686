#include "git/protocol/upload_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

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
    run_upload_pack(std::move(job), sink);
}

void run_upload_pack(UploadJob job, pack::Sink& sink) {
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

namespace {

// The files of the store's pack directory as they are now: a push or a repack adds or replaces one, and the
// copied entries follow from them.
std::string pack_directory_state(const std::string& repo_path) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& ent : std::filesystem::directory_iterator(std::filesystem::path(repo_path) / "objects" / "pack", ec)) {
        struct stat st {};
        if (::stat(ent.path().c_str(), &st) != 0) continue;
        entries.push_back(ent.path().filename().string() + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                          std::to_string(st.st_size));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (auto& e : entries) out.append(e).push_back('\n');
    return out;
}

}  // namespace

std::optional<std::string> pack_share_key(git_repository* repo, UploadJob& job) {
    if (!job.send_pack || job.plan || !job.select.haves.empty() || !job.select.client_shallows.empty() || job.select.wants.empty())
        return std::nullopt;
    // The pack is written in the order of the wants, so a job that may be shared writes them in one order: a
    // joiner then reads the pack its own request would have made, however its client listed them.
    auto& wants = job.select.wants;
    std::sort(wants.begin(), wants.end());
    wants.erase(std::unique(wants.begin(), wants.end()), wants.end());
    std::string key = job.repo_path;
    key.push_back('\0');
    key += job.side_band ? "side-band" : "plain";
    key += job.select.include_tag ? " include-tag\n" : "\n";
    for (const auto& w : job.select.wants) key.append(w.hex()).push_back(' ');
    key.push_back('\n');
    key += pack_directory_state(job.repo_path);
    // The tags include-tag adds are read from the references.
    if (job.select.include_tag) {
        auto refs = list_visible_refs(repo, false, {"refs/tags/"});
        if (!refs) return std::nullopt;
        sort_refs(*refs);
        for (const auto& r : *refs) key.append(r.id.hex()).append(" ").append(r.name).push_back('\n');
    }
    return key;
}

}  // namespace git::protocol
