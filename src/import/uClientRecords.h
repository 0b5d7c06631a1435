// What the records of a client's sub-lists share: how their extended dump lines write numbers.
//
// The records themselves live by kind: uClientRecordsCards (holders, personal parameters,
// accounts, cards, purses, Mifare cards), uClientRecordsTrn (transactions and IBS item lines) and
// uClientRecordsRequests (request results and confirmations). Each unit also holds the sub-list
// routines of TClientDataFactory that write its records inside the client's transaction.
#pragma once

#include <string>

#include "import/logevent.h"

namespace zelk {

// A floating-point number as the dump lines show it: the general format with up to 15
// significant digits, an exponent only for very large or small values ("1E20", "1E-5"), and the
// decimal separator of the process's locale (the system's regional settings), not the comma of
// the data files.
std::string DumpFloat(double Value);

// An extended line (written only when extended logging is on).
inline void DumpLine(const TLogClient& To, const std::string& Line) {
  To.Log(Line, false);
}

}  // namespace zelk
