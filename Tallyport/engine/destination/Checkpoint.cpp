#include "Tallyport/engine/destination/Checkpoint.h"

#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "platform/AtomicFile.h"
#include "platform/Fd.h"
#include "platform/Volumes.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

namespace tallyport {

namespace {

using json = nlohmann::json;

bool sameText(const std::string& a, const std::string& b) { return unicode::canonicallyEqual(a, b); }

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameText(a[i], b[i])) return false;
    }
    return true;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hexBytes(digest, length);
}

// --- decoding: every type is checked, nothing throws -------------------------------------

bool isInteger(const json& v) { return v.is_number_integer(); }

bool readStringMap(const json& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) return false;
        out[it.key()] = it.value().get<std::string>();
    }
    return true;
}

bool readStringList(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// An absent or null optional key gives no value; a present one of the wrong type fails.
const json* optionalKey(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The bytes written as lower-case hexadecimal digits, two per byte; none for anything else.
std::optional<std::string> bytesOfHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::optional<SourceIdentity> readIdentity(const json& v) {
    if (!v.is_object()) return std::nullopt;
    for (const char* key : {"roots", "volumes", "manifest_digest", "file_count"}) {
        if (!v.contains(key)) return std::nullopt;
    }
    SourceIdentity identity;
    if (!readStringList(v["roots"], identity.roots) || !readStringList(v["volumes"], identity.volumes)) {
        return std::nullopt;
    }
    // Roots that are not UTF-8 are written with U+FFFD, and their bytes beside them: the bytes are
    // the roots. A checkpoint written before them has none, and its roots are as written.
    if (const json* bytes = optionalKey(v, "roots_bytes")) {
        std::vector<std::string> hexRoots;
        if (!readStringList(*bytes, hexRoots) || hexRoots.size() != identity.roots.size()) return std::nullopt;
        for (std::size_t i = 0; i < hexRoots.size(); ++i) {
            auto root = bytesOfHex(hexRoots[i]);
            if (!root) return std::nullopt;
            identity.roots[i] = std::move(*root);
        }
    }
    if (!v["manifest_digest"].is_string() || !isInteger(v["file_count"])) return std::nullopt;
    identity.manifestDigest = v["manifest_digest"].get<std::string>();
    identity.fileCount = v["file_count"].get<std::int64_t>();
    return identity;
}

std::optional<FileProof> readProof(const json& v) {
    if (!v.is_object()) return std::nullopt;
    FileProof proof;
    for (auto [key, field] : {std::pair{"source", &proof.source}, std::pair{"destination", &proof.destination},
                              std::pair{"verdict", &proof.verdict}}) {
        const auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return proof;
}

// Every read of a checkpoint file in this process, for CheckpointStore::fileReads.
std::atomic<std::uint64_t> checkpointFileReads{0};

// The checkpoint's bytes; none when the file is missing, cannot be read, or is anything but a
// regular file of at most CheckpointStore::maxFileBytes. A job folder is on a destination that
// others can write to, and a resume must neither follow a link planted at this name, wait on a
// FIFO, nor swallow a device without end: all of these are read as no checkpoint at all. A file
// that grows while it is read is read no further than the bound, and a cut-off JSON text is then
// a corrupt file.
std::optional<std::string> readCheckpointFile(const std::string& path) {
    platform::WholeFileOptions options;
    options.maxBytes = CheckpointStore::maxFileBytes;
    options.followLinks = false;
    platform::WholeFile read = platform::readWholeFile(path, options);
    if (!read.wasRead()) return std::nullopt;
    return std::move(read.bytes);
}

// --- encoding: written directly, since a job saves the whole map every tenth file ---------

// A JSON string as the library writes it (no "/" escape, controls as \u00xx); bytes that are not
// UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t codePoint = 0;
            const std::size_t len = decodeUTF8(s, i, codePoint);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void appendKey(std::string& out, bool& first, std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, key);
    out.push_back(':');
}

void appendStringMap(std::string& out, const std::map<std::string, std::string>& map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : map) {
        appendKey(out, first, key);
        appendString(out, value);
    }
    out.push_back('}');
}

void appendStringList(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        appendString(out, list[i]);
    }
    out.push_back(']');
}

