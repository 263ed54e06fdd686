#include "highlight/threads.hpp"

#include "highlight/loader.hpp"
#include "highlight/module.hpp"
#include "base/log.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// The files held or waiting, per thread, in all and for one client (a third of them); one beyond either is
// shown plain at once, unless only the queue is full and its client holds less than its part of it (room_for).
constexpr std::size_t kFilesPerThread = 24;
constexpr std::size_t kFilesPerClientPerThread = 8;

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

struct Client;
struct Job;

// When a file's wait ends, and the file; a file leaves this list once it is finished.
using Deadlines = std::multimap<Clock::time_point, std::weak_ptr<Job>>;

struct Job {
    Request in;
    Clock::time_point deadline;
    // The page's client, once the file was given a place on the threads (null: it was shown plain at once);
    // its count of files there orders the threads' turns.
    std::shared_ptr<Client> client;
    // The queue's alone (under its mutex): where the file's wait end is listed, while it is, and whether the
    // file is counted in the queue's files and its client's (from its place until it leaves, finished or made
    // room for another).
    std::optional<Deadlines::iterator> listed;
    bool counted = false;
    // The highlighting thread's alone (the highlighter is made, used and dropped there).
    bool started = false;
    std::uint64_t last_turn = 0;  // when it last had a turn (the queue's count of turns); 0: never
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

// A client's files on the threads, held or waiting (the queue's mutex guards the count).
struct Client {
    std::string key;
    std::size_t files = 0;
};

// The highlighting threads' queue: the files they hold or have waiting, counted in all and per client, the
// files waiting for a thread, and when each file's wait ends. Made on the first file and never destroyed: its
// threads run until the process ends.
struct Queue {
    std::mutex mutex;
    std::condition_variable waiting_file;
    std::deque<std::shared_ptr<Job>> waiting;
    // For the keeper of the waits: the files shown plain at once, and when each file on the threads must end.
    std::condition_variable keeper_woken;
    std::deque<std::shared_ptr<Job>> plain_now;
    Deadlines deadlines;
    // Until when the keeper sleeps (max: until woken; min: it is awake and reads the deadlines before it sleeps
    // again). A file whose wait ends sooner wakes it; one whose wait ends later does not, so a page costs the
    // keeper no wake-up of its own.
    Clock::time_point keeper_until = Clock::time_point::min();
    std::size_t files = 0;
    std::map<std::string, std::shared_ptr<Client>, std::less<>> clients;
    std::uint64_t turns = 0;
    unsigned idle = 0;  // threads holding no file, waiting for one
    std::size_t limit = 0;
    std::size_t client_limit = 0;
    unsigned threads = 0;
    bool keeper = false;
};

Queue& the_queue();

// The file leaves the queue: uncounted, no longer waiting nor due (once: a file made room for another left
// before it is finished). Under the queue's mutex.
void leave_queue(Queue& queue, Job& job) {
    if (job.listed) {
        queue.deadlines.erase(*job.listed);
        job.listed.reset();
    }
    if (job.counted) {
        job.counted = false;
        --queue.files;
        if (--job.client->files == 0) queue.clients.erase(job.client->key);
        // The thread holding it may still read the client's count to order its turns: the object outlives the
        // entry.
        auto waiting = std::find_if(queue.waiting.begin(), queue.waiting.end(), [&job](const auto& w) { return w.get() == &job; });
        if (waiting != queue.waiting.end()) queue.waiting.erase(waiting);
    }
}

// A full queue still places the file of a client holding less than its part of the places (the places divided
// among the clients on the threads, the asker among them): one client's many pages make room for the few of the
// others, not they for its. The file that leaves is the one of the client holding most, above its part (one
// always is while another holds less), whose wait ends first (of pages, the one asked for first), shown plain at
// once; null when the asker holds its part already. Under the queue's mutex.
std::shared_ptr<Job> room_for(Queue& queue, std::size_t asker_files) {
    const std::size_t present = queue.clients.size() + (asker_files == 0 ? 1 : 0);
    const std::size_t share = queue.limit / present;
    if (asker_files >= share) return nullptr;
    const auto most = std::max_element(queue.clients.begin(), queue.clients.end(),
                                       [](const auto& a, const auto& b) { return a.second->files < b.second->files; });
    if (most == queue.clients.end() || most->second->files <= share) return nullptr;
    for (const auto& [when, listed] : queue.deadlines) {
        auto job = listed.lock();
        if (job && job->client == most->second) return job;
    }
    return nullptr;
}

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
    {
        Queue& queue = the_queue();
        std::lock_guard lock(queue.mutex);
        leave_queue(queue, job);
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
    } catch (const std::exception& e) { VOSKARN_ERROR("syntax highlighting of {} failed: {}", job.in.file_name, e.what()); }
    try {
        finish(job);
    } catch (const std::exception& e) { VOSKARN_ERROR("syntax highlighting of {} could not end: {}", job.in.file_name, e.what()); }
    return true;
}

// Whether `a` has a turn before `b`: the file whose client has fewer files on the threads first, so a client's
// many pages wait behind everyone else's few (one client's heavy pages make its own pages plain, not everyone's);
// among clients alike the file that has waited longest since its last turn, a new file first.
bool turn_before(const Job& a, const Job& b) {
    if (a.client->files != b.client->files) return a.client->files < b.client->files;
    return a.last_turn < b.last_turn;
}

