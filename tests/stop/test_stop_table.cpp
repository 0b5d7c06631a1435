// Every stop is honoured whatever a peer does. Each row starts a real service process (intavo or
// dravex) against a peer that misbehaves, brings it to a state (starting, idle, mid-package,
// mid-run, or a phase of a conversation with a peer) by waiting for its journal's lines or for
// the peer to see the phase, stops it (SIGTERM or zelk-sc stop) and checks that the process ends
// within its bound (5 s where the service waits on a socket, 30 s otherwise), that zelk-sc query
// never says STOPPED while the process lives and says it once it is gone, that the journal's last
// line is the stop's, and what the database holds afterwards: nothing half-written, the work left
// for the next start.
//
// The peers are the real test servers (PostgreSQL, SMTP, POP3, the centre) behind a proxy that
// turns hostile at the row's phase: silent, trickling one byte every two seconds, or no longer
// reading (hostile.h); and clients of the service's control socket that connect and say nothing,
// send half a request or never read the answer. Every row is a test of its own, so ctest runs
// them side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/env.h"
#include "../support/freezeproxy.h"
#include "../support/net.h"
#include "../support/pgtest.h"
#include "../support/process.h"
#include "../support/servers.h"
#include "../support/smtp.h"
#include "../support/smtp_peer.h"
#include "../support/tempdir.h"
#include "base/codepage/codepage.h"
#include "common/settings.h"
#include "common/timefmt.h"
#include "common/uZelkArchiveUtils.h"
#include "common/uZelkExport_Constants.h"
#include "db/db.h"
#include "hostile.h"
#include "import/uPackageManager.h"
#include "platform/registry/registry.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostileProxy;
using test::PgTestDatabase;
using test::WaitUntil;
using Mode = HostileProxy::Mode;

enum class Program { Intavo, Dravex };
enum class StopBy { Signal, Manager, None };  // None: the process ends by itself
// The test servers a row needs beside the database.
enum class Server { None, Smtp, Pop3 };

// What a row's peers and settings are, and how the row reaches its state and checks what is left.
struct Rig;
struct Row {
  std::string name;
  Program program;
  StopBy stop;
  // The web database's content: the reference sample, or the schema alone.
  bool sample;
  // Sets up the peers and settings (the database is empty of locks before).
  std::function<void(Rig&)> setup;
  // Waits until the service is in the row's state; false when it never got there.
  std::function<bool(Rig&)> reach;
  // The hive's lock is held by another process from the service's installation on.
  bool lockHive;
  // The journal's last line after the stop, or its beginning (lastIsPrefix); empty: not checked.
  std::string lastLine;
  bool lastIsPrefix;
  // Checks the database (and the files) once the process has ended and the peers are gone.
  std::function<void(Rig&)> after;
  // How soon after the stop the process must be gone: where the service waits on a socket (a
  // peer, the database) the wait gives way within its grace, well within this.
  std::chrono::seconds bound = std::chrono::seconds(5);
  Server server = Server::None;
  // Done once the row's state is reached, before the stop (clients of the control socket).
  std::function<void(Rig&)> meanwhile = nullptr;
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string ValueOf(const std::string& conninfo, const std::string& key) {
  const std::size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 1;
  return conninfo.substr(from, conninfo.find(' ', from) - from);
}

// One row's world: a folder, a hive, a service database, a web database, the peers.
struct Rig {
  explicit Rig(bool sample)
      : db(sample ? PgTestDatabase::Content::Sample : PgTestDatabase::Content::Schema) {}
  test::TempDir dir;
  std::string hive = dir / "HKLM.reg";
  std::string scm = dir / "services";
  std::string logs = dir / "logs";
  std::string sharing = dir / "Sharing";
  std::string import = dir / "Import";
  test::ScopedEnv registryEnv{"ZELK_REGISTRY", hive};
  test::ScopedEnv scmEnv{"ZELK_SCM_DIR", scm};
  test::ScopedEnv eventsEnv{"ZELK_EVENTLOG", dir / "events.log"};
  PgTestDatabase db;
  Program program = Program::Intavo;

  // Peers a row may use; made by its setup.
  std::unique_ptr<db::TOraSession> holder;  // holds a lock in an open transaction
  std::unique_ptr<test::FreezeProxy> proxy;
  std::vector<std::unique_ptr<test::SilentListener>> silent;
  std::unique_ptr<test::SmtpPeer> smtp;
  std::unique_ptr<test::CentreProcess> centre;
  std::unique_ptr<HostileProxy> hostile;
  std::atomic<bool> mailHeld{false};
  int hiveLock = -1;
  std::string request;              // a lost-card request's id
  std::string mailTo;               // the centre's address of a mailing row
  std::string mailbox;              // the POP3 mailbox of an intake row
  std::vector<int> controlClients;  // connections to the service's control socket

  ~Rig() {
    if (hiveLock >= 0) ::close(hiveLock);
    for (int fd : controlClients) ::close(fd);
  }

  const char* Name() const { return program == Program::Intavo ? "srvIntavo" : "DravexService"; }
  std::string Binary() const {
    return std::string(ZELK_BIN_DIR) + (program == Program::Intavo ? "/intavo" : "/dravex");
  }

  void Set(std::string_view key, const std::string& name, const std::string& value) {
    reg::Registry r(reg::Access::ReadWrite, hive);
    if (r.OpenKey(std::string(key), true)) r.WriteString(name, value);
  }
  void Set(std::string_view key, const std::string& name, std::int32_t value) {
    reg::Registry r(reg::Access::ReadWrite, hive);
    if (r.OpenKey(std::string(key), true)) r.WriteInteger(name, value);
  }