void appendProof(std::string& out, const FileProof& p) {
    out += "{\"destination\":";
    appendString(out, p.destination);
    out += ",\"source\":";
    appendString(out, p.source);
    out += ",\"verdict\":";
    appendString(out, p.verdict);
    out.push_back('}');
}

// The keys after "files", in byte order, as every encoding writes them.
void appendTail(std::string& out, bool& first, const std::string& folderName,
                const std::optional<std::int64_t>& schema, const std::optional<std::string>& source,
                const SourceIdentity* identity, const std::optional<std::int64_t>& totalFiles,
                const std::string& verificationModel) {
    appendKey(out, first, "folder_name");
    appendString(out, folderName);
    if (schema) {
        appendKey(out, first, "schema");
        out += std::to_string(*schema);
    }
    if (source) {
        appendKey(out, first, "source");
        appendString(out, *source);
    }
    if (identity) {
        appendKey(out, first, "source_identity");
        out += "{\"file_count\":" + std::to_string(identity->fileCount) + ",\"manifest_digest\":";
        appendString(out, identity->manifestDigest);
        out += ",\"roots\":";
        appendStringList(out, identity->roots);
        // A root's bytes that are not UTF-8 cannot be a JSON string: every root is also written
        // as its bytes in hexadecimal, so that the identity compares as it was computed.
        if (!std::all_of(identity->roots.begin(), identity->roots.end(),
                         [](const std::string& root) { return unicode::isValidUtf8(root); })) {
            std::vector<std::string> hexRoots;
            for (const auto& root : identity->roots)
                hexRoots.push_back(hexBytes(reinterpret_cast<const unsigned char*>(root.data()), root.size()));
            out += ",\"roots_bytes\":";
            appendStringList(out, hexRoots);
        }
        out += ",\"volumes\":";
        appendStringList(out, identity->volumes);
        out.push_back('}');
    }
    if (totalFiles) {
        appendKey(out, first, "total_files");
        out += std::to_string(*totalFiles);
    }
    appendKey(out, first, "verification_model");
    appendString(out, verificationModel);
    out.push_back('}');
}

// Compact JSON with the keys of every object in byte order.
std::string encodeCheckpoint(const std::optional<std::int64_t>& schema, const std::optional<std::string>& source,
                             const std::string& folderName, const std::string& verificationModel, bool completed,
                             const std::map<std::string, std::string>& files,
                             const std::optional<std::int64_t>& totalFiles, const SourceIdentity* identity,
                             const std::map<std::string, std::string>* stamps,
                             const std::map<std::string, FileProof>* proofs) {
    std::string out;
    out.reserve(256 + files.size() * (stamps ? 160 : 40));
    out.push_back('{');
    bool first = true;
    appendKey(out, first, "completed");
    out += completed ? "true" : "false";
    if (proofs) {
        appendKey(out, first, "file_proofs");
        out.push_back('{');
        bool firstProof = true;
        for (const auto& [path, p] : *proofs) {
            appendKey(out, firstProof, path);
            appendProof(out, p);
        }
        out.push_back('}');
    }
    if (stamps) {
        appendKey(out, first, "file_stamps");
        appendStringMap(out, *stamps);
    }
    appendKey(out, first, "files");
    appendStringMap(out, files);
    appendTail(out, first, folderName, schema, source, identity, totalFiles, verificationModel);
    return out;
}

// The one source a checkpoint names: the first root of its identity.
std::optional<std::string> sourceOf(const SourceIdentity& identity) {
    return identity.roots.empty() ? std::nullopt : std::optional<std::string>(identity.roots.front());
}

constexpr std::int64_t checkpointSchema = 3;

}  // namespace

// --- CheckpointEntries ------------------------------------------------------------------------

