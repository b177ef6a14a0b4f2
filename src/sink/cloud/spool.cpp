#include "sink/cloud/spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "runtime/log.hpp"
#include "sink/cloud/sqlite.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

namespace fs = std::filesystem;

const log::Logger logger{"tarvane_embed::sink::cloud::spool"};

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

// The frame's own time stamp ("ts"), for the log when frames are dropped.
std::string ts_of(std::string_view frame) {
    auto at = frame.find("\"ts\":\"");
    if (at == std::string_view::npos) return {};
    at += 6;
    auto end = frame.find('"', at);
    return std::string(frame.substr(at, end == std::string_view::npos ? 0 : end - at));
}

// The WAL's index (`-shm`): 32 KiB for a WAL of up to about 4,000 pages.
constexpr std::uint64_t wal_index_bytes = 32u << 10;

// What a row costs in the file beyond its text (its header, the cell pointer, a page's slack).
constexpr std::uint64_t row_overhead = 32;
std::uint64_t row_cost(std::size_t frame_bytes) { return frame_bytes + frame_bytes / 16 + row_overhead; }

constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS frames (id INTEGER PRIMARY KEY, crc INTEGER NOT NULL, frame TEXT NOT NULL)";

// Lasting ids: the key of the reservation, and how far ahead one is taken.
constexpr const char* meta_schema = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)";
constexpr std::int64_t id_reservation = 1 << 16;

// The UTC clock in microseconds, or 0 while it is plainly not set (before 2020).
std::int64_t clock_micros() {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now > 1'577'836'800'000'000 ? now : 0;
}

// The files SQLite keeps beside the database.
constexpr std::array<std::string_view, 3> companions = {"-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &tm);
    return text.data();
}

// The segment files an earlier version of the spool kept (length, CRC-32, text per record) and
// its send position ("segment offset").
constexpr std::string_view segment_prefix = "segment-";
constexpr std::string_view segment_suffix = ".spool";
constexpr std::uint32_t max_segment_record = 16u << 20;

std::uint32_t get32(const char* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
    return value;
}

}  // namespace

Spool::Spool(Options options) : options_(std::move(options)) {
    // Out of the size: the WAL (checkpointed at half its share, so that the batch committed then
    // fits in the rest) and the WAL's index.
    wal_bytes_ = std::clamp<std::uint64_t>(options_.max_bytes / 8, 64u << 10, 4u << 20);
    batch_bytes_ = wal_bytes_ / 4;
}

Spool::~Spool() = default;

Result<std::shared_ptr<Spool>> Spool::open(Options options) {
    if (auto dir = ensure_private_dir(options.dir); !dir) {
        return err(fmt::format("cloud spool directory {}", options.dir.string()), std::move(dir.error()));
    }
    std::shared_ptr<Spool> spool(new Spool(std::move(options)));
    std::lock_guard lock(spool->db_mutex_);
    if (auto started = spool->start(); !started) return std::unexpected(std::move(started.error()));
    return spool;
}

Result<void> Spool::start() {
    if (auto opened = open_database(); !opened) return opened;
    reserve_ids();
    if (auto imported = import_segments(); !imported) {
        logger.warn("cloud spool: the earlier format's files could not be imported; they stay for the next start",
                    {{"dir", options_.dir.string()}, {"error", imported.error().full_text()}});
    }
    if (unsent_ > 0 || corrupt_ > 0) {
        logger.info("cloud spool found frames to send",
                    {{"dir", options_.dir.string()}, {"frames", unsent_}, {"corrupt_skipped", corrupt_}});
    }
    return {};
}

// The connection's settings, for an existing file and a fresh one alike: the page size (taken by
// a new file only), commits on the disk when they return, the WAL checkpointed at half its share
// of the size and cut back to it, page checks on, and freed pages not rewritten.
std::string Spool::settings() const {
    return fmt::format(
        "PRAGMA page_size = {}; PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = {}; "
        "PRAGMA journal_size_limit = {}; PRAGMA cell_size_check = ON; PRAGMA trusted_schema = OFF; "
        "PRAGMA secure_delete = FAST;",
        options_.page_size, std::max<std::uint64_t>(wal_bytes_ / 2 / static_cast<std::uint64_t>(options_.page_size), 4),
        wal_bytes_ / 2);
}

