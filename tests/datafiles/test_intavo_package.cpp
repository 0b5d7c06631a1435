// A running intavo loads a package with a client-list confirmation, a client list and a client
// data file into a database of its own, with the log lines of each file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/env.h"
#include "../support/pgtest.h"
#include "../support/process.h"
#include "base/codepage/codepage.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkExport_Constants.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "platform/registry/registry.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. Binary mode keeps CR LF pairs and Windows-1251 bytes
// unchanged, which LogLines needs in order to split lines and decode them.
std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the bytes exactly as given. The temporary stream is flushed and closed at the end of the
// statement, so the file is complete before the next step zips or reads it.
void Spit(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Each test gets its own temporary folder. That folder holds the registry hive, the
// service-manager folder, the event log and the four work folders, so no state carries over from
// one test to the next.
class IntavoPackage : public ::testing::Test {
 protected:
  // The member initializers have already run by this point, so dir_ names the temporary folder
  // when these subfolders are created under it.
  IntavoPackage() {
    for (const fs::path& f : {Sharing(), Import(), Logs(), Staging()}) fs::create_directories(f);
  }
  // The service is stopped only when the service-manager folder exists, so a test that ended early
  // at a failed ASSERT still leaves no running service. remove_all takes an error_code, so the
  // destructor cannot throw.
  ~IntavoPackage() override {
    if (fs::exists(dir_ / "scm")) Sc("stop");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path Sharing() const { return dir_ / "Sharing"; }
  fs::path Import() const { return dir_ / "Import"; }
  fs::path Logs() const { return dir_ / "Logs"; }
  fs::path Staging() const { return dir_ / "Staging"; }

  // The service's settings: the database and this test's folders.
  void StoreSettings(const PgTestDatabase& db, bool generateLogin) {
    // ASSERT_TRUE can only return from this void method. Callers must therefore check
    // HasFatalFailure themselves before they go on.
    reg::Registry registry;
    ASSERT_TRUE(registry.OpenKey(std::string(DBServerKey), true));
    registry.WriteString("ServerNameWeb", db.ServerName());
    registry.WriteString("FolderSharing", Sharing().string());
    registry.WriteString("FolderWebImport", Import().string());
    registry.WriteString("FolderWebInSrvc", Logs().string());
    // The packages are renamed into the sharing folder whole: no writer to wait for.
    registry.WriteInteger("SharingQuietPeriod", 0);
    // When the flag is false nothing is written, so the setting is left unset. The first test
    // passes true and expects generate_login to be 1 for the confirmed client.
    if (generateLogin) registry.WriteInteger("GenerateLogin", 1);
  }

  // Each returns the program's exit status; its output stays in output_.
  int Intavo(const std::string& command) {
    return Run({std::string(ZELK_BIN_DIR) + "/intavo", command, "/SILENT"});
  }
  int Sc(const std::string& command) {
    // The program waits up to 60 s for srvIntavo to reach the requested state.
    return Run({std::string(ZELK_BIN_DIR) + "/zelk-sc", "--wait", "60", command, "srvIntavo"});
  }
  // output_ is overwritten on every run, so a failure message shows the output of the last program
  // only.
  int Run(const std::vector<std::string>& argv) {
    const ProgramResult result = RunProgram(argv);
    output_ = result.out + result.err;
    return result.status;
  }

  // The service's log lines without their time stamps.
  std::vector<std::string> LogLines() const {
    // Reads every file in the Logs folder, decodes it from Windows-1251 to UTF-8 and splits it at
    // CR LF. The first 15 characters of each line are cut off. Text after the last CR LF is not
    // returned. Lines keep their order within one file, but the order between files follows the
    // directory iteration.
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(Logs())) {
      const std::string text = cp::Cp1251ToUtf8(Slurp(e.path()));
      std::size_t start = 0;
      for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.size() > start + 15 ? text.substr(start + 15, end - start - 15) : "");
    }
    return lines;
  }
  // rfind(prefix, 0) == 0 is a starts-with test.
  bool LoggedStartingWith(const std::string& prefix) const {
    for (const auto& line : LogLines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Each poll rereads and re-splits every log file from the start, for up to 60 s.
  bool WaitFor(const std::string& prefix) const {
    return WaitUntil([&] { return LoggedStartingWith(prefix); }, 60s);
  }

  // Made before the settings below name folders in it.
  static fs::path MakeDir() {
    char pattern[] = "/tmp/zelk-intavo-data.XXXXXX";
    return mkdtemp(pattern) ? fs::path(pattern) : fs::path();
  }

  // This must be declared before hive_, scm_ and events_. Members are initialized in declaration
  // order, and those three are built from dir_.
  fs::path dir_ = MakeDir();
  std::string output_;  // the last program's standard output and error
  // Members are destroyed only after the destructor body has run. So the Sc("stop") call in
  // ~IntavoPackage still runs while these three objects are alive.
  ScopedEnv hive_{"ZELK_REGISTRY", (dir_ / "HKLM.reg").string()};
  ScopedEnv scm_{"ZELK_SCM_DIR", (dir_ / "scm").string()};
  ScopedEnv events_{"ZELK_EVENTLOG", (dir_ / "events.log").string()};
};

TEST_F(IntavoPackage, ThreeKindsOfDataFileReachTheDatabase) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  StoreSettings(db, /*generateLogin=*/true);
  // This return is needed because a fatal failure inside StoreSettings only ends that method, not
  // the test.
  if (HasFatalFailure()) return;
  TParamsStorage settings;
  // The stored settings are loaded here so that PackagePassword below is built from the same
  // MailSubject the running service reads.
  settings.Load(dir_.string() + "/");

  // The declaration names Windows-1251. Each body is therefore passed through Utf8ToCp1251 so that
  // the Cyrillic name matches the declared encoding.
  const std::string head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n";
  const std::string root = "EmitentID=\"12\" FilialNum=\"1\" VersionUtils=\"3.1\"";
  const std::string client =
      "Type=\"2\" Name=\"Пётр\" RptName=\"П\" EMail=\"p@x.ru\" InBL=\"0\" SLALFlag=\"0\" "
      "SLINFlag=\"0\" MLALFlag=\"0\" MLINFlag=\"0\"";
  // The order file lists the confirmation, then the list, then the data file. The log order
  // checked below follows this order.
  Spit(Staging() / kOrderFileName,
       head +
           "<OrderList><ClientListConfirm><F>confirm.xml</F></ClientListConfirm>"
           "<ClientList><F>list.xml</F></ClientList><ClientData><F>data.xml</F></ClientData>"
           "</OrderList>\r\n");
  Spit(Staging() / "confirm.xml",
       head + cp::Utf8ToCp1251("<Data " + root +
                               "><Client ID=\"1001\" Type=\"2\" State=\"1\"/></Data>\r\n"));
  Spit(Staging() / "list.xml",
       head + cp::Utf8ToCp1251("<Data " + root + "><Client ID=\"1001\" " + client +
                               " MaxCrdNum=\"3\" TrnCount=\"4\"/></Data>\r\n"));
  Spit(Staging() / "data.xml",
       head + cp::Utf8ToCp1251("<Data " + root + "><Client ID=\"1001\" " + client +
                               "/><Client ID=\"1002\" " + client + "/></Data>\r\n"));
  std::string archive;
  ASSERT_TRUE(ZipFiles({(Staging() / kOrderFileName).string(), (Staging() / "confirm.xml").string(),
                        (Staging() / "list.xml").string(), (Staging() / "data.xml").string()},
                       Staging().string(), PackagePassword(settings.MailSubject), &archive));
  // kPackagePrefix plus the digits forms the name under which the service picks up the zip. The
  // same name is used again to find it in the log and in Import/Back.
  const std::string name = std::string(kPackagePrefix) + "0001201xxxxx20240101120000000.zip";

  // The service is installed and started before the package arrives. The rename then puts a
  // complete zip into the sharing folder in one step, which matches SharingQuietPeriod 0.
  ASSERT_EQ(Intavo("/INSTALL"), 0) << output_;
  ASSERT_EQ(Sc("start"), 0) << output_;
  fs::rename(archive, Sharing() / name);
  // The two spaces before "completed" are part of the line the service writes.
  ASSERT_TRUE(WaitFor("Processing of the packet " + name + "  completed: "))
      << ::testing::PrintToString(LogLines());
  EXPECT_EQ(Sc("stop"), 0);

  const auto lines = LogLines();
  // Returns the index of the first exact match. A missing line adds a failure and returns
  // lines.size(), so any EXPECT_LT that uses it fails as well.
  auto after = [&](const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return i;
    ADD_FAILURE() << "not logged: " << line << "\n" << ::testing::PrintToString(lines);
    return lines.size();
  };
  // The fallback "?" appears when there is no emitent row. The expected "EmitentWebID = ?" line is
  // then looked for and reported as missing.
  const std::string web = db.Scalar("SELECT emitent_id_web FROM zelk.emitents").value_or("?");
  // Each file's lines, in the order the files were processed.
  EXPECT_LT(after("File Processing: confirm.xml started"), after("Package version: 3.1"));
  EXPECT_LT(after("Emitent: 12 Filial: 1"), after("ClientConfirm begin"));
  EXPECT_LT(after("ClientConfirm end"), after("File Processing: list.xml started"));
  EXPECT_LT(after("ClientList begin"), after("ClientList end"));
  EXPECT_LT(after("File Processing: data.xml started"), after("ClientData begin"));
  EXPECT_LT(after("ClientData end"), after("Set date of last update"));
  EXPECT_LT(after("EmitentWebID = " + web), lines.size());
  // No logged line of a good package may start with "Error".
  for (const auto& line : lines) EXPECT_EQ(line.rfind("Error", 0), std::string::npos) << line;

  // Client 1001 appears in the confirmation with State 1 and gets generate_login 1. Client 1002
  // appears only in the data file, so both of its values are null and coalesce turns them into -1.
  // The result is "1001:1:1:Пётр,1002:-1:-1:Пётр".
  EXPECT_EQ(db.Scalar("SELECT string_agg(zelk_id || ':' || coalesce(zelk_state, -1) || ':' || "
                      "coalesce(generate_login, -1) || ':' || name, ',' ORDER BY zelk_id) "
                      "FROM zelk.clients"),
            "1001:1:1:Пётр,1002:-1:-1:Пётр");
  // A loaded package is moved from the sharing folder to Import/Back.
  EXPECT_TRUE(fs::exists(Import() / "Back" / name));
  EXPECT_EQ(Intavo("/UNINSTALL"), 0);
}

// The peak resident memory of the intavo started for this test (found by its hive), in kB; 0
// when it is not found.
long PeakKbOfIntavo(const std::string& hive) {
  // Scans the numeric folders under /proc for a process whose executable is named intavo. An
  // unreadable exe link gives an empty path and is skipped. The process must also carry this
  // test's ZELK_REGISTRY entry. The first match is used.
  const std::string mark = "ZELK_REGISTRY=" + hive;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).filename() != "intavo") continue;
    std::string environ = Slurp(e.path() / "environ");
    // Entries in environ are separated by NULs, which become newlines here. Appending a final
    // newline and searching for mark plus newline means a hive path that only begins with this one
    // does not match.
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if ((environ + "\n").find(mark + "\n") == std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(IntavoPackage, HostileDataFilesAreRefusedQuicklyAndTheNextPackageLoads) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  StoreSettings(db, /*generateLogin=*/false);
  if (HasFatalFailure()) return;
  TParamsStorage settings;
  settings.Load(dir_.string() + "/");
  const std::string head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n";
  const std::string root = "<Data EmitentID=\"12\" FilialNum=\"1\">";
  const std::string client =
      "<Client ID=\"1001\" Type=\"2\" Name=\"P\" RptName=\"P\" EMail=\"p@x.ru\" InBL=\"0\" "
      "SLALFlag=\"0\" SLINFlag=\"0\" MLALFlag=\"0\" MLINFlag=\"0\"/>";
  // A package of one client data file; the zip's name.
  int sequence = 0;
  // Builds a package holding one data file and leaves the zip in Staging, so that all four
  // packages are ready before the service starts.
  const auto package = [&](const std::string& data) {
    Spit(Staging() / kOrderFileName,
         head + "<OrderList><ClientData><F>data.xml</F></ClientData></OrderList>\r\n");
    Spit(Staging() / "data.xml", data);
    std::string archive;
    EXPECT_TRUE(ZipFiles({(Staging() / kOrderFileName).string(), (Staging() / "data.xml").string()},
                         Staging().string(), PackagePassword(settings.MailSubject), &archive));
    // Each of an emitent of its own, so that none replaces another.
    const std::string name = std::string(kPackagePrefix) + "000" + std::to_string(20 + sequence++) +
                             "01xxxxx20240101120000000.zip";
    fs::rename(archive, Staging() / name);
    return name;
  };
  // 200 KB of text referenced 2,000 times; an element of 50,000 attributes.
  std::string refs, attributes;
  // Each Client references the 200 KB entity twice, once in an attribute and once in its content.
  // Expanded, this comes to 2,000 × 2 × 204,800 bytes, about 781 MB, well above the 300 MB peak
  // allowed below.
  for (int i = 0; i < 2000; ++i) refs += "<Client Name=\"&e;\">&e;</Client>";
  for (int i = 0; i < 50000; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
  const std::string bomb =
      package(head + "<!DOCTYPE Data [<!ENTITY e \"" + std::string(200 * 1024, 'x') + "\">]>" +
              root + refs + "</Data>");
  const std::string wide = package(head + root + "<Client" + attributes + "/></Data>");
  // Nine clients, the last holding a byte that Windows-1251 has no character for.
  std::string nine;
  for (int i = 1; i <= 9; ++i)
    nine += "<Client ID=\"200" + std::to_string(i) + "\" Type=\"2\" Name=\"P" +
            (i == 9 ? "\x98" : "") +
            "\" RptName=\"P\" EMail=\"p@x.ru\" InBL=\"0\" SLALFlag=\"0\" SLINFlag=\"0\" "
            "MLALFlag=\"0\" MLINFlag=\"0\"/>";
  // The IDs run from 2001 to 2009. Only the ninth name holds the unconvertible byte, so the file
  // fails near its end.
  const std::string late = package(head + root + nine + "</Data>\r\n");
  const std::string good = package(head + root + client + "</Data>\r\n");

  ASSERT_EQ(Intavo("/INSTALL"), 0) << output_;
  ASSERT_EQ(Sc("start"), 0) << output_;
  // All four packages arrive together, with the good one last. Its completion shows that the
  // hostile packages did not block the queue.
  for (const std::string& name : {bomb, wide, late, good})
    fs::rename(Staging() / name, Sharing() / name);
  ASSERT_TRUE(WaitFor("Processing of the packet " + good + "  completed: "))
      << ::testing::PrintToString(LogLines());
  ASSERT_TRUE(WaitFor("Error: Element \"Client\" has more than 100 attributes"))
      << ::testing::PrintToString(LogLines());
  ASSERT_TRUE(WaitFor("Error: Document type declarations are not accepted"))
      << ::testing::PrintToString(LogLines());
  ASSERT_TRUE(WaitFor("Error: input conversion failed")) << ::testing::PrintToString(LogLines());
  // The reason once a try: a try that has begun and not yet failed is the only one without it.
  int tries = 0, reasons = 0;
  for (const std::string& line : LogLines()) {
    if (line == "Processing of the packet " + late + " started") ++tries;
    if (line.rfind("Error: input conversion failed", 0) == 0) ++reasons;
  }
  EXPECT_TRUE(reasons == tries || reasons == tries - 1) << reasons << " of " << tries;
  const long peakKb = PeakKbOfIntavo((dir_ / "HKLM.reg").string());
  EXPECT_GT(peakKb, 0);
  // 300 × 1024 kB is 300 MB. The whole service stayed below the size of the expanded entity.
  EXPECT_LT(peakKb, 300 * 1024);
  EXPECT_EQ(Sc("stop"), 0);
  // None of 2001–2008 is kept, although they come before the bad byte. A failing file therefore
  // leaves no rows behind.
  EXPECT_EQ(db.Scalar("SELECT string_agg(zelk_id::text, ',') FROM zelk.clients"), "1001");
  EXPECT_TRUE(fs::exists(Import() / "Back" / good));
  EXPECT_EQ(Intavo("/UNINSTALL"), 0);
}

TEST_F(IntavoPackage, DataFilesNotWholeOrNotValidAreRefusedWithTheirReasonOnceATry) {
  // Files that the reader once took in part or read otherwise than they stand: each fails its
  // package before anything of it is written, with its reason once a try, and the zip stays for
  // the next try; the good package after them loads.
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  StoreSettings(db, /*generateLogin=*/false);
  if (HasFatalFailure()) return;
  TParamsStorage settings;
  settings.Load(dir_.string() + "/");
  const std::string cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  const std::string root = "<Data EmitentID=\"12\" FilialNum=\"1\">";
  // content is placed inside the Client element. It is empty by default, which leaves the element
  // with no content at all.
  const auto client = [](int id, const std::string& name, const std::string& content = "") {
    return "<Client ID=\"" + std::to_string(id) + "\" Type=\"2\" Name=\"" + name +
           "\" RptName=\"P\" EMail=\"p@x.ru\" InBL=\"0\" SLALFlag=\"0\" SLINFlag=\"0\" "
           "MLALFlag=\"0\" MLINFlag=\"0\">" +
           content + "</Client>";
  };
  int sequence = 0;
  const auto package = [&](const std::string& data) {
    Spit(Staging() / kOrderFileName,
         cp1251 + "<OrderList><ClientData><F>data.xml</F></ClientData></OrderList>\r\n");
    Spit(Staging() / "data.xml", data);
    std::string archive;
    EXPECT_TRUE(ZipFiles({(Staging() / kOrderFileName).string(), (Staging() / "data.xml").string()},
                         Staging().string(), PackagePassword(settings.MailSubject), &archive));
    // The numbers start at 40, which keeps these names apart from those of the other test.
    const std::string name = std::string(kPackagePrefix) + "000" + std::to_string(40 + sequence++) +
                             "01xxxxx20240101120000000.zip";
    fs::rename(archive, Staging() / name);
    return name;
  };
  struct Faulty {
    std::string name;    // the zip's
    std::string reason;  // the start of its error line
    bool reader = true;  // the reader's reason, which names the file
  };
  // The first two files end in the middle of a comment and of a processing instruction, and only
  // the "Error: " prefix is fixed for them. The x12 case fails outside the reader, so its line
  // need not name data.xml.
  const std::vector<Faulty> faulty = {
      {package(cp1251 + "<!-- clients of emitent 12 follo"), "Error: "},
      {package(cp1251 + "<?xml-stylesheet type=\"text/xsl\" hre"), "Error: "},
      {package(utf8 + root + client(3001, "a") +
               client(3002, "b", "<Note><![CDATA[h\xC0\xBCy]]></Note>") + "</Data>"),
       "Error: Invalid UTF-8 byte sequence"},
      {package("\xEF\xBB\xBF" + cp1251 + root + client(3003, "\xCF\xE5\xF2\xF0") + "</Data>"),
       "Error: The byte order mark contradicts the declared encoding"},
      {package(cp1251 + "<Data EmitentID=\"x12\" FilialNum=\"1\">" + client(3004, "P") + "</Data>"),
       "Error: 'x12' is not a valid integer value", false},
  };
  const std::string good = package(cp1251 + root + client(1001, "P") + "</Data>\r\n");

  ASSERT_EQ(Intavo("/INSTALL"), 0) << output_;
  ASSERT_EQ(Sc("start"), 0) << output_;
  // The faulty packages go in first and the good one last, so the good one is reached only after
  // each faulty one has had a try.
  for (const Faulty& f : faulty) fs::rename(Staging() / f.name, Sharing() / f.name);
  fs::rename(Staging() / good, Sharing() / good);
  ASSERT_TRUE(WaitFor("Processing of the packet " + good + "  completed: "))
      << ::testing::PrintToString(LogLines());
  // Every faulty package has failed at least once.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> lines = LogLines();
        return std::all_of(faulty.begin(), faulty.end(), [&](const Faulty& f) {
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("Package " + f.name + " failed", 0) == 0;
          });
        });
      },
      60s))
      << ::testing::PrintToString(LogLines());
  EXPECT_EQ(Sc("stop"), 0);
  const std::vector<std::string> lines = LogLines();
  // Each try of a faulty package: its reason once, and nothing after it that a loaded file has.
  for (const Faulty& f : faulty) {
    SCOPED_TRACE(f.name);
    int tries = 0, errors = 0;
    bool in = false;
    // in turns true at this package's start line and false at any other package's start line. Only
    // the lines of this package's tries are therefore checked.
    for (const std::string& line : lines) {
      if (line.rfind("Processing of the packet ", 0) == 0 &&
          line.find(" started") != std::string::npos)
        in = line == "Processing of the packet " + f.name + " started";
      if (!in) continue;
      if (line == "Processing of the packet " + f.name + " started") ++tries;
      if (line.rfind("Error: ", 0) == 0) {
        ++errors;
        EXPECT_EQ(line.rfind(f.reason, 0), 0u) << line;
        if (f.reader) {
          EXPECT_NE(line.find("data.xml"), std::string::npos) << line;
        }
      }
      // Neither of these success lines may appear in a faulty try, which shows that the try never
      // reached the writing steps.
      EXPECT_NE(line, "Set date of last update");
      EXPECT_EQ(line.rfind("EmitentWebID", 0), std::string::npos) << line;
    }
    EXPECT_GE(tries, 1);
    // The last try may still be under way when the service stops, so it may have no error line
    // yet.
    EXPECT_TRUE(errors == tries || errors == tries - 1) << errors << " errors in " << tries;
    // A failed zip is not moved to Import/Back. It stays in the sharing folder for the next try.
    EXPECT_FALSE(fs::exists(Import() / "Back" / f.name));
  }
  // Client 3001 comes before the bad 3002 in its file and is still absent, so nothing of a failed
  // package is kept.
  EXPECT_EQ(db.Scalar("SELECT string_agg(zelk_id::text, ',') FROM zelk.clients"), "1001");
  EXPECT_TRUE(fs::exists(Import() / "Back" / good));
  EXPECT_EQ(Intavo("/UNINSTALL"), 0);
}

}  // namespace
}  // namespace zelk::test
