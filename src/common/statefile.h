// What a service remembers across its restarts, in a small text file of its own: one record a
// line, the fields of a record separated by tabs. The file is replaced whole in one step (a
// temporary file beside it, synced, renamed into place), so a crash leaves either the old records
// or the new ones, never a part. Each owner bounds what it keeps; a file grown past
// kMaxStateBytes is not read (an owner never writes one that large).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

inline constexpr std::size_t kMaxStateBytes = std::size_t{4} << 20;

using TStateRecord = std::vector<std::string>;

// The records of the file Path; none when it does not exist. Raises std::runtime_error when it
// exists but cannot be read, or is larger than kMaxStateBytes.
std::vector<TStateRecord> ReadStateFile(const std::string& Path);

// Replaces the file Path by Records, making its folder (one level) when missing. A tab, CR or
// LF inside a field becomes a blank. Raises std::runtime_error (the file and the cause) when it
// cannot be written; the old file stays then.
void WriteStateFile(const std::string& Path, const std::vector<TStateRecord>& Records);

// The clock of the records: seconds since the epoch.
std::int64_t StateClockNow();

}  // namespace zelk
