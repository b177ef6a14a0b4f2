/*
 * Stores frames as checksummed records in numbered segment files and hands them back in order
 * until they are consumed. Opening scans the directory, which rebuilds the segment list, the
 * unsent count and the read position; appends then write to a fresh segment, while peek reads from
 * the position without moving it and consumed advances it. Consuming works in memory only:
 * save_position later unlinks the finished files and persists the position, and sync flushes
 * appended data. One mutex guards all of this state, and the private helpers expect it to be held,
 * except append_locked, which takes it itself.
 */
#include "segment_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "runtime/log.hpp"

namespace tarvane_embed::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const log::Logger logger{"tarvane_embed::bench::segment_spool"};

// Four bytes of frame length, then four of checksum, as append_locked lays them out.
constexpr std::size_t header_bytes = 8;
// No frame is larger: a longer length is damage, not a record.
constexpr std::uint32_t max_record = 16u << 20;
constexpr std::string_view segment_prefix = "segment-";
constexpr std::string_view segment_suffix = ".spool";
constexpr std::string_view position_name = "position";

// Remainders for each byte value, worked out low bit first at compile time. For n = 128, seven
// shifts bring the bit down to 1 and the eighth step leaves 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01. get32
// must mirror it, or segments on disk become unreadable.
void put32(char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t get32(const char* in) {
    std::uint32_t value = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and spoil
    // the higher bytes.
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
    return value;
}

// The frame's own time stamp ("ts"), for the log when frames are dropped.
std::string ts_of(std::string_view frame) {
    // A plain text search, not a JSON parse: the first match counts, and the 6 added below is the
    // length of the searched key. A missing key or closing quote gives an empty string.
    auto at = frame.find("\"ts\":\"");
    if (at == std::string_view::npos) return {};
    at += 6;
    auto end = frame.find('"', at);
    return std::string(frame.substr(at, end == std::string_view::npos ? 0 : end - at));
}

// Repeats after short writes and interrupted calls. On false, errno still holds the cause, and
// part of the data may already be in the file.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The complete records of a segment's bytes: calls `each(frame, end)` for each good one; returns
// the end of the last complete record (what follows is torn) and counts the damaged ones.
template <typename Each>
std::uint64_t walk(std::string_view bytes, std::uint64_t from, std::uint64_t& corrupt, Each&& each) {
    std::uint64_t at = from;
    while (bytes.size() - at >= header_bytes) {
        std::uint32_t length = get32(bytes.data() + at);
        std::uint32_t sum = get32(bytes.data() + at + 4);
        if (length > max_record) {
            // The length itself is damaged: nothing after it in this segment can be found again.
            ++corrupt;
            // Returning the full size makes scan keep the file's length instead of cutting it here
            // as a torn tail.
            return bytes.size();
        }
        if (bytes.size() - at - header_bytes < length) break;  // torn
        std::string_view frame = bytes.substr(at + header_bytes, length);
        // Moved on before the checksum test, so a damaged frame with a believable length costs
        // only itself. A 100-byte frame at offset 0 puts the next record at 108.
        at += header_bytes + length;
        if (crc32(frame) != sum) {
            ++corrupt;
            continue;
        }
        // A callback that returns false has still taken this record: the returned offset lies
        // after it.
        if (!each(frame, at)) break;
    }
    return at;
}

}  // namespace

// The number is padded to 16 digits, as in segment-0000000000000007.spool; scan accepts other
// widths but comes back here for the path, so a name must match this form to be found again.
fs::path SegmentSpool::segment_path(std::uint64_t seq) const {
    return options_.dir / fmt::format("{}{:016}{}", segment_prefix, seq, segment_suffix);
}

Result<std::shared_ptr<SegmentSpool>> SegmentSpool::open(Options options) {
    if (options.segment_bytes == 0) {
        // With 64 MiB in all, an eighth is 8 MiB and is held to 4 MiB; with 256 KiB it is 32 KiB
        // and is raised to 64 KiB.
        options.segment_bytes = std::clamp<std::uint64_t>(options.max_bytes / 8, 64u << 10, 4u << 20);
    }
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec) return err(fmt::format("cloud spool directory {}", options.dir.string()), Error(ec.message()));
    // The directory must take files: one is made and removed at once.
    auto probe = options.dir / ".probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(fmt::format("cloud spool directory {}", options.dir.string()), Error(errno_text(errno)));
    ::close(fd);
    ::unlink(probe.c_str());
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<SegmentSpool> spool(new SegmentSpool(std::move(options)));
    // Declared after spool so that a failed scan releases the mutex before the destructor locks it
    // again.
    std::lock_guard lock(spool->mutex_);
    if (auto scanned = spool->scan(); !scanned) return std::unexpected(std::move(scanned.error()));
    return spool;
}

