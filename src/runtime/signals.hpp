#pragma once
// The process-wide signal dispositions both programs set first thing, before any thread is started (a thread
// inherits the disposition, and so does every child process across its exec).

namespace runtime::signals {

// A write past the process's file-size limit (an operator's `ulimit -f`) would otherwise end the whole
// process with SIGXFSZ, whatever request made it. Ignored, the write fails with EFBIG and its writer refuses
// that one request like any failed write. Children inherit the setting: a git child writing past the limit
// fails its write and says why on its standard error, which the caller logs.
void ignore_file_size_limit_signal();

}  // namespace runtime::signals