CheckpointEntries::Encoded CheckpointEntries::encodeEntry(const std::string& path, const std::string& state,
                                                          const std::string* stamp, const FileProof* proof) {
    std::string text;
    bool first = true;
    appendKey(text, first, path);
    const std::size_t keyEnd = text.size();
    appendString(text, state);
    const std::size_t stateEnd = text.size();
    if (stamp) appendString(text, *stamp);
    const std::size_t stampEnd = text.size();
    if (proof) appendProof(text, *proof);
    // A copy holds no more than its bytes: the text grew by doubling, and a job keeps thousands.
    return Encoded{std::string(text), static_cast<std::uint32_t>(keyEnd), static_cast<std::uint32_t>(stateEnd),
                   static_cast<std::uint32_t>(stampEnd)};
}

void CheckpointEntries::set(const std::string& path, const std::string& state, const std::string* stamp,
                            const FileProof* proof) {
    Encoded encoded = encodeEntry(path, state, stamp, proof);
    std::lock_guard lock(mutex_);
    put(path, std::move(encoded));
}

void CheckpointEntries::put(const std::string& path, Encoded encoded) {
    keyBytes_ += encoded.keyEnd;
    textBytes_ += encoded.text.size();
    const auto [at, added] = entries_.try_emplace(path);
    if (!added) forget(at->second);
    at->second = std::move(encoded);
}

void CheckpointEntries::forget(const Encoded& encoded) {
    keyBytes_ -= encoded.keyEnd;
    textBytes_ -= encoded.text.size();
}

void CheckpointEntries::set(const std::string& path, const Entry& entry) {
    set(path, entry.state, entry.stamp ? &*entry.stamp : nullptr, entry.proof ? &*entry.proof : nullptr);
}

void CheckpointEntries::setState(const std::string& path, const std::string& state) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) {
        put(path, encodeEntry(path, state, nullptr, nullptr));
        return;
    }
    const Encoded& old = found->second;
    std::string text = old.text.substr(0, old.keyEnd);
    appendString(text, state);
    const std::size_t stateEnd = text.size();
    text.append(old.text, old.stateEnd);
    const std::size_t stampEnd = stateEnd + (old.stampEnd - old.stateEnd);
    put(path, Encoded{std::string(text), old.keyEnd, static_cast<std::uint32_t>(stateEnd),
                      static_cast<std::uint32_t>(stampEnd)});
}

void CheckpointEntries::erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return;
    forget(found->second);
    entries_.erase(found);
}

void CheckpointEntries::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    keyBytes_ = 0;
    textBytes_ = 0;
}

std::size_t CheckpointEntries::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

CheckpointEntries::Entry CheckpointEntries::decode(const Encoded& encoded) {
    const std::string_view text = encoded.text;
    const auto parse = [&text](std::size_t from, std::size_t to) {
        return nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(from),
                                     text.begin() + static_cast<std::ptrdiff_t>(to));
    };
    Entry entry;
    entry.state = parse(encoded.keyEnd, encoded.stateEnd).get<std::string>();
    if (encoded.stampEnd > encoded.stateEnd) {
        entry.stamp = parse(encoded.stateEnd, encoded.stampEnd).get<std::string>();
    }
    if (text.size() > encoded.stampEnd) {
        const nlohmann::json proof = parse(encoded.stampEnd, text.size());
        entry.proof = FileProof{proof.at("source").get<std::string>(), proof.at("destination").get<std::string>(),
                                proof.at("verdict").get<std::string>()};
    }
    return entry;
}

std::optional<CheckpointEntries::Entry> CheckpointEntries::find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return std::nullopt;
    return decode(found->second);
}

std::vector<std::pair<std::string, CheckpointEntries::Entry>> CheckpointEntries::decoded() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Entry>> all;
    all.reserve(entries_.size());
    for (const auto& [path, encoded] : entries_) all.emplace_back(path, decode(encoded));
    return all;
}

std::string CheckpointEntries::encode(const std::string& folderName, const std::string& verificationModel,
                                      const SourceIdentity& identity, bool completed) const {
    std::string out;
    {
        std::lock_guard lock(mutex_);
        out.reserve(512 + 3 * (keyBytes_ + entries_.size()) + textBytes_ - keyBytes_);
    }
    encodeTo([&out](std::string_view piece) { out += piece; }, folderName, verificationModel, identity, completed);
    return out;
}

