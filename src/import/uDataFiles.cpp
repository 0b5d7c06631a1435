/*
 * Shared steps of every data-file processor. RunFrame checks the file, connects and reads the
 * header from the root. It commits the header alone, then passes the session and either the whole
 * document or a one-node-at-a-time reader to the kind's body. Lists run through
 * RunInOwnTransaction, which commits each list separately and sends failures through
 * JournalDbError and HandleDbError. Those decide whether the next list runs or the file fails. The
 * free helpers bind the shared procedure components to the session, check their result codes and
 * apply the NULL rule for absent values.
 */
#include "import/uDataFiles.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "db/db.h"
#include "import/uParamsStorage.h"
#include "import/udmConnection.h"

namespace zelk {

namespace {

// Raises while the connection module is null.
TdmConnection& Connection() {
  if (!dmConnection) throw EDataFileError("The database connection module is not made");
  return *dmConnection;
}

// duration_cast truncates: 1999.7 ms elapsed counts as 1999.
std::int32_t ElapsedMs(std::chrono::steady_clock::time_point Start) {
  using namespace std::chrono;
  return static_cast<std::int32_t>(
      duration_cast<milliseconds>(steady_clock::now() - Start).count());
}

// Input-only parameters are left alone by BindProc, since their values are set per call.
bool IsOutput(const db::TOraParam& P) {
  return P.ParamType() == db::TParamType::ptOutput ||
         P.ParamType() == db::TParamType::ptInputOutput;
}

// Rolls back without letting a second failure hide the first one.
void RollbackQuietly(db::TOraSession& Session) noexcept {
  // Called inside a catch that rethrows, so a rollback failure is dropped to keep the first error
  // the one that leaves.
  try {
    Session.Rollback();
  } catch (...) {
  }
}

}  // namespace

// ---- Header

void TPackageInfo::ReadFromXml(XmlNode Root) {
  // EmitentID and FilialNum are read as mandatory; the four optional attributes keep their
  // defaults (empty texts, 0) when absent.
  EmitentID = ReadAttrInt(Root, "EmitentID");
  FilialNum = ReadAttrInt(Root, "FilialNum");
  if (auto v = ReadOptionalAttrText(Root, "CurrDate")) CurrDate = *v;
  if (auto v = ReadOptionalAttrText(Root, "VersionUtils")) VersionUtils = *v;
  if (auto v = ReadOptionalAttrInt(Root, "DataType")) DataType = *v;
  if (auto v = ReadOptionalAttrInt(Root, "DataTypeTotal")) DataTypeTotal = *v;
}

void TPackageInfo::WriteToDb(db::TOraSession& Session) {
  auto& sp = TFileDataFactory::Procedures().ospEmitentOwnerIns;
  BindProc(sp, Session);
  // P_ZELK_EMITENT_ID goes in as 0 and comes back carrying the web identifier.
  sp.ParamByName("P_ZELK_EMITENT_ID").SetAsInteger(0);
  sp.ParamByName("PEMITENT").SetAsInteger(EmitentID);
  sp.ParamByName("PFILIAL").SetAsInteger(FilialNum);
  // Executed at once rather than queued, because the returned identifier is needed before any
  // record of the file is built.
  sp.Execute();
  // Checked before the OUT value is read, so on a reported error EmitentWebID keeps 0 and the file
  // fails.
  CheckErrorText(sp);
  EmitentWebID = sp.ParamByName("P_ZELK_EMITENT_ID").AsInteger();
}

// ---- Calling the procedures

void BindProc(db::TOraDataSet& Proc, db::TOraSession& Session) {
  // The component is reused across calls; it is switched only when bound to another session.
  if (Proc.Session() != &Session) Proc.SetSession(&Session);
  db::TOraParams& params = Proc.Params();
  for (int i = 0; i < params.Count(); ++i)
    if (IsOutput(params[i])) params[i].Clear();
}

void ClearProcParams(db::TOraDataSet& Proc) {
  Proc.Params().ClearValues();
}

void CheckResultCode(db::TOraDataSet& Proc) {
  CheckResultCode(Proc.Params());
}

void CheckResultCode(db::TOraParams& params) {
  // P_ZELK_OUTRES 0 passes; any other value, for example 1, raises with the text of P_ERROR_TXT.
  if (params.ParamByName("P_ZELK_OUTRES").AsInteger() != 0)
    throw EDataFileError(params.ParamByName("P_ERROR_TXT").AsString());
}

void CheckErrorText(db::TOraDataSet& Proc) {
  db::TOraParams& params = Proc.Params();
  std::string text = params.ParamByName("P_ERROR_TXT").AsString();
  if (!text.empty()) throw EDataFileError(text);
}

void SetIntUnless(db::TOraDataSet& Proc, std::string_view Name, std::int32_t Value,
                  std::int32_t Absent) {
  db::TOraParam& p = Proc.ParamByName(Name);
  // With the default Absent of -1, a value of -1 leaves the parameter NULL, while 0 is sent as 0.
  if (Value == Absent)
    p.Clear();
  else
    p.SetAsInteger(Value);
}

void SetFloatUnless(db::TOraDataSet& Proc, std::string_view Name, double Value, double Absent) {
  db::TOraParam& p = Proc.ParamByName(Name);
  if (Value == Absent)
    p.Clear();
  else
    p.SetAsFloat(Value);
}

void SetDateText(db::TOraDataSet& Proc, std::string_view Name, const std::string& Text) {
  db::TOraParam& p = Proc.ParamByName(Name);
  if (Text.empty())
    p.Clear();
  else
    p.SetAsDateTime(StrToXmlDateTime(Text).ToLocalTime());
}

void Timed(const std::string& Key, const std::function<void()>& Work) {
  const auto start = std::chrono::steady_clock::now();
  Work();
  // Not reached when Work raises, so a failed step adds no time.
  TimeCounter.Add(Key, ElapsedMs(start));
}

// ---- Lists

XmlNode FindList(XmlNode Parent, std::string_view Name) {
  return Parent.FindNode(Name);
}

bool TItemSelector::Matches(XmlNode Node) const {
  // Without a name, text and other non-element nodes are skipped.
  return Name ? Node.NameIs(*Name) : Node.IsElement();
}

// ---- The processor

TFileDataFactory::TFileDataFactory(std::string Folder, std::string FileName)
    : FileName(std::move(FileName)), Folder(std::move(Folder)) {}

TFileDataFactory::~TFileDataFactory() {
  // Releasing a processor removes its file where it can; a failure goes no further.
  (void)DeleteDataFile();
}

// unlink returns 0 on success; the catch also covers building the path.
bool TFileDataFactory::DeleteDataFile() const noexcept {
  try {
    return ::unlink(FullFileName().c_str()) == 0;
  } catch (...) {
    return false;
  }
}

TdmMainDataModule& TFileDataFactory::Procedures() {
  if (!dmMainDataModule) throw EDataFileError("The main data module is not made");
  return *dmMainDataModule;
}

db::TOraSession& TFileDataFactory::ConnectSession() const {
  TdmConnection& connection = Connection();
  db::TOraSession* session = connection.Connect();
  if (!session) {
    const auto& error = connection.LastError;
    // Uses the connection's last error message when there is one, a fixed text otherwise.
    throw EDataFileError(error ? error->Message() : "No connection to the web database");
  }
  return *session;
}

void TFileDataFactory::HandleDbError(db::TOraSession& Session, const std::exception& Error) const {
  try {
    // A rollback that raises lands in the catch below and leaves as an EDataFileError with its own
    // text.
    if (Session.InTransaction()) Session.Rollback();
    // Returning here means the file goes on with the next list or client.
    if (!Session.Connected()) throw EDataFileError(Error.what());
  } catch (const std::exception& e) {
    throw EDataFileError(e.what());
  }
}

void TFileDataFactory::JournalDbError(db::TOraSession& Session, const std::exception& Error) const {
  try {
    // The message texts tell the two cases apart: the original error raised again after a lost
    // session, or a rollback failure with a text of its own.
    HandleDbError(Session, Error);
  } catch (const std::exception& raised) {
    // A rollback that failed on a session still there is a failure of its own; on a session that
    // is gone, it is the same loss, told by the error that leaves.
    if (std::string_view(raised.what()) != Error.what() && Session.Connected())
      LogError(Error.what());
    // Rethrows the error HandleDbError raised, which fails the file.
    throw;
  }
  LogError(Error.what());
}

db::TOraSession& TFileDataFactory::RunFrame(const TFrame& Frame) {
  const auto start = std::chrono::steady_clock::now();
  const std::string fullName = FullFileName();
  std::error_code ec;
  // The error_code overload keeps a filesystem failure from raising its own exception; it reads as
  // not found.
  if (!std::filesystem::is_regular_file(fullName, ec))
    throw EDataFileError("File " + fullName + " not found ");

  db::TOraSession& session = ConnectSession();
  const auto writeHeader = [&](TPackageInfo& header, XmlNode root) {
    // The header gets its own transaction and is committed before the body, so a list that rolls
    // back later does not undo it.
    session.StartTransaction();
    try {
      header.ReadFromXml(root);
      // Runs before WriteToDb, so the header lines see EmitentWebID still 0.
      if (Frame.HeaderLines) Frame.HeaderLines(header);
      header.WriteToDb(session);
      session.Commit();
      LogAlways("EmitentWebID = " + std::to_string(header.EmitentWebID));
    } catch (...) {
      // The error fails the file, and the package journals it where it decides so: one line.
      RollbackQuietly(session);
      throw;
    }
  };
  // ItemBody is preferred when a frame sets both bodies.
  if (Frame.ItemBody) {
    XmlItemReader items(fullName);
    // A file without a root element writes no header and runs no body, yet is still timed.
    if (XmlNode root = items.Root()) {
      TPackageInfo header;
      writeHeader(header, root);
      Frame.ItemBody(header, session, items);
    }
  } else {
    XmlDocument document(fullName);
    if (XmlNode root = document.Root()) {
      TPackageInfo header;
      writeHeader(header, root);
      if (Frame.Body) Frame.Body(header, session, root);
    }
  }
  // Skipped when anything above raises, so a failed file is not timed.
  if (!Frame.TimeKey.empty()) TimeCounter.Add(Frame.TimeKey, ElapsedMs(start));
  // The document or reader is released at the end of its block; only the session outlives it.
  return session;
}

void TFileDataFactory::RunInOwnTransaction(db::TOraSession& Session, const TListLines& Lines,
                                           bool SeparatorAfter, const std::function<void()>& Work) {
  LogAlways(Lines.Begin);
  Session.StartTransaction();
  // Only std::exception is caught; anything else leaves without the end line.
  try {
    Work();
    Session.Commit();
  } catch (const std::exception& e) {
    // When this raises, the end line below is not written and the file fails.
    JournalDbError(Session, e);
  }
  LogAlways(Lines.End);
  if (SeparatorAfter) Log(kSeparatorLine, false);
}

void TFileDataFactory::ProcessListInTransaction(db::TOraSession& Session, XmlNode List,
                                                TItemSelector Items, const TListLines& Lines,
                                                bool SeparatorAfter, TPersistentObject& Record,
                                                const std::function<void()>& Dump,
                                                const std::function<void()>& BeforeCommit) {
  RunInOwnTransaction(Session, Lines, SeparatorAfter, [&] {
    // One Record object is reused, read and written in turn for each matching item.
    for (XmlNode item : List.ChildNodes()) {
      if (!Items.Matches(item)) continue;
      Record.ReadFromXml(item);
      Record.WriteToDb(Session);
      if (Dump) Dump();
    }
    // Runs inside the same transaction, so a failure here rolls back every item of the list.
    if (BeforeCommit) BeforeCommit();
  });
}

void TFileDataFactory::ProcessSubList(db::TOraSession& Session, XmlNode List, TItemSelector Items,
                                      const TListLines& Lines, TPersistentObject& Record,
                                      const std::function<void()>& Dump) {
  // The begin and end lines are extended-log lines only.
  Log(kSeparatorLine, false);
  Log(Lines.Begin, false);
  // Without a name, the items are the list's child elements.
  for (XmlNode item : Items.Name ? List.ChildNodes() : List.ChildElements()) {
    if (!Items.Matches(item)) continue;
    Record.ReadFromXml(item);
    // An error leaves at once to the client's transaction, which rolls back the whole client.
    Record.WriteToDb(Session);
    if (Dump) Dump();
  }
  Log(Lines.End, false);
}

}  // namespace zelk
