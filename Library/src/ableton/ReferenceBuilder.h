#pragma once
// The distinct references of one read, in document order. The walker hands
// over each reference's fields; a second thread allocates, hashes and keeps
// them beside the parser, since for a large set holding the references costs
// about as much as parsing it (mostly first touches of fresh pages). Small
// sets never start the thread: what was handed over is built at the end.

#include "ReferenceKeys.h"
#include "tarq/AbletonSession.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarq::ableton {

class ReferenceBuilder {
public:
    // progress gives the share (0 to 1) of the set read so far; it is asked
    // on the caller's thread whenever a batch of references is handed over.
    explicit ReferenceBuilder(std::function<double()> progress);
    ~ReferenceBuilder();
    ReferenceBuilder(const ReferenceBuilder&) = delete;
    ReferenceBuilder& operator=(const ReferenceBuilder&) = delete;

    // Queues one reference, its fields copied. Throws the reference-limit
    // error once an earlier reference has been refused.
    void add(std::string_view path, std::string_view relativePath, std::string_view trackName,
             std::string_view clipName);
    // Builds what is queued and returns the list; throws the reference-limit
    // error if a reference was refused. Call once.
    std::vector<AbletonSampleReference> finish();
    // For a read that failed at a later point of the set: builds what is
    // queued and throws the reference-limit error if one of those earlier
    // references was refused, else returns.
    void throwEarlierRefusal();

private:
    // Fields back to back, four sizes per reference.
    struct Batch {
        std::string bytes;
        std::vector<std::uint32_t> sizes;
        double progress = 0;
    };

    void handOver();
    void buildQueued();
    void drain();
    void build(Batch& batch);
    bool keep(std::string_view path, std::string_view relativePath, std::string_view trackName,
              std::string_view clipName, double progress);
    void reserveFor(double progress);

    std::function<double()> progress_;
    Batch current_; // the caller's, being filled

    // Owned by the building thread while it runs, by the caller otherwise.
    std::vector<AbletonSampleReference> references_;
    ReferenceKeys keys_;
    std::uint64_t heldBytes_ = 0;
    std::exception_ptr failure_; // a refused reference, or what building threw

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queued_;
    std::vector<Batch> spare_;        // emptied batches, their storage kept
    bool closing_ = false;            // nothing more comes: build the queue, then end
    bool stopping_ = false;           // abandon the queue
    std::atomic<bool> failed_{false}; // failure_ is set; for the caller's quick check
    std::thread builder_;
    bool threadTried_ = false;
};

} // namespace tarq::ableton
