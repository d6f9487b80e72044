#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Tallyport/core/Wakes.h"

namespace tallyport {

class CancelToken;
class Disk;

// One chunk of a source file as read. Immutable once made, so the reader hands the same
// object to every destination's queue without copying it. When the last holder lets go, the
// storage goes to `recycle` (a buffer pool) if one was given, else it is freed.
class ChunkBytes {
public:
    using Recycler = std::function<void(std::unique_ptr<std::uint8_t[]> storage)>;

    ChunkBytes(std::unique_ptr<std::uint8_t[]> storage, std::size_t size, Recycler recycle = {});
    ~ChunkBytes();
    ChunkBytes(const ChunkBytes&) = delete;
    ChunkBytes& operator=(const ChunkBytes&) = delete;

    std::span<const std::uint8_t> bytes() const { return {storage_.get(), size_}; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t size_;
    Recycler recycle_;
};

using Chunk = std::shared_ptr<const ChunkBytes>;

// The chunk buffers of a job's copies. A chunk's buffer comes back here when every queue and
// writer has let go of it and the next read takes it again, so a job allocates only as many
// buffers as are ever in use at once, instead of one per read. `limitBytes` bounds the bytes of
// the buffers in use and kept together: a read that would pass it waits until a buffer comes back.
// One buffer is always allowed, so a limit below one chunk per destination still copies, one chunk
// at a time. Files in flight share it; the copier of one file without a pool makes its own, with
// no limit. Thread-safe; chunks may outlive it (their buffers are then freed).
class ChunkPool {
public:
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
    };
    struct Shared;

    // `chunkSize`: the size of the buffers kept for the next reads (a smaller one, taken for a
    // short file, is freed when it comes back). `limitBytes`: 0 for none.
    explicit ChunkPool(std::size_t chunkSize, std::size_t limitBytes = 0);
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // A buffer of at least `size` bytes (at most a chunk): a kept one, or a new one while the limit
    // allows it; otherwise waits for one to come back. Throws OffloadCancelled when `cancel` is set
    // while it waits.
    Buffer take(std::size_t size, const CancelToken* cancel = nullptr);
    // The chunk of the first `size` bytes of `buffer`, whose buffer comes back when it is let go.
    Chunk wrap(Buffer buffer, std::size_t size);

    // A buffer read into and hashed by one thread, never handed on as a chunk (a copy's re-read, a
    // whole file hashed again): it comes back when the lease ends, and counts against the limit
    // meanwhile as any chunk does. The lease holds what it needs to give it back, so it may outlive
    // the pool (a call of a disk given up that returns late).
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        std::span<std::uint8_t> bytes() const { return {buffer_.bytes.get(), buffer_.capacity}; }

    private:
        friend class ChunkPool;
        Lease(std::shared_ptr<Shared> shared, Buffer buffer, std::size_t chunkSize, std::size_t limit)
            : shared_(std::move(shared)), buffer_(std::move(buffer)), chunkSize_(chunkSize), limit_(limit) {}
        std::shared_ptr<Shared> shared_;
        Buffer buffer_;
        std::size_t chunkSize_;
        std::size_t limit_;
    };
    // `take` for a lease: a buffer of at least `size` bytes (at most a chunk).
    Lease lend(std::size_t size, const CancelToken* cancel = nullptr);
    // Keeps no buffer from now on: those kept go, and those that come back are freed.
    void close();

    // Whether a buffer is out that may still come back (one held by a call of a disk given up is
    // not counted once forgiven).
    bool holdsAny() const;
    // Holds the caller until a buffer comes back, `cancel` is set or `deadline` passes; whether a
    // buffer came back. False at once when none is out, as none can come back then.
    bool awaitReturn(std::chrono::steady_clock::time_point deadline, const CancelToken& cancel);

    // A buffer held by a call of a disk given up (a writer left behind in a write, a read of a card
    // that stopped answering) may never come back: once `disk` is given up the buffers in use then
    // no longer count against the limit, so the other files go on.
    void forgiveOnGiveUpOf(const std::shared_ptr<Disk>& disk);

    std::size_t chunkSize() const { return chunkSize_; }
    std::size_t limitBytes() const { return limitBytes_; }
    // Bytes of the buffers in use and kept now, and the most there ever were at once (buffers
    // forgiven after a give-up included).
    std::size_t heldBytes() const;
    std::size_t peakBytes() const;
    // Buffers in use (handed out and not come back), and buffers allocated so far.
    std::size_t inUse() const;
    std::size_t made() const;

private:
    const std::size_t chunkSize_;
    const std::size_t limitBytes_;
    const std::shared_ptr<Shared> shared_;
    std::vector<WakeList::Registration> wakes_;  // the owner's: registered before the files start
};

// The queue between the copier's reader (the one producer) and one destination's writer
// (the one consumer). Holds at most `capacity` chunks, so a slow writer holds the reader back;
// a writer that gave up marks the queue so that the reader drops its chunks instead of waiting,
// and a reader whose source was given up marks it so that the writer stops instead of waiting.
// Every field is guarded by `mutex_`; `cond_` carries every wake-up.
class BoundedChunkQueue {
public:
    explicit BoundedChunkQueue(std::size_t capacity);
    BoundedChunkQueue(const BoundedChunkQueue&) = delete;
    BoundedChunkQueue& operator=(const BoundedChunkQueue&) = delete;

    // Reader side. Waits while the queue is full; drops the chunk once the consumer failed.
    void push(Chunk chunk);
    // Reader side: nothing more will be pushed.
    void finish();
    // Writer side: the next chunk in reading order, or nullptr once finished and drained.
    Chunk pop();
    // Writer side: the writer gave up; chunks pushed from now on are dropped.
    void markConsumerFailed();
    // The reader will push nothing more and what it pushed is not to be written (its source was
    // given up): `pop` ends at once.
    void markProducerFailed();
    bool producerFailed() const;

    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Chunk> buffer_;
    bool finished_ = false;
    bool consumerFailed_ = false;
    bool producerFailed_ = false;
};

}  // namespace tallyport