  // The settings both services need, against server.
  void Configure(const std::string& server) {
    Set(DBServerKey, "ServerNameWeb", server);
    Set(DBServerKey, "WebExtendedLogs", 1);
    // intavo
    fs::create_directories(sharing);
    fs::create_directories(import);
    Set(DBServerKey, "FolderSharing", sharing);
    Set(DBServerKey, "FolderWebImport", import);
    Set(DBServerKey, "FolderWebInSrvc", logs);
    // dravex: no main run unless a row asks, an urgent run every 2 s
    Set(DBServerKey, "FolderOutWeb", logs);
    Set(DBServerKey, "FolderWebExport", dir / "export");
    Set(WebScheduleKey, "IsAutoStart", 0);
    Set(WebScheduleKey, "ScheduleType", 1);
    Set(WebScheduleKey, "TimeList", std::string());
    Set(WebScheduleKey, "RepeatEveryTimeHMS", 2);
    Set(DBServerKey, "IntervalWeb", 24);
    Set(DBServerKey, "UrgentRepeatTime", 2);
    Set(DBServerKey, "UrgentRepeatTimeHMS", 0);
    // The mail keys exist, as in any installation: a start has nothing to create.
    Set(POP3WebKey, "POP3Server", std::string());
    Set(SMTPWebKey, "SMTPServer", std::string());
  }

  // The database through a proxy that the row may freeze.
  std::string ProxiedServer() {
    proxy = std::make_unique<test::FreezeProxy>(ValueOf(db.ServerName(), "host"),
                                                std::stoi(ValueOf(db.ServerName(), "port")));
    return db.ServerName() + " host=127.0.0.1 port=" + std::to_string(proxy->port());
  }

  // Another session that takes a lock and keeps it until Release.
  void Hold(const std::string& sql) {
    holder = std::make_unique<db::TOraSession>();
    db.Configure(*holder);
    holder->Server = db.AdminConnInfo();
    holder->Username.clear();
    holder->Password.clear();
    holder->AutoCommit = false;
    holder->Connect();
    holder->ExecSQL(sql);
  }
  void Release() {
    if (holder) holder->Rollback();
    holder.reset();
  }

  // A package of two confirmed clients of emitent 12/1 in the import folder.
  void DropPackage() { DropPackage(12, import); }
  // A package of two confirmed clients of Emitent/1 in Folder; returns its zip's name.
  std::string DropPackage(int emitent, const std::string& folder) {
    const std::string data =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
        "<Data EmitentID=\"" +
        std::to_string(emitent) +
        "\" FilialNum=\"1\" VersionUtils=\"3.1\">"
        "<Client ID=\"7001\" Type=\"2\" State=\"1\"/><Client ID=\"7002\" Type=\"1\" State=\"0\"/>"
        "</Data>\r\n";
    return DropPackage(emitent, folder, "ClientListConfirm", data);
  }
  // A package of one data file of Kind in Folder; returns its zip's name.
  std::string DropPackage(int emitent, const std::string& folder, const std::string& kind,
                          const std::string& data) {
    const std::string order =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<OrderList>\r\n  <" + kind +
        ">\r\n    <File>confirm.xml</File>\r\n  </" + kind + ">\r\n</OrderList>\r\n";
    const std::string staging = dir / "staging";
    fs::create_directories(staging);
    std::ofstream(staging + "/" + kOrderFileName, std::ios::binary) << order;
    std::ofstream(staging + "/confirm.xml", std::ios::binary) << data;
    const std::string subject(RuleOf(SettingId::InMailSubjectConst, Reader::Import).text);
    std::string zip;
    EXPECT_TRUE(ZipFiles({staging + "/" + kOrderFileName, staging + "/confirm.xml"}, staging,
                         PackagePassword(subject), &zip));
    const std::string name = PackageOf(emitent);
    fs::create_directories(folder);
    fs::rename(zip, fs::path(folder) / name);
    return name;
  }
  static std::string PackageOf(int emitent) {
    char number[8];
    std::snprintf(number, sizeof number, "%05d", emitent);
    return std::string("ZelkOCClientList_") + number + "010000020240101120000000.zip";
  }
  static std::string Package() { return PackageOf(12); }
  // Where a package's zip may be while it waits for the next start.
  bool PackageWaits(const std::string& name) const {
    return fs::exists(fs::path(import) / name) || fs::exists(fs::path(import) / "Temp" / name);
  }

  // The service's control socket.
  std::string ControlSocket() const {
    std::string lower = Name();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scm + "/" + lower + ".run/sock";
  }
  // A connection to the control socket that has sent `request` (nothing when empty) and will
  // never read its answer; -1 when it cannot connect.
  int ControlClient(const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = ControlSocket();
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    controlClients.push_back(fd);
    return fd;
  }

  // The database's host and port, for a proxy in front of it.
  std::string DbHost() const { return ValueOf(db.ServerName(), "host"); }
  int DbPort() const { return std::stoi(ValueOf(db.ServerName(), "port")); }
  // The database behind a proxy that turns hostile at trigger.
  std::string HostileServer(const std::string& trigger, Mode mode) {
    hostile = std::make_unique<HostileProxy>(DbHost(), DbPort(), trigger, mode);
    return db.ServerName() + " host=127.0.0.1 port=" + std::to_string(hostile->port());
  }