void work(Queue& queue) {
    std::unique_ptr<module::Definitions> definitions;
    std::vector<std::shared_ptr<Job>> held;
    while (true) {
        std::size_t next = 0;
        {
            std::unique_lock lock(queue.mutex);
            if (held.empty()) {
                ++queue.idle;
                queue.waiting_file.wait(lock, [&queue] { return !queue.waiting.empty(); });
                --queue.idle;
            }
            for (std::size_t i = 1; i < held.size(); ++i)
                if (turn_before(*held[i], *held[next])) next = i;
            // A waiting file goes to a thread holding none, if one is idle; otherwise to the next thread that ends
            // a turn holding fewer than its most, so the busy threads share the newcomers, or holding only files
            // of clients with more on the threads than the newcomer's.
            if (!queue.waiting.empty()) {
                auto first = std::min_element(queue.waiting.begin(), queue.waiting.end(),
                                              [](const auto& a, const auto& b) { return turn_before(*a, *b); });
                const bool takes = held.empty() || (queue.idle == 0 &&
                                                    (held.size() < kHeldPerThread || (*first)->client->files < held[next]->client->files));
                if (takes) {
                    held.push_back(std::move(*first));
                    queue.waiting.erase(first);
                    if (held.size() == 1 || turn_before(*held.back(), *held[next])) next = held.size() - 1;
                }
            }
            held[next]->last_turn = ++queue.turns;
        }
        Job& job = *held[next];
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
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(next));
        }
    }
}

// The keeper of the waits: shows plain, off the caller's thread, each file the queue had no place for, and ends
// each file's wait at its time, whatever its thread is doing (a line can take long in the library).
void keep_waits(Queue& queue) {
    std::unique_lock lock(queue.mutex);
    while (true) {
        std::shared_ptr<Job> job;
        if (!queue.plain_now.empty()) {
            job = std::move(queue.plain_now.front());
            queue.plain_now.pop_front();
        } else if (queue.deadlines.empty()) {
            queue.keeper_until = Clock::time_point::max();
            queue.keeper_woken.wait(lock);
            queue.keeper_until = Clock::time_point::min();
            continue;
        } else {
            const auto first = queue.deadlines.begin();
            if (Clock::now() < first->first) {
                // A copy: the wait lets the mutex go, and a thread that finishes this file erases its entry.
                const Clock::time_point until = first->first;
                queue.keeper_until = until;
                queue.keeper_woken.wait_until(lock, until);
                queue.keeper_until = Clock::time_point::min();
                continue;
            }
            job = first->second.lock();
            queue.deadlines.erase(first);
            if (!job) continue;
            job->listed.reset();
        }
        lock.unlock();
        try {
            finish(*job);
        } catch (const std::exception& e) { VOSKARN_ERROR("syntax highlighting of {} could not end: {}", job->in.file_name, e.what()); }
        job.reset();
        lock.lock();
    }
}

Queue& the_queue() {
    static Queue* const queue = [] {
        auto* made = new Queue;
        made->limit = kFilesPerThread * highlight_threads();
        made->client_limit = kFilesPerClientPerThread * highlight_threads();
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
                keep_waits(*made);
            }).detach();
            made->keeper = true;
        } catch (const std::system_error& e) {
            VOSKARN_WARN("syntax highlighting has {} of its {} threads: {}", made->threads, highlight_threads(), e.what());
        }
        return made;
    }();
    return *queue;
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
    Queue& queue = the_queue();
    auto job = std::make_shared<Job>();
    job->in = std::move(request);
    job->deadline = Clock::now() + job->in.bounds.wait;
    if (!queue.keeper) {
        // Without the thread that ends the waits no wait would be bounded: the file is shown plain.
        finish(*job);
        return;
    }
    bool placed = false;
    {
        std::lock_guard lock(queue.mutex);
        auto client = queue.clients.find(job->in.client);
        const std::size_t client_files = client == queue.clients.end() ? 0 : client->second->files;
        std::shared_ptr<Job> leaving;
        placed = queue.threads > 0 && client_files < queue.client_limit &&
                 (queue.files < queue.limit || (leaving = room_for(queue, client_files)) != nullptr);
        if (leaving) {
            // Its lines made so far are kept, the rest plain; its thread drops it at its next turn.
            leave_queue(queue, *leaving);
            queue.plain_now.push_back(std::move(leaving));
            queue.keeper_woken.notify_one();
        }
        if (placed) {
            if (client == queue.clients.end())
                client = queue.clients.emplace(job->in.client, std::make_shared<Client>(Client{.key = job->in.client})).first;
            ++client->second->files;
            ++queue.files;
            job->client = client->second;
            job->counted = true;
            job->listed = queue.deadlines.emplace(job->deadline, job);
            queue.waiting.push_back(job);
            if (job->deadline < queue.keeper_until) queue.keeper_woken.notify_one();
        } else {
            // No place on the threads that a client above its share could give up, or none left of the client's
            // own share: the keeper shows it plain at once.
            queue.plain_now.push_back(std::move(job));
            queue.keeper_woken.notify_one();
        }
    }
    if (placed) queue.waiting_file.notify_one();
}

}  // namespace threads

QueueBounds queue_bounds() {
    return {.files = threads::kFilesPerThread * highlight_threads(), .per_client = threads::kFilesPerClientPerThread * highlight_threads()};
}

}  // namespace highlight
