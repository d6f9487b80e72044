#include "Tallyport/disk/BoundedChunkQueue.h"

#include <utility>

namespace tallyport {

ChunkBytes::ChunkBytes(std::unique_ptr<std::uint8_t[]> storage, std::size_t size, Recycler recycle)
    : storage_(std::move(storage)), size_(size), recycle_(std::move(recycle)) {}

ChunkBytes::~ChunkBytes() {
    if (recycle_ && storage_) recycle_(std::move(storage_));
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
    buffer_.clear();
    cond_.notify_all();
}

bool BoundedChunkQueue::producerFailed() const {
    std::lock_guard lock(mutex_);
    return producerFailed_;
}

}  // namespace tallyport