// Opens the database, creating it, or moves a damaged one aside and starts a fresh one.
Result<void> Spool::open_database() {
    const auto path = database_path();
    // Only regular files are the spool's own: anything else under its names (a symbolic link
    // planted to make the agent write elsewhere, say) is removed, never followed.
    for (std::string_view suffix : {std::string_view{}, companions[0], companions[1], companions[2]}) {
        auto name = with_suffix(path, suffix);
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode)) continue;
        if (S_ISDIR(status.st_mode)) return err(fmt::format("cloud spool {} is a directory", name.string()));
        logger.warn("cloud spool: removed what is not a regular file", {{"path", name.string()}});
        if (::unlink(name.c_str()) != 0) {
            return err(fmt::format("remove cloud spool {}", name.string()), Error(errno_text(errno)));
        }
    }
    auto failed = [&](const sqlite::Failure& failure) -> Result<void> {
        if (failure.fault() == sqlite::Fault::transient && failure.code != SQLITE_CANTOPEN) {
            return err(fmt::format("open cloud spool {}", path.string()), failure.error());
        }
        return restart_fresh(failure.text, true);
    };
    auto opened = sqlite::Database::open(path, options_.vfs);
    if (!opened) return failed(opened.error());
    db_ = std::make_unique<sqlite::Database>(std::move(*opened));
    if (auto set = db_->exec(settings().c_str()); !set) return failed(set.error());
    auto mode = db_->text_of("PRAGMA journal_mode = WAL");
    if (!mode) return failed(mode.error());
    if (*mode != "wal") return err(fmt::format("open cloud spool {}", path.string()), Error("WAL mode refused"));
    if (auto made = db_->exec(schema); !made) return failed(made.error());
    auto check = db_->text_of("PRAGMA quick_check(3)");
    if (!check) return failed(check.error());
    if (*check != "ok") return restart_fresh("quick check: " + *check, true);
    std::int64_t first = 0, last = 0;
    std::uint64_t rows = 0;
    std::optional<sqlite::Failure> unreadable;
    {
        auto bounds = db_->prepare("SELECT min(id), max(id), count(*) FROM frames");
        if (!bounds) {
            unreadable = bounds.error();
        } else if (auto row = bounds->step(); !row) {
            unreadable = row.error();
        } else {
            first = bounds->null(0) ? 0 : bounds->integer(0);
            last = bounds->null(1) ? 0 : bounds->integer(1);
            rows = static_cast<std::uint64_t>(bounds->integer(2));
        }
    }
    // The statement is gone before a damaged file is replaced (see peek).
    if (unreadable) return failed(*unreadable);
    std::int64_t floor_id = 0;
    if (options_.lasting_ids) {
        if (auto made = db_->exec(meta_schema); !made) return failed(made.error());
        auto reserved = db_->integer_of("SELECT coalesce(max(value), 0) FROM meta WHERE key = 'reserved_upto'");
        if (!reserved) return failed(reserved.error());
        floor_id = std::max(*reserved, clock_micros());
    }

    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return err(fmt::format("open cloud spool {}", path.string()), Error(errno_text(errno)));
    identity_ = {status.st_dev, status.st_ino};
    std::lock_guard lock(notifier_->mutex);
    // Rows still in the file are unsent: delivered ones are deleted (a crash re-sends those whose
    // delete had not been committed).
    std::int64_t floor = rows > 0 ? first - 1 : 0;
    consumed_upto_ = std::max(consumed_upto_, floor);
    deleted_upto_ = consumed_upto_;
    next_id_ = std::max({next_id_, last + 1, floor_id});
    file_upto_ = std::max(file_upto_, last);
    unsent_ += rows;
    unsent_count_ = unsent_;
    engaged_ = unsent_ > 0;
    return {};
}