void CheckpointEntries::encodeTo(const Sink& sink, const std::string& folderName, const std::string& verificationModel,
                                 const SourceIdentity& identity, bool completed) const {
    // The three objects are made in one walk over the entries, so that each entry's state, stamp
    // and proof come from the same moment; the walk holds the lock for a slice of entries at a
    // time, so that the job, which sets entries while this runs, never waits for a whole encode.
    // An entry set behind the walk is left to the next save. The proofs, the largest part, go to
    // `sink` as they are made; the stamps and states, which follow them, are held until then.
    constexpr std::size_t sliceSize = 1024;
    constexpr std::size_t pieceBytes = std::size_t{1} << 20;
    std::string proofs;
    std::string stamps;
    std::string files;
    {
        std::lock_guard lock(mutex_);
        stamps.reserve(2 * (keyBytes_ + entries_.size()));
        files.reserve(keyBytes_ + 8 * entries_.size());
    }
    proofs.reserve(pieceBytes + 4096);
    proofs += completed ? "{\"completed\":true" : "{\"completed\":false";
    proofs += ",\"file_proofs\":{";
    stamps.push_back('{');
    files.push_back('{');
    bool anyProof = false;
    // One entry's key and the part of its text from `begin` to `end`, when that part is not empty.
    const auto appendMember = [](std::string& object, bool& any, const Encoded& entry, std::size_t begin,
                                 std::size_t end) {
        if (end == begin) return;
        if (any) object.push_back(',');
        any = true;
        object.append(entry.text, 0, entry.keyEnd);
        object.append(entry.text, begin, end - begin);
    };
    bool anyStamp = false;
    bool anyFile = false;
    std::int64_t count = 0;
    std::string after;  // the last path encoded, once a slice has ended
    for (bool first = true;; first = false) {
        bool ended = false;
        {
            std::lock_guard lock(mutex_);
            auto it = first ? entries_.begin() : entries_.upper_bound(after);
            for (std::size_t n = 0; it != entries_.end() && n < sliceSize; ++it, ++n, ++count) {
                const Encoded& entry = it->second;
                appendMember(proofs, anyProof, entry, entry.stampEnd, entry.text.size());
                appendMember(stamps, anyStamp, entry, entry.stateEnd, entry.stampEnd);
                appendMember(files, anyFile, entry, entry.keyEnd, entry.stateEnd);
            }
            ended = it == entries_.end();
            if (!ended) after = std::prev(it)->first;
        }
        if (ended) break;
        if (proofs.size() >= pieceBytes) {
            sink(proofs);
            proofs.clear();
        }
    }
    proofs += "},\"file_stamps\":";
    sink(proofs);
    std::string().swap(proofs);
    stamps += "},\"files\":";
    sink(stamps);
    std::string().swap(stamps);
    files.push_back('}');
    bool first = false;
    appendTail(files, first, folderName, checkpointSchema, sourceOf(identity), &identity, count, verificationModel);
    sink(files);
}

// --- SourceIdentity ---------------------------------------------------------------------------

