/*
 * Carries file chunks from a reader to writers while bounding the memory they use. The pool hands
 * out buffers through take and lend, and wrap turns a filled one into a shared chunk. Dropping the
 * last share, or the lease, ends in Shared::give, which keeps or frees the storage and wakes the
 * waiters. Chunks and leases hold Shared themselves, so a buffer can come back after the pool is
 * gone. The queue passes chunks in order, and a failure mark from either side empties it and ends
 * the waits.
 */
#include "Tallyport/disk/BoundedChunkQueue.h"

#include "Tallyport/core/Tokens.h"
#include "Tallyport/disk/Disk.h"

#include <algorithm>
#include <utility>

namespace tallyport {

ChunkBytes::ChunkBytes(std::unique_ptr<std::uint8_t[]> storage, std::size_t size, Recycler recycle)
    : storage_(std::move(storage)), size_(size), recycle_(std::move(recycle)) {}

ChunkBytes::~ChunkBytes() {
    if (recycle_ && storage_) recycle_(std::move(storage_));
}

// ---- ChunkPool ----

struct ChunkPool::Shared {
    std::mutex mutex;
    // A buffer came back, the limit was eased, or a token changed.
    std::condition_variable returned;
    std::vector<std::unique_ptr<std::uint8_t[]>> kept;  // chunk-sized, ready for the next reads
    std::size_t held = 0;                               // bytes in use and kept
    std::size_t inUse = 0;                              // buffers handed out
    std::size_t inUseBytes = 0;
    std::size_t forgiven = 0;  // bytes no longer counted against the limit (see forgiveOnGiveUpOf)
    std::size_t peak = 0;
    std::size_t made = 0;
    std::uint64_t returns = 0;  // buffers come back (or forgiven) so far
    bool closed = false;

    bool holdsAny() const { return inUse != 0 && inUseBytes > forgiven; }

    void give(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity, std::size_t chunkSize,
              std::size_t limit) noexcept {
        // Declared outside the lock's scope, so that the memory is released after the mutex is.
        std::unique_ptr<std::uint8_t[]> freed;
        {
            std::lock_guard lock(mutex);
            --inUse;
            ++returns;
            inUseBytes -= std::min(inUseBytes, capacity);
            // held still includes this buffer, so one that overshoots the limit is not kept: with
            // 8 MiB chunks and a limit of 4 MiB, the single buffer allowed is freed on its return
            // and held drops to 0.
            const bool keep = !closed && capacity == chunkSize && (limit == 0 || held <= limit + forgiven);
            if (keep) {
                try {
                    kept.push_back(std::move(bytes));
                } catch (...) {
                    // A push_back that throws has not moved from its argument, so the storage is
                    // still here to free. Letting the exception out of this noexcept function
                    // would end the process.
                    freed = std::move(bytes);
                }
            } else {
                freed = std::move(bytes);
            }
            if (freed) held -= std::min(held, capacity);
        }
        returned.notify_all();
    }
};

ChunkPool::ChunkPool(std::size_t chunkSize, std::size_t limitBytes)
    : chunkSize_(std::max<std::size_t>(chunkSize, 1)), limitBytes_(limitBytes), shared_(std::make_shared<Shared>()) {
    // A cancel ends a read's wait for a buffer, and a wait for one to come back.
    wakes_.push_back(tokenChanges().add([shared = shared_] {
        { const std::lock_guard told(shared->mutex); }
        // The mutex taken and released just before closes the gap in which a waiter has read its
        // token but does not wait yet; without it this wake could be lost.
        shared->returned.notify_all();
    }));
}

ChunkPool::~ChunkPool() { close(); }

ChunkPool::Buffer ChunkPool::take(std::size_t size, const CancelToken* cancel) {
    const std::size_t capacity = std::clamp<std::size_t>(size, 1, chunkSize_);
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        if (!shared_->kept.empty()) {
            Buffer buffer{std::move(shared_->kept.back()), chunkSize_};
            shared_->kept.pop_back();
            ++shared_->inUse;
            shared_->inUseBytes += buffer.capacity;
            return buffer;
        }
        // With a limit of 8 MiB and 6 MiB held, a request for 2 MiB passes and one for 3 MiB
        // waits, unless no buffer is in use.
        if (limitBytes_ == 0 || shared_->inUse == 0 || shared_->held + capacity <= limitBytes_ + shared_->forgiven) {
            // Counted before the lock is dropped, so that other callers see these bytes while the
            // allocation runs outside it.
            shared_->held += capacity;
            ++shared_->inUse;
            shared_->inUseBytes += capacity;
            shared_->peak = std::max(shared_->peak, shared_->held);
            ++shared_->made;
            lock.unlock();
            try {
                return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity};
            } catch (...) {
                lock.lock();
                shared_->held -= capacity;
                --shared_->inUse;
                shared_->inUseBytes -= capacity;
                --shared_->made;
                throw;
            }
        }
        // Read only when no buffer can be had, so a cancelled caller still gets one that is
        // available.
        if (cancel && cancel->isCancelled()) throw OffloadCancelled();
        shared_->returned.wait(lock);
    }
}

