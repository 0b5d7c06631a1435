// The stop deadline of a service's process. The host (host.h) arms it when it accepts a stop, and
// when the service's work ends without one; a stop that the service's handler refuses disarms it.
// When it runs out, the process reports what each of its threads still waits for (on standard
// error, in the event log and through the report the program set), records its end in the
// service's folder with RequestTimeout and the reason, and ends itself with kStopDeadlineStatus.
// It ends however the rest of the process is stuck: its own thread takes no lock that a stuck
// thread could hold, and the program's report gets a bounded time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zelk::svc {

// How long a process has to end after its stop, and the exit status with which it ends itself
// when that runs out.
inline constexpr std::chrono::seconds kStopDeadline{25};
inline constexpr int kStopDeadlineStatus = 3;

// The program's own report of a stop that ran out of time: called once, in a thread of its own,
// with one line per thread of the process saying what it waits for, and given a few seconds
// before the process ends without it. It must not wait for the threads it is told of. The program
// sets it once its journal is open and clears it (an empty function) before the journal goes;
// clearing waits for a report under way.
using StopDeadlineReport = std::function<void(const std::vector<std::string>& Waits)>;
void SetStopDeadlineReport(StopDeadlineReport Report);
// Another deadline than kStopDeadline, for the tests' own services.
void SetStopDeadline(std::chrono::milliseconds Limit);

namespace deadline {

// For the host: starts the count for the service Name whose end record is StatePath; a count
// under way goes on.
void Arm(const std::string& Name, const std::string& StatePath);
// For the host: ends a count under way, the service goes on running.
void Disarm();

}  // namespace deadline
}  // namespace zelk::svc
