#pragma once
// One pack written once for every answer that asks for the very same pack (one key of
// `protocol::pack_share_key`): the first such answer's writer, under its pack-job permit, appends the pack to
// memory (its first bytes) and a private file; every answer that joins while the pack is written, or for a
// short while after it was, sends its own preamble and then the pack from its start, at its own client's pace.
// A joining answer takes no place among the pack jobs and no thread: many clients cloning one repository cost
// one pack job.
//
// Nobody waits for anybody while the file holds the whole pack: a reader that is slow, or leaves, changes nothing
// for the others, and the job stops only once every reader has left. The file may hold, beyond what its slowest
// reader has sent, the spool bound of an answer for each answer that joined, within the bound of all spools. At
// that bound the pack can no longer be joined (its start is given back to the system as the slowest reader moves
// on), and the writer waits for the slowest reader, giving its permit back for the wait as a spool's writer does.
//
//   auto joined = SharedPack::join(key, preamble, dir, limits);   // on the connection's I/O thread
//   answer with joined.body; when joined.writer is set, write the pack into it (a pack::Sink), then finish()
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "git/pack/sink.hpp"
#include "git_http/pack_spool.hpp"
#include "http/body.hpp"

namespace git::http {

class SharedPack final : public pack::Sink {
public:
    struct Limits {
        std::size_t memory = 262144;           // the pack's first bytes, held in memory
        std::uint64_t file = 268435456;        // for each answer that joined: the file beyond its slowest reader
        std::uint64_t all_files = 2147483648;  // the files of all answers at once
        // How long a finished pack may still be joined once nobody reads it; only while at most 64 such packs are
        // kept, within a quarter of `all_files`.
        std::chrono::milliseconds keep{5000};
    };

    struct Joined {
        std::shared_ptr<::http::BodyStream> body;  // the answer's body: `preamble`, then the pack
        std::shared_ptr<SharedPack> writer;        // set when the caller is to write the pack: nobody did yet
    };
    // The pack of `key` when one is being written or kept, else a new one for the caller to write (its file made in
    // `dir`). On an I/O thread of the runtime: the body wakes there.
    static Joined join(const std::string& key, std::string preamble, std::filesystem::path dir, Limits limits);

    // Without finish() the pack ends as failed: every reader's answer is truncated after what was written.
    ~SharedPack() override;
    SharedPack(const SharedPack&) = delete;
    SharedPack& operator=(const SharedPack&) = delete;

    // Appends the next piece; false once every reader has left (or the file cannot be written).
    bool send(std::string piece) override;
    void finish();
    // Requested once every reader has left before the pack ended: the job stops then.
    std::stop_token stopped() const;
    // What the writer gives back while it waits for its slowest reader; see PackSpool::Pacing.
    void set_pacing(PackSpool::Pacing pacing);

    // Packs that may be joined now (being written, or kept).
    static std::size_t joinable();

    struct State;
    explicit SharedPack(std::shared_ptr<State> st);

private:
    std::shared_ptr<State> st_;
    PackSpool::Pacing pacing_;
};

}  // namespace git::http