std::string SourceIdentity::manifestDigestOf(const std::vector<FileEntry>& files) {
    // The order of `unicode::canonicallyEqual` and `unicode::nfcLess`, with each path normalised
    // once instead of at every comparison (a card of many files spends its start here otherwise).
    struct Keyed {
        const FileEntry* file;
        bool relValid;        // the relative path is valid UTF-8: only then is it canonically equal
        std::string relKey;   // its NFC form, bad bytes as U+FFFD
        std::string fullKey;  // the full path's, likewise
    };
    std::vector<Keyed> sorted;
    sorted.reserve(files.size());
    for (const auto& f : files) {
        sorted.push_back({&f, unicode::isValidUtf8(f.relPath), unicode::nfc(replacingInvalidUTF8(f.relPath)),
                          unicode::nfc(replacingInvalidUTF8(f.fullPath))});
    }
    const auto less = [](const std::string& keyA, const std::string& rawA, const std::string& keyB,
                         const std::string& rawB) { return keyA != keyB ? keyA < keyB : rawA < rawB; };
    // Canonically equivalent paths are one path; the full path then decides.
    std::stable_sort(sorted.begin(), sorted.end(), [&less](const Keyed& a, const Keyed& b) {
        const bool equivalent =
            a.file->relPath == b.file->relPath || (a.relValid && b.relValid && a.relKey == b.relKey);
        if (!equivalent) return less(a.relKey, a.file->relPath, b.relKey, b.file->relPath);
        return less(a.fullKey, a.file->fullPath, b.fullKey, b.file->fullPath);
    });
    std::string manifest;
    for (const Keyed& keyed : sorted) {
        const FileEntry* f = keyed.file;
        manifest += f->relPath;
        manifest.push_back('\0');
        manifest += std::to_string(f->size);
        manifest.push_back('\0');
        manifest += std::to_string(f->mtimeMicros);
        manifest.push_back('\n');
    }
    return sha256Hex(manifest);
}

SourceIdentity SourceIdentity::compute(const std::vector<std::string>& sources, const std::vector<FileEntry>& files,
                                       const VolumeLookup& volumeOf) {
    SourceIdentity identity;
    for (const auto& source : sources) {
        {
            // The walk along the source's path is one call of the thread's disk (the card's).
            const platform::DiskCall call;
            identity.roots.push_back(Preflight::canonical(source));
        }
        identity.volumes.push_back(volumeOf ? volumeOf(source) : platform::Volumes::system().filesystemUUID(source));
    }
    identity.manifestDigest = manifestDigestOf(files);
    identity.fileCount = static_cast<std::int64_t>(files.size());
    return identity;
}

bool SourceIdentity::sameAs(const SourceIdentity& other) const {
    return sameTexts(roots, other.roots) && sameTexts(volumes, other.volumes) &&
           sameText(manifestDigest, other.manifestDigest) && fileCount == other.fileCount;
}

std::string fileStamp(const FileEntry& entry) {
    return std::to_string(entry.size) + ":" + std::to_string(entry.mtimeMicros);
}

// --- CheckpointData ---------------------------------------------------------------------------

std::string CheckpointData::encode() const {
    return encodeCheckpoint(schema, source, folderName, verificationModel, completed, files, totalFiles,
                            sourceIdentity ? &*sourceIdentity : nullptr, fileStamps ? &*fileStamps : nullptr,
                            fileProofs ? &*fileProofs : nullptr);
}

std::optional<CheckpointData> CheckpointData::decode(const std::string& bytes) {
    const json j = json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    CheckpointData d;

    for (const char* key : {"folder_name", "verification_model", "completed", "files"}) {
        if (!j.contains(key)) return std::nullopt;
    }
    if (!j["folder_name"].is_string() || !j["verification_model"].is_string() || !j["completed"].is_boolean()) {
        return std::nullopt;
    }
    d.folderName = j["folder_name"].get<std::string>();
    d.verificationModel = j["verification_model"].get<std::string>();
    d.completed = j["completed"].get<bool>();
    if (!readStringMap(j["files"], d.files)) return std::nullopt;

    if (const json* v = optionalKey(j, "schema")) {
        if (!isInteger(*v)) return std::nullopt;
        d.schema = v->get<std::int64_t>();
    }
    if (const json* v = optionalKey(j, "source")) {
        if (!v->is_string()) return std::nullopt;
        d.source = v->get<std::string>();
    }
    if (const json* v = optionalKey(j, "total_files")) {
        if (!isInteger(*v)) return std::nullopt;
        d.totalFiles = v->get<std::int64_t>();
    }
    if (const json* v = optionalKey(j, "source_identity")) {
        d.sourceIdentity = readIdentity(*v);
        if (!d.sourceIdentity) return std::nullopt;
    }
    if (const json* v = optionalKey(j, "file_stamps")) {
        d.fileStamps.emplace();
        if (!readStringMap(*v, *d.fileStamps)) return std::nullopt;
    }
    if (const json* v = optionalKey(j, "file_proofs")) {
        if (!v->is_object()) return std::nullopt;
        d.fileProofs.emplace();
        for (auto it = v->begin(); it != v->end(); ++it) {
            auto proof = readProof(it.value());
            if (!proof) return std::nullopt;
            (*d.fileProofs)[it.key()] = std::move(*proof);
        }
    }
    return d;
}

