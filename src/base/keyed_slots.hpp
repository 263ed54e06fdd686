#pragma once
// A cap on how many things one key (a client address, a user) holds at once: `try_take` answers a slot while
// the key holds fewer than the cap, and the slot gives itself back when it is destroyed. Safe from any thread;
// copies of a slot share it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace base {

class KeyedSlots : public std::enable_shared_from_this<KeyedSlots> {
public:
    class Slot {
    public:
        Slot(std::shared_ptr<KeyedSlots> owner, std::string key) : held_(std::make_shared<Held>(std::move(owner), std::move(key))) {}

    private:
        struct Held {
            Held(std::shared_ptr<KeyedSlots> o, std::string k) : owner(std::move(o)), key(std::move(k)) {}
            ~Held() { owner->give_back(key); }
            Held(const Held&) = delete;
            Held& operator=(const Held&) = delete;
            std::shared_ptr<KeyedSlots> owner;
            std::string key;
        };
        std::shared_ptr<Held> held_;
    };

    static std::shared_ptr<KeyedSlots> create(std::uint32_t cap) { return std::shared_ptr<KeyedSlots>(new KeyedSlots(cap)); }

    std::uint32_t cap() const { return cap_; }

    // A slot for `key`, or nothing when the key holds the cap already.
    std::optional<Slot> try_take(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            auto& n = held_[key];
            if (n >= cap_) {
                if (n == 0) held_.erase(key);
                return std::nullopt;
            }
            ++n;
        }
        return Slot(shared_from_this(), key);
    }

    std::uint32_t held(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        return it == held_.end() ? 0 : it->second;
    }

private:
    explicit KeyedSlots(std::uint32_t cap) : cap_(cap) {}

    void give_back(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        if (it == held_.end()) return;
        if (--it->second == 0) held_.erase(it);
    }

    std::uint32_t cap_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t> held_;
};

}  // namespace base