// Lasting ids: keeps the reservation at least half of it ahead of the next id. Until a
// reservation is on the disk, no id beyond the last one is handed out.
void Spool::reserve_ids() {
    if (!options_.lasting_ids || !db_) return;
    std::int64_t next = 0;
    {
        std::lock_guard lock(notifier_->mutex);
        next = next_id_;
    }
    if (next + id_reservation / 2 <= reserved_upto_) return;
    const std::int64_t upto = std::max(next + id_reservation, reserved_upto_);
    auto statement = db_->prepare(
        "INSERT INTO meta (key, value) VALUES ('reserved_upto', ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!statement) return;
    statement->bind(1, upto);
    if (auto done = statement->run(); !done) {
        logger.debug("cloud spool: frame ids not reserved", {{"error", done.error().text}});
        return;
    }
    reserved_upto_ = upto;
}

// What of the open database still reads back whole, oldest first, within the spool's size.
std::vector<Spool::Waiting> Spool::salvage() {
    std::vector<Waiting> kept;
    {
        std::lock_guard lock(notifier_->mutex);
        salvaged_after_ = consumed_upto_;
    }
    if (!db_) return kept;
    // Lasting ids: the reservation the old file holds, as far as it still reads.
    if (options_.lasting_ids) {
        if (auto reserved = db_->integer_of("SELECT coalesce(max(value), 0) FROM meta WHERE key = 'reserved_upto'")) {
            reserved_upto_ = std::max(reserved_upto_, *reserved);
        }
    }
    auto rows = db_->prepare("SELECT id, crc, frame FROM frames WHERE id > ? ORDER BY id");
    if (!rows) return kept;
    const std::int64_t after = salvaged_after_;
    rows->bind(1, after);
    std::uint64_t bytes = 0;
    while (bytes < options_.max_bytes) {
        auto row = rows->step();
        if (!row || !*row) break;
        auto frame = rows->text(2);
        if (crc32(frame) != static_cast<std::uint32_t>(rows->integer(1))) continue;
        bytes += row_cost(frame.size());
        kept.push_back({rows->integer(0), std::string(frame)});
    }
    rows->reset();
    return kept;
}

Result<void> Spool::restart_fresh(const std::string& why, bool damaged) {
    const auto path = database_path();
    auto salvaged = salvage();
    const bool had_database = db_ != nullptr;
    db_.reset();
    // Whatever of the salvage cannot go into the fresh file waits in memory for a later commit;
    // every unsent frame is then either there or in the fresh file.
    std::size_t written = 0;
    auto settle = [&] {
        {
            std::lock_guard lock(notifier_->mutex);
            if (!salvaged.empty()) next_id_ = std::max(next_id_, salvaged.back().id + 1);
            std::uint64_t unsent = 0;
            for (std::size_t i = 0; i < written; ++i) unsent += salvaged[i].id > consumed_upto_ ? 1 : 0;
            for (std::size_t i = salvaged.size(); i-- > written;) {
                if (salvaged[i].id <= consumed_upto_) continue;
                waiting_bytes_ += salvaged[i].frame.size();
                waiting_.push_front(std::move(salvaged[i]));
            }
            for (const auto& waiting : waiting_) unsent += waiting.id > consumed_upto_ ? 1 : 0;
            unsent_ = unsent;
            unsent_count_ = unsent_;
            engaged_ = unsent_ > 0;
            // The fresh file holds what the salvage read: frames consumed meanwhile are in it
            // still, for the next commit to delete.
            deleted_upto_ = salvaged_after_;
        }
        notifier_->wake();
    };
    if (damaged) {
        const auto aside = with_suffix(path, ".damaged-" + utc_stamp());
        bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
        ::rename(with_suffix(path, companions[0]).c_str(), with_suffix(aside, companions[0]).c_str());
        logger.error("cloud spool damaged; moved aside and a fresh spool started",
                     {{"path", path.string()},
                      {"moved_to", moved ? aside.string() : std::string("(could not be moved: removed)")},
                      {"cause", why},
                      {"frames_salvaged", salvaged.size()}});
        if (!moved) ::unlink(path.c_str());
    } else if (had_database) {
        logger.warn("cloud spool file removed or replaced under the agent; a fresh spool started",
                    {{"path", path.string()}, {"frames_kept", salvaged.size()}});
        // Whatever is at the path now is not ours: it goes aside rather than being written into.
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) {
            ::rename(path.c_str(), with_suffix(path, ".replaced-" + utc_stamp()).c_str());
        }
    } else {
        // An earlier fresh start failed part way: what it left is ours and goes.
        ::unlink(path.c_str());
    }
    ::unlink(with_suffix(path, companions[0]).c_str());
    ::unlink(with_suffix(path, companions[1]).c_str());
    ::unlink(with_suffix(path, companions[2]).c_str());
    if (auto dir = ensure_private_dir(options_.dir); !dir) {
        settle();
        return err(fmt::format("cloud spool directory {}", options_.dir.string()), std::move(dir.error()));
    }
    auto opened = sqlite::Database::open(path, options_.vfs);
    if (!opened) {
        settle();
        return err(fmt::format("open a fresh cloud spool {}", path.string()), opened.error().error());
    }
    db_ = std::make_unique<sqlite::Database>(std::move(*opened));
    const auto fresh = settings() + " PRAGMA journal_mode = WAL; " + schema;
    if (auto set = db_->exec(fresh.c_str()); !set) {
        db_.reset();
        settle();
        return err(fmt::format("open a fresh cloud spool {}", path.string()), set.error().error());
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) identity_ = {status.st_dev, status.st_ino};
    file_upto_ = 0;
    if (options_.lasting_ids) {
        // Ids go on above every one the old file may have handed out (its reservation, as far as
        // it read) and above the clock, and the fresh file takes a reservation of its own.
        {
            std::lock_guard lock(notifier_->mutex);
            next_id_ = std::max({next_id_, reserved_upto_, clock_micros()});
        }
        reserved_upto_ = 0;
        if (db_->exec(meta_schema)) reserve_ids();
    }
    // The salvaged rows keep their ids (older than anything waiting) and go into the fresh file,
    // a batch per transaction.
    {
        auto insert = db_->prepare("INSERT INTO frames (id, crc, frame) VALUES (?, ?, ?)");
        while (insert && written < salvaged.size()) {
            if (!db_->exec("BEGIN IMMEDIATE")) break;
            std::size_t end = written;
            std::uint64_t bytes = 0;
            bool failed = false;
            while (end < salvaged.size() && (end == written || bytes < batch_bytes_)) {
                const auto& row = salvaged[end];
                insert->bind(1, row.id).bind(2, static_cast<std::int64_t>(crc32(row.frame))).bind(3, row.frame);
                if (!insert->run()) {
                    failed = true;
                    break;
                }
                bytes += row_cost(row.frame.size());
                ++end;
            }
            if (failed || !db_->exec("COMMIT")) {
                db_->roll_back_if_open();
                break;
            }
            file_upto_ = std::max(file_upto_, salvaged[end - 1].id);
            written = end;
        }
    }
    settle();
    return {};
}

