// Nothing mailed is lost, loaded twice, or loaded older over newer, whatever happens on the way: a
// random walk, from a printed seed, over mails of one to three package parts, checks of the
// mailbox with the package pass after them, restarts, kills (SIGKILL) of a check at any of its
// journal lines, a mailbox of our own that misbehaves (drops the session after RETR, refuses a
// DELE, gives the ids of deleted mails to new ones, has no UIDL or no TOP, never answers QUIT, with
// or without its deletions done), packages stamped older than one loaded or a few days ahead, and,
// as root, a disk that fills up and frees again. After each walk the intake is let settle and the
// outcome checked against the model of what was mailed: every package is loaded at most once, no
// package of an emitent and filial loads after a newer one, and each is loaded or lies in "Back"
// with its reason in the ledger; the mailbox is empty and no part of a save is left behind.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "../support/pop3peer.h"
#include "../support/stepchild.h"
#include "common/timefmt.h"
#include "import/ledger.h"
#include "import/uPop3Gateway.h"
#include "package_fixture.h"

namespace zelk::test {
namespace {

constexpr char kSubject[] = "ZelkOCData";

// A processor that appends the content of its data file (the package's id) to the file of loads,
// so that the loads of a killed child count too.
class RecordingProcessor : public IDataFileProcessor {
 public:
  RecordingProcessor(std::string Path, std::string Loads)
      : path_(std::move(Path)), loads_(std::move(Loads)) {}
  std::string DataFileName() const override { return "d.xml"; }
  void Execute() override {
    const std::string line = ReadFile(path_) + "\n";
    const int fd = ::open(loads_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      throw std::runtime_error("cannot record the load");
    }
    ::close(fd);
  }

