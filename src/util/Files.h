// Whole-file reading and replacing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace px {

// All bytes of a file; throws std::runtime_error naming the file when it cannot be opened
// or read.
std::string ReadFileText(const std::string& FileName);

// All bytes of a file, or nullopt when it cannot be opened or read.
std::optional<std::string> TryReadFile(const std::string& FileName);

// Writes all of Bytes to the descriptor, going on after short writes and interruptions.
// False on the first failure, with errno telling why.
bool WriteAll(int Fd, std::string_view Bytes);

// Replaces the file's content with Bytes: written to a new file beside it and renamed over
// it, so a reader (or a crash) never sees half a file. The new file gets Mode exactly, or
// without one the usual 0666 less the umask. Returns false when any step failed, leaving
// the old file as it was.
bool WriteFileReplacing(const std::string& FileName, std::string_view Bytes,
                        std::optional<mode_t> Mode = std::nullopt);

}  // namespace px
