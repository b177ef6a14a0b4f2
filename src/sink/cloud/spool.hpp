#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/error.hpp"
#include "runtime/notifier.hpp"

namespace tarvane_embed::sink::cloud {

namespace sqlite {
class Database;
struct Failure;
}

// Telemetry frames kept while they cannot be sent: rows of one SQLite database (`spool.sqlite3`,
// WAL) in the spool directory, each with an id in arrival order, the frame's text and a CRC-32 of
// it (SQLite does not check page contents; a row whose CRC fails is skipped and counted, never
// sent).
//
// Two halves with one rule between them: `append` and `consumed` touch memory only, so the sink
// and the driver never wait for the disk; `commit` and `peek` are the only calls that use the
// database (call them on the blocking pool). A frame appended waits in memory until the next
// commit writes it, and a frame consumed is deleted by the commit after it. Commits come at most
// `commit_interval` apart while there is something to write or delete (the sink's keeper sees to
// it), so a SIGKILL or a power cut loses at most that much of what was appended, and sends again
// at most what went out in that much time before it.
//
// Order: the sink puts a frame here instead of in the memory queue while the spool is engaged,
// which it becomes when the link is down, the queue backs up or the driver is held elsewhere for
// over a second, and stays until every frame in it has been handed to the driver. The driver sends
// the memory queue (only ever frames older than the spool's), then the spool, oldest first: rows
// on disk, then what waits to be written.
//
// Faults: a commit that fails for the disk's sake (full, an I/O error) leaves its frames waiting in
// memory, with one WARN, and the next commit tries again; nothing is lost or sent twice. A database
// found damaged (at start, or by a later call) is moved aside with an ERROR naming both paths, the
// rows that still read with a good CRC are kept, and a fresh one starts. So does a database whose
// file was removed or replaced under the agent (compared by inode at every commit).
//
// Size: the database and its WAL stay within `max_bytes`; over it the oldest rows go, sent or not,
// with a WARN saying how many frames and which time span. What waits in memory is bounded too.
//
// All methods are safe to call from any thread; the lock on the memory half is never held while
// the disk is used.
class Spool {
public:
    struct Options {
        std::filesystem::path dir;
        std::uint64_t max_bytes = 64ull << 20;
        std::chrono::milliseconds commit_interval{1000};
        // SQLite's VFS by name (tests wrap the default one to inject faults); empty: the default.
        std::string vfs;
        // The database's page size when it is created.
        int page_size = 4096;
        // Ids that are never used again, across runs (they go on the wire as frame ids): the
        // next id is above every id the file ever handed out (a reservation kept in the file,
        // taken ahead 65,536 ids at a time, and nothing is handed out beyond it) and at least
        // the UTC clock in microseconds, so that a lost file does not bring old ids back while
        // the clock is right. Otherwise ids continue from the file's last row.
        bool lasting_ids = false;
    };

    // Checks (creating) the directory, opens and checks the database, and imports what an earlier
    // run's segment files left. An error names the path and the cause.
    static Result<std::shared_ptr<Spool>> open(Options options);

    // One frame at the end, in memory until the next commit. Never blocks on the disk.
    void append(std::string frame);

    struct Record {
        std::string frame;
        std::int64_t id = 0;
    };
    // Up to `max_frames` of the next frames to send, oldest first, without taking them. Rows whose
    // CRC fails are passed over (counted, logged once per batch).
    std::vector<Record> peek(std::size_t max_frames);
    // The same, after `after` rather than after what was consumed: frames up to `after` are in
    // flight (sent, waiting for their acknowledgement) and stay the driver's until it consumes
    // them, or peeks without `after` to send them again.
    std::vector<Record> peek(std::size_t max_frames, std::int64_t after);
    // Everything up to and including `record` has been sent (or lost in a failed send): it is not
    // handed out again, and the next commit deletes it. Memory only.
    void consumed(const Record& record);

    // Writes what waits in memory and deletes what was consumed, in one transaction. False when
    // it could not (the frames stay in memory for the next one).
    bool commit();
    // Completes once there is something for `commit` to do (at once if there is).
    boost::asio::awaitable<void> wait_dirty() {
        co_await notifier_->async_wait([this] { return dirty_locked(); }, boost::asio::use_awaitable);
    }
    // Whether what waits in memory is enough to commit before the interval is up.
    bool commit_urgent() const;
    const Options& options() const { return options_; }

