#pragma once
// The segment-file spool the SQLite one replaced, kept for the side-by-side figures of spool_bench.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/error.hpp"
#include "runtime/notifier.hpp"

namespace tarvane_embed::bench {

// Telemetry frames kept on disk while they cannot be sent: append-only segment files of records
// (length, CRC-32, the frame's JSON text) in one directory, oldest first, and the send position
// (segment and offset) in a file of its own, replaced atomically at a bounded interval.
//
// Order: the sink puts a frame here instead of in the memory queue while the spool is engaged,
// which it becomes when the link is down, the queue backs up or the driver is held elsewhere
// (a renewal, a write the server does not take) for over a second, and stays until the driver has
// sent every record in it. While engaged every new frame comes here, so the memory queue only ever
// holds frames older than the spool's: the driver sends the queue, then the spool, and the frames
// go out in the order they were made. (The one exception: while the directory cannot be written,
// new frames wait in memory and may go out before older spooled ones.)
//
// Delivery: within one run a record is handed to the driver once; across a crash, the records
// after the last persisted position are sent again. At start a torn tail is cut off and records
// whose checksum fails are skipped and counted.
//
// Size: over `max_bytes` the oldest segment goes, unsent or not, with a WARN saying how many
// frames and which time span. Memory holds one entry per segment, whatever the spool's depth.
//
// Every method may block on the disk (call them on the blocking pool) and is safe to call from
// any thread.
class SegmentSpool {
public:
    struct Options {
        std::filesystem::path dir;
        std::uint64_t max_bytes = 64ull << 20;
        std::uint64_t segment_bytes = 0;  // 0: an eighth of max_bytes, between 64 KiB and 4 MiB
        std::chrono::milliseconds sync_interval{1000};
    };

    // Opens (creating) the directory and reads what an earlier run left; an error names the path.
    static Result<std::shared_ptr<SegmentSpool>> open(Options options);

    // One frame at the end. An error means the frame was not kept (the caller keeps it in memory).
    Result<void> append(std::string_view frame);

    // Up to `max_frames` of the next records to send, oldest first, without taking them.
    struct Record {
        std::string frame;
        std::uint64_t segment = 0;
        std::uint64_t end = 0;  // offset after the record
    };
    std::vector<Record> peek(std::size_t max_frames);
    // Everything up to and including `record` has been sent (or lost in a failed send): it is not
    // handed out again in this run. Never touches the disk: finished segments are deleted by
    // save_position.
    void consumed(const Record& record);
    // Deletes finished segments, and persists the send position if it moved and `sync_interval`
    // has passed (or `now_anyway`).
    void save_position(bool now_anyway = false);
    // Flushes appended records if `sync_interval` has passed (or `now_anyway`).
    void sync(bool now_anyway = false);

    // Whether new frames are to come here (see the class comment).
    bool engaged() const;
    std::uint64_t unsent() const;
    std::uint64_t corrupt_skipped() const;
    // The count of unsent frames, readable from anywhere for as long as it is held.
    static std::shared_ptr<const std::atomic<std::uint64_t>> depth(const std::shared_ptr<SegmentSpool>& spool) {
        return {spool, &spool->unsent_count_};
    }
    // Completes once there is something unsent (at once if there is).
    boost::asio::awaitable<void> wait_unsent() {
        co_await notifier_->async_wait([this] { return unsent_count_.load() > 0; }, boost::asio::use_awaitable);
    }

    ~SegmentSpool();

private:
    struct Segment {
        std::uint64_t seq = 0;
        std::uint64_t bytes = 0;  // complete records only
        std::uint64_t records = 0;
        std::string first_ts, last_ts;
    };
    explicit SegmentSpool(Options options) : options_(std::move(options)) {}
    std::filesystem::path segment_path(std::uint64_t seq) const;
    Result<void> scan();
    Result<void> start_segment();
    void drop_oldest();
    void disengage_if_empty();
    Result<void> append_locked(std::string_view frame);

    Options options_;
    mutable std::mutex mutex_;
    std::deque<Segment> segments_;
    int write_fd_ = -1;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point last_sync_{};
    // The send position: the segment being read and the offset of the next record in it.
    std::uint64_t read_segment_ = 0, read_offset_ = 0;
    std::vector<std::uint64_t> finished_;  // segments sent to their end, whose files are still to go
    std::uint64_t saved_segment_ = 0, saved_offset_ = 0;
    std::chrono::steady_clock::time_point last_save_{};
    std::uint64_t unsent_ = 0;
    std::uint64_t corrupt_ = 0;
    bool engaged_ = false;
    std::atomic<std::uint64_t> unsent_count_{0};
    std::shared_ptr<runtime::Notifier> notifier_ = std::make_shared<runtime::Notifier>();
};

}  // namespace tarvane_embed::bench