// Flushes appended records but does not save the send position; without a save_position(true)
// beforehand, records consumed since the last save are handed out again by the next run.
SegmentSpool::~SegmentSpool() {
    std::lock_guard lock(mutex_);
    if (write_fd_ >= 0) {
        ::fdatasync(write_fd_);
        ::close(write_fd_);
    }
}

// Rebuilds the state from the directory: collects the segment numbers, loads the saved position,
// then walks each remaining file to count its unsent records. Runs once, from open, before anyone
// else has the spool.
Result<void> SegmentSpool::scan() {
    std::vector<std::uint64_t> seqs;
    for (const auto& entry : fs::directory_iterator(options_.dir)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(segment_prefix) || !name.ends_with(segment_suffix)) continue;
        auto digits = std::string_view(name).substr(segment_prefix.size(), name.size() - segment_prefix.size() - segment_suffix.size());
        std::uint64_t seq = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
        // The digits must fill the whole middle of the name, so segment-12a.spool is ignored.
        if (error == std::errc{} && end == digits.data() + digits.size()) seqs.push_back(seq);
    }
    std::sort(seqs.begin(), seqs.end());
    if (auto text = read_file(options_.dir / position_name)) {
        std::uint64_t seq = 0, offset = 0;
        // Unless both numbers parse, the position stays at 0 0 and everything on disk counts as
        // unsent.
        if (std::sscanf(text->c_str(), "%lu %lu", &seq, &offset) == 2) {
            read_segment_ = saved_segment_ = seq;
            read_offset_ = saved_offset_ = offset;
        }
    }
    for (auto seq : seqs) {
        auto path = segment_path(seq);
        if (seq < read_segment_) {  // sent already; its removal was cut short
            ::unlink(path.c_str());
            continue;
        }
        // A segment ends at the first record past its size, so it holds at most one record more.
        auto bytes = read_file(path, options_.segment_bytes + max_record + 8);
        if (!bytes) return err("read cloud spool segment " + path.string(), std::move(bytes.error()));
        Segment segment{seq, 0, 0, {}, {}};
        // A saved offset beyond the file's end is held to its size. Segments after the saved one
        // are unsent from their start.
        std::uint64_t from = seq == read_segment_ ? std::min<std::uint64_t>(read_offset_, bytes->size()) : 0;
        std::uint64_t corrupt = 0;
        // Walks from 0 so that the result is the length of the whole intact part, and counts only
        // records ending past from. With records ending at 108 and 216 and a saved offset of 108,
        // one is unsent.
        std::uint64_t good = walk(*bytes, 0, corrupt, [&](std::string_view frame, std::uint64_t end) {
            if (end > from) {
                ++segment.records;
                if (segment.first_ts.empty()) segment.first_ts = ts_of(frame);
                segment.last_ts = ts_of(frame);
            }
            return true;
        });
        corrupt_ += corrupt;
        if (good < bytes->size()) {
            // A torn tail: what a crash left of the last record.
            if (::truncate(path.c_str(), static_cast<off_t>(good)) != 0) {
                return err("cut the torn tail of " + path.string(), Error(errno_text(errno)));
            }
        }
        segment.bytes = good;
        unsent_ += segment.records;
        segments_.push_back(std::move(segment));
    }
    // The saved position can name a segment whose file is gone, or be 0 on a first start; reading
    // then begins at the oldest file left.
    if (!segments_.empty() && read_segment_ < segments_.front().seq) {
        read_segment_ = segments_.front().seq;
        read_offset_ = 0;
    }
    if (unsent_ > 0 || corrupt_ > 0) {
        logger.info("cloud spool found frames to send", {{"dir", options_.dir.string()},
                                                         {"frames", unsent_},
                                                         {"segments", segments_.size()},
                                                         {"corrupt_skipped", corrupt_}});
    }
    // Leftover frames engage the spool at once, so that new ones queue behind them.
    engaged_ = unsent_ > 0;
    unsent_count_ = unsent_;
    return {};
}

