// Starting an installed service's program (internal to the service layer).
#pragma once

#include <string>
#include <vector>

namespace zelk::svc {

// The environment variable that tells a started service which descriptor to report its start on.
inline constexpr const char* kStartReportVariable = "ZELK_SCM_START_FD";

// Runs `program` without arguments, detached from the caller: in a session of its own (double
// fork, so the caller has no child to reap), standard streams on /dev/null, current folder "/",
// the caller's environment with `overrides` ("NAME=value", replacing a variable of that name)
// and without the caller's systemd notification variables. `report_fd` reaches the program as
// descriptor 3 and every other descriptor of the caller is closed. When the program cannot be
// executed, the byte 'X' is written to `report_fd`. Raises ServiceError when the processes
// cannot be created.
void SpawnDetached(const std::string& program, const std::vector<std::string>& overrides,
                   int report_fd);

}  // namespace zelk::svc
