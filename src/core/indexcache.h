// Indexes of recently read files shared by path calls, which open a handle
// per call and would otherwise rebuild a file's index every time. Bounded in
// number and bytes, most recently used first. An entry is found only under
// the exact key it was built for (identity, size, times), so a file that was
// changed or replaced is indexed anew rather than read through stale offsets.
// Entries are immutable once kept: readers share them without copying.
#ifndef KADRIX_CORE_INDEXCACHE_H
#define KADRIX_CORE_INDEXCACHE_H

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace kadrix {

// Entry: a `key` member (equality, and `dev` and `ino` naming the file) and
// Bytes(), the memory it holds.
template <class Entry>
class IndexCache {
public:
    using Ref = std::shared_ptr<const Entry>;

    IndexCache(size_t entries, size_t bytes) : maxEntries_(entries), maxBytes_(bytes) {}

    template <class Key>
    Ref Find(const Key& key) {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (!((*it)->key == key)) continue;
            kept_.splice(kept_.begin(), kept_, it);
            return kept_.front();
        }
        return nullptr;
    }

    void Keep(const Ref& entry) {
        std::list<Ref> dropped;  // released outside the lock
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            // Older indexes of the same file are of no further use.
            auto next = std::next(it);
            if ((*it)->key.dev == entry->key.dev && (*it)->key.ino == entry->key.ino)
                dropped.splice(dropped.end(), kept_, it);
            it = next;
        }
        if (entry->Bytes() > maxBytes_) return;
        kept_.push_front(entry);
        size_t bytes = 0, n = 0;
        for (auto it = kept_.begin(); it != kept_.end();) {
            auto next = std::next(it);
            bytes += (*it)->Bytes();
            if (++n > maxEntries_ || bytes > maxBytes_) dropped.splice(dropped.end(), kept_, it);
            it = next;
        }
    }

    void Forget(const Ref& entry) {
        std::lock_guard<std::mutex> hold(lock_);
        kept_.remove(entry);
    }

private:
    const size_t maxEntries_, maxBytes_;
    std::mutex lock_;
    std::list<Ref> kept_;
};

}  // namespace kadrix

#endif