Result<void> Spool::import_segments() {
    std::vector<std::pair<std::uint64_t, fs::path>> segments;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(options_.dir, ec)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(segment_prefix) || !name.ends_with(segment_suffix)) continue;
        auto digits = std::string_view(name).substr(segment_prefix.size(),
                                                    name.size() - segment_prefix.size() - segment_suffix.size());
        std::uint64_t seq = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
        if (error == std::errc{} && end == digits.data() + digits.size()) segments.emplace_back(seq, entry.path());
    }
    if (ec) return err("list " + options_.dir.string(), Error(ec.message()));
    auto leftovers = [this] {
        for (const char* name : {"position", ".position.tmp", ".probe"}) ::unlink((options_.dir / name).c_str());
    };
    if (segments.empty()) {
        leftovers();
        return {};
    }
    std::sort(segments.begin(), segments.end());
    std::uint64_t position_segment = 0, position_offset = 0;
    if (auto text = read_file(options_.dir / "position")) {
        std::uint64_t seq = 0, offset = 0;
        if (std::sscanf(text->c_str(), "%lu %lu", &seq, &offset) == 2) {
            position_segment = seq;
            position_offset = offset;
        }
    }
    std::uint64_t frames = 0, damaged = 0;
    if (auto begun = db_->exec("BEGIN IMMEDIATE"); !begun) return err("import", begun.error().error());
    auto insert = db_->prepare("INSERT INTO frames (id, crc, frame) VALUES (?, ?, ?)");
    if (!insert) {
        db_->roll_back_if_open();
        return err("import", insert.error().error());
    }
    std::uint64_t budget = options_.max_bytes - std::min(options_.max_bytes, wal_bytes_);
    std::uint64_t used = 0;
    std::vector<std::pair<std::uint32_t, std::string>> kept;
    std::vector<fs::path> read;  // the segments whose records were taken (or were sent already)
    for (const auto& [seq, path] : segments) {
        if (seq < position_segment) {
            read.push_back(path);
            continue;
        }
        auto bytes = read_file(path, (4u << 20) + max_segment_record + 8);
        if (!bytes) {
            logger.warn("cloud spool: a segment of the earlier format could not be read; it stays",
                        {{"path", path.string()}, {"error", bytes.error().full_text()}});
            continue;
        }
        read.push_back(path);
        std::uint64_t at = 0;
        const std::uint64_t from = seq == position_segment ? position_offset : 0;
        while (bytes->size() - at >= 8) {
            std::uint32_t length = get32(bytes->data() + at);
            std::uint32_t sum = get32(bytes->data() + at + 4);
            if (length == 0 || length > max_segment_record || bytes->size() - at - 8 < length) {
                ++damaged;
                break;
            }
            std::string_view frame(bytes->data() + at + 8, length);
            at += 8 + length;
            if (at <= from) continue;
            // Only a frame the agent could have written (a JSON object) is kept: the driver adds
            // members to it.
            if (crc32(frame) != sum || !frame.starts_with('{') || !frame.ends_with('}')) {
                ++damaged;
                continue;
            }
            kept.emplace_back(sum, std::string(frame));
            used += row_cost(length);
        }
    }
    // Over the size the oldest go, as they would have in the old spool.
    std::size_t skip = 0;
    while (used > budget && skip < kept.size()) used -= row_cost(kept[skip++].second.size());
    std::int64_t id = 0;
    {
        std::lock_guard lock(notifier_->mutex);
        id = next_id_;
    }
    for (std::size_t i = skip; i < kept.size(); ++i) {
        insert->bind(1, id).bind(2, static_cast<std::int64_t>(kept[i].first)).bind(3, kept[i].second);
        if (auto done = insert->run(); !done) {
            db_->roll_back_if_open();
            return err("import", done.error().error());
        }
        ++id;
        ++frames;
    }
    if (auto committed = db_->exec("COMMIT"); !committed) {
        db_->roll_back_if_open();
        return err("import", committed.error().error());
    }
    {
        std::lock_guard lock(notifier_->mutex);
        if (frames > 0 && unsent_ == 0) consumed_upto_ = deleted_upto_ = next_id_ - 1;
        next_id_ = id;
        file_upto_ = std::max(file_upto_, id - 1);
        unsent_ += frames;
        unsent_count_ = unsent_;
        engaged_ = unsent_ > 0;
    }
    for (const auto& path : read) ::unlink(path.c_str());
    if (read.size() == segments.size()) leftovers();
    corrupt_ += damaged;
    logger.info("cloud spool: frames of the earlier format imported",
                {{"frames", frames}, {"segments", segments.size()}, {"dropped_over_size", skip}, {"corrupt_skipped", damaged}});
    return {};
}

