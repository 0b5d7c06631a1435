// zelk-ledger's "export" commands: what dravex remembers of its package zips (its export ledger),
// shown and put right by an operator.
#pragma once

#include <string>
#include <vector>

namespace zelk::tools {

// The lines of the usage text that tell the "export" commands.
extern const char kExportUsage[];

// Runs "zelk-ledger STATE export ARGS...": State is dravex's state folder (the folder "state" of
// its journal folder) or its ledger file there. Returns the exit status, or -1 when Args are no
// command of it. Raises std::runtime_error (one line) when the ledger cannot be used.
int RunExport(const std::string& State, const std::vector<std::string>& Args);

}  // namespace zelk::tools
