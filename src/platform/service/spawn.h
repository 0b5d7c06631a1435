// Starting an installed service's program (internal to the service layer).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelk::svc {

// The PATH of a started service, as systemd gives one.
inline constexpr const char* kServicePath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment variable that tells a started service which descriptor to report its start on.
inline constexpr const char* kStartReportVariable = "ZELK_SCM_START_FD";

// Runs `program` without arguments, detached from the caller: in a session of its own (double
// fork, so the caller has no child to reap), standard streams on /dev/null, current folder "/",
// with exactly `environment` ("NAME=value") and nothing of the caller's. `reportFd` reaches the
// program as descriptor 3 and every other descriptor of the caller is closed. When the program
// cannot be executed, the byte 'X' is written to `reportFd`; when it cannot take the identity
// given, 'I'. Raises ServiceError when the processes cannot be created.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};
void SpawnDetached(const std::string& program, const std::vector<std::string>& environment,
                   int reportFd, const std::optional<Identity>& identity = std::nullopt);

// Sets "NAME=value" in `environment`, in place of a variable of that name.
void SetVariable(std::vector<std::string>& environment, const std::string& assignment);

// The identity of the account with user id `uid` (its primary and supplementary groups), with
// the environment variables HOME, USER and LOGNAME it should have set in `environment`. Raises
// ServiceError when no account has that id.
Identity IdentityOf(uid_t uid, std::vector<std::string>& environment);

// Takes the identity for good (supplementary groups, group, user) and gives the process the
// environment of a started service: a fixed PATH and LANG, the account's HOME, USER and LOGNAME,
// and of the caller's only where the settings, the event log and the service database are and a
// sanitizer's options. Raises ServiceError when it cannot.
void BecomeAccount(uid_t uid);

// Runs a program with arguments and waits for it; its standard output goes to /dev/null, its
// standard error is the caller's. Returns its exit status (128 + signal when killed), or -1 when
// it did not end within `timeout` (it is killed then).
int RunAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace zelk::svc