  // The journal's lines without their time stamps (one file unless the row ran over midnight).
  std::vector<std::string> Journal() const {
    std::vector<std::string> files;
    if (fs::exists(logs)) {
      for (const auto& e : fs::directory_iterator(logs))
        if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const std::string& file : files) {
      const std::string text = cp::Cp1251ToUtf8(ReadBytes(file));
      for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        lines.push_back(text.substr(start + 15, end - start - 15));
      }
    }
    return lines;
  }
  int Count(const std::string& line) const {
    const auto lines = Journal();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  bool HasPart(const std::string& part) const {
    const auto lines = Journal();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // The service process is there and has taken its control socket: starting or running.
  bool Up() const {
    const auto q = test::RunProgram({std::string(ZELK_BIN_DIR) + "/zelk-sc", "query", Name()});
    return q.out.find("START_PENDING") != std::string::npos ||
           q.out.find("RUNNING") != std::string::npos;
  }
  void LockHive() {
    hiveLock = ::open((hive + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(hiveLock, LOCK_EX), 0);
  }

  // Backends of the services' account other than the holder's: none once the abandoned sessions
  // have ended.
  bool ServiceSessionsGone() {
    const std::string not_holder =
        holder ? " AND pid <> " + std::to_string(holder->BackendPid()) : std::string();
    return db.Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND usename = '" +
               std::string(test::kWebAccount) + "'" + not_holder) == "0";
  }
};

const std::string kIntavoStarted = "Utility \"Zelk Web In Srvc\" started...";
const std::string kIntavoFinished = "Utility \"Zelk Web In Srvc\" finished...";
const std::string kDravexStopped = "Zelk Request Data Daemon stopped...";
const std::string kPackageWaits = "File Processing: confirm.xml started";

// intavo: nothing of the package reached the database, and the zip waits for the next start.
void PackageStays(Rig& rig) {
  rig.Release();
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
  EXPECT_EQ(rig.db.Scalar("SELECT count(*) FROM zelk.clients WHERE zelk_id IN (7001, 7002)"), "0");
  EXPECT_TRUE(fs::exists(fs::path(rig.import) / Rig::Package()) ||
              fs::exists(fs::path(rig.import) / "Temp" / Rig::Package()))
      << "the package is kept for the next start";
}

void NothingLeft(Rig& rig) {
  rig.Release();
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
}

// dravex: an HTTP centre that answers every call at once, one pending lost-card request of it.
void OneLostCard(Rig& rig, int port) {
  const std::string e = *rig.db.Scalar(
      "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, use_http, "
      "http_server, http_port) VALUES (60, 1, 0, 1, '127.0.0.1', " +
      std::to_string(port) + ") RETURNING emitent_id_web");
  const std::string c = *rig.db.Scalar(
      "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name) VALUES (" + e +
      ", 6001, 1, 'C') RETURNING client_id_web");
  rig.request = *rig.db.Scalar(
      "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) VALUES (" +
      e + ", " + c + ", '78') RETURNING request_id");
}

// Count letters that do not repeat in a way a zip could pack beyond its bound on packing.
std::string Letters(std::size_t count) {
  std::string text(count, 'A');
  std::uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('A' + (state >> 16) % 26);
  }
  return text;
}

// dravex: a main run at once that mails one pending client of a centre to rig.mailTo through
// the SMTP server at port.
void MailOneClient(Rig& rig, int port) {
  rig.Configure(rig.db.ServerName());
  rig.Set(SMTPWebKey, "SMTPServer", std::string("127.0.0.1"));
  rig.Set(SMTPWebKey, "SMTPPort", port);
  rig.Set(SMTPWebKey, "SMTPSender", std::string("dravex@web.test"));
  rig.Set(WebScheduleKey, "IsAutoStart", 1);  // a main run at once
  const std::string e = *rig.db.Scalar(
      "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
      "emit_email) VALUES (61, 1, 1, '" +
      rig.mailTo + "') RETURNING emitent_id_web");
  rig.db.Exec(
      "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name, export_pending) "
      "VALUES (" +
      e + ", 6101, 1, 'C', 1)");
}

// The centre's data is not lost: it reached the centre's mailbox, or it stays pending for the next
// run (or both: a mail whose acceptance the service did not hear is sent again).
void MailNotLost(Rig& rig) {
  const fs::path box =
      fs::path(test::EnvValue("ZELK_TEST_SMTP_SPOOL")) / test::SmtpMailboxName(rig.mailTo) / "new";
  std::error_code ec;
  const bool delivered = fs::exists(box, ec) && !fs::is_empty(box, ec);
  if (!delivered) {
    EXPECT_EQ(rig.db.Scalar("SELECT export_pending FROM zelk.clients WHERE zelk_id = 6101"), "1")
        << "neither mailed nor pending";
  }
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
}

// The lost-card request was not confirmed: it stays pending for the next run.
void RequestStaysPending(Rig& rig) {
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
  EXPECT_EQ(
      rig.db.Scalar("SELECT state FROM zelk.lost_card_requests WHERE request_id = " + rig.request),
      "0");
}

std::string Base64(const std::string& bytes) {
  static const char* const digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto byte = [&](std::size_t k) {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    if (out.size() % 77 == 76) out += "\r\n";
  }
  return out;
}

// intavo: mail intake on, from a mailbox of the row's own on the POP3 test server (through a
// proxy that turns hostile at trigger), holding one letter with a package.
void MailOnePackage(Rig& rig, const std::string& trigger, Mode mode) {
  rig.hostile = std::make_unique<HostileProxy>(
      test::EnvValue("ZELK_TEST_POP3_HOST") ? test::EnvValue("ZELK_TEST_POP3_HOST") : "127.0.0.1",
      std::stoi(test::EnvValue("ZELK_TEST_POP3_PORT")), trigger, mode);
  rig.Configure(rig.db.ServerName());
  rig.Set(DBServerKey, "Pop3Enable", 1);
  const std::string user =
      "stop" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  rig.Set(POP3WebKey, "POP3Server", std::string("127.0.0.1"));
  rig.Set(POP3WebKey, "POP3Port", rig.hostile->port());
  rig.Set(POP3WebKey, "POP3Login", user);
  rig.Set(POP3WebKey, "POP3Pass", std::string(test::EnvValue("ZELK_TEST_POP3_PASS")));
  rig.mailbox = (fs::path(test::EnvValue("ZELK_TEST_POP3_MAILROOT")) / user).string();
  const passwd* mail = ::getpwnam("mail");
  ASSERT_NE(mail, nullptr);
  for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
    fs::create_directories(rig.mailbox + sub);
    ASSERT_EQ(::chown((rig.mailbox + sub).c_str(), mail->pw_uid, mail->pw_gid), 0);
  }
  const std::string zip = rig.DropPackage(12, rig.dir / "outbox");
  const std::string subject(RuleOf(SettingId::InMailSubjectConst, Reader::Import).text);
  const std::string letter =
      "From: centre@centre.test\r\nTo: intake@web.test\r\nSubject: " + subject +
      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nPackages\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"" +
      zip +
      "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
      "filename=\"" +
      zip + "\"\r\n\r\n" + Base64(ReadBytes((fs::path(rig.dir / "outbox") / zip).string())) +
      "\r\n--b--\r\n";
  std::ofstream(rig.mailbox + "/tmp/1.stop", std::ios::binary) << letter;
  fs::rename(rig.mailbox + "/tmp/1.stop", rig.mailbox + "/new/1700000001.P1.stop");
  ASSERT_EQ(::chown((rig.mailbox + "/new/1700000001.P1.stop").c_str(), mail->pw_uid, mail->pw_gid),
            0);
}