// Closes the current segment and makes the next one the back of the list. The old file is flushed
// first because sync only reaches the open descriptor.
Result<void> SegmentSpool::start_segment() {
    if (write_fd_ >= 0) {
        ::fdatasync(write_fd_);
        ::close(write_fd_);
        // Cleared before the open below, so a failure leaves no closed descriptor behind and the
        // next append tries again.
        write_fd_ = -1;
    }
    // Numbers must stay above the read position, or the next scan would delete the new file as
    // already sent: with position 7 and no segments left, the new one is 8.
    std::uint64_t seq = segments_.empty() ? read_segment_ + 1 : segments_.back().seq + 1;
    auto path = segment_path(seq);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err("create cloud spool segment " + path.string(), Error(errno_text(errno)));
    write_fd_ = fd;
    segments_.push_back({seq, 0, 0, {}, {}});
    return {};
}

Result<void> SegmentSpool::append(std::string_view frame) {
    auto appended = append_locked(frame);
    // Called once append_locked has released the mutex, and also after a failed append;
    // wait_unsent checks the atomic count for itself.
    notifier_->wake();
    return appended;
}

Result<void> SegmentSpool::append_locked(std::string_view frame) {
    std::lock_guard lock(mutex_);
    // Appends go to a segment of this run; the last one of an earlier run is left as it was.
    if (write_fd_ < 0 || segments_.empty() || segments_.back().bytes >= options_.segment_bytes) {
        if (auto started = start_segment(); !started) return started;
    }
    auto& segment = segments_.back();
    std::string record(header_bytes, '\0');
    put32(record.data(), static_cast<std::uint32_t>(frame.size()));
    put32(record.data() + 4, crc32(frame));
    record.append(frame);
#ifdef TARVANE_TEST_SEAMS
    // Test builds only: a full file system, for as long as the variable is set.
    if (std::getenv("TARVANE_TEST_SPOOL_FULL") != nullptr) {
        return err("write cloud spool segment " + segment_path(segment.seq).string(), Error(errno_text(ENOSPC)));
    }
#endif
    if (!write_all(write_fd_, record.data(), record.size())) {
        // Saved first because ftruncate may overwrite errno.
        int error = errno;
        // Whatever part of it went stays a torn tail, cut off at the next start.
        ::ftruncate(write_fd_, static_cast<off_t>(segment.bytes));
        return err("write cloud spool segment " + segment_path(segment.seq).string(), Error(errno_text(error)));
    }
    // Grows only after a complete write; peek reads no further than this, so it never sees part of
    // a record.
    segment.bytes += record.size();
    ++segment.records;
    if (segment.first_ts.empty()) segment.first_ts = ts_of(frame);
    segment.last_ts = ts_of(frame);
    ++unsent_;
    unsent_count_ = unsent_;
    engaged_ = true;
    dirty_ = true;
    std::uint64_t total = 0;
    for (const auto& s : segments_) total += s.bytes;
    // Whole segments go, oldest first, until the total fits. The last one is kept even if it is
    // over the limit alone, since it is the one being written.
    while (total > options_.max_bytes && segments_.size() > 1) {
        total -= segments_.front().bytes;
        drop_oldest();
    }
    return {};
}

// Needs the mutex and at least two segments, because the new front is read after the pop.
void SegmentSpool::drop_oldest() {
    // A copy, since the pop destroys the entry while its number and time stamps are still needed.
    const Segment oldest = segments_.front();
    std::uint64_t dropped = oldest.records;  // unsent records of it (all of them unless it is being read)
    segments_.pop_front();
    ::unlink(segment_path(oldest.seq).c_str());
    // A reader inside the dropped segment moves to the start of the next. Records already peeked
    // from the dropped one are then ignored by consumed.
    if (read_segment_ <= oldest.seq) {
        read_segment_ = segments_.front().seq;
        read_offset_ = 0;
    }
    unsent_ -= std::min(unsent_, dropped);
    unsent_count_ = unsent_;
    logger.warn("cloud spool over its size limit; oldest frames dropped",
                {{"frames", dropped}, {"from", oldest.first_ts}, {"to", oldest.last_ts},
                 {"max_mib", options_.max_bytes >> 20}});
}

