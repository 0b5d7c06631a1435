// The frame that every data-file processor of a package follows, and the record base.
//
// A processor reads one XML data file, writes its header (the emitent and filial that own the
// data) through INS_EMITENT_OWNER_DATA, and then its lists of records, each record through one
// stored procedure of ZELK_EXP_UTILS. What the kinds share lives here: the header record, the
// frame of Execute, the list in a transaction of its own, the sub-list inside a client's
// transaction, the result checks of the procedures, the NULL rule, and HandleDbError, which
// decides whether a failure ends a list or the whole file.
//
// Stored procedures are the components of the main data module, one per procedure, reused by
// every call. Before each call every OUT and IN OUT parameter of the component is set to NULL, so
// that nothing a previous call returned (an error text above all) is sent back into the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "import/logevent.h"
#include "import/uDataFilesXml.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"

namespace zelk {

namespace db {
class TOraSession;
class TOraDataSet;
class TOraParams;
}  // namespace db

class TdmConnection;
class TdmMainDataModule;

// A failure of a data file or of one of its records, with the text the log shows.
class EDataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base of every record: the values of one XML element and how they are written.
class TPersistentObject {
 public:
  virtual ~TPersistentObject() = default;
  // Raises on a missing or malformed mandatory value.
  virtual void ReadFromXml(XmlNode Node) { (void)Node; }
  // Raises on a database error and on a failure that the procedure reports.
  virtual void WriteToDb(db::TOraSession& Session) { (void)Session; }
};

// The header of every data file, carried by its root element.
class TPackageInfo : public TPersistentObject {
 public:
  std::string CurrDate;
  std::int32_t DataType = 0;
  std::int32_t DataTypeTotal = 0;
  std::int32_t EmitentID = 0;     // the emitent's number at the processing centre
  std::int32_t EmitentWebID = 0;  // the web database's identifier of it (set by WriteToDb)
  std::int32_t FilialNum = 0;
  std::string VersionUtils;  // the version of the sending program

  void ReadFromXml(XmlNode Root) override;
  void WriteToDb(db::TOraSession& Session) override;
};

// ---- Calling the procedures.

// Binds the component to the session and sets every OUT and IN OUT parameter to NULL.
void BindProc(db::TOraDataSet& Proc, db::TOraSession& Session);
// The NULL rule of the procedures whose every parameter is cleared before the values are set.
void ClearProcParams(db::TOraDataSet& Proc);
// Raises P_ERROR_TXT when P_ZELK_OUTRES is not 0.
void CheckResultCode(db::TOraDataSet& Proc);
void CheckResultCode(db::TOraParams& Outs);  // the OUT values of a call made with ExecLater
// Raises P_ERROR_TXT when it is not empty.
void CheckErrorText(db::TOraDataSet& Proc);

// Setters of the NULL rule: the parameter stays NULL for the value that means "absent".
void SetIntUnless(db::TOraDataSet& Proc, std::string_view Name, std::int32_t Value,
                  std::int32_t Absent = -1);
void SetFloatUnless(db::TOraDataSet& Proc, std::string_view Name, double Value,
                    double Absent = -1.0);
// A date text of the data files ("dd-mm-yyyy hh:nn:ss"), parsed; NULL when the text is empty.
void SetDateText(db::TOraDataSet& Proc, std::string_view Name, const std::string& Text);

// Runs Work and adds the whole milliseconds it took to the timing summary under Key; a Work that
// raises adds nothing.
void Timed(const std::string& Key, const std::function<void()>& Work);

// ---- The frame.

// The list element: the first child node of that name under Parent, letter case ignored; none
// when there is none (the list is then skipped without a log line).
XmlNode FindList(XmlNode Parent, std::string_view Name);

// What the items of a list are: the child nodes of exactly this name, or every child element.
struct TItemSelector {
  std::optional<std::string_view> Name;  // none: every child element (confirmation lists)
  bool Matches(XmlNode Node) const;
  static TItemSelector Named(std::string_view Name) { return {Name}; }
  static TItemSelector AllElements() { return {std::nullopt}; }
};

// The log lines of a list.
struct TListLines {
  std::string Begin;
  std::string End;
};

// The processor of one data file. Releasing it deletes the data file.
class TFileDataFactory : public IDataFileProcessor, public TLogClient {
 public:
  // Folder ends with a path delimiter.
  TFileDataFactory(std::string Folder, std::string FileName);
  ~TFileDataFactory() override;
  TFileDataFactory(const TFileDataFactory&) = delete;
  TFileDataFactory& operator=(const TFileDataFactory&) = delete;

