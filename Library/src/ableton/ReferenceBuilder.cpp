#include "ReferenceBuilder.h"

#include "Limits.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace tarq::ableton {

namespace {

// About seven hundred references of a typical set: small sets stay on the
// caller's thread.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kQueuedBatches = 4;
// Below this many references the list grows as vectors do.
constexpr std::size_t kProjectedFrom = 4096;

void empty(std::string& bytes, std::vector<std::uint32_t>& sizes) {
    bytes.clear();
    sizes.clear();
}

} // namespace

ReferenceBuilder::ReferenceBuilder(std::function<double()> progress)
    : progress_(std::move(progress)), keys_(references_) {}

ReferenceBuilder::~ReferenceBuilder() {
    if (!builder_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    builder_.join();
}

void ReferenceBuilder::add(std::string_view path, std::string_view relativePath, std::string_view trackName,
                           std::string_view clipName) {
    if (failed_.load(std::memory_order_acquire)) {
        drain();
        std::rethrow_exception(failure_);
    }
    for (const std::string_view field : {path, relativePath, trackName, clipName}) {
        current_.sizes.push_back(static_cast<std::uint32_t>(field.size()));
        current_.bytes.append(field);
    }
    if (current_.bytes.size() >= kBatchBytes) handOver();
}

std::vector<AbletonSampleReference> ReferenceBuilder::finish() {
    drain();
    if (failure_) std::rethrow_exception(failure_);
    // A projection that overshot (references bunched early in the set)
    // leaves no more spare capacity than doubling would have.
    if (references_.capacity() > 2 * references_.size() + kProjectedFrom) references_.shrink_to_fit();
    return std::move(references_);
}

void ReferenceBuilder::throwEarlierRefusal() {
    drain();
    if (failure_) std::rethrow_exception(failure_);
}

// The first full batch starts the thread; without one to be had, batches
// are built here as they fill.
void ReferenceBuilder::handOver() {
    current_.progress = progress_ ? progress_() : 0.0;
    if (!threadTried_) {
        threadTried_ = true;
        try {
            builder_ = std::thread([this] { buildQueued(); });
        } catch (const std::system_error&) {
        }
    }
    if (!builder_.joinable()) {
        build(current_);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.size() < kQueuedBatches; });
        queued_.push_back(std::move(current_));
        if (spare_.empty()) {
            current_ = Batch{};
        } else {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    changed_.notify_all();
}

// The building thread: batches in the order they were handed over, until
// the caller closes the queue or abandons it.
void ReferenceBuilder::buildQueued() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || closing_ || !queued_.empty(); });
        if (stopping_ || queued_.empty()) return;
        Batch batch = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        build(batch);
        lock.lock();
        spare_.push_back(std::move(batch));
        changed_.notify_all();
    }
}

// Everything handed over is built once this returns, and the thread ended.
void ReferenceBuilder::drain() {
    current_.progress = progress_ ? progress_() : 0.0;
    if (builder_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(current_));
            current_ = Batch{};
            closing_ = true;
        }
        changed_.notify_all();
        builder_.join();
    } else {
        build(current_);
    }
}

// Builds the batch's references and empties it; after a failure, only empties.
void ReferenceBuilder::build(Batch& batch) {
    try {
        std::size_t at = 0;
        const std::string_view bytes = batch.bytes;
        for (std::size_t i = 0; !failure_ && i + 4 <= batch.sizes.size(); i += 4) {
            std::string_view fields[4];
            for (std::size_t k = 0; k < 4; ++k) {
                fields[k] = bytes.substr(at, batch.sizes[i + k]);
                at += batch.sizes[i + k];
            }
            if (!keep(fields[0], fields[1], fields[2], fields[3], batch.progress))
                failure_ = std::make_exception_ptr(std::runtime_error(kReferencesExceeded));
        }
    } catch (...) {
        failure_ = std::current_exception();
    }
    if (failure_) failed_.store(true, std::memory_order_release);
    empty(batch.bytes, batch.sizes);
}

// Appends a new distinct reference; false when the limits refuse it.
bool ReferenceBuilder::keep(std::string_view path, std::string_view relativePath, std::string_view trackName,
                            std::string_view clipName, double progress) {
    if (references_.size() == references_.capacity()) reserveFor(progress);
    references_.push_back(
        {std::string(path), std::string(relativePath), std::string(trackName), std::string(clipName)});
    // One hash per reference: a refused reference ends the whole read, so it
    // may already be in the set when the limits below refuse it.
    if (!keys_.insert(references_.size() - 1)) {
        references_.pop_back();
        return true;
    }
    if (references_.size() > kReferenceLimit) return false;
    const std::uint64_t fields = path.size() + relativePath.size() + trackName.size() + clipName.size();
    const std::uint64_t bytes = (fields + 3) + fields; // the joined key and the fields
    if (bytes > kReferenceBytesLimit - heldBytes_) return false;
    heldBytes_ += bytes;
    return true;
}

// Every doubling of a large list moves it into pages never touched before,
// and first touches are most of what holding the references costs. So past
// a few thousand references the list grows once to the count that the share
// of the set read so far projects (with some slack), at least doubling, and
// never beyond what the reference limit lets a read hold. Capacity that is
// never filled is never touched. The key table follows the same count.
void ReferenceBuilder::reserveFor(double progress) {
    if (references_.size() < kProjectedFrom) return;
    const auto held = static_cast<double>(references_.size());
    double wanted = 2.0 * held;
    if (progress > 0.0 && progress <= 1.0) wanted = std::max(wanted, held / progress * 1.125 + 1024.0);
    const auto count = static_cast<std::size_t>(std::min(wanted, static_cast<double>(kReferenceLimit + 1)));
    references_.reserve(count);
    keys_.reserve(count);
}

} // namespace tarq::ableton