// --- CheckpointStore --------------------------------------------------------------------------

const std::set<std::string>& CheckpointStore::allowedStates() {
    static const std::set<std::string> states{"ok", "sarit", "fail"};
    return states;
}

const CheckpointStore::SaveIO& CheckpointStore::SaveIO::system() {
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const SaveIO& io = *new SaveIO{FlushPrimitives::system(), {}};
    return io;
}

std::optional<Error> CheckpointStore::save(const std::string& targetRoot, const std::string& folderName,
                                           const std::string& verificationModel, const SourceIdentity& identity,
                                           const std::map<std::string, std::string>& files,
                                           const std::map<std::string, std::string>& stamps,
                                           const std::map<std::string, FileProof>& proofs, bool completed,
                                           const SaveIO& io) {
    return saveEncoded(targetRoot,
                       encodeCheckpoint(checkpointSchema, sourceOf(identity), folderName, verificationModel, completed,
                                        files, static_cast<std::int64_t>(files.size()), &identity, &stamps, &proofs),
                       io);
}

std::optional<Error> CheckpointStore::saveEncoded(const std::string& targetRoot, const std::string& bytes,
                                                  const SaveIO& io) {
    return saveStreamed(targetRoot, [&bytes](const CheckpointEntries::Sink& sink) { sink(bytes); }, io);
}

namespace {

// The atomic steps of a save under the checkpoint's own temporary name (which a resumed job clears
// when a killed run left it): a leftover is removed first and O_EXCL|O_NOFOLLOW refuse to write
// through anything planted at that name. `folder`: the open folder, or AT_FDCWD for a save by path.
std::optional<Error> saveCheckpointFile(int folder, const std::string& targetRoot,
                                        const CheckpointStore::Encoder& encode, const CheckpointStore::SaveIO& io) {
    const std::string name = CheckpointStore::fileName;
    const std::string temporary = name + ".tmp";
    const bool byPath = folder == AT_FDCWD;
    platform::AtomicWriteOptions options;
    options.temporary = byPath ? targetRoot + "/" + temporary : temporary;
    options.io.flush = io.flush;
    if (io.rename && byPath) {
        options.io.rename = [&io](const std::filesystem::path& from, const std::filesystem::path& to) {
            return io.rename(from.string(), to.string());
        };
    } else if (io.rename) {
        // The test's seam names the files by their paths.
        options.io.renameAt = [&io, &targetRoot](int, const std::string& from, const std::string& to) {
            return io.rename(targetRoot + "/" + from, targetRoot + "/" + to);
        };
    }
    platform::AtomicWriteResult written;
    {
        platform::AtomicFile file = byPath ? platform::AtomicFile(targetRoot + "/" + name, options)
                                           : platform::AtomicFile(folder, name, options);
        // A failed write is kept by the file and is what commit reports; the pieces after it are
        // written nowhere.
        if (file.opened()) encode([&file](std::string_view piece) { file.write(piece); });
        written = file.commit();
    }
    // A folder that could not be flushed after the rename does not undo the save: the checkpoint
    // is in place, and a resume that finds the older one after a power loss only checks more
    // copies again.
    switch (written.failedStep) {
        case platform::AtomicWriteStep::none: return std::nullopt;
        case platform::AtomicWriteStep::flush: return fileFlushError(*written.fileFlush);
        case platform::AtomicWriteStep::rename: return posixError(written.error, "Checkpoint: redenumirea a eșuat");
        case platform::AtomicWriteStep::create:
        case platform::AtomicWriteStep::write:
        case platform::AtomicWriteStep::close: break;
    }
    return posixError(written.error, "Checkpoint: nu pot scrie fișierul temporar");
}

}  // namespace

