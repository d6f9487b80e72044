#pragma once

// Writing the files the extractor makes (sidecars, the Resolve CSV): what stands at the name is
// only ever given new content, never swapped for something of another kind.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::output {

// The temporary a replacement of `path` is written to, in the same folder: ".<name>.tmp-<pid>-<n>",
// or, when that is longer than a file name may be, ".<16 hex digits of the name's XXH64>.tmp-<pid>-<n>",
// so that a file whose own name is legal always has a temporary of its own.
std::string temporary_beside(const std::string& path);

// Replaces `path` in one step (temporary, flush, rename, folder flush). The new file gets `mode`
// exactly when given, else 0644 reduced by the file-creation mask. 0, or the errno that stopped it
// (the old file then untouched).
int replace_atomically(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);

// Writes `bytes` as the content of `path`, creating the file or replacing its content:
// - nothing there: created in one step;
// - a regular file: replaced in one step, keeping its permission bits; one that may not be written
//   (no write permission bit at all counts, even for root) is refused with EACCES and left as it is;
// - a symbolic link to a regular file: that file replaced in one step, keeping its permission
//   bits, the link left as it is;
// - a device, a FIFO, a link to one of them: opened for writing (links followed) and written in
//   place, so the link, the node or the reader stays; this process's own standard output is
//   written through its descriptor.
// 0, or the errno that stopped it. A FIFO without a reader waits for one, as any writer would.
int write_file_content(const std::string& path, std::string_view bytes);

}  // namespace kivo::output