// The letter is not lost: it is still on the server, or its package has been taken in.
void LetterNotLost(Rig& rig) {
  std::error_code ec;
  const bool onServer =
      !fs::is_empty(rig.mailbox + "/new", ec) || !fs::is_empty(rig.mailbox + "/cur", ec);
  const bool taken = rig.PackageWaits(Rig::Package()) ||
                     fs::exists(fs::path(rig.import) / "Back" / Rig::Package());
  EXPECT_TRUE(onServer || taken) << "the letter is gone and its package is nowhere";
  EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
}

std::vector<Row> Rows() {
  const auto lockVersion = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    rig.Hold("LOCK TABLE zelk.version_db IN ACCESS EXCLUSIVE MODE");
  };
  const auto connected = [](Rig& rig) {
    return WaitUntil([&] { return rig.Has("Connection: ok"); }, 60s);
  };
  const std::string abandonedAtVersion =
      "Start abandoned: a stop was asked while reading the database version; the service does "
      "not start";
  const auto silentHosts = [](Rig& rig) {
    std::string hosts = "host=127.0.0.1,127.0.0.1,127.0.0.1 port=";
    for (int i = 0; i < 3; ++i) {
      rig.silent.push_back(std::make_unique<test::SilentListener>());
      hosts += (i ? "," : "") + std::to_string(rig.silent.back()->port());
    }
    rig.Configure(hosts + " dbname=web");
  };
  const auto lockClients = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    rig.DropPackage();
    rig.Hold("LOCK TABLE zelk.clients IN EXCLUSIVE MODE");
  };
  const auto packageWaits = [](Rig& rig) {
    return WaitUntil([&] { return rig.Has(kPackageWaits); }, 60s);
  };
  const auto hiveLocked = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    // A password kept in clear is stored scrambled at the start: the start writes the hive.
    rig.Set(DBServerKey, "WebDBPass", std::string(test::kWebPassword));
  };
  const auto starting = [](Rig& rig) { return WaitUntil([&] { return rig.Up(); }, 60s); };
  const auto fifoJournal = [](Rig& rig) {
    rig.Configure(rig.db.ServerName());
    fs::create_directories(rig.logs);
    const std::string day = FormatDate(Now());
    for (const char* title : {"Zelk Web In Srvc_", "Zelk Web Out_"})
      ASSERT_EQ(::mkfifo((rig.logs + "/" + title + day + ".log").c_str(), 0600), 0);
  };
  const auto refusedInEvents = [](Rig& rig) {
    const std::string events = ReadBytes(rig.dir / "events.log") + ReadBytes(rig.dir / "out.txt");
    EXPECT_NE(events.find("which is not a regular file"), std::string::npos) << events;
  };
  const auto confirmationWaits = [](Rig& rig) {
    // The confirmation waits on the request's row; the urgent runs must go on meanwhile.
    const std::string start = "[60, 1] Lost card request.  Start confirm requests";
    const std::string sent = "Lost Card Requests http send finish";
    if (!WaitUntil([&] { return rig.Has(start); }, 60s)) return false;
    const int then = rig.Count(sent);
    return WaitUntil([&] { return rig.Count(sent) >= then + 2; }, 30s);
  };

  const auto startedLine = [](Rig& rig) {
    return WaitUntil([&] { return rig.Has(kIntavoStarted); }, 60s);
  };
  const auto frozenSetup = [](Rig& rig) {
    rig.Configure(rig.ProxiedServer());
    rig.DropPackage();
    rig.Hold("LOCK TABLE zelk.clients IN EXCLUSIVE MODE");
  };
  const auto frozenMidPackage = [](Rig& rig) {
    if (!WaitUntil([&] { return rig.Has(kPackageWaits); }, 60s)) return false;
    // The server answers once the lock goes, but its answer never gets through.
    rig.proxy->Freeze();
    rig.Release();
    return true;
  };
  const auto nothingCommitted = [](Rig& rig) {
    // The server's session still waits (its transaction open) until the proxy goes: nothing of
    // the package is committed, and the zip waits for the next start.
    EXPECT_EQ(rig.db.Scalar("SELECT count(*) FROM zelk.clients WHERE zelk_id IN (7001, 7002)"),
              "0");
    EXPECT_TRUE(fs::exists(fs::path(rig.import) / Rig::Package()) ||
                fs::exists(fs::path(rig.import) / "Temp" / Rig::Package()));
  };
  const auto lockedConfirmation = [](Rig& rig) {
    rig.centre = std::make_unique<test::CentreProcess>();
    fs::create_directories(rig.centre->store() / "zelk_receiver");
    std::ofstream answers(rig.centre->store() / "zelk_receiver" / "answers");
    for (int i = 0; i < 50; ++i) answers << "all\n";
    answers.close();
    rig.Configure(rig.db.ServerName());
    OneLostCard(rig, rig.centre->port());
    rig.Hold("SELECT 1 FROM zelk.lost_card_requests WHERE request_id = " + rig.request +
             " FOR UPDATE");
  };
  const auto confirmationRolledBack = [](Rig& rig) {
    rig.Release();
    EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
    EXPECT_EQ(rig.db.Scalar("SELECT state FROM zelk.lost_card_requests WHERE request_id = " +
                            rig.request),
              "0")
        << "the confirmation was rolled back: the request stays pending";
  };
  const auto smtpHoldsItsReply = [](Rig& rig) {
    rig.smtp = std::make_unique<test::SmtpPeer>([&rig](int s, const std::function<bool()>& done) {
      test::Send(s, "220 peer.test ESMTP\r\n");
      test::HoldAfterData(s, done, [&rig] { rig.mailHeld = true; });
    });
    rig.Configure(rig.db.ServerName());
    rig.Set(SMTPWebKey, "SMTPServer", std::string("127.0.0.1"));
    rig.Set(SMTPWebKey, "SMTPPort", rig.smtp->port());
    rig.Set(SMTPWebKey, "SMTPSender", std::string("dravex@web.test"));
    rig.Set(WebScheduleKey, "IsAutoStart", 1);  // a main run at once
    const std::string e = *rig.db.Scalar(
        "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, emit_type_change, "
        "emit_email) VALUES (61, 1, 1, 'centre@centre.test') RETURNING emitent_id_web");
    rig.db.Exec(
        "INSERT INTO zelk.clients (emitent_id_web, zelk_id, client_type, name, export_pending) "
        "VALUES (" +
        e + ", 6101, 1, 'C', 1)");
  };
  const auto mailStaysPending = [](Rig& rig) {
    EXPECT_TRUE(rig.HasPart(": sending abandoned, the service is stopping"));
    EXPECT_EQ(rig.db.Scalar("SELECT export_pending FROM zelk.clients WHERE zelk_id = 6101"), "1")
        << "the data stays pending";
  };
  const std::string abandonedConnecting =
      "Start abandoned: a stop was asked while connecting to the database ";
  const std::string abandonedBefore =
      "Start abandoned: a stop was asked before connecting to the database; the service does not "
      "start";

  using P = Program;
  using S = StopBy;
  // name, program, stop, sample data, setup, reach, hive locked, last line, prefix, after, bound
  // (5 s unless given), servers, meanwhile
  std::vector<Row> rows{
      {"intavo, database lock, starting, SIGTERM", P::Intavo, S::Signal, false, lockVersion,
       connected, false, abandonedAtVersion, false, NothingLeft},
      {"intavo, database lock, starting, zelk-sc stop", P::Intavo, S::Manager, false, lockVersion,
       connected, false, abandonedAtVersion, false, NothingLeft},
      {"intavo, three silent hosts, starting, SIGTERM", P::Intavo, S::Signal, false, silentHosts,
       startedLine, false, abandonedConnecting, true, nullptr},
      {"intavo, three silent hosts, starting, no stop", P::Intavo, S::None, false, silentHosts,
       startedLine, false, "Error: ", true,
       [](Rig& rig) { EXPECT_TRUE(rig.HasPart("timeout expired")); }, 30s},
      {"intavo, database lock, mid-package, SIGTERM", P::Intavo, S::Signal, true, lockClients,
       packageWaits, false, kIntavoFinished, false, PackageStays},
      {"intavo, database lock, mid-package, zelk-sc stop", P::Intavo, S::Manager, true, lockClients,
       packageWaits, false, kIntavoFinished, false, PackageStays},
      {"intavo, frozen connection, mid-package, SIGTERM", P::Intavo, S::Signal, true, frozenSetup,
       frozenMidPackage, false, kIntavoFinished, false, nothingCommitted},
      {"intavo, frozen connection, mid-package, zelk-sc stop", P::Intavo, S::Manager, true,
       frozenSetup, frozenMidPackage, false, kIntavoFinished, false, nothingCommitted},
      {"intavo, idle, SIGTERM", P::Intavo, S::Signal, false,
       [](Rig& rig) { rig.Configure(rig.db.ServerName()); },
       [](Rig& rig) { return WaitUntil([&] { return rig.HasPart("Folder log = "); }, 60s); }, false,
       kIntavoFinished, false, nullptr},
      {"intavo, hive lock held, starting, SIGTERM", P::Intavo, S::Signal, false, hiveLocked,
       starting, true, abandonedBefore, false, nullptr, 30s},
      {"intavo, FIFO journal, starting, no stop", P::Intavo, S::None, false, fifoJournal, nullptr,
       false, "", false, refusedInEvents, 30s},
      {"dravex, confirmation on a locked request, mid-run, zelk-sc stop", P::Dravex, S::Manager,
       false, lockedConfirmation, confirmationWaits, false, kDravexStopped, false,
       confirmationRolledBack},
      {"dravex, confirmation on a locked request, mid-run, SIGTERM", P::Dravex, S::Signal, false,
       lockedConfirmation, confirmationWaits, false, kDravexStopped, false, confirmationRolledBack},
      {"dravex, SMTP silent after the data, mid-run, zelk-sc stop", P::Dravex, S::Manager, false,
       smtpHoldsItsReply,
       [](Rig& rig) { return WaitUntil([&] { return rig.mailHeld.load(); }, 60s); }, false,
       kDravexStopped, false, mailStaysPending},
      {"dravex, SMTP silent after the data, mid-run, SIGTERM", P::Dravex, S::Signal, false,
       smtpHoldsItsReply,
       [](Rig& rig) { return WaitUntil([&] { return rig.mailHeld.load(); }, 60s); }, false,
       kDravexStopped, false, mailStaysPending},
      {"dravex, hive lock held, starting, SIGTERM", P::Dravex, S::Signal, false, hiveLocked,
       starting, true, kDravexStopped, false, nullptr, 30s},
      {"dravex, FIFO journal, starting, no stop", P::Dravex, S::None, false, fifoJournal, nullptr,
       false, "", false, refusedInEvents, 30s},
  };
  // ---- Every phase of every peer: silent, trickling, not reading.
  struct Turn {
    const char* name;
    Mode mode;
  };
  const Turn turns[] = {
      {"silent", Mode::Silent}, {"trickling", Mode::Trickle}, {"not reading", Mode::NotReading}};
  const auto hostileTurned = [](Rig& rig) {
    return WaitUntil([&] { return rig.hostile && rig.hostile->Turned(); }, 60s);
  };

  // intavo and its database, from the login to the commit of a package.
  struct DbPhase {
    const char* name;
    const char* trigger;
    bool package;      // a package waits
    std::string last;  // the journal's last line
    bool prefix;
  };
  const DbPhase intavoDb[] = {
      {"login, starting", "user", false, abandonedConnecting, true},
      {"version query, starting", "v_zelk_version_db", false, abandonedAtVersion, false},
      {"priority query, scan", "get_emitent_download_order", true, kIntavoFinished, false},
      {"owner data call, mid-package", "ins_emitent_owner_data", true, kIntavoFinished, false},
      {"confirmation call, mid-package", "clientlist_confirm_update", true, kIntavoFinished, false},
      {"commit, mid-package",
       "clientlist_confirm_update\x1f"
       "commit",
       true, kIntavoFinished, false},
  };
  for (const DbPhase& phase : intavoDb) {
    for (const Turn& turn : turns) {
      const std::string trigger = phase.trigger;
      const Mode mode = turn.mode;
      const bool package = phase.package;
      const bool commit = trigger.find(HostileProxy::kThen) != std::string::npos;
      for (const StopBy stop : {StopBy::Signal, StopBy::Manager}) {
        rows.push_back({std::string("intavo, database ") + turn.name + " at " + phase.name +
                            (stop == StopBy::Signal ? ", SIGTERM" : ", zelk-sc stop"),
                        Program::Intavo, stop, true,
                        [trigger, mode, package](Rig& rig) {
                          rig.Configure(rig.HostileServer(trigger, mode));
                          if (package) rig.DropPackage();
                        },
                        hostileTurned, false, phase.last, phase.prefix,
                        [package, commit](Rig& rig) {
                          EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
                          const auto loaded = rig.db.Scalar(
                              "SELECT count(*) FROM zelk.clients WHERE zelk_id IN (7001, 7002)");
                          if (!package) return;
                          // A commit that reached the server may have taken: all of the package or
                          // none.
                          if (commit) {
                            EXPECT_TRUE(loaded == "0" || loaded == "2") << *loaded;
                          } else {
                            EXPECT_EQ(loaded, "0");
                            EXPECT_TRUE(rig.PackageWaits(Rig::Package()))
                                << "kept for the next start";
                          }
                        }});
      }
    }
  }

  // dravex and its database: the first connection of a run, the pool's borrow of the session
  // between runs (it tests the session with a ping), and a run's reading.
  const DbPhase dravexDb[] = {
      {"a run's connection", "user", false, kDravexStopped, false},
      {"the pool's borrow between runs", "select 1", false, kDravexStopped, false},
      {"a run's reading", "v_emitent_send_list", false, kDravexStopped, false},
  };
  for (const DbPhase& phase : dravexDb) {
    for (const Turn& turn : turns) {
      const std::string trigger = phase.trigger;
      const Mode mode = turn.mode;
      for (const StopBy stop : {StopBy::Signal, StopBy::Manager}) {
        rows.push_back(
            {std::string("dravex, database ") + turn.name + " at " + phase.name +
                 (stop == StopBy::Signal ? ", SIGTERM" : ", zelk-sc stop"),
             Program::Dravex, stop, false,
             [trigger, mode](Rig& rig) { rig.Configure(rig.HostileServer(trigger, mode)); },
             hostileTurned, false, kDravexStopped, false, NothingLeft});
      }
    }
  }

  // dravex mailing a centre's data: every phase of the SMTP conversation.
  const std::pair<const char*, const char*> smtpPhases[] = {
      {"greeting", ""},
      {"EHLO", "ehlo "},
      {"MAIL", "mail from:"},
      {"RCPT", "rcpt to:"},
      {"DATA", "data\r\n"},
      {"message", "mime-version:"},
      {"end of data", "\r\n.\r\n"},
      {"QUIT", "quit\r\n"},
  };
  // A sender may keep the connection for the next mail and say QUIT only when it closes it, at
  // the stop: the mail sent is the phase then.
  const auto mailSentOrQuit = [](Rig& rig) {
    return WaitUntil(
        [&] { return rig.hostile->Turned() || rig.HasPart("successfully sent to address"); }, 60s);
  };
  int mailRow = 0;
  for (const auto& [phase, trigger] : smtpPhases) {
    for (const Turn& turn : turns) {
      const std::string t = trigger;
      const Mode mode = turn.mode;
      const int number = ++mailRow;
      rows.push_back({std::string("dravex, SMTP ") + turn.name + " at " + phase + ", SIGTERM",
                      Program::Dravex, StopBy::Signal, false,
                      [t, mode, number](Rig& rig) {
                        rig.hostile = std::make_unique<HostileProxy>(
                            test::EnvValue("ZELK_TEST_SMTP_HOST")
                                ? test::EnvValue("ZELK_TEST_SMTP_HOST")
                                : "127.0.0.1",
                            std::stoi(test::EnvValue("ZELK_TEST_SMTP_PORT")), t, mode);
                        rig.mailTo = "stop" + std::to_string(number) + "-" +
                                     std::to_string(::getpid()) + "@centre.test";
                        MailOneClient(rig, rig.hostile->port());
                      },
                      t == "quit\r\n" ? mailSentOrQuit : hostileTurned, false, kDravexStopped,
                      false, MailNotLost, std::chrono::seconds(5), Server::Smtp});
    }
  }

  // A host that takes the connection and never answers, for intavo's start and a dravex run.
  for (const Program program : {Program::Intavo, Program::Dravex}) {
    const bool intavo = program == Program::Intavo;
    rows.push_back(
        {std::string(intavo ? "intavo" : "dravex") + ", one silent database host, " +
             (intavo ? "starting" : "a run's connection") + ", SIGTERM",
         program, StopBy::Signal, false,
         [](Rig& rig) {
           rig.silent.push_back(std::make_unique<test::SilentListener>());
           rig.Configure("host=127.0.0.1 port=" + std::to_string(rig.silent.back()->port()) +
                         " dbname=web");
         },
         [intavo](Rig& rig) {
           return WaitUntil(
               [&] { return rig.Has(intavo ? kIntavoStarted : "Urgent thread started..."); }, 60s);
         },
         false, intavo ? abandonedConnecting : kDravexStopped, intavo, nullptr});
  }

  // dravex calling a centre over HTTP: a centre that takes the connection and never answers, and
  // the request and its answer held in every way.
  for (const Turn& turn : turns) {
    const Mode mode = turn.mode;
    rows.push_back({std::string("dravex, centre ") + turn.name + " at the request, SIGTERM",
                    Program::Dravex, StopBy::Signal, false,
                    [mode](Rig& rig) {
                      rig.centre = std::make_unique<test::CentreProcess>();
                      rig.hostile = std::make_unique<HostileProxy>("127.0.0.1", rig.centre->port(),
                                                                   "post ", mode);
                      rig.Configure(rig.db.ServerName());
                      OneLostCard(rig, rig.hostile->port());
                    },
                    hostileTurned, false, kDravexStopped, false, RequestStaysPending});
  }
  rows.push_back(
      {"dravex, centre silent at the connection, SIGTERM", Program::Dravex, StopBy::Signal, false,
       [](Rig& rig) {
         rig.silent.push_back(std::make_unique<test::SilentListener>());
         rig.Configure(rig.db.ServerName());
         OneLostCard(rig, rig.silent.back()->port());
       },
       [](Rig& rig) { return WaitUntil([&] { return rig.HasPart("Lost Card Requests"); }, 60s); },
       false, kDravexStopped, false, RequestStaysPending});

  // intavo taking a package from its mailbox: every phase of the POP3 conversation.
  const std::pair<const char*, const char*> pop3Phases[] = {
      {"greeting", ""}, {"CAPA", "capa\r\n"}, {"login", "auth "}, {"STAT", "stat\r\n"},
      {"UIDL", "uidl"}, {"RETR", "retr "},    {"DELE", "dele "},  {"QUIT", "quit\r\n"},
  };
  for (const auto& [phase, trigger] : pop3Phases) {
    for (const Turn& turn : turns) {
      const std::string t = trigger;
      const Mode mode = turn.mode;
      rows.push_back({std::string("intavo, POP3 ") + turn.name + " at " + phase + ", SIGTERM",
                      Program::Intavo, StopBy::Signal, true,
                      [t, mode](Rig& rig) { MailOnePackage(rig, t, mode); }, hostileTurned, false,
                      kIntavoFinished, false, LetterNotLost, std::chrono::seconds(5),
                      Server::Pop3});
    }
  }

  // The control socket: clients that connect and say nothing, send half a request, or never read
  // their answer do not hold a stop, whether it comes as a signal or through the socket itself.
  struct ControlPeer {
    const char* name;
    const char* request;
  };
  const ControlPeer controlPeers[] = {{"silent", ""}, {"trickling", "C"}, {"not reading", "QUERY"}};
  for (const Program program : {Program::Intavo, Program::Dravex}) {
    for (const ControlPeer& peer : controlPeers) {
      for (const StopBy stop : {StopBy::Signal, StopBy::Manager}) {
        const std::string request = peer.request;
        rows.push_back({std::string(program == Program::Intavo ? "intavo" : "dravex") +
                            ", control socket with 100 " + peer.name + " clients" +
                            (stop == StopBy::Signal ? ", SIGTERM" : ", zelk-sc stop"),
                        program, stop, false, [](Rig& rig) { rig.Configure(rig.db.ServerName()); },
                        [](Rig& rig) {
                          return WaitUntil(
                              [&] {
                                return rig.Up() &&
                                       rig.Has(rig.program == Program::Intavo
                                                   ? "Connection: ok"
                                                   : "Zelk Request Data Daemon started...");
                              },
                              60s);
                        },
                        false, program == Program::Intavo ? kIntavoFinished : kDravexStopped, false,
                        nullptr, std::chrono::seconds(5), Server::None,
                        [request](Rig& rig) {
                          for (int i = 0; i < 100; ++i) EXPECT_GE(rig.ControlClient(request), 0);
                        }});
      }
    }
  }

  // A value of 8 MB (within what a data file may hold) sent to a server that stops reading: the
  // send itself waits, with the rest of the value in the socket's buffers.
  rows.push_back(
      {"intavo, database not reading an 8 MB value, mid-package, SIGTERM", Program::Intavo,
       StopBy::Signal, true,
       [](Rig& rig) {
         rig.Configure(rig.HostileServer("clientlist_update", Mode::NotReading));
         const std::string data =
             "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
             "<ClientList EmitentID=\"12\" FilialNum=\"1\" VersionUtils=\"3.1\">"
             "<Client ID=\"7001\" Type=\"2\" Name=\"" +
             Letters(8 << 20) +
             "\" RptName=\"R\" EMail=\"c@example.org\" InBL=\"0\" MaxCrdNum=\"5\" "
             "SLALFlag=\"1\" SLINFlag=\"0\" MLALFlag=\"1\" MLINFlag=\"0\" TrnCount=\"3\"/>"
             "</ClientList>\r\n";
         (void)rig.DropPackage(12, rig.import, "ClientList", data);
       },
       hostileTurned, false, kIntavoFinished, false,
       [](Rig& rig) {
         EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
         EXPECT_EQ(rig.db.Scalar("SELECT count(*) FROM zelk.clients WHERE zelk_id = 7001"), "0");
         EXPECT_TRUE(rig.PackageWaits(Rig::Package())) << "kept for the next start";
       }});

  // 150 packages wait, each held by the database: the stop ends the one in work, and no other
  // package, nor a retry of one, starts after it; all of them wait for the next start.
  rows.push_back(
      {"intavo, 150 waiting packages, mid-package, SIGTERM", Program::Intavo, StopBy::Signal, true,
       [](Rig& rig) {
         rig.Configure(rig.db.ServerName());
         for (int i = 0; i < 150; ++i) (void)rig.DropPackage(1000 + i, rig.import);
         rig.Hold("LOCK TABLE zelk.emitents IN EXCLUSIVE MODE");
       },
       [](Rig& rig) { return WaitUntil([&] { return rig.Has(kPackageWaits); }, 60s); }, false,
       kIntavoFinished, false,
       [](Rig& rig) {
         EXPECT_EQ(rig.Count(kPackageWaits), 1) << "no package started after the stop";
         rig.Release();
         EXPECT_TRUE(WaitUntil([&] { return rig.ServiceSessionsGone(); }, 60s));
         EXPECT_EQ(rig.db.Scalar("SELECT count(*) FROM zelk.clients WHERE zelk_id IN (7001, 7002)"),
                   "0");
         int waiting = 0;
         for (int i = 0; i < 150; ++i) waiting += rig.PackageWaits(Rig::PackageOf(1000 + i));
         EXPECT_EQ(waiting, 150) << "every package waits for the next start";
       },
       std::chrono::seconds(30)});
  return rows;
}

class StopTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StopTable, TheServiceEndsInTimeAndLeavesNothingHalfWritten) {
  const Row row = Rows()[GetParam()];
  SCOPED_TRACE(row.name);
  Rig rig(row.sample);
  ZELK_REQUIRE_PG(rig.db);
  if (row.server == Server::Smtp) {
    ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT", "ZELK_TEST_SMTP_SPOOL");
  }
  if (row.server == Server::Pop3) {
    ZELK_REQUIRE_SERVER("pop3", "ZELK_TEST_POP3_PORT", "ZELK_TEST_POP3_MAILROOT",
                        "ZELK_TEST_POP3_PASS");
  }
  rig.program = row.program;
  row.setup(rig);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(test::RunProgram({rig.Binary(), "/INSTALL", "/SILENT"}).status, 0);
  if (row.lockHive) rig.LockHive();

  const auto spawned = std::chrono::steady_clock::now();
  const pid_t pid = test::SpawnWithOutputFile({rig.Binary()}, rig.dir / "out.txt");
  ASSERT_GT(pid, 0);
  int status = -1;
  bool ended = false;
  const auto end = [&] {
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  };
  const bool reached = !row.reach || row.reach(rig);
  EXPECT_TRUE(reached) << "never reached its state; journal: "
                       << ::testing::PrintToString(rig.Journal());
  if (row.meanwhile) row.meanwhile(rig);

