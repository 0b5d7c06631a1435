// The applet as the host sees it: Tunlet.cpl loaded from a folder, asked through CPlApplet, listed
// and opened by zelk-control.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <filesystem>
#include <map>

#include "applet_fixture.h"
#include "base/codepage/codepage.h"
#include "common/uZelkExport_Constants.h"
#include "platform/applet/cpl.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// The child's exit code, -1 if it did not exit normally or the pipes could not be made, and its
// captured output and error streams.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] with extra environment entries and captures both output streams; argv[0] has to be
// a path, since execv searches no PATH.
Result RunProgram(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC closes the pipe ends in the child at exec; the copies that dup2 makes on 1 and 2 do
  // not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // setenv in the child changes only the child's environment, which execv passes on.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Result result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Both pipes are read together through poll so that neither can fill up and stall the child
  // while the other is read; the loop ends once both are closed.
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Closed streams are set to -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 (end of file) or less (error) closes that stream.
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1; a failed execv exits with 127.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each test gets its own folder with a fresh copy of the built Tunlet.cpl, so the language files
// written beside it stay within one test.
class HostTest : public AppletTest {
 protected:
  void SetUp() override {
    AppletTest::SetUp();
    folder_ = *dir_ / "cpl";
    fs::create_directories(folder_);
    fs::copy_file(std::string(ZELK_BIN_DIR) + "/Tunlet.cpl", folder_ + "/Tunlet.cpl");
  }

  void LanguageFile(const std::string& name, int id, const std::string& caption,
                    const std::string& help) {
    // Writes a language file in CP1251 with CRLF line ends: the language id under [TITLE], the
    // caption and the help under [WORDS].
    WriteFile(folder_ + "/" + name, cp::Utf8ToCp1251("[TITLE]\r\nrstrLangId=" + std::to_string(id) +
                                                     "\r\n[WORDS]\r\nrstrselfcaption=\"" + caption +
                                                     "\"\r\nrstrFormHelp=\"" + help + "\"\r\n"));
  }

  Result Control(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(ZELK_BIN_DIR) + "/zelk-control"};
    argv.insert(argv.end(), args.begin(), args.end());
    // zelk-control is pointed at the test's registry hive and uses the offscreen Qt platform, so
    // no display is needed.
    return RunProgram(argv, {{"ZELK_REGISTRY", hive_}, {"QT_QPA_PLATFORM", "offscreen"}});
  }

  std::string folder_;
};

TEST_F(HostTest, ListsTheAppletWithTheTextsOfItsLanguage) {
  // One line per applet: its index, file name, name and description, separated by tabs.
  Result r = Control({"--dir", folder_, "--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "0\tTunlet.cpl\tZelk Web Utils settings\tZelk Web Utils configuration utility\n");

  // The name is cut to 31 characters, the description to 63, never inside a character.
  const std::string long_name = "Настройка служб обмена Zelk Web Utils";  // 37 characters
  // The language file with id 25, chosen through CurrentLanguageId.
  LanguageFile("Tunlet_ru.ini", 25, long_name, "Утилита конфигурирования");
  Key(std::string(DBServerKey))->WriteInteger("CurrentLanguageId", 25);
  r = Control({"--dir", folder_, "--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // QString::left counts UTF-16 units, so the expected name is cut after 31 letters, not after 31
  // bytes of UTF-8.
  EXPECT_EQ(r.out, "0\tTunlet.cpl\t" + QString::fromStdString(long_name).left(31).toStdString() +
                       "\tУтилита конфигурирования\n");

  // A file that is no applet is reported and skipped.
  WriteFile(folder_ + "/Broken.cpl", "not a library");
  r = Control({"--dir", folder_, "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Broken.cpl"), std::string::npos);
  EXPECT_NE(r.out.find("\tTunlet.cpl\t"), std::string::npos);

  // Exit code 1 for an unknown applet, 2 for an unknown option.
  EXPECT_EQ(Control({"--dir", folder_, "NoSuchApplet"}).status, 1);
  EXPECT_EQ(Control({"--list", "--bogus"}).status, 2);
}

TEST_F(HostTest, TheLibraryAnswersThroughCPlApplet) {
  LanguageFile("Tunlet_en.ini", 9, "Zelk settings", "Configures the Zelk services");
  Key(std::string(DBServerKey))->WriteInteger("CurrentLanguageId", 9);
  void* library =
      ::dlopen((folder_ + "/Tunlet.cpl").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto applet = reinterpret_cast<cpl::CplAppletProc>(::dlsym(library, cpl::kCplAppletSymbol));
  ASSERT_NE(applet, nullptr);

  EXPECT_NE(applet(nullptr, cpl::CPL_INIT, 0, 0), 0);
  EXPECT_EQ(applet(nullptr, cpl::CPL_GETCOUNT, 0, 0), 1);
  // Nonzero ids are preset so the check sees them overwritten with zeros.
  cpl::CplInfo old{7, 7, 7, 0};
  EXPECT_EQ(applet(nullptr, cpl::CPL_INQUIRE, 0, reinterpret_cast<std::intptr_t>(&old)), 0);
  EXPECT_EQ(old.icon_id + old.name_id + old.info_id, 0);  // dynamic: ask anew
  cpl::NewCplInfo info;
  EXPECT_EQ(applet(nullptr, cpl::CPL_NEWINQUIRE, 0, reinterpret_cast<std::intptr_t>(&info)), 0);
  EXPECT_STREQ(info.name, "Zelk settings");
  EXPECT_STREQ(info.info, "Configures the Zelk services");
  ASSERT_NE(info.icon, nullptr);
  EXPECT_FALSE(static_cast<const QImage*>(info.icon)->isNull());
  // Index 1 is past the single applet, so the inquiry fails.
  EXPECT_NE(applet(nullptr, cpl::CPL_NEWINQUIRE, 1, reinterpret_cast<std::intptr_t>(&info)), 0);

  // Opening shows the settings form; "Отменить" closes it and writes nothing.
  EnsureApplication();
  QString title;
  // The handler finds the cancel button by its text and clicks it.
  OnNextModal([&](QWidget* form) {
    title = form->windowTitle();
    for (QPushButton* b : form->findChildren<QPushButton*>()) {
      if (b->text() == "Отменить") b->click();
    }
  });
  // DBLCLK with the data from NEWINQUIRE opens the form modally and returns once the form is
  // closed.
  EXPECT_EQ(applet(nullptr, cpl::CPL_DBLCLK, 0, info.data), 0);
  EXPECT_EQ(title, "Zelk settings");
  // Cancelling wrote no settings.
  EXPECT_FALSE(Key(std::string(DBServerKey))->ValueExists("ShemaWeb"));
  EXPECT_TRUE(fs::exists(folder_ + "/Tunlet_ru.ini"));  // written beside the library
  EXPECT_EQ(applet(nullptr, cpl::CPL_STOP, 0, info.data), 0);
  EXPECT_EQ(applet(nullptr, cpl::CPL_EXIT, 0, 0), 0);
  ::dlclose(library);
}

}  // namespace
}  // namespace zelk::test