void Spool::append(std::string frame) {
    {
        std::lock_guard lock(notifier_->mutex);
        waiting_bytes_ += frame.size();
        waiting_.push_back({next_id_++, std::move(frame)});
        ++unsent_;
        // What waits in memory while the disk takes nothing is bounded: the oldest of it goes.
        const std::uint64_t bound = std::clamp<std::uint64_t>(options_.max_bytes / 4, 1u << 20, 16u << 20);
        // Frames handed to the driver or being written by a commit are not dropped: the driver
        // or the commit accounts for them.
        const std::int64_t keep_upto = std::max(handed_upto_, committing_upto_);
        while (waiting_bytes_ > bound && waiting_.size() > 1) {
            auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id > keep_upto; });
            if (oldest == waiting_.end() || std::next(oldest) == waiting_.end()) break;
            if (waiting_dropped_++ == 0) {
                logger.warn("cloud spool cannot keep up; the oldest frames waiting for it in memory are dropped",
                            {{"bound_mib", bound >> 20}, {"from", ts_of(oldest->frame)}});
            }
            if (oldest->id > consumed_upto_ && unsent_ > 0) --unsent_;
            waiting_bytes_ -= oldest->frame.size();
            waiting_.erase(oldest);
        }
        unsent_count_ = unsent_;
        engaged_ = true;
    }
    notifier_->wake();
}

std::vector<Spool::Record> Spool::peek(std::size_t max_frames) { return peek_after(max_frames, std::nullopt); }

std::vector<Spool::Record> Spool::peek(std::size_t max_frames, std::int64_t after) { return peek_after(max_frames, after); }