std::optional<Error> CheckpointStore::saveStreamed(const std::string& targetRoot, const Encoder& encode,
                                                   const SaveIO& io) {
    return saveCheckpointFile(AT_FDCWD, targetRoot, encode, io);
}

std::optional<Error> CheckpointStore::saveStreamedAt(int folder, const std::string& targetRoot, const Encoder& encode,
                                                     const SaveIO& io) {
    return saveCheckpointFile(folder, targetRoot, encode, io);
}

const SourceIdentity* CheckpointStore::Read::recordedSourceIdentity() const {
    return data && data->sourceIdentity ? &*data->sourceIdentity : nullptr;
}

CheckpointStore::Read CheckpointStore::read(const std::string& targetRoot) {
    checkpointFileReads.fetch_add(1, std::memory_order_relaxed);
    const auto bytes = readCheckpointFile(targetRoot + "/" + fileName);
    if (!bytes) return {};
    return Read{true, CheckpointData::decode(*bytes)};
}

std::uint64_t CheckpointStore::fileReads() { return checkpointFileReads.load(std::memory_order_relaxed); }

CheckpointStore::LoadResult CheckpointStore::validate(Read read, const std::string& folderName,
                                                      const std::string& verificationModel,
                                                      const SourceIdentity& identity) {
    if (!read.found) return std::monostate{};
    auto& data = read.data;
    if (!data) return Rejected{"fișier corupt"};
    if (data->schema != 3 || !data->sourceIdentity || !data->fileStamps || !data->fileProofs) {
        return Rejected{"format vechi, fără dovada de conținut"};
    }
    if (!sameText(data->verificationModel, verificationModel)) {
        return Rejected{"alt model de verificare: " + data->verificationModel};
    }
    if (!sameText(data->folderName, folderName)) return Rejected{"alt folder: " + data->folderName};
    if (!data->sourceIdentity->sameAs(identity)) {
        return Rejected{"altă sursă (cale, volum sau conținut listat diferit)"};
    }
    for (const auto& [path, state] : data->files) {
        if (!allowedStates().contains(state)) return Rejected{"stare necunoscută în fișier"};
    }
    const auto model = verificationModelFromRaw(verificationModel);
    if (!model) return Rejected{"model necunoscut"};

    for (const auto& [path, state] : data->files) {
        if (state != "ok" && state != "sarit") continue;
        const auto proof = data->fileProofs->find(path);
        if (proof == data->fileProofs->end()) return Rejected{"checksum absent pentru " + path};
        if (*model == VerificationModel::sizeOnly) {
            if (proof->second.verdict != "size") return Rejected{"verdict incoerent pentru " + path};
            continue;
        }
        if (proof->second.verdict != "checksum" || !RevalidationPolicy::isWellFormed(proof->second.source, *model) ||
            proof->second.destination != proof->second.source) {
            return Rejected{"checksum corupt pentru " + path};
        }
    }
    return Loaded{std::move(data->files), std::move(*data->fileStamps), std::move(*data->fileProofs)};
}

CheckpointStore::LoadResult CheckpointStore::loadValidated(const std::string& targetRoot,
                                                           const std::string& folderName,
                                                           const std::string& verificationModel,
                                                           const SourceIdentity& identity) {
    return validate(read(targetRoot), folderName, verificationModel, identity);
}

// --- CheckpointSaver --------------------------------------------------------------------------

CheckpointSaver::CheckpointSaver(std::string targetRoot, CheckpointStore::SaveIO io,
                                 platform::DiskCallObserver* observer, const platform::Clock& clock)
    : targetRoot_(std::move(targetRoot)), io_(std::move(io)), observer_(observer), clock_(clock) {}

CheckpointSaver::~CheckpointSaver() = default;

void CheckpointSaver::saveLater(CheckpointStore::Encoder encode) {
    std::unique_lock lock(mutex_);
    waiting_ = std::move(encode);
    // One being written elsewhere (a save left behind) takes no other beside it: this one is kept.
    if (writing_ || clock_.monotonicNow() < nextSaveAt_) return;
    writeHandedOver(lock, std::exchange(waiting_, nullptr));
}

