// What the threads of this process wait for, in words (internal to the service layer): read from
// the kernel's view of each thread (/proc/self/task), so that it needs nothing from the code that
// waits and holds for a library's wait as well as for our own. For the report of a stop that did
// not end in time: one line per thread, such as
//   "thread 4712: waits in poll for TCP 127.0.0.1:40312 -> 127.0.0.1:5432 (reading), an eventfd;
//    for 2000 ms"
//   "thread 4713: waits for another thread of the process (a lock, a condition or a join)"
// A socket's peer comes from /proc/net; data queued for a peer that does not read is named with
// its size.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace zelk::svc {

// One line for every thread of the process but `except` (a thread id; the caller's own, as a
// rule). Never raises: what cannot be read is said as such.
std::vector<std::string> DescribeThreadWaits(pid_t except);

// The calling thread's id.
pid_t CurrentThreadId();

}  // namespace zelk::svc
