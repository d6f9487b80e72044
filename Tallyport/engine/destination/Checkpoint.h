#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/core/FileEntry.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/copy/Durability.h"
#include "platform/Clock.h"
#include "platform/Fd.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallyport {

// The fingerprint of a job's sources and listed files; a checkpoint is trusted only for the same
// one. Volumes are filesystem UUIDs, which survive a card taken out and put back.
struct SourceIdentity {
    std::vector<std::string> roots;    // canonical source paths, in the job's order
    std::vector<std::string> volumes;  // filesystem UUID of each source; "?" when unknown
    std::string manifestDigest;        // SHA-256 of the sorted listing, 64 lower-case hex digits
    std::int64_t fileCount = 0;

    using VolumeLookup = std::function<std::string(const std::string& path)>;
    // `volumeOf` defaults to the filesystem UUID from the volume layer.
    static SourceIdentity compute(const std::vector<std::string>& sources, const std::vector<FileEntry>& files,
                                  const VolumeLookup& volumeOf = {});
    // The digest alone, over `files` in any order.
    static std::string manifestDigestOf(const std::vector<FileEntry>& files);

    // Exact equality of every field, texts compared by canonical equivalence, lists in order.
    bool sameAs(const SourceIdentity& other) const;
    bool operator==(const SourceIdentity&) const = default;
};

// The hashes under which a copy was accepted.
struct FileProof {
    std::string source;       // hash text of the source as read; "" for size only
    std::string destination;  // hash text of the copy; "" for size only
    std::string verdict;      // "checksum" or "size"

    bool operator==(const FileProof&) const = default;
};

// The content of "offload_checkpoint.json".
struct CheckpointData {
    std::optional<std::int64_t> schema;
    std::optional<std::string> source;
    std::string folderName;
    std::string verificationModel;
    bool completed = false;
    std::map<std::string, std::string> files;
    std::optional<std::int64_t> totalFiles;
    std::optional<SourceIdentity> sourceIdentity;
    std::optional<std::map<std::string, std::string>> fileStamps;
    std::optional<std::map<std::string, FileProof>> fileProofs;

    // Compact JSON; optional fields without a value are left out. Names that are not valid UTF-8
    // are written with U+FFFD (such a file is then simply not trusted for them on resume).
    std::string encode() const;
    // None when the text is not JSON, a required key is missing, or any value has the wrong type.
    static std::optional<CheckpointData> decode(const std::string& bytes);
};

// The file stamp of a listed file: size and modification time in microseconds, joined by ":".
std::string fileStamp(const FileEntry& entry);

// The entries of a running job's checkpoint, each kept only as the text it has in the file: a
// save re-encodes only the entries that changed since the last one and copies no map, and a job
// of many files holds each entry once, its path once. `encode` gives the bytes
// `CheckpointStore::save` writes for the same content.
// Safe from any thread: the job's worker changes the entries while its saver encodes them;
// `mutex_` guards `entries_` and the byte counts, and an encode holds it for a slice of entries
// at a time.
class CheckpointEntries {
public:
    struct Entry {
        std::string state;                 // "ok", "sarit" or "fail"
        std::optional<std::string> stamp;  // the file stamp, when it has one
        std::optional<FileProof> proof;    // the proof, when it has one
    };

    // The entry of `path` as it is now: its state, and the stamp and proof it has (each null when
    // it has none).
    void set(const std::string& path, const std::string& state, const std::string* stamp, const FileProof* proof);
    void set(const std::string& path, const Entry& entry);
    // A new state for the entry of `path`, its stamp and proof kept (a new entry has neither).
    void setState(const std::string& path, const std::string& state);
    void erase(const std::string& path);
    void clear();
    std::size_t size() const;

    // The entry of `path` decoded from its text; none when there is no entry.
    std::optional<Entry> find(const std::string& path) const;
    // Every entry decoded, in the order of the paths' bytes.
    std::vector<std::pair<std::string, Entry>> decoded() const;