    // Whether new frames are to come here (see the class comment).
    bool engaged() const;
    std::uint64_t unsent() const;
    std::uint64_t corrupt_skipped() const;
    // The count of unsent frames, readable from anywhere for as long as it is held.
    static std::shared_ptr<const std::atomic<std::uint64_t>> depth(const std::shared_ptr<Spool>& spool) {
        return {spool, &spool->unsent_count_};
    }
    // Completes once there is something unsent (at once if there is).
    boost::asio::awaitable<void> wait_unsent() {
        co_await notifier_->async_wait([this] { return unsent_count_.load() > 0; }, boost::asio::use_awaitable);
    }
    // Completes once more is unsent than the `in_flight` frames the driver has sent and not yet
    // consumed (at once if so).
    boost::asio::awaitable<void> wait_unsent_beyond(std::shared_ptr<const std::atomic<std::uint64_t>> in_flight) {
        // A raw pointer in the lambda (the parameter keeps the count alive): gcc 12 destroys a
        // temporary with a destructor in a co_await expression twice.
        const std::atomic<std::uint64_t>* count = in_flight.get();
        co_await notifier_->async_wait([this, count] { return unsent_count_.load() > count->load(); },
                                       boost::asio::use_awaitable);
    }

    std::filesystem::path database_path() const { return options_.dir / "spool.sqlite3"; }

    ~Spool();

private:
    struct Waiting {
        std::int64_t id = 0;
        std::string frame;
    };
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };

    explicit Spool(Options options);
    Result<void> start();
    std::string settings() const;
    Result<void> open_database();
    Result<void> restart_fresh(const std::string& why, bool damaged);
    Result<void> import_segments();
    bool replaced() const;
    enum class Committed { all, part, failed };
    Committed commit_batch(std::int64_t upto);
    std::expected<void, sqlite::Failure> keep_within_size(std::uint64_t incoming, std::vector<std::int64_t>& dropped_waiting);
    std::vector<Waiting> salvage();
    void reserve_ids();
    std::vector<Record> peek_after(std::size_t max_frames, std::optional<std::int64_t> after);
    void note_disk_failure(const std::string& error);
    bool dirty_locked() const { return !waiting_.empty() || consumed_upto_ > deleted_upto_; }

    Options options_;
    std::uint64_t wal_bytes_ = 0;  // the WAL's bound, taken out of max_bytes
    std::uint64_t batch_bytes_ = 0;

    // The database half: the connection and what only commits and reads touch, under `db_mutex_`
    // (taken on the blocking pool only).
    std::mutex db_mutex_;
    std::unique_ptr<sqlite::Database> db_;
    Identity identity_;
    std::int64_t deleted_upto_ = 0;  // rows up to this id are gone from the file
    bool unwritable_ = false;
    bool unreadable_ = false;
    std::uint64_t failed_commits_ = 0;
    std::int64_t file_upto_ = 0;     // no row in the file has a larger id
    std::int64_t reserved_upto_ = 0;  // lasting ids: ids below this are reserved in the file
    std::int64_t salvaged_after_ = 0;  // where the last salvage of a file began

    // The memory half, under the notifier's mutex.
    std::shared_ptr<runtime::Notifier> notifier_ = std::make_shared<runtime::Notifier>();
    std::deque<Waiting> waiting_;       // appended, not yet in the file; ids above every row's
    std::uint64_t waiting_bytes_ = 0;
    std::uint64_t waiting_dropped_ = 0;  // dropped from memory since the disk last took a commit
    std::int64_t next_id_ = 1;
    std::int64_t consumed_upto_ = 0;  // every frame up to this id has been sent (or lost in a send)
    std::int64_t handed_upto_ = 0;    // the last id peek handed to the driver
    std::int64_t committing_upto_ = 0;  // the last id of the batch a commit is writing
    std::vector<std::int64_t> dropped_while_handed_;  // rows the size limit took from the driver's batch
    std::uint64_t unsent_ = 0;
    std::uint64_t corrupt_ = 0;
    bool engaged_ = false;
    std::atomic<std::uint64_t> unsent_count_{0};
};

}  // namespace tarvane_embed::sink::cloud
