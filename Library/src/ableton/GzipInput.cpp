#include "GzipInput.h"

#include "Limits.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace tarq::ableton {

GzipInput::GzipInput(const std::string& path) {
    // A set swapped for a FIFO after the status check by path must not hang
    // the open: it is refused as not a regular file.
    platform::RegularFileOpen opened = platform::openRegularFile(path, platform::FinalLink::Follow);
    using Outcome = platform::RegularFileOpen::Outcome;
    if (opened.outcome == Outcome::OpenFailed) throw std::runtime_error(kCannotOpen + path);
    if (opened.outcome == Outcome::StatFailed) throw std::runtime_error(kCannotSize + path);
    if (opened.outcome == Outcome::NotRegular) throw std::runtime_error(kNotRegularFile + path);
    platform::FileDescriptor fd = std::move(opened.descriptor);
    const struct stat& status = opened.status;
    if (static_cast<std::uint64_t>(status.st_size) > kCompressedLimit)
        throw std::runtime_error(kCompressedExceeded + path);
    fileSize_ = static_cast<std::uint64_t>(status.st_size);
    file_ = ::gzdopen(fd.get(), "rb");
    if (file_ == nullptr) throw std::runtime_error(kCannotOpen + path);
    fd.release(); // gzclose closes it from now on
    // Larger reads and inflation steps than zlib's 8 KiB default; set before
    // the first read, which is when zlib allocates its buffers.
    ::gzbuffer(file_, kInflateBuffer);
}

void GzipInput::close() {
    if (inflater_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        inflater_.join();
    }
    if (file_ != nullptr) {
        ::gzclose(file_);
        file_ = nullptr;
    }
}

// zlib reports a stream that ends early (a cut trailer, a cut deflate block)
// only through its error state: gzread itself returns the data and then 0,
// which would read as a complete set.
bool GzipInput::truncated() const {
    int code = Z_OK;
    ::gzerror(file_, &code);
    return code == Z_BUF_ERROR;
}

void GzipInput::fill(Block& block) {
    block.count = ::gzread(file_, block.bytes.data(), kAheadBlock);
    block.failed = block.count < 0 || truncated();
    const auto offset = ::gzoffset(file_);
    block.fileOffset = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

// Fills the blocks in turn until the stream ends or fails, or close() asks.
// Only this thread touches the zlib handle while it runs; a block is the
// parser's from the moment it is marked filled until it is released.
void GzipInput::inflateAhead() {
    for (std::size_t next = 0;; next = (next + 1) % blocks_.size()) {
        Block& block = blocks_[next];
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !block.filled; });
            if (stopping_) return;
        }
        fill(block);
        const bool last = block.count <= 0 || block.failed;
        {
            std::lock_guard lock(mutex_);
            block.filled = true;
        }
        changed_.notify_all();
        if (last) return;
    }
}

GzipInput::Block* GzipInput::current() {
    if (!started_) {
        started_ = true;
        try {
            inflater_ = std::thread([this] { inflateAhead(); });
        } catch (const std::system_error&) {
            // No thread to be had: the blocks are filled here, in turn.
        }
    }
    Block& block = blocks_[head_];
    if (!inflater_.joinable()) {
        if (!block.filled) {
            fill(block);
            block.filled = true;
        }
        return &block;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return block.filled; });
    return &block;
}

void GzipInput::releaseCurrent() {
    {
        std::lock_guard lock(mutex_);
        blocks_[head_].filled = false;
    }
    changed_.notify_all();
    head_ = (head_ + 1) % blocks_.size();
    offset_ = 0;
}

// The same answers as reading zlib directly: a failed or cut stream is an
// error once the parser reaches it, the end is 0, and past the limit one
// more byte (or a failure) means the data goes on.
int GzipInput::read(char* buffer, int length) {
    if (file_ == nullptr || length <= 0) return 0;
    Block* block = current();
    while (!block->failed && block->count > 0 && offset_ == static_cast<std::size_t>(block->count)) {
        releaseCurrent();
        block = current();
    }
    fileOffset_ = block->fileOffset;
    const bool more = block->count > 0;
    if (bytesRead_ >= kExpandedLimit) {
        if (more || block->count < 0) {
            limitExceeded_ = true;
            return -1;
        }
        return block->failed ? -1 : 0;
    }
    if (block->failed) return -1;
    if (!more) return 0;
    const std::size_t left = static_cast<std::size_t>(block->count) - offset_;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), kExpandedLimit - bytesRead_), left));
    std::memcpy(buffer, block->bytes.data() + offset_, wanted);
    offset_ += wanted;
    bytesRead_ += wanted;
    return static_cast<int>(wanted);
}

double GzipInput::progress() const {
    if (fileSize_ == 0) return 0.0;
    return std::min(1.0, static_cast<double>(fileOffset_) / static_cast<double>(fileSize_));
}

int readGzip(void* context, char* buffer, int length) { return static_cast<GzipInput*>(context)->read(buffer, length); }

int closeGzip(void* context) {
    static_cast<GzipInput*>(context)->close();
    return 0;
}

} // namespace tarq::ableton