    std::string encode(const std::string& folderName, const std::string& verificationModel,
                       const SourceIdentity& identity, bool completed) const;
    // The same bytes handed to `sink` in pieces, so that a save of many entries never holds the
    // whole checkpoint in memory.
    using Sink = std::function<void(std::string_view piece)>;
    void encodeTo(const Sink& sink, const std::string& folderName, const std::string& verificationModel,
                  const SourceIdentity& identity, bool completed) const;

private:
    // `"path":` followed by the JSON values of the state, the stamp and the proof, one after the
    // other; the stamp's and the proof's are empty when the entry has none.
    struct Encoded {
        std::string text;
        std::uint32_t keyEnd = 0;
        std::uint32_t stateEnd = 0;
        std::uint32_t stampEnd = 0;
    };
    static Encoded encodeEntry(const std::string& path, const std::string& state, const std::string* stamp,
                               const FileProof* proof);
    static Entry decode(const Encoded& encoded);
    // Adds or replaces the entry of `path`, and forgets an entry's bytes; with `mutex_` held.
    void put(const std::string& path, Encoded encoded);
    void forget(const Encoded& encoded);

    mutable std::mutex mutex_;
    std::map<std::string, Encoded> entries_;
    // The entries' key bytes and text bytes, so that an encode reserves what it will write.
    std::size_t keyBytes_ = 0;
    std::size_t textBytes_ = 0;
};

// Writes, reads and judges a destination's checkpoint. Stateless but for the count of files read
// (an atomic counter, safe from any thread).
class CheckpointStore {
public:
    CheckpointStore() = delete;

    static constexpr const char* fileName = "offload_checkpoint.json";
    // The largest checkpoint that is read. A real one takes about 140 bytes a file (some 1.4 MB
    // for 10,000 files), so this is far above any job, yet a file that is not a checkpoint at all
    // cannot make a resume take memory without end. A larger file is treated as unreadable.
    static constexpr std::uint64_t maxFileBytes = std::uint64_t{512} * 1024 * 1024;
    static const std::set<std::string>& allowedStates();  // "ok", "sarit", "fail"

    struct Loaded {
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> stamps;
        std::map<std::string, FileProof> proofs;
    };
    struct Rejected {
        std::string reason;
    };
    // Empty: no checkpoint to read.
    using LoadResult = std::variant<std::monostate, Loaded, Rejected>;

    // The calls a save makes, replaceable so that a test can make the flush or the rename fail.
    struct SaveIO {
        FlushPrimitives flush = FlushPrimitives::system();
        // By path; empty: rename(2), or renameat(2) for a save in an open folder.
        std::function<int(const std::string& from, const std::string& to)> rename;  // 0 or errno

        static const SaveIO& system();
    };

    // Temporary ("offload_checkpoint.json.tmp"), flush, rename, then the folder flushed where the
    // volume allows it; the error when the file could not be written (the previous checkpoint, if
    // any, is then untouched and no temporary is left).
    [[nodiscard]] static std::optional<Error> save(const std::string& targetRoot, const std::string& folderName,
                                                   const std::string& verificationModel, const SourceIdentity& identity,
                                                   const std::map<std::string, std::string>& files,
                                                   const std::map<std::string, std::string>& stamps,
                                                   const std::map<std::string, FileProof>& proofs, bool completed,
                                                   const SaveIO& io = SaveIO::system());

    // The same steps for a checkpoint already encoded (by `CheckpointEntries`).
    [[nodiscard]] static std::optional<Error> saveEncoded(const std::string& targetRoot, const std::string& bytes,
                                                          const SaveIO& io = SaveIO::system());
    // The same steps for a checkpoint that `encode` hands to its sink in pieces.
    using Encoder = std::function<void(const CheckpointEntries::Sink& sink)>;
    [[nodiscard]] static std::optional<Error> saveStreamed(const std::string& targetRoot, const Encoder& encode,
                                                           const SaveIO& io = SaveIO::system());
    // The same in the open job folder `folder`, by its descriptor whatever its path `targetRoot`
    // (which names the files in errors and in `io.rename`'s calls) leads to by then.
    [[nodiscard]] static std::optional<Error> saveStreamedAt(int folder, const std::string& targetRoot,
                                                             const Encoder& encode,
                                                             const SaveIO& io = SaveIO::system());

    // A job folder's checkpoint as read, not yet judged for a job. Decoding a large one is the
    // costly part of a resume, so a job reads each file once and judges what it read.
    struct Read {
        // A file was read (whatever it holds).
        bool found = false;
        // What the file decodes to; none when nothing was read or it does not decode.
        std::optional<CheckpointData> data;

        // The source identity the checkpoint records; none when there is no checkpoint, it
        // could not be decoded, or it is of a format without one.
        const SourceIdentity* recordedSourceIdentity() const;
    };

