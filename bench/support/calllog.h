// The reference database's call log (zelk_test.call_log) costs a jsonb row per procedure call and
// grows by gigabytes in a large run; the benchmarks measure without it. The tests keep it on.
#pragma once

#include <cstdio>
#include <string>

#include "support/pgconn.h"

namespace bench {

// Switches the log off for Admin's own session and for every session of its database that starts
// from now on (open the sessions to measure afterwards) and says so.
inline void CallLogOff(PgConnection& admin) {
  admin.Exec(
      "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET zelk_test.log_calls = off', "
      "current_database()); END $$");
  admin.Exec("SET zelk_test.log_calls = off");
  std::printf("call log: off (zelk_test.log_calls = off for the benchmark's database)\n");
  std::fflush(stdout);
}

// The rows the log holds: 0 when the switch held for every session measured.
inline void PrintCallLogRows(PgConnection& admin) {
  std::printf("call log rows after the runs: %s\n",
              admin.Exec("SELECT count(*) FROM zelk_test.call_log").c_str());
  std::fflush(stdout);
}

}  // namespace bench