  const std::string zelkSc = std::string(ZELK_BIN_DIR) + "/zelk-sc";
  auto asked = std::chrono::steady_clock::now();
  if (row.stop == StopBy::None) asked = spawned;
  if (row.stop == StopBy::Signal) ::kill(pid, SIGTERM);
  std::optional<test::ProgramResult> manager;
  if (row.stop == StopBy::Manager) {
    manager = test::RunProgram({zelkSc, "--wait", "60", "stop", rig.Name()});
    // zelk-sc says STOPPED only once the process is gone (it may not be reaped yet).
    EXPECT_TRUE(manager->out.find("STOPPED") == std::string::npos || WaitUntil(end, 1s))
        << "zelk-sc stop said STOPPED while the process lived: " << manager->out;
  }
  // Until the process is gone its manager says it is there; once it is gone, that it stopped.
  bool saidEarly = false;
  const bool gone = WaitUntil(
      [&] {
        if (end()) return true;
        const auto query = test::RunProgram({zelkSc, "query", rig.Name()});
        if (query.out.find("STATE : 1  STOPPED") == std::string::npos) return end();
        if (!WaitUntil(end, 1s)) saidEarly = true;
        return true;
      },
      60s);
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!end()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(saidEarly) << "zelk-sc query said STOPPED while the process lived";
  EXPECT_TRUE(gone && took < row.bound)
      << "the process did not end within " << row.bound.count() << " s (it took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms); journal: " << ::testing::PrintToString(rig.Journal());
  if (manager) {
    EXPECT_NE(manager->out.find("STOPPED"), std::string::npos) << manager->out << manager->err;
  }
  // What the manager says of the process's end is what happened: a stop ends with status 0 and
  // code 0; a process that its stop deadline ended, with 3 and 1053.
  const auto query = test::RunProgram({zelkSc, "query", rig.Name()});
  EXPECT_NE(query.out.find("STATE : 1  STOPPED"), std::string::npos) << query.out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    EXPECT_NE(query.out.find("WIN32_EXIT_CODE : 0  "), std::string::npos) << query.out;
  }
  if (row.stop != StopBy::None) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "; " << query.out << ReadBytes(rig.dir / "out.txt");
  }

  const auto lines = rig.Journal();
  if (!row.lastLine.empty()) {
    ASSERT_FALSE(lines.empty());
    if (row.lastIsPrefix) {
      EXPECT_EQ(lines.back().rfind(row.lastLine, 0), 0u) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines.back(), row.lastLine) << ::testing::PrintToString(lines);
    }
  }
  rig.proxy.reset();
  rig.hostile.reset();
  rig.smtp.reset();
  if (row.after) {
    row.after(rig);
  } else {
    // Whatever the row left, the service's sessions have ended with its process.
    NothingLeft(rig);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StopTable, ::testing::Range<std::size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = Rows()[info.param].name;
                           std::string out;
                           bool upper = true;
                           for (char c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) {
                               out += upper ? static_cast<char>(std::toupper(c)) : c;
                               upper = false;
                             } else {
                               upper = true;
                             }
                           }
                           return out;
                         });

}  // namespace
}  // namespace zelk
