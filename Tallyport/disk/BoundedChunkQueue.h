#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace tallyport {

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
