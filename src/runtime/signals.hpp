#pragma once
// The process-wide signal dispositions both programs set first thing, before any thread is started (a thread
// inherits the disposition, and so does every child process across its exec), and the line each end of the
// process leaves in its log where a handler can run.

namespace runtime::signals {

// A write past the process's file-size limit (an operator's `ulimit -f`) would otherwise end the whole
// process with SIGXFSZ, whatever request made it. Ignored, the write fails with EFBIG and its writer refuses
// that one request like any failed write. Children inherit the setting: a git child writing past the limit
// fails its write and says why on its standard error, which the caller logs.
void ignore_file_size_limit_signal();

// A write to a pipe or socket whose reader has gone (the log's reader, a child that ended, a peer that hung
// up on a send made without MSG_NOSIGNAL, such as the database client's cancel request) would otherwise end
// the whole process with SIGPIPE, silently. Ignored, every such write fails with EPIPE, a write error its
// writer handles. Children get the default back (runtime::child::spawn): the programs they run expect it.
void ignore_broken_pipe_signal();

// How an end is told: on descriptor `fd`, as a log line of the server's layout ("<time> ERROR
// voskarn::runtime::signals: <text>") or as the bare text; a level the log's filter stops writes nothing.
struct EndLines {
    int fd = 2;
    bool log_layout = false;
    bool warn = true;   // ends asked for by a signal (SIGTERM, SIGINT, SIGHUP, ...)
    bool error = true;  // faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, ...) and std::terminate
};

// Every end a handler can see says why in one line, written with async-signal-safe calls only, before the
// process ends as it would have without the handler (the same signal, its default action, a core where the
// system writes one): a fatal signal with its name and, for a fault, the address; a signal sent to end the
// process with the sender's id (the real-time signals too, named as `kill -l` names them: SIGRTMIN+3,
// SIGRTMAX-2); std::terminate with the uncaught exception's text. As the first process of a PID namespace (a
// container's), whose default actions the kernel ignores but for a fault it forces, the process exits with
// 128 + the signal's number instead, the status a shell gives that death. One line for one end: the abort of
// std::terminate is not told twice, and a second thread's end while the first's line is written waits for
// it, so the line is whole; for a bounded while only (a line whose write is held by a log's reader that
// stopped reading), after which it ends the process itself without a line. The process groups of children started with one of their own go with it
// (runtime::child::kill_groups). SIGKILL (the kernel's out-of-memory killer among its senders) cannot be
// caught and stays untold here; the kernel's log has the killer's line. A stack overflow is told on a
// thread that has a stack of its own for the handlers: the one that calls this, and the runtime's I/O and
// blocking threads (give_thread_signal_stack). Called before the process starts any thread, so that no end
// goes untold once threads run, and once the log's layout and filter are known (the line is the log's).
void tell_ends(const EndLines& lines);

// Gives the calling thread, once, a stack of its own for signal handlers, so that a fault of stack overflow
// on it can still be told. Cheap to call again.
void give_thread_signal_stack();

}  // namespace runtime::signals