std::vector<Spool::Record> Spool::peek_after(std::size_t max_frames, std::optional<std::int64_t> in_flight_upto) {
    std::lock_guard db_lock(db_mutex_);
    std::vector<Record> out;
    std::int64_t after = 0;
    // Where this batch starts: after what was consumed, or after what is in flight.
    auto start = [&] { return std::max(consumed_upto_, in_flight_upto.value_or(0)); };
    {
        std::lock_guard lock(notifier_->mutex);
        after = start();
        // The earlier batches are done with, but for what is in flight: rows the size limit took
        // from them that were never sent are counted off now (those sent are counted off by
        // consumed(), and those in flight stay listed until they are consumed or sent again).
        std::erase_if(dropped_while_handed_, [&](std::int64_t id) {
            if (id <= consumed_upto_) return true;
            if (id <= after) return false;
            if (unsent_ > 0) --unsent_;
            return true;
        });
        handed_upto_ = after;
        unsent_count_ = unsent_;
        engaged_ = unsent_ > 0;
    }
    // Lasting ids: nothing beyond the reservation on the disk goes out.
    const std::int64_t id_limit = options_.lasting_ids ? reserved_upto_ : std::numeric_limits<std::int64_t>::max();
    std::uint64_t damaged = 0;
    std::int64_t damaged_from = 0;
    // Whether every row after the position has been read: only then does what waits in memory follow.
    bool rows_done = true;
    if (db_) {
        std::optional<sqlite::Failure> failure;
        {
            // The statement goes before a fresh spool is started below: a connection closed with a
            // statement still open would outlive it, and its last close would remove the fresh
            // database's WAL by name.
            auto rows = db_->prepare("SELECT id, crc, frame FROM frames WHERE id > ? ORDER BY id LIMIT ?");
            if (!rows) failure = rows.error();
            // A batch's worth of damaged rows in a row is passed over and the next one read, so
            // that a caller who gets nothing knows nothing is left on disk.
            for (bool again = true; rows && again && !failure;) {
                again = false;
                {
                    std::lock_guard lock(notifier_->mutex);
                    after = start();
                }
                rows->bind(1, after).bind(2, static_cast<std::int64_t>(max_frames));
                std::size_t stepped = 0;  // rows read, good or damaged: what the limit counts
                for (;;) {
                    auto row = rows->step();
                    if (!row) {
                        failure = row.error();
                        break;
                    }
                    if (!*row) break;
                    std::int64_t id = rows->integer(0);
                    if (id >= id_limit) {
                        rows_done = false;
                        break;
                    }
                    ++stepped;
                    auto frame = rows->text(2);
                    if (crc32(frame) == static_cast<std::uint32_t>(rows->integer(1))) {
                        out.push_back({std::string(frame), id});
                        continue;
                    }
                    // A damaged row at the head is passed over here and now; one after good rows
                    // ends the batch, and the next one passes over it. So does one after frames
                    // in flight: passing over it moves what was consumed, which must wait for
                    // their acknowledgement (the next batch after it passes over it).
                    std::lock_guard lock(notifier_->mutex);
                    if (!out.empty() || consumed_upto_ < after) {
                        rows_done = false;
                        stepped = 0;
                        break;
                    }
                    if (id > consumed_upto_) {
                        consumed_upto_ = id;
                        if (unsent_ > 0) --unsent_;
                        unsent_count_ = unsent_;
                        engaged_ = unsent_ > 0;
                        ++corrupt_;
                        if (damaged++ == 0) damaged_from = id;
                    }
                }
                rows->reset();
                // The limit reached: there may be more rows after these.
                if (stepped >= max_frames) {
                    rows_done = false;
                    again = out.empty() && !failure;
                }
            }
        }
        if (failure) {
            if (failure->fault() == sqlite::Fault::damaged) {
                out.clear();
                rows_done = true;
                if (auto fresh = restart_fresh(failure->text, true); !fresh) {
                    logger.error("cloud spool: no fresh spool", {{"error", fresh.error().full_text()}});
                }
            } else {
                if (!unreadable_) logger.warn("cloud spool could not be read", {{"error", failure->text}});
                unreadable_ = true;
                return out;  // the driver tries again after a pause
            }
        } else {
            unreadable_ = false;
        }
    }
    if (damaged > 0) {
        logger.warn("cloud spool: damaged frames skipped",
                    {{"path", database_path().string()}, {"frames", damaged}, {"first_id", damaged_from}});
    }
    // Then what waits in memory, which is newer than every row.
    {
        std::lock_guard lock(notifier_->mutex);
        if (rows_done) {
            std::int64_t last = out.empty() ? start() : out.back().id;
            for (const auto& waiting : waiting_) {
                if (out.size() >= max_frames || waiting.id >= id_limit) break;
                if (waiting.id <= last) continue;
                out.push_back({waiting.frame, waiting.id});
            }
        }
        // What is handed out is the driver's until it says it went: never dropped meanwhile.
        if (!out.empty()) handed_upto_ = std::max(handed_upto_, out.back().id);
    }
    if (damaged > 0) notifier_->wake();
    return out;
}

void Spool::consumed(const Record& record) {
    {
        std::lock_guard lock(notifier_->mutex);
        if (record.id <= consumed_upto_) return;
        consumed_upto_ = record.id;
        if (unsent_ > 0) --unsent_;
        unsent_count_ = unsent_;
        engaged_ = unsent_ > 0;
    }
    notifier_->wake();
}

bool Spool::replaced() const {
    struct stat status {};
    if (::lstat(database_path().c_str(), &status) != 0) return true;
    return status.st_dev != identity_.device || status.st_ino != identity_.inode;
}

void Spool::note_disk_failure(const std::string& error) {
    ++failed_commits_;
    if (unwritable_) return;
    unwritable_ = true;
    logger.warn("cloud spool cannot be written; frames wait in memory", {{"error", error}});
}

bool Spool::commit_urgent() const {
    std::lock_guard lock(notifier_->mutex);
    return waiting_bytes_ >= batch_bytes_;
}

bool Spool::commit() {
    std::lock_guard db_lock(db_mutex_);
    // A batch at a time, so that one transaction never makes the WAL much larger than its bound;
    // only what was there when the commit began, so that appends faster than the disk do not keep
    // it (and the lock) for ever.
    std::int64_t upto = 0;
    {
        std::lock_guard lock(notifier_->mutex);
        upto = next_id_ - 1;
    }
    for (;;) {
        switch (commit_batch(upto)) {
            case Committed::all: return true;
            case Committed::part: continue;
            case Committed::failed: return false;
        }
    }
}

