#include "highlight/threads.hpp"

#include "highlight/loader.hpp"
#include "highlight/module.hpp"

#include <spdlog/spdlog.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>

namespace highlight {

unsigned highlight_threads() { return std::clamp(std::thread::hardware_concurrency() / 4, 2u, 8u); }

namespace threads {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kNone = std::string_view::npos;

// A thread gives each file it holds this long in turn, so a small file is done within a few turns of the
// others however large they are.
constexpr std::chrono::microseconds kSlice{2000};
// The files a thread takes turns among; a file waiting is taken by a thread holding fewer.
constexpr std::size_t kHeldPerThread = 16;
// The files held or waiting, per thread; one beyond them is shown plain at once.
constexpr std::size_t kFilesPerThread = 24;

// The process may end while a thread is inside the library (a test's last file finished plain by the keeper
// while its thread still loads a definition), and the library's own statics are destroyed as it ends, in the
// reverse order they were made. A handler registered once the library has highlighted a line, so after the
// statics that took, runs before those are destroyed: the threads enter the library no more, and those inside
// are given a moment to come out.
std::atomic<bool> ending{false};
std::atomic<int> inside{0};

void stop_entering() {
    ending.store(true);
    for (int i = 0; i < 100 && inside.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void guard_the_end() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stop_entering); });
}

std::chrono::nanoseconds processor_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Job {
    Request in;
    Clock::time_point deadline;
    bool counted = false;  // among the files the threads hold or have waiting
    // The highlighting thread's alone (the highlighter is made, used and dropped there).
    bool started = false;
    std::unique_ptr<module::LineHighlighter> writer;
    std::chrono::nanoseconds used{0};
    // Shared with whoever finishes the file: its highlighting thread, or the keeper of the waits.
    std::mutex mutex;
    bool finished = false;
    bool looked = false;  // the syntax was looked for
    const Syntax* syntax = nullptr;
    std::vector<std::string> lines;
    std::size_t pos = 0;  // where the text after `lines` begins
    bool cut = false;
};

struct Due {
    Clock::time_point at;
    std::weak_ptr<Job> job;
    bool operator>(const Due& other) const { return at > other.at; }
};

// The threads, the files waiting for one and the waits the keeper ends. Made on the first file and never
// destroyed: its threads run until the process ends.
struct Set {
    std::mutex mutex;
    std::condition_variable waiting_file;
    std::deque<std::shared_ptr<Job>> waiting;
    std::condition_variable due_changed;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> dues;
    std::atomic<std::size_t> files{0};
    unsigned idle = 0;  // threads holding no file, waiting for one
    std::size_t limit = 0;
    unsigned threads = 0;
    bool keeper = false;
};

Set& the_set();

// The file's lines: those made, the rest plain; its `done` called. Once only, by whoever comes first.
void finish(Job& job) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    bool cut = false;
    const Syntax* syntax = nullptr;
    bool looked = false;
    {
        std::lock_guard lock(job.mutex);
        if (job.finished) return;
        job.finished = true;
        lines = std::move(job.lines);
        pos = job.pos;
        cut = job.cut;
        syntax = job.syntax;
        looked = job.looked;
    }
    // A file that never had a turn still shows its language, when the module is there to say it.
    const module::Entry* table = ending.load() ? nullptr : loader::loaded_entry();
    if (!looked && table) syntax = job.in.find ? table->find_syntax(job.in.file_name, job.in.text) : job.in.syntax;
    Highlighted out;
    if (syntax && table) {
        out.language = std::string(table->syntax_name(*syntax));
        out.cut = cut || pos != kNone;
    }
    out.lines = plain_lines(job.in.text, pos, std::move(lines));
    if (job.counted) the_set().files.fetch_sub(1, std::memory_order_relaxed);
    auto done = std::move(job.in.done);
    done(std::move(out));
}

// The syntax and this thread's highlighter of it; false when the file has none (it is shown plain).
bool open(Job& job, std::unique_ptr<module::Definitions>& definitions) {
    const module::Entry* table = loader::entry(loader::kSyntaxPatience);
    const Syntax* syntax = nullptr;
    if (table) syntax = job.in.find ? table->find_syntax(job.in.file_name, job.in.text) : job.in.syntax;
    if (syntax) {
        if (!definitions) definitions = table->definitions();
        job.writer = definitions->highlighter(*syntax);
    }
    std::lock_guard lock(job.mutex);
    job.looked = true;
    if (job.writer) job.syntax = syntax;
    return job.writer != nullptr;
}

// One turn of the file on this thread: lines until its slice or its work is spent, its wait is over or its
// reader has gone. True when the file is done with (finished here or by the keeper).
bool take_turn(Job& job, std::unique_ptr<module::Definitions>& definitions) {
    if (job.in.stop.stop_requested()) {
        finish(job);
        return true;
    }
    if (!job.started) {
        job.started = true;
        if (!open(job, definitions)) {
            finish(job);
            return true;
        }
    }
    const Bounds& bounds = job.in.bounds;
    const std::string_view text = job.in.text;
    std::size_t pos = 0;
    {
        std::lock_guard lock(job.mutex);
        if (job.finished) return true;
        pos = job.pos;
    }
    const auto cpu_before = processor_time();
    const auto begin = Clock::now();
    const auto work_left = std::chrono::duration_cast<Clock::duration>(bounds.work - job.used);
    const auto slice_end = begin + std::min<Clock::duration>(kSlice, work_left);
    bool more = work_left > Clock::duration::zero();
    while (more && pos != kNone) {
        const auto now = Clock::now();
        if (now >= job.deadline || job.in.stop.stop_requested()) break;
        if (now >= slice_end) {
            job.used += processor_time() - cpu_before;
            if (job.used < bounds.work) return false;
            break;
        }
        const module::Cut line = module::cut_at(text, pos);
        std::string html;
        const bool too_long = line.line.size() > bounds.line_bytes;
        if (too_long) append_escaped(html, line.line);
        else {
            html = job.writer->line_html(line.line);
            guard_the_end();
        }
        std::lock_guard lock(job.mutex);
        if (job.finished) return true;
        job.lines.push_back(std::move(html));
        job.pos = pos = line.next;
        job.cut = job.cut || too_long;
    }
    finish(job);
    return true;
}