    // Reads and decodes the checkpoint in `targetRoot`, only when it is a regular file (a link
    // there is not followed) of at most maxFileBytes; anything else is no checkpoint, as a
    // missing or unreadable file is.
    static Read read(const std::string& targetRoot);
    // Judges a checkpoint as read for one job: trusted only for the same folder name, model and
    // sources, with known states and a well-formed proof for every file it counts as done.
    static LoadResult validate(Read read, const std::string& folderName, const std::string& verificationModel,
                               const SourceIdentity& identity);
    // `read`, then `validate`.
    static LoadResult loadValidated(const std::string& targetRoot, const std::string& folderName,
                                    const std::string& verificationModel, const SourceIdentity& identity);

    // How many times this process has read a checkpoint file (found or not), so that a test can
    // tell how often a job reads one.
    static std::uint64_t fileReads();
};

// Saves one destination's checkpoint, on the thread that asks: the destination's disk, whose
// pieces write its records, makes each save one of its calls, so the pass never waits for a
// save's write, flush and rename, and no thread of the saver's own stands beside the disk. The
// file on disk is always a whole checkpoint (each save is atomic), written in the job folder held
// (`setFolder`) by its descriptor. Saves handed over are paced by their cost: one starts no sooner
// than ten times the last one's duration after that one started, so that a checkpoint of many
// files, whose every save encodes and writes all of them, takes at most a tenth of the job's time.
// A save handed over before then is kept (a later one replaces it, the newest state winning) and
// written by the first call that finds the pace past (`saveLater`, `writeIfDue`), or at once by
// `waitUntilIdle`; a save made now drops it. Safe from any thread; `mutex_` guards the state, and
// one save is written at a time.
class CheckpointSaver {
public:
    // `observer`: the watch of the folder's disk, told of each file call of a save made on a
    // thread that has none. `clock`: the monotonic time the pace is measured on.
    CheckpointSaver(std::string targetRoot, CheckpointStore::SaveIO io, platform::DiskCallObserver* observer = nullptr,
                    const platform::Clock& clock = platform::Clock::system());
    ~CheckpointSaver();  // a save kept and not written is dropped
    CheckpointSaver(const CheckpointSaver&) = delete;
    CheckpointSaver& operator=(const CheckpointSaver&) = delete;

    // Hands a save over: written here and now when the pace lets it, else kept for a later call.
    // Its bytes are what `encode` gives when the save is written, so that a job holds no more
    // than the one save being written; a save handed over later replaces one not written yet.
    void saveLater(CheckpointStore::Encoder encode);
    void saveLater(std::function<std::string()> encode);
    // Writes the save kept, once the pace lets it; nothing otherwise.
    void writeIfDue();
    // Saves what `encode` gives (or `bytes`) once a save being written is finished, and returns
    // that save's error; a save kept and not written yet is dropped, this one being newer.
    [[nodiscard]] std::optional<Error> saveNow(const CheckpointStore::Encoder& encode);
    [[nodiscard]] std::optional<Error> saveNow(const std::string& bytes);
    // Writes the save kept, unpaced, after any being written elsewhere.
    void waitUntilIdle();
    // The first error of a save handed over, once.
    std::optional<Error> takeFailure();
    // Looked at before each save: a save whose folder is no longer at the job folder's path
    // (`inPlace` false) is not written, and fails. None: every save is written.
    void setFolderCheck(std::function<bool()> inPlace);
    // The job folder held, which every save is written in by its descriptor. None: the saves go
    // by the folder's path.
    void setFolder(std::shared_ptr<const platform::UniqueFd> folder);

private:
    // The save, unless the folder check finds the folder gone from its path.
    std::optional<Error> saveChecked(const CheckpointStore::Encoder& encode);
    // Writes `encode` as a save handed over, `writing_` taken; with `lock` held on entry and exit.
    void writeHandedOver(std::unique_lock<std::mutex>& lock, CheckpointStore::Encoder encode);

    const std::string targetRoot_;
    const CheckpointStore::SaveIO io_;
    platform::DiskCallObserver* const observer_;
    const platform::Clock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    CheckpointStore::Encoder waiting_;  // the save kept; empty when there is none
    bool writing_ = false;
    platform::Clock::MonotonicPoint nextSaveAt_{};
    std::optional<Error> failure_;
    bool failureTaken_ = false;
    std::function<bool()> folderCheck_;
    std::shared_ptr<const platform::UniqueFd> folder_;
};

class RevalidationPolicy {
public:
    RevalidationPolicy() = delete;
    // Exactly the model's number of lower-case hexadecimal digits; never for size only.
    static bool isWellFormed(const std::string& hash, VerificationModel model);
};

}  // namespace tallyport
