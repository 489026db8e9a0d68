// The engines' in-memory memo: a hash map split into parts, each under its
// own reader-writer lock. Lookups hand out copies. Every clear starts a new
// generation, and an insert made on behalf of work begun in an older
// generation is dropped, so a result computed before a purge never returns
// to the memo after it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace lumevra::media {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class Memo {
public:
    std::optional<Value> get(const Key& key) const {
        const Shard& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // The generation that work about to begin should hand to put().
    uint64_t generation() const { return generation_.load(); }

    // Inserts or replaces, unless the memo was cleared since `since` was read.
    bool put(Key key, Value value, uint64_t since) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        // Checked under the part's lock: a clear that has not reached this
        // part yet will still remove what is put here.
        if (generation_.load() != since) return false;
        s.map.insert_or_assign(std::move(key), std::move(value));
        return true;
    }

    // Empties the memo part by part; inserts from earlier generations are refused from now on.
    void clear() {
        generation_.fetch_add(1);
        for (Shard& s : shards_) {
            std::unique_lock lock(s.mu);
            s.map.clear();
        }
    }

    size_t size() const {
        size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mu);
            n += s.map.size();
        }
        return n;
    }

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<Key, Value, Hash> map;
    };

    Shard& shard(const Key& key) { return shards_[Hash{}(key) % kShards]; }
    const Shard& shard(const Key& key) const { return shards_[Hash{}(key) % kShards]; }

    std::array<Shard, kShards> shards_;
    std::atomic<uint64_t> generation_{0};
};

}  // namespace lumevra::media