Spool::Committed Spool::commit_batch(std::int64_t upto) {
#ifdef TARVANE_TEST_SEAMS
    // Test builds only: a full file system, for as long as the variable is set.
    if (std::getenv("TARVANE_TEST_SPOOL_FULL") != nullptr) {
        note_disk_failure(sqlite3_errstr(SQLITE_FULL));
        return Committed::failed;
    }
#endif
    if (!db_ || replaced()) {
        if (auto fresh = restart_fresh(db_ ? "the file is gone" : "no database open", false); !fresh) {
            note_disk_failure(fresh.error().full_text());
            return Committed::failed;
        }
    }
    reserve_ids();
    // What is to be written: frames waiting that have not been handed out and sent meanwhile.
    std::vector<Waiting> batch;
    std::int64_t delete_upto = 0, taken_upto = 0;
    std::uint64_t incoming = 0;
    bool more = false;
    bool memory_only = false;
    {
        std::lock_guard lock(notifier_->mutex);
        delete_upto = consumed_upto_;
        for (const auto& waiting : waiting_) {
            if (waiting.id > upto) break;
            if (incoming >= batch_bytes_) {
                more = true;
                break;
            }
            taken_upto = waiting.id;
            if (waiting.id <= consumed_upto_) continue;
            incoming += row_cost(waiting.frame.size());
            batch.push_back(waiting);
        }
        if (batch.empty() && delete_upto <= deleted_upto_ && waiting_.empty()) return Committed::all;
        // Nothing to write and nothing in the file to delete (frames that went before they were
        // written): memory only, no transaction.
        memory_only = batch.empty() && deleted_upto_ >= file_upto_;
        committing_upto_ = taken_upto;
    }
    // The transaction, its statements gone when it returns: a fresh spool after a damaged one is
    // started only once no statement of the old connection is left (see peek).
    auto write = [&]() -> std::optional<sqlite::Failure> {
        if (auto begun = db_->exec("BEGIN IMMEDIATE"); !begun) return begun.error();
        if (delete_upto > deleted_upto_) {
            auto removal = db_->prepare("DELETE FROM frames WHERE id <= ?");
            if (!removal) return removal.error();
            removal->bind(1, delete_upto);
            if (auto done = removal->run(); !done) return done.error();
        }
        std::vector<std::int64_t> dropped;  // of the batch, by the size limit
        if (auto room = keep_within_size(incoming, dropped); !room) return room.error();
        auto insert = db_->prepare("INSERT INTO frames (id, crc, frame) VALUES (?, ?, ?)");
        if (!insert) return insert.error();
        std::int64_t inserted_upto = 0;
        for (const auto& waiting : batch) {
            if (std::binary_search(dropped.begin(), dropped.end(), waiting.id)) continue;
            insert->bind(1, waiting.id).bind(2, static_cast<std::int64_t>(crc32(waiting.frame))).bind(3, waiting.frame);
            if (auto done = insert->run(); !done) return done.error();
            inserted_upto = waiting.id;
        }
        if (auto committed = db_->exec("COMMIT"); !committed) return committed.error();
        file_upto_ = std::max(file_upto_, inserted_upto);
        return std::nullopt;
    };
    auto failure = memory_only ? std::nullopt : write();
    {
        std::lock_guard lock(notifier_->mutex);
        committing_upto_ = 0;
    }
    if (failure) {
        db_->roll_back_if_open();
        if (failure->fault() == sqlite::Fault::damaged) {
            if (auto fresh = restart_fresh(failure->text, true); !fresh) note_disk_failure(fresh.error().full_text());
        } else {
            note_disk_failure(failure->text);
        }
        return Committed::failed;
    }
    bool drained = false;
    {
        std::lock_guard lock(notifier_->mutex);
        while (!waiting_.empty() && waiting_.front().id <= taken_upto) {
            waiting_bytes_ -= waiting_.front().frame.size();
            waiting_.pop_front();
        }
        deleted_upto_ = std::max(deleted_upto_, delete_upto);
        drained = unsent_ == 0 && waiting_.empty();
    }
    if (unwritable_) {
        unwritable_ = false;
        logger.warn("cloud spool writable again", {{"failed_commits", failed_commits_}});
        failed_commits_ = 0;
    }
    {
        std::lock_guard lock(notifier_->mutex);
        if (waiting_dropped_ > 0) {
            logger.warn("cloud spool takes frames again; frames dropped from memory meanwhile",
                        {{"frames", waiting_dropped_}});
            waiting_dropped_ = 0;
        }
    }
    // A drained spool gives its space back.
    if (drained) {
        auto pages = db_->integer_of("PRAGMA page_count");
        if (pages && static_cast<std::uint64_t>(*pages) * static_cast<std::uint64_t>(options_.page_size) > wal_bytes_) {
            if (auto emptied = db_->exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"); !emptied) {
                logger.debug("cloud spool: space not given back", {{"error", emptied.error().text}});
            }
        }
    }
    notifier_->wake();
    return more ? Committed::part : Committed::all;
}

