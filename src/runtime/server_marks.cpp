/*
 * Keeps this process's server id, the ids it has retired, the ids it knows ended and its lease
 * deadline in state that every caller shares, and makes and reads names that carry an id. The
 * strings and sets are touched only under the mutex, while the deadline and the growth counter are
 * atomics, so checking them takes no lock. Ids are added to the two sets and not removed.
 */
#include "runtime/server_marks.hpp"

#include <atomic>
#include <mutex>
#include <random>

namespace runtime::server_marks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderPrefix = "by-";
constexpr std::size_t kIdDigits = 20;

std::mutex mutex;
std::string own;
// Ids this process held before it enrolled anew: what it began under them is another server's to finish.
std::set<std::string> retired;
std::set<std::string> ended;
std::atomic<std::uint64_t> generation{0};
// steady_clock's count; zero while no lease is held: a process without a server (a tool) is always usable.
std::atomic<std::int64_t> usable_until{0};
std::atomic<bool> leased{false};

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

fs::path marks_dir(const fs::path& repos_dir) { return repos_dir / ".spool"; }

std::string draw_id() {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (std::size_t i = 0; i < kIdDigits; ++i) id.push_back("0123456789abcdef"[digit(rd)]);
    return id;
}

std::string own_id() {
    std::lock_guard lock(mutex);
    return own;
}

void set_own_id(const std::string& id) {
    std::lock_guard lock(mutex);
    // Clearing the id, or setting the same one again, retires nothing.
    if (!own.empty() && !id.empty() && own != id) retired.insert(own);
    own = id;
}

bool is_earlier_form(std::string_view text) {
    const std::size_t at = text.find('@');
    // all_digits refuses an empty string, so "12@" and "@56" both fail, while "12@-56" passes once
    // its sign is dropped.
    if (at == std::string_view::npos || !all_digits(text.substr(0, at))) return false;
    std::string_view time = text.substr(at + 1);
    if (time.starts_with('-')) time.remove_prefix(1);
    return all_digits(time);
}

bool is_server_id(std::string_view text) {
    return (text.size() == kIdDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos) || is_earlier_form(text);
}

void learn_ended(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex);
    bool grew = false;
    // The insert stands before the `||`, so every id goes in even after one has already grown the
    // set.
    for (const auto& id : ids) grew = ended.insert(id).second || grew;
    if (grew) generation.fetch_add(1, std::memory_order_release);
}

Ended known_ended() {
    std::lock_guard lock(mutex);
    return Ended{ended, own};
}

std::uint64_t ended_generation() { return generation.load(std::memory_order_acquire); }

void set_usable_until(std::chrono::steady_clock::time_point until) {
    // The deadline goes in before the flag: a reader that sees `leased` set then sees a deadline
    // too, not the initial zero, which would make it unusable.
    usable_until.store(until.time_since_epoch().count(), std::memory_order_release);
    leased.store(true, std::memory_order_release);
}

bool usable() {
    if (!leased.load(std::memory_order_acquire)) return true;
    return std::chrono::steady_clock::now().time_since_epoch().count() < usable_until.load(std::memory_order_acquire);
}

bool usable_as(const std::string& id) {
    if (!usable()) return false;
    std::lock_guard lock(mutex);
    return !retired.contains(id);
}

std::string own_folder_name(const std::string& server_id) { return std::string(kFolderPrefix) + server_id; }

std::optional<std::string> owner_of_folder(std::string_view name) {
    if (!name.starts_with(kFolderPrefix)) return std::nullopt;
    name.remove_prefix(kFolderPrefix.size());
    if (!is_server_id(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> owner_in_name(std::string_view name, std::string_view prefix) {
    constexpr std::size_t kSuffix = 7;  // "-" and six characters
    if (!name.starts_with(prefix) || name.size() < prefix.size() + kSuffix + 1) return std::nullopt;
    // With prefix "fork-" (5) and a 32-character name, the id is the 20 characters from 5 and the
    // dash is at 25. The size check above keeps this subtraction from wrapping.
    std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix);
    if (name[name.size() - kSuffix] != '-' || !is_server_id(id)) return std::nullopt;
    return std::string(id);
}

}  // namespace runtime::server_marks