Chunk ChunkPool::wrap(Buffer buffer, std::size_t size) {
    // The recycler gets the capacity, not the chunk's size, because give must subtract exactly
    // what take counted.
    const std::size_t capacity = buffer.capacity;
    return std::make_shared<const ChunkBytes>(std::move(buffer.bytes), std::min(size, capacity),
                                              [shared = shared_, capacity, chunkSize = chunkSize_,
                                               limit = limitBytes_](std::unique_ptr<std::uint8_t[]> returned) {
                                                  shared->give(std::move(returned), capacity, chunkSize, limit);
                                              });
}

ChunkPool::Lease ChunkPool::lend(std::size_t size, const CancelToken* cancel) {
    return Lease(shared_, take(size, cancel), chunkSize_, limitBytes_);
}

ChunkPool::Lease::~Lease() {
    if (shared_ && buffer_.bytes) shared_->give(std::move(buffer_.bytes), buffer_.capacity, chunkSize_, limit_);
}

void ChunkPool::close() {
    std::vector<std::unique_ptr<std::uint8_t[]>> freed;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        // Kept buffers are all chunkSize_ bytes long, hence the product. Those still out stay
        // counted until they come back.
        shared_->held -= std::min(shared_->held, shared_->kept.size() * chunkSize_);
        freed.swap(shared_->kept);
    }
    shared_->returned.notify_all();
}

void ChunkPool::forgiveOnGiveUpOf(const std::shared_ptr<Disk>& disk) {
    if (!disk || limitBytes_ == 0) return;
    wakes_.push_back(disk->wakeWhenGivenUp([shared = shared_] {
        {
            std::lock_guard lock(shared->mutex);
            // With a limit of 8 MiB and all 8 in use, forgiven becomes 8, so take may go up to 16
            // MiB held and holdsAny turns false.
            shared->forgiven += shared->inUseBytes;
            // Counts as a return, so that awaitReturn ends its wait and reports true.
            ++shared->returns;
        }
        shared->returned.notify_all();
    }));
}

bool ChunkPool::holdsAny() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->holdsAny();
}

bool ChunkPool::awaitReturn(std::chrono::steady_clock::time_point deadline, const CancelToken& cancel) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t seen = shared_->returns;
    if (!shared_->holdsAny()) return false;
    // The cancel is read under its own lock, which is never taken with the pool's the other way.
    shared_->returned.wait_until(lock, deadline, [&] { return shared_->returns != seen || cancel.isCancelled(); });
    // When a buffer came back and the cancel was set too, the cancel wins.
    return shared_->returns != seen && !cancel.isCancelled();
}

std::size_t ChunkPool::heldBytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->held;
}

std::size_t ChunkPool::peakBytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->peak;
}

std::size_t ChunkPool::inUse() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inUse;
}

std::size_t ChunkPool::made() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->made;
}

// A capacity of 0 would hold the reader forever on the first push.
BoundedChunkQueue::BoundedChunkQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void BoundedChunkQueue::push(Chunk chunk) {
    std::unique_lock lock(mutex_);
    if (consumerFailed_) return;
    while (buffer_.size() >= capacity_) {
        if (consumerFailed_) return;
        cond_.wait(lock);
    }
    // A failing consumer also empties the queue, which can end the loop above without its own
    // check being reached; this one keeps the chunk from being stored.
    if (consumerFailed_) return;
    buffer_.push_back(std::move(chunk));
    cond_.notify_one();
}

void BoundedChunkQueue::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cond_.notify_one();
}

Chunk BoundedChunkQueue::pop() {
    std::unique_lock lock(mutex_);
    while (buffer_.empty() || producerFailed_) {
        // finished_ alone is looked at only with the queue empty, so chunks pushed before finish
        // are still delivered.
        if (finished_ || producerFailed_) return nullptr;
        cond_.wait(lock);
    }
    Chunk chunk = std::move(buffer_.front());
    buffer_.pop_front();
    cond_.notify_one();
    return chunk;
}

void BoundedChunkQueue::markConsumerFailed() {
    std::lock_guard lock(mutex_);
    consumerFailed_ = true;
    // Nobody will take these any more; let their buffers go now rather than with the queue.
    buffer_.clear();
    cond_.notify_one();
}

void BoundedChunkQueue::markProducerFailed() {
    std::lock_guard lock(mutex_);
    producerFailed_ = true;
    // Dropping the chunks may run their recyclers, which take the pool's mutex while this one is
    // held. The pool never takes a queue's mutex, and that one-way order must stay.
    buffer_.clear();
    cond_.notify_all();
}

bool BoundedChunkQueue::producerFailed() const {
    std::lock_guard lock(mutex_);
    return producerFailed_;
}

}  // namespace tallyport