// take_turn, a failure inside (the library's, or memory short) ending this file only: its rest is plain.
bool turn_taken(Job& job, std::unique_ptr<module::Definitions>& definitions) {
    try {
        return take_turn(job, definitions);
    } catch (const std::exception& e) { spdlog::error("syntax highlighting of {} failed: {}", job.in.file_name, e.what()); }
    try {
        finish(job);
    } catch (const std::exception& e) { spdlog::error("syntax highlighting of {} could not end: {}", job.in.file_name, e.what()); }
    return true;
}

void work(Set& set) {
    std::unique_ptr<module::Definitions> definitions;
    std::vector<std::shared_ptr<Job>> held;
    std::size_t turn = 0;
    while (true) {
        {
            std::unique_lock lock(set.mutex);
            if (held.empty()) {
                ++set.idle;
                set.waiting_file.wait(lock, [&set] { return !set.waiting.empty(); });
                --set.idle;
            }
            // A waiting file goes to a thread holding none, if one is idle; otherwise one at each turn, so the
            // busy threads share the newcomers. It goes first.
            if (!set.waiting.empty() && held.size() < kHeldPerThread && (held.empty() || set.idle == 0)) {
                turn = held.empty() ? 0 : turn % held.size();
                held.insert(held.begin() + static_cast<std::ptrdiff_t>(turn), std::move(set.waiting.front()));
                set.waiting.pop_front();
            }
        }
        if (held.empty()) continue;
        turn %= held.size();
        Job& job = *held[turn];
        inside.fetch_add(1);
        if (ending.load()) {
            // The process is ending: its files are left to the keeper, the library alone.
            inside.fetch_sub(1);
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        const bool done = turn_taken(job, definitions);
        inside.fetch_sub(1);
        if (done) {
            job.writer.reset();  // on the thread whose definitions it reads
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(turn));
        } else {
            ++turn;
        }
    }
}

// Ends each file's wait at its time, whatever its thread is doing (a line can take long in the library).
void keep(Set& set) {
    std::unique_lock lock(set.mutex);
    while (true) {
        if (set.dues.empty()) {
            set.due_changed.wait(lock);
            continue;
        }
        const Clock::time_point at = set.dues.top().at;
        if (Clock::now() < at) {
            set.due_changed.wait_until(lock, at);
            continue;
        }
        std::shared_ptr<Job> job = set.dues.top().job.lock();
        set.dues.pop();
        if (!job) continue;
        lock.unlock();
        try {
            finish(*job);
        } catch (const std::exception& e) { spdlog::error("syntax highlighting of {} could not end: {}", job->in.file_name, e.what()); }
        lock.lock();
    }
}

Set& the_set() {
    static Set* const set = [] {
        auto* made = new Set;
        made->limit = kFilesPerThread * highlight_threads();
        try {
            for (unsigned i = 0; i < highlight_threads(); ++i) {
                std::thread([made] {
                    pthread_setname_np(pthread_self(), "highlight");
                    work(*made);
                }).detach();
                ++made->threads;
            }
            std::thread([made] {
                pthread_setname_np(pthread_self(), "highlight-wait");
                keep(*made);
            }).detach();
            made->keeper = true;
        } catch (const std::system_error& e) {
            spdlog::warn("syntax highlighting has {} of its {} threads: {}", made->threads, highlight_threads(), e.what());
        }
        return made;
    }();
    return *set;
}

}  // namespace

std::vector<std::string> plain_lines(std::string_view text, std::size_t pos, std::vector<std::string> lines) {
    while (pos != kNone) {
        const module::Cut line = module::cut_at(text, pos);
        std::string html;
        append_escaped(html, line.line);
        lines.push_back(std::move(html));
        pos = line.next;
    }
    return lines;
}

void submit(Request request) {
    Set& set = the_set();
    auto job = std::make_shared<Job>();
    job->in = std::move(request);
    job->deadline = Clock::now() + job->in.bounds.wait;
    if (!set.keeper) {
        // Without the thread that ends the waits no wait would be bounded: the file is shown plain.
        finish(*job);
        return;
    }
    job->counted = set.threads > 0 && set.files.fetch_add(1, std::memory_order_relaxed) < set.limit;
    if (!job->counted) {
        if (set.threads > 0) set.files.fetch_sub(1, std::memory_order_relaxed);
        // No place on the threads: the keeper shows it plain at once, off the caller's thread.
        job->deadline = Clock::now();
    }
    {
        std::lock_guard lock(set.mutex);
        const bool sooner = set.dues.empty() || job->deadline < set.dues.top().at;
        set.dues.push(Due{job->deadline, job});
        if (job->counted) set.waiting.push_back(job);
        if (sooner) set.due_changed.notify_one();
    }
    if (job->counted) set.waiting_file.notify_one();
}

}  // namespace threads

}  // namespace highlight