// Works on local copies of the position, so repeated calls return the same records until consumed
// moves it. A segment that cannot be opened or read is passed over for this call.
std::vector<SegmentSpool::Record> SegmentSpool::peek(std::size_t max_frames) {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    std::uint64_t segment = read_segment_, offset = read_offset_;
    for (const auto& s : segments_) {
        if (s.seq < segment || out.size() >= max_frames) continue;
        if (s.seq > segment) {
            segment = s.seq;
            offset = 0;
        }
        if (offset >= s.bytes) continue;
        int fd = ::open(segment_path(s.seq).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // Loads the whole unread rest of the segment, even when only a few frames are wanted.
        std::string bytes(s.bytes - offset, '\0');
        ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        ::close(fd);
        if (got <= 0) continue;
        bytes.resize(static_cast<std::size_t>(got));
        std::uint64_t corrupt = 0;
        walk(bytes, 0, corrupt, [&](std::string_view frame, std::uint64_t end) {
            // The walk's end counts from the start of this buffer, so the offset is added back:
            // reading from 108, a 100-byte frame ends at 108 + 108 = 216 in the file.
            out.push_back({std::string(frame), s.seq, offset + end});
            return out.size() < max_frames;
        });
        if (corrupt > 0) {
            corrupt_ += corrupt;
            logger.warn("cloud spool: damaged records skipped", {{"segment", segment_path(s.seq).string()}, {"records", corrupt}});
        }
    }
    return out;
}

void SegmentSpool::consumed(const Record& record) {
    std::lock_guard lock(mutex_);
    // Ignores a record at or behind the position, so a repeat or one from a dropped segment does
    // not lower the count twice.
    if (record.segment < read_segment_ || (record.segment == read_segment_ && record.end <= read_offset_)) return;
    read_segment_ = record.segment;
    read_offset_ = record.end;
    // One call takes off one frame, so the records of a batch are passed in one by one, in order.
    if (unsent_ > 0) --unsent_;
    unsent_count_ = unsent_;
    for (auto& segment : segments_) {
        if (segment.seq == record.segment && segment.records > 0) --segment.records;  // unsent ones only
    }
    // Segments read to their end, other than the one being written, are done with; their files go
    // in save_position, on the blocking pool.
    while (segments_.size() > 1 && (segments_.front().seq < read_segment_ ||
                                    (segments_.front().seq == read_segment_ && read_offset_ >= segments_.front().bytes))) {
        finished_.push_back(segments_.front().seq);
        segments_.pop_front();
        // Only a position still in the removed segment moves to the next one's start; one already
        // further on keeps its offset.
        if (segments_.front().seq > read_segment_) {
            read_segment_ = segments_.front().seq;
            read_offset_ = 0;
        }
    }
    disengage_if_empty();
}

void SegmentSpool::disengage_if_empty() {
    if (unsent_ == 0) engaged_ = false;
}

void SegmentSpool::save_position(bool now_anyway) {
    std::lock_guard lock(mutex_);
    // Done before the early returns, so finished files go even when no save is due. If the process
    // stops before the position is saved, scan moves on to the oldest file left.
    for (auto seq : finished_) ::unlink(segment_path(seq).c_str());
    finished_.clear();
    auto now = Clock::now();
    if (read_segment_ == saved_segment_ && read_offset_ == saved_offset_) return;
    if (!now_anyway && now - last_save_ < options_.sync_interval) return;
    // Set before the attempt, so after a failure the next unforced try waits a full interval.
    last_save_ = now;
    auto temporary = options_.dir / ".position.tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto text = fmt::format("{} {}\n", read_segment_, read_offset_);
    // The text is flushed before the rename, so the position file is not replaced by one whose
    // contents have yet to reach the disk.
    bool written = write_all(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), (options_.dir / position_name).c_str()) != 0) return;
    // Updated only after the rename; any failure above leaves the position counted as unsaved, and
    // a later call writes it again.
    saved_segment_ = read_segment_;
    saved_offset_ = read_offset_;
}

// Does nothing unless something was appended since the last flush. The mutex is held during the
// flush, so appends and peeks wait for the disk.
void SegmentSpool::sync(bool now_anyway) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (!dirty_ || write_fd_ < 0 || (!now_anyway && now - last_sync_ < options_.sync_interval)) return;
    last_sync_ = now;
    ::fdatasync(write_fd_);
    dirty_ = false;
}

bool SegmentSpool::engaged() const {
    std::lock_guard lock(mutex_);
    return engaged_;
}

std::uint64_t SegmentSpool::unsent() const {
    std::lock_guard lock(mutex_);
    return unsent_;
}

std::uint64_t SegmentSpool::corrupt_skipped() const {
    std::lock_guard lock(mutex_);
    return corrupt_;
}

}  // namespace tarvane_embed::bench