void CheckpointSaver::saveLater(std::function<std::string()> encode) {
    saveLater([encode = std::move(encode)](const CheckpointEntries::Sink& sink) { sink(encode()); });
}

void CheckpointSaver::writeIfDue() {
    std::unique_lock lock(mutex_);
    if (!waiting_ || writing_ || clock_.monotonicNow() < nextSaveAt_) return;
    writeHandedOver(lock, std::exchange(waiting_, nullptr));
}

void CheckpointSaver::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !writing_; });
    if (waiting_) writeHandedOver(lock, std::exchange(waiting_, nullptr));
}

void CheckpointSaver::writeHandedOver(std::unique_lock<std::mutex>& lock, CheckpointStore::Encoder encode) {
    // A save of a large checkpoint encodes and writes every entry; its pace follows its cost.
    constexpr int paceFactor = 10;
    writing_ = true;
    lock.unlock();
    const auto started = clock_.monotonicNow();
    std::optional<Error> error;
    try {
        error = saveChecked(encode);
    } catch (const std::bad_alloc&) {
        error = posixError(ENOMEM, "Checkpoint: nu pot scrie fișierul temporar");
    }
    const auto ended = clock_.monotonicNow();
    encode = nullptr;
    lock.lock();
    writing_ = false;
    nextSaveAt_ = started + paceFactor * (ended - started);
    if (error && !failure_) failure_ = std::move(error);
    changed_.notify_all();
}

std::optional<Error> CheckpointSaver::saveNow(const std::string& bytes) {
    return saveNow([&bytes](const CheckpointEntries::Sink& sink) { sink(bytes); });
}

std::optional<Error> CheckpointSaver::saveNow(const CheckpointStore::Encoder& encode) {
    std::unique_lock lock(mutex_);
    waiting_ = nullptr;
    changed_.wait(lock, [this] { return !writing_; });
    writing_ = true;
    lock.unlock();
    std::optional<Error> error = saveChecked(encode);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
    return error;
}

void CheckpointSaver::setFolderCheck(std::function<bool()> inPlace) {
    std::lock_guard lock(mutex_);
    folderCheck_ = std::move(inPlace);
}

void CheckpointSaver::setFolder(std::shared_ptr<const platform::UniqueFd> folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
}

std::optional<Error> CheckpointSaver::saveChecked(const CheckpointStore::Encoder& encode) {
    std::function<bool()> check;
    std::shared_ptr<const platform::UniqueFd> folder;
    {
        std::lock_guard lock(mutex_);
        check = folderCheck_;
        folder = folder_;
    }
    // A save on a thread that works for no disk is still seen by the folder's disk.
    struct Observed {
        platform::DiskCallObserver* previous;
        explicit Observed(platform::DiskCallObserver* observer) : previous(platform::observeDiskCalls(nullptr)) {
            platform::observeDiskCalls(previous ? previous : observer);
        }
        ~Observed() { platform::observeDiskCalls(previous); }
        Observed(const Observed&) = delete;
        Observed& operator=(const Observed&) = delete;
    } observed(observer_);
    // Where the folder's path now leads elsewhere (it moved, or another disk was mounted over it),
    // the copies are not at their names: nothing is written, there or in the folder held.
    if (check && !check())
        return posixError(ESTALE, "Checkpoint: calea folderului jobului nu mai duce la folderul transferului");
    if (folder) return CheckpointStore::saveStreamedAt(folder->get(), targetRoot_, encode, io_);
    return CheckpointStore::saveStreamed(targetRoot_, encode, io_);
}

std::optional<Error> CheckpointSaver::takeFailure() {
    std::lock_guard lock(mutex_);
    if (!failure_ || failureTaken_) return std::nullopt;
    failureTaken_ = true;
    return failure_;
}

bool RevalidationPolicy::isWellFormed(const std::string& hash, VerificationModel model) {
    // Size only has no hash text, so nothing stored under it is ever a hash to trust.
    return model != VerificationModel::sizeOnly && isWellFormedHashText(model, hash);
}

}  // namespace tallyport