  std::string FileName;
  std::string Folder;
  // The service's settings the file is processed with: the login rules, and the extended log
  // (WebExtendedLogs), without which no detail or dump line is built at all, since formatting
  // every value of every record would cost the import a fifth of its time for lines thrown away.
  TParamsStorage Settings;

  // Processes the file; every error that leaves it fails the file.
  void Execute() override {}
  std::string DataFileName() const override { return FileName; }

  std::string FullFileName() const { return Folder + FileName; }
  void LogAlways(const std::string& Msg) const noexcept { Log(Msg, true); }

  // After a list or a client has failed: rolls the session's transaction back and returns when
  // that worked and the session is still connected; raises (the file fails) otherwise.
  void HandleDbError(db::TOraSession& Session, const std::exception& Error) const;
  // HandleDbError, with Error journaled once: here ("Error: " + message) when the file goes on,
  // by the package when the error that leaves fails the file (here too when that error tells
  // another failure: a rollback that failed while the session is still connected).
  void JournalDbError(db::TOraSession& Session, const std::exception& Error) const;
  // Deletes the data file; false when it could not be deleted. Never raises.
  [[nodiscard]] bool DeleteDataFile() const noexcept;

  // The service's main data module (dmMainDataModule); raises while there is none.
  static TdmMainDataModule& Procedures();

 protected:
  // The steps of Execute that differ between the kinds.
  struct TFrame {
    std::string TimeKey;  // the key the whole file is timed under; empty: not timed as a whole
    // The kind's header lines, after the header is read and before it is written.
    std::function<void(const TPackageInfo& Header)> HeaderLines;
    // The lists, after the header has been committed.
    std::function<void(TPackageInfo& Header, db::TOraSession& Session, XmlNode Root)> Body;
    // Instead of Body: the root's child nodes read one at a time (XmlItemReader), for a file
    // whose size has no bound worth holding in memory.
    std::function<void(TPackageInfo& Header, db::TOraSession& Session, XmlItemReader& Items)>
        ItemBody;
  };
  // Runs the frame: the file, the session, the document, the header in its own transaction, then
  // the body. Returns the session for work after the document is released. An error that fails
  // the file leaves without a line of its own: the package journals it, once.
  db::TOraSession& RunFrame(const TFrame& Frame);

  // The connected session; raises the connection's last error when there is none.
  db::TOraSession& ConnectSession() const;

  // Begin line, Work in a transaction of its own (committed when it returns; rolled back through
  // HandleDbError when it raises), end line, and the extended separator when SeparatorAfter.
  void RunInOwnTransaction(db::TOraSession& Session, const TListLines& Lines, bool SeparatorAfter,
                           const std::function<void()>& Work);
  // A list in a transaction of its own: a failing item rolls back the whole list, and the next
  // list follows unless HandleDbError raises. Dump writes an item's extended lines after it is
  // written. BeforeCommit, when given, runs inside the list's transaction after the last item; a
  // failure there rolls the whole list back. SeparatorAfter adds an extended separator line after
  // the end line.
  void ProcessListInTransaction(db::TOraSession& Session, XmlNode List, TItemSelector Items,
                                const TListLines& Lines, bool SeparatorAfter,
                                TPersistentObject& Record, const std::function<void()>& Dump,
                                const std::function<void()>& BeforeCommit = {});
  // A sub-list of a client, inside the client's transaction: no error handling of its own.
  void ProcessSubList(db::TOraSession& Session, XmlNode List, TItemSelector Items,
                      const TListLines& Lines, TPersistentObject& Record,
                      const std::function<void()>& Dump);
};

inline constexpr char kSeparatorLine[] = "-----------------------";

// The factory a processor kind is registered with: a TProcessor of the file with Settings, logging
// to OnLog.
template <class TProcessor>
TProcessorFactory ProcessorFactoryOf(const TParamsStorage& Settings) {
  return [Settings](const std::string& Folder, const std::string& FileName,
                    const TLogEvent& OnLog) -> std::unique_ptr<IDataFileProcessor> {
    auto processor = std::make_unique<TProcessor>(Folder, FileName);
    processor->Settings = Settings;
    processor->OnLog = OnLog;
    return processor;
  };
}

}  // namespace zelk