 private:
  std::string path_;
  std::string loads_;
};

struct Part {
  std::string id;  // "pkg-N", the content of its data file
  std::string name;
  int emitent = 0;
  int filial = 0;
  std::string stamp;
  bool future = false;
  std::string zip;
};

std::string Base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string Mail(int number, const std::vector<Part>& parts) {
  std::string m = "From: Centre <c@oc.example>\nSubject: " + std::string(kSubject) +
                  "\nMessage-ID: <walk-" + std::to_string(number) +
                  "@oc.example>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
                  "boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nPackages.\n";
  for (const Part& p : parts) {
    m += "--b\nContent-Type: application/zip; name=\"" + p.name +
         "\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"" +
         p.name + "\"\n\n" + Base64(p.zip) + "\n";
  }
  return m + "--b--\n";
}

// The folders of one walk, on a small file system of their own when it has a disk.
struct Walk {
  fs::path root;
  fs::path import() const { return root / "Import"; }
  fs::path state() const { return root / "State"; }
  fs::path loads;
};

// The package zips that wait in the import folder or in "Temp".
std::size_t Waiting(const Walk& w) {
  std::size_t n = 0;
  for (const fs::path& folder : {w.import(), w.import() / "Temp"}) {
    for (const std::string& name : Names(folder))
      n += name.size() > 4 && name.substr(name.size() - 4) == ".zip" ? 1 : 0;
  }
  return n;
}

// The seed of the first walk: ZELK_WALK_SEED when set (to repeat a failed run), else new each run.
unsigned FirstSeed() {
  if (const char* given = std::getenv("ZELK_WALK_SEED"))
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

// The package thread of a start of the service: its gateway and its queue on a walk's folders.
struct Service {
  std::unique_ptr<TPop3Gateway> gateway;
  std::unique_ptr<TPackageManager> manager;
  // One pass of the package thread, which journals what leaves a pass and goes on.
  void Check() {
    (void)gateway->Receive();
    try {
      RunPass(*manager);
    } catch (const std::exception& e) {
      manager->LogError(e.what());
    }
  }
};

std::unique_ptr<Service> Start(const Walk& w, int Port, TLogEvent OnLog) {
  TPackageSetup setup;
  setup.Password = TestPassword();
  setup.GetDownloadOrder = [](std::int32_t, std::int32_t) { return 1; };
  const std::string loads = w.loads.string();
  setup.Processors.Register("InfoData", [loads](const std::string& Folder,
                                                const std::string& FileName, const TLogEvent&) {
    return std::make_unique<RecordingProcessor>(Folder + FileName, loads);
  });
  auto s = std::make_unique<Service>();
  s->gateway = std::make_unique<TPop3Gateway>(w.import().string() + "/");
  s->gateway->OnLog = OnLog;
  s->gateway->Host = "127.0.0.1";
  s->gateway->Port = static_cast<std::uint16_t>(Port);
  s->gateway->Username = "centre";
  s->gateway->Password = "secret";
  s->gateway->MailSubject = kSubject;
  s->gateway->StateFolder = w.state().string() + "/";
  s->gateway->Bounds.Response = std::chrono::seconds(1);  // a QUIT never answered
  s->manager = std::make_unique<TPackageManager>(w.import().string() + "/", std::move(setup));
  s->manager->OnLog = OnLog;
  s->manager->KeepStateIn(w.state().string() + "/");
  s->manager->DeleteTempDirs();
  return s;
}

// A check in a process of its own (see KilledCheck): the walk's root, the peer's port, the file of
// loads.
[[maybe_unused]] const bool kCheckChild =
    ServeStepChild("walk-check", [](const std::vector<std::string>& Args, const StepLine& Line) {
      Walk w;
      w.root = Args.at(0);
      w.loads = Args.at(2);
      Start(w, std::stoi(Args.at(1)), [&](const std::string& Msg, bool) { Line(Msg); })->Check();
    });

// A check in a child, killed after its journal line Line (when it gets that far).
void KilledCheck(const Walk& w, int Port, int Line) {
  int lines = 0;
  (void)RunStepChild("walk-check", {w.root.string(), std::to_string(Port), w.loads.string()},
                     [&](const std::string&) { return ++lines == Line; });
}

class PackageWalkTest : public ::testing::Test {
 protected:
  // One walk of Steps steps from Seed; Disk: the folders lie on a small file system that fills up
  // now and then.
  void RunWalk(unsigned Seed, int Steps, bool Disk);
};

void PackageWalkTest::RunWalk(unsigned Seed, int Steps, bool Disk) {
  SCOPED_TRACE("seed " + std::to_string(Seed) + (Disk ? " on a small disk" : ""));
  std::mt19937 random(Seed);
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  TempDir dir;
  Walk w;
  w.root = dir.path() / "disk";
  fs::create_directories(w.root);
  bool mounted = false;
  if (Disk) {
    mounted = ::mount("tmpfs", w.root.c_str(), "tmpfs", 0, "size=16m") == 0;
    if (!mounted) GTEST_SKIP() << "no tmpfs can be mounted here (not root?)";
  }
  struct Unmount {
    bool on;
    std::string path;
    ~Unmount() {
      if (on) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{mounted, w.root.string()};
  fs::create_directories(w.import());
  fs::create_directories(w.state());
  w.loads = dir.path() / "loads.txt";
  const fs::path filler = w.root / "filler";

  std::vector<std::string> log;
  const TLogEvent keep = [&](const std::string& Msg, bool) { log.push_back(Msg); };
  Pop3Peer peer;
  peer.Start();
  const int port = peer.Port();

  std::map<std::string, Part> parts;         // by id
  std::map<std::pair<int, int>, int> clock;  // minutes after the base stamp, per emitent and filial
  const LocalTime base = MakeLocalTime(2024, 1, 1, 12);
  int nextPart = 0, nextMail = 0;
  std::vector<std::string> story;
  std::unique_ptr<Service> service = Start(w, port, keep);
  Pop3Peer::Behaviour next;  // the mailbox's behaviour at the next check

  std::map<std::string, std::string> ids;  // the unique id of each mail

  for (int step = 0; step < Steps; ++step) {
    const int roll = static_cast<int>(random() % 100);
    if (roll < 35) {
      std::vector<Part> mail;
      const int count = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < count; ++k) {
        Part p;
        p.id = "pkg-" + std::to_string(nextPart++);
        p.emitent = 1 + static_cast<int>(random() % 2);
        p.filial = 1 + static_cast<int>(random() % 2);
        p.future = chance(8);
        int& minutes = clock[{p.emitent, p.filial}];
        // Mostly newer than the last of its emitent and filial, sometimes older.
        minutes += static_cast<int>(random() % 10) - 2;
        const LocalTime when =
            p.future ? Now() + std::chrono::hours(72) : base + std::chrono::minutes(minutes);
        p.stamp = FormatStamp(when);
        // The five characters after the filial are not read: they keep names apart.
        p.name = PackageName(p.emitent, p.filial, p.stamp, (p.id.substr(4) + "00000").substr(0, 5));
        const fs::path zip = dir.path() / (p.id + ".zip");
        MakeZip(zip, {{"XmlOrderList.xml", OrderFile({{"InfoData", {"d.xml"}}})}, {"d.xml", p.id}},
                TestPassword());
        p.zip = ReadFile(zip);
        mail.push_back(p);
        parts[p.id] = p;
      }
      const std::string message = Mail(nextMail++, mail);
      // Ids of deleted mails go to new ones: the first id of a small pool free in the box now.
      const std::vector<std::string> box = peer.Messages();
      std::string id;
      for (int k = 0;; ++k) {
        id = "id-" + std::to_string(k);
        bool used = false;
        for (const std::string& m : box) used |= ids[m] == id;
        if (!used) break;
      }
      ids[message] = id;
      peer.SetId(message, id);
      std::vector<std::string> now = box;
      now.push_back(message);
      peer.SetMessages(now);
      story.push_back("mail " + std::to_string(count) + " parts as " + id);
    } else if (roll < 65) {
      peer.SetBehaviour(next);
      service->Check();
      next = Pop3Peer::Behaviour{};
      story.push_back("check");
    } else if (roll < 72) {
      service = Start(w, port, keep);
      story.push_back("restart");
    } else if (roll < 84) {
      peer.SetBehaviour(next);
      next = Pop3Peer::Behaviour{};
      service.reset();
      const int line = 1 + static_cast<int>(random() % 60);
      KilledCheck(w, port, line);
      service = Start(w, port, keep);
      story.push_back("check killed at line " + std::to_string(line));
    } else if (roll < 90 || !mounted) {
      const std::vector<std::string> box = peer.Messages();
      switch (random() % 6) {
        case 0:
          next.dropAfterRetr = true;
          story.push_back("next: drop after RETR");
          break;
        case 1:
          if (!box.empty()) next.refuseDeleOf = {box[random() % box.size()]};
          story.push_back("next: a DELE refused");
          break;
        case 2:
          next.uidl = false;
          story.push_back("next: no UIDL");
          break;
        case 3:
          next.top = false;
          story.push_back("next: no TOP");
          break;
        case 4:
          next.silentQuit = true;
          next.silentQuitCommits = chance(50);
          story.push_back(std::string("next: QUIT never answered") +
                          (next.silentQuitCommits ? ", deletions done" : ""));
          break;
        default:
          next.dropAfterRetr = chance(50);
          next.top = chance(50);
          story.push_back("next: drop after RETR maybe, TOP maybe");
          break;
      }
    } else if (fs::exists(filler)) {
      fs::remove(filler);
      story.push_back("disk freed");
    } else {
      // Fills the disk to its last block.
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const std::string block(4096, 'f');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
      }
      if (fd >= 0) ::close(fd);
      story.push_back("disk full");
    }
  }

  // The intake settles: a well-kept mailbox, room on the disk, a start or two.
  fs::remove(filler);
  peer.SetBehaviour(Pop3Peer::Behaviour{});
  for (int round = 0; round < 6; ++round) {
    service = Start(w, port, keep);
    service->Check();
    if (peer.Messages().empty() && Waiting(w) == 0) break;
  }
  service.reset();

  // Against the model.
  std::map<std::string, int> loaded;
  std::vector<std::string> order;
  {
    std::istringstream in(ReadFile(w.loads));
    for (std::string line; std::getline(in, line);) {
      ++loaded[line];
      order.push_back(line);
    }
  }
  std::map<std::string, std::string> back;  // content -> name in Back
  for (const std::string& name : Names(w.import() / "Back"))
    back[ReadFile(w.import() / "Back" / name)] = name;
  std::map<std::string, std::string> reasons;  // digest of a zip in Back -> reason
  {
    const auto ledger = TIntakeLedger::Open(w.state().string() + "/");
    for (const TPackageRecord& r : ledger->Packages(100000))
      if (r.State == "back") reasons[r.Digest] = r.Reason;
  }
  std::map<std::pair<int, int>, std::string> newest;
  for (const std::string& id : order) {
    const Part& p = parts.at(id);
    std::string& last = newest[{p.emitent, p.filial}];
    EXPECT_GE(p.stamp, last) << id << " loaded after a newer package of its emitent and filial";
    last = std::max(last, p.stamp);
  }
  for (const auto& [id, p] : parts) {
    EXPECT_LE(loaded[id], 1) << id << " loaded twice";
    if (p.future) {
      EXPECT_EQ(loaded[id], 0) << id << " is stamped in the future and loaded";
    }
    if (loaded[id] == 1) continue;
    const auto kept = back.find(p.zip);
    if (kept == back.end()) {
      ADD_FAILURE() << id << " (" << p.name << ") is lost: neither loaded nor in Back";
      continue;
    }
    EXPECT_FALSE(reasons[DigestOf(p.zip)].empty())
        << id << " lies in Back as " << kept->second << " without its reason";
  }
  EXPECT_TRUE(peer.Messages().empty()) << peer.Messages().size() << " mails left in the mailbox";
  for (const std::string& folder : {std::string(), std::string("Back")}) {
    for (const std::string& name : Names(w.import() / folder))
      EXPECT_NE(name.rfind(kPartTempPrefix, 0), 0u) << "a part of a save left: " << name;
  }
  int kills = 0, unloaded = 0;
  for (const std::string& s : story) kills += s.rfind("check killed", 0) == 0 ? 1 : 0;
  for (const auto& entry : parts) unloaded += loaded[entry.first] == 0 ? 1 : 0;
  std::cout << "walk " << Seed << ": " << nextMail << " mails, " << parts.size() << " packages, "
            << order.size() << " loaded, " << unloaded << " in Back, " << kills << " kills\n";
  if (HasFailure() || std::getenv("ZELK_WALK_STORY") != nullptr) {
    for (const std::string& s : story) std::cout << "  step: " << s << "\n";
    for (const std::string& l : log) std::cout << "  log: " << l << "\n";
  }
}

TEST_F(PackageWalkTest, NothingIsLostLoadedTwiceOrOlderOverNewer) {
  const unsigned seed = FirstSeed();
  std::cout << "walks from seed " << seed << " (ZELK_WALK_SEED repeats them)\n";
  for (unsigned k = 0; k < 24 && !HasFailure(); ++k) RunWalk(seed + k, 16, false);
}

TEST_F(PackageWalkTest, OnADiskThatFillsUp) {
  const unsigned seed = FirstSeed();
  std::cout << "walks from seed " << seed << " (ZELK_WALK_SEED repeats them)\n";
  for (unsigned k = 0; k < 8 && !HasFailure() && !IsSkipped(); ++k) RunWalk(seed + k, 16, true);
}

}  // namespace
}  // namespace zelk::test
