#pragma once
// The REST exchanges of a test run, kept for the check of the answers against the API description document:
// with VOSKARN_REST_RECORD_DIR set, every request under /api/v1/ that the test client sends is written with
// its answer to "<dir>/<pid>.jsonl", one JSON object a line: method, target, status, content type and, for
// JSON and plain-text answers, the body. Without the variable nothing is written.
#include "vtest/server_process.hpp"

namespace vtest {

// Whether exchanges are recorded at all: a caller may skip reading an answer it would record.
bool recording_rest_exchanges();
void record_rest_exchange(const HttpRequest& req, const HttpResponse& res);

}  // namespace vtest