// Inside the commit's transaction: makes room for `incoming` bytes of rows by deleting the oldest
// (and, when the file holds none, the oldest of the batch).
sqlite::Outcome<void> Spool::keep_within_size(std::uint64_t incoming, std::vector<std::int64_t>& dropped_waiting) {
    const std::uint64_t budget = options_.max_bytes - std::min(options_.max_bytes, wal_bytes_ + wal_index_bytes);
    auto pages = db_->integer_of("PRAGMA page_count");
    if (!pages) return std::unexpected(std::move(pages.error()));
    auto free_pages = db_->integer_of("PRAGMA freelist_count");
    if (!free_pages) return std::unexpected(std::move(free_pages.error()));
    const auto page = static_cast<std::uint64_t>(options_.page_size);
    std::uint64_t used = static_cast<std::uint64_t>(*pages - *free_pages) * page;
    if (used + incoming <= budget) return {};
    // Room for a sixteenth more than needed, so that the limit is not met again at every commit.
    std::uint64_t need = used + incoming - budget + budget / 16;
    std::uint64_t freed = 0, dropped = 0;
    std::int64_t last = 0;
    std::string from, to;
    // The ids of the rows that go: counted against what has been sent when they are gone, since
    // the driver may be sending some of them meanwhile.
    std::vector<std::int64_t> rows_dropped;
    {
        auto oldest = db_->prepare("SELECT id, length(CAST(frame AS BLOB)), frame FROM frames ORDER BY id LIMIT 256");
        if (!oldest) return std::unexpected(std::move(oldest.error()));
        auto after = db_->prepare("SELECT id, length(CAST(frame AS BLOB)), frame FROM frames WHERE id > ? ORDER BY id LIMIT 256");
        if (!after) return std::unexpected(std::move(after.error()));
        while (freed < need) {
            auto& rows = last == 0 ? *oldest : after->bind(1, last);
            bool any = false;
            for (;;) {
                auto row = rows.step();
                if (!row) return std::unexpected(std::move(row.error()));
                if (!*row) break;
                any = true;
                last = rows.integer(0);
                freed += row_cost(static_cast<std::size_t>(rows.integer(1)));
                rows_dropped.push_back(last);
                if (rows_dropped.size() == 1) from = ts_of(rows.text(2));
                to = ts_of(rows.text(2));
                if (freed >= need) break;
            }
            rows.reset();
            if (!any) break;
        }
    }
    if (last > 0) {
        auto removal = db_->prepare("DELETE FROM frames WHERE id <= ?");
        if (!removal) return std::unexpected(std::move(removal.error()));
        removal->bind(1, last);
        if (auto done = removal->run(); !done) return done;
    }
    {
        std::lock_guard lock(notifier_->mutex);
        // Rows handed to the driver and not yet sent stay counted: the driver's consumed() takes
        // them off, or the next peek does if it never sends them. The rest were unsent and are gone.
        for (auto id : rows_dropped) {
            if (id <= consumed_upto_) continue;
            if (id <= handed_upto_) {
                dropped_while_handed_.push_back(id);
            } else {
                ++dropped;
            }
        }
        unsent_ -= std::min(unsent_, dropped);
        // Still short: the oldest of what waits to be written goes too (not what the driver holds).
        for (auto it = waiting_.begin(); freed < need && it != waiting_.end() && waiting_.size() > 1;) {
            if (it->id <= handed_upto_) {
                ++it;
                continue;
            }
            if (it->id > consumed_upto_) {
                if (dropped++ == 0) from = ts_of(it->frame);
                to = ts_of(it->frame);
                if (unsent_ > 0) --unsent_;
            }
            freed += row_cost(it->frame.size());
            waiting_bytes_ -= it->frame.size();
            dropped_waiting.push_back(it->id);
            it = waiting_.erase(it);
        }
        unsent_count_ = unsent_;
        engaged_ = unsent_ > 0;
    }
    if (dropped > 0) {
        logger.warn("cloud spool over its size limit; oldest frames dropped",
                    {{"frames", dropped}, {"from", from}, {"to", to}, {"max_mib", options_.max_bytes >> 20}});
    }
    return {};
}

bool Spool::engaged() const {
    std::lock_guard lock(notifier_->mutex);
    return engaged_;
}

std::uint64_t Spool::unsent() const {
    std::lock_guard lock(notifier_->mutex);
    return unsent_;
}

std::uint64_t Spool::corrupt_skipped() const {
    std::lock_guard lock(notifier_->mutex);
    return corrupt_;
}

}  // namespace tarvane_embed::sink::cloud
