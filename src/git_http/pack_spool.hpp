#pragma once
// Where a pack answer waits between its writer and the connection. The writer (on a thread of its own, under its
// pack-job permit) does not wait for the client: what the connection has not sent yet is held in memory up to
// a small bound and in a private temporary file beyond it, so the writer finishes at the pace of the object store
// and gives its thread and its permit back, while the connection sends the rest as fast as the client reads.
// Memory stays at the bound whatever the pack's size. Only when the file reaches its own bound, or the spools of
// all answers reach theirs, or no file can be written, does the writer wait for the client again; it gives its
// permit back for that wait (see Pacing), and a client that reads nothing ends it after the write timeout.
//
//   PackSpool spool(dir, client_gone);   // on the connection's I/O thread
//   auto body = spool.body();            // answer with it
//   ... on the writer's thread: write into `spool` (a pack::Sink), then spool.finish()
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "git/pack/sink.hpp"
#include "http/body.hpp"

namespace git::http {

class PackSpool final : public pack::Sink {
public:
    struct Limits {
        std::size_t memory = 262144;           // bytes held in memory, unsent
        std::uint64_t file = 268435456;        // the largest file one answer may spool
        std::uint64_t all_files = 2147483648;  // the files of all answers at once
    };

    // The file, when one is needed, is made in `dir`. Made on an I/O thread of the runtime: the body wakes there.
    PackSpool(std::filesystem::path dir, std::stop_token client_gone, Limits limits);
    PackSpool(std::filesystem::path dir, std::stop_token client_gone) : PackSpool(std::move(dir), std::move(client_gone), Limits{}) {}
    // Without finish() the body ends as failed once what was spooled is sent: the client sees a truncated answer.
    ~PackSpool() override;
    PackSpool(const PackSpool&) = delete;
    PackSpool& operator=(const PackSpool&) = delete;

    // The answer's body; read by the connection.
    std::shared_ptr<::http::BodyStream> body() const;

    // Takes the next piece; waits only while every bound is reached. False once the client is gone.
    bool send(std::string piece) override;
    // The body ends properly after the pieces sent.
    void finish();

    // Bytes the spool files of all answers take now.
    static std::uint64_t spooled_bytes();

    // What the writer holds only while it works (its place among the pack jobs): `pause` gives it back before
    // the writer waits for the client, `resume` takes it again before the writer goes on, false when the
    // writer is to stop instead. Both run on the writer's thread, outside the spool's lock. Set before writing.
    struct Pacing {
        std::function<void()> pause;
        std::function<bool()> resume;
    };
    void set_pacing(Pacing pacing);

    struct State;

private:
    std::shared_ptr<State> st_;
    std::stop_token client_gone_;
    Pacing pacing_;
};

}  // namespace git::http
