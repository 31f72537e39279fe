// Replacing a small file in one step, so that a power cut leaves the old file or the new one.
#pragma once

#include <sys/types.h>

#include <string>

namespace zz {

// Writes content to a temporary file beside path, syncs it, renames it over path and syncs the
// directory. A symbolic link is written through to the file it names, or, with followLinks
// false, replaced itself: a file the program owns whose name others may plant a link at (a
// metrics file in a shared directory) is never written through it. An existing file keeps
// its mode and, where the caller may give it, its owner; a new one gets newMode. A file whose
// mode grants no write permission, or that the caller may not write, is refused with -EACCES,
// for root too: the operator made it read-only, and a rename would silently get round that.
// Returns 0 or -errno; on failure the old file is untouched and no temporary file remains.
int ReplaceFile(const std::string& path, const std::string& content, mode_t newMode = 0644,
                bool followLinks = true);

} // namespace zz
