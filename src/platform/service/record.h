// How a service's last process ended (internal to the service layer), kept in the service's
// folder so that a client finds it after the process has gone:
//   "RUNNING <pid>"               written by the host once it holds the instance lock;
//   "ENDED <code> <reason>"       written by the host as it ends (0 after a stop, DidNotStart with
//                                 the reason its start gave), or ProcessAborted by the first client
//                                 that finds the process gone without an end of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/service/database.h"

namespace zelk::svc {

struct EndRecord {
  bool running = false;  // the process recorded its start and, so far, no end
  int pid = 0;
  std::uint32_t code = 0;
  std::string reason;  // one line
};

// A reason as one line: line breaks and runs of blanks become one blank; at most 512 bytes.
std::string OneLine(const std::string& text);

std::optional<EndRecord> ReadEndRecord(const std::string& path);
// Replaces the record in one step; errors are raised as ServiceError.
void WriteEndRecord(const std::string& path, const EndRecord& record);

// For a service that no process serves: when its record says a process ran and never recorded
// its end, that process crashed or exited without a stop. The first caller that can write the
// record turns it into ProcessAborted and writes one event-log entry under the service's name;
// others see the outcome. Returns the code of the last end (0 when nothing is recorded).
std::uint32_t SettleLastEnd(const ServicePaths& paths, const ServiceEntry& entry);

}  // namespace zelk::svc
