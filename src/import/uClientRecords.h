// What the records of a client's sub-lists share: how their extended dump lines write numbers.
//
// The records themselves live by kind: uClientRecordsCards (holders, personal parameters,
// accounts, cards, purses, Mifare cards), uClientRecordsTrn (transactions and IBS item lines) and
// uClientRecordsRequests (request results and confirmations). The sub-list routines that write
// them inside the client's transaction are TClientDataFactory's (uProcessorsDataFiles_ClientData).
#pragma once

#include <cstdint>
#include <string>

#include "import/logevent.h"

namespace zelk {

namespace db {
class TOraParam;
}  // namespace db

// A floating-point number as the dump lines show it: the general format with up to 15
// significant digits, an exponent only for very large or small values ("1E20", "1E-5"), and the
// decimal separator of the process's locale (the system's regional settings), not the comma of
// the data files.
std::string DumpFloat(double Value);

// The NULL rule of the setters of uDataFiles.h, for a parameter found by position
// (db::TOraDataSet::ParamsAt): the parameter stays NULL for the value that means "absent".
void SetIntUnless(db::TOraParam& Param, std::int32_t Value, std::int32_t Absent = -1);
void SetFloatUnless(db::TOraParam& Param, double Value, double Absent = -1.0);
// A date text of the data files ("dd-mm-yyyy hh:nn:ss"), parsed; NULL when the text is empty.
void SetDateText(db::TOraParam& Param, const std::string& Text);

// An extended line (written only when extended logging is on).
inline void DumpLine(const TLogClient& To, const std::string& Line) {
  To.Log(Line, false);
}

}  // namespace zelk
