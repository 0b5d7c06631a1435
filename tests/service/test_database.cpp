// The service database and the control channel's messages, without a service process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fixture.h"
#include "platform/service/channel.h"
#include "platform/service/database.h"

namespace zelk::svc::test {
namespace {

// The cases show names of ASCII letters, digits, dot, dash and underscore, not starting with a
// dot, 1 to 80 characters; PathsOf throws rather than build a path from any other name.
TEST(ServiceName, OnlySafeNamesAreValid) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"DravexService", true}, {"srvIntavo", true}, {"a.b-c_1", true}, {"", false},
      {".hidden", false},      {"../etc", false},   {"a/b", false},    {"with space", false},
      {"Имя", false},          {"x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidServiceName(c.name), c.valid) << c.name;
  EXPECT_TRUE(IsValidServiceName(std::string(80, 'a')));
  EXPECT_FALSE(IsValidServiceName(std::string(81, 'a')));
  EXPECT_THROW(PathsOf("/tmp", "../x"), ServiceError);
}

// Reuses ServiceTest only for its private scm_dir_ and environment.
class Database : public ServiceTest {};

// Lookups ignore case while the entry keeps the spelling it was added with; the run folder path
// uses the lowercase name.
TEST_F(Database, EntriesRoundTripAndNamesIgnoreCase) {
  CreateDatabase(scm_dir_);
  const ServiceEntry entry{"DravexService", "ZelkRequestDataService", "/opt/zelk/dravex",
                           kAcceptStop | kAcceptPauseContinue};
  AddEntry(scm_dir_, entry);
  for (const char* spelling : {"DravexService", "dravexservice", "DRAVEXSERVICE"}) {
    const auto read = ReadEntry(scm_dir_, spelling);
    ASSERT_TRUE(read) << spelling;
    EXPECT_EQ(read->name, "DravexService");
    EXPECT_EQ(read->display_name, "ZelkRequestDataService");
    EXPECT_EQ(read->program, "/opt/zelk/dravex");
    EXPECT_EQ(read->controls_accepted, kAcceptStop | kAcceptPauseContinue);
  }
  EXPECT_EQ(PathsOf(scm_dir_, "DravexService").socket, scm_dir_ + "/dravexservice.run/sock");

  // A name differing only in case counts as the same service and is refused with ServiceExists.
  try {
    AddEntry(scm_dir_, ServiceEntry{"DRAVEXSERVICE", "other", "/bin/true", kAcceptStop});
    FAIL() << "a second entry of the same name was accepted";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), ErrorCode::ServiceExists);
  }
  EXPECT_FALSE(ReadEntry(scm_dir_, "srvIntavo"));
  // RemoveEntry accepts any spelling and reports whether an entry was there: true once, false
  // after.
  EXPECT_TRUE(RemoveEntry(scm_dir_, "dravexservice"));
  EXPECT_FALSE(RemoveEntry(scm_dir_, "DravexService"));
  EXPECT_FALSE(ReadEntry(scm_dir_, "DravexService"));
  // Nothing but the folder itself is left: no temporary files.
  EXPECT_TRUE(std::filesystem::is_empty(scm_dir_));
}

TEST_F(Database, AControlsAcceptedThatIsNoCountAcceptsNothing) {
  CreateDatabase(scm_dir_);
  const std::string file = PathsOf(scm_dir_, "A").entry;
  // Each round adds the entry and then rewrites its file by hand; a negative, over 32-bit,
  // non-numeric or empty count reads as 0 rather than failing the read.
  for (const char* stored : {"-1", "4294967296", "x", ""}) {
    AddEntry(scm_dir_, ServiceEntry{"A", "A", "/bin/true", kAcceptStop});
    std::ofstream(file, std::ios::trunc) << "Name=A\nDisplayName=A\nProgram=/bin/true\n"
                                         << "ControlsAccepted=" << stored << "\n";
    const auto read = ReadEntry(scm_dir_, "A");
    ASSERT_TRUE(read) << stored;
    EXPECT_EQ(read->controls_accepted, 0u) << stored;
    ASSERT_TRUE(RemoveEntry(scm_dir_, "A"));
  }
}

TEST_F(Database, EntryTextCannotInjectFields) {
  CreateDatabase(scm_dir_);
  // A newline inside a field is refused at AddEntry, so it cannot add a line to the file, and
  // nothing is written.
  EXPECT_THROW(AddEntry(scm_dir_, ServiceEntry{"A", "x\nProgram=/bin/sh", "/bin/true", 1}),
               ServiceError);
  EXPECT_FALSE(ReadEntry(scm_dir_, "A"));
}

// An entry is a few short lines. One grown far beyond that (by whoever wrote the folder) is refused
// as it is read, root reading it, with the reason, and is never taken in whole; an entry with a
// long environment still reads.
TEST_F(Database, AnEntryFarLongerThanAnyEntryIsRefusedNotRead) {
  CreateDatabase(scm_dir_);
  AddEntry(scm_dir_, ServiceEntry{"Long",
                                  "Long",
                                  "/bin/true",
                                  kAcceptStop,
                                  "",
                                  0,
                                  {"ZELK_LONG=" + std::string(4000, 'v')}});
  const auto read = ReadEntry(scm_dir_, "Long");
  ASSERT_TRUE(read);
  // 10 characters of "ZELK_LONG=" plus the 4000 'v's give 4010.
  EXPECT_EQ(read->environment.at(0).size(), 4010u);

  AddEntry(scm_dir_, ServiceEntry{"Huge", "Huge", "/bin/true", kAcceptStop});
  const std::string file = PathsOf(scm_dir_, "Huge").entry;
  std::ofstream(file, std::ios::app) << "Environment=PAD=" << std::string(1 << 20, 'x') << "\n";
  // The reason text the refusal must carry, taken from the system's message for EFBIG.
  const std::string tooLarge = std::generic_category().message(EFBIG);
  try {
    (void)ReadEntry(scm_dir_, "Huge");
    ADD_FAILURE() << "an entry of 1 MB was read";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), ErrorCode::SystemError);
    EXPECT_THAT(e.what(), ::testing::HasSubstr(file));
    EXPECT_THAT(e.what(), ::testing::HasSubstr(tooLarge));
  }
  // What the administrator sees.
  const auto query = RunProgram({ZelkSc(), "query", "Huge"});
  // zelk-sc ends with status 1 and prints code 1359 with the same reason.
  EXPECT_EQ(query.status, 1);
  EXPECT_THAT(query.err, ::testing::HasSubstr("[SC] OpenService FAILED 1359: "));
  EXPECT_THAT(query.err, ::testing::HasSubstr(tooLarge));
  EXPECT_TRUE(RemoveEntry(scm_dir_, "Huge"));
}

// Two pipes order the steps: the child reports on ready once it holds the lock and keeps it until
// release reaches end-of-file.
TEST_F(Database, TheLockNamesItsLiveHolderAndIsFreedWhenItDies) {
  CreateDatabase(scm_dir_);
  CreateRunFolder(PathsOf(scm_dir_, name_));
  const std::string lock = PathsOf(scm_dir_, name_).lock;
  EXPECT_EQ(LockHolder(lock), 0);  // no file at all
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    try {
      InstanceLock held(lock);
      char byte = 1;
      (void)::write(ready[1], &byte, 1);
      (void)::read(release[0], &byte, 1);
    } catch (...) {
    }
    // _exit, so the forked child runs none of the test framework's exit handling; the catch-all
    // keeps an exception from escaping into it.
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child holds the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(LockHolder(lock), child);
  // Probing did not take the lock: the holder still has it.
  EXPECT_EQ(LockHolder(lock), child);
  ::close(release[0]);
  ::close(release[1]);  // the child reads end-of-file and ends
  // After waitpid the child has ended and been reaped, so the lock must read as free.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(LockHolder(lock), 0);
  // Constructing succeeds only because no process holds the lock now.
  InstanceLock mine(lock);  // free again
}

TEST(Channel, MessagesRoundTripAndGarbageIsRejected) {
  // Every control, with and without a deadline, must decode to exactly what was encoded.
  for (Control c : {Control::Stop, Control::Pause, Control::Continue, Control::Interrogate}) {
    for (const std::optional<std::int64_t> deadline :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{123456789}}) {
      const auto request = DecodeRequest(EncodeRequest(Request{true, c, deadline}));
      ASSERT_TRUE(request);
      EXPECT_TRUE(request->is_control);
      EXPECT_EQ(request->control, c);
      EXPECT_EQ(request->deadline, deadline);
    }
  }
  // A QUERY request decodes as a request that is not a control.
  ASSERT_TRUE(DecodeRequest("QUERY"));
  EXPECT_FALSE(DecodeRequest("QUERY")->is_control);

  Reply reply;
  reply.status = {State::Paused, kAcceptStop | kAcceptPauseContinue, 4242};
  const auto back = DecodeReply(EncodeReply(reply));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ok);
  EXPECT_EQ(back->status.current_state, State::Paused);
  // kAcceptStop | kAcceptPauseContinue comes back as 3.
  EXPECT_EQ(back->status.controls_accepted, 3u);
  EXPECT_EQ(back->status.process_id, 4242);

  Reply error;
  error.ok = false;
  error.error = ErrorCode::CannotAcceptControl;
  const auto back_error = DecodeReply(EncodeReply(error));
  ASSERT_TRUE(back_error);
  EXPECT_FALSE(back_error->ok);
  EXPECT_EQ(back_error->error, ErrorCode::CannotAcceptControl);

  // Refused: no number, control numbers 0 and 5, a bare word, BY with no number, a non-number or a
  // negative one, AT instead of BY, and a token too many.
  for (const char* bad :
       {"", "CONTROL", "CONTROL 0", "CONTROL 5", "CONTROL x", "STOP", "CONTROL 1 BY",
        "CONTROL 1 BY x", "CONTROL 1 BY -5", "CONTROL 1 AT 5", "CONTROL 1 BY 5 6"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  // Besides empty and truncated replies, states 0 and 8 in a STATUS reply are refused.
  for (const char* bad : {"", "STATUS", "STATUS 0 0 1", "STATUS 8 0 1", "ERROR"}) {
    EXPECT_FALSE(DecodeReply(bad)) << bad;
  }
}

TEST(States, NamesAndPendingStates) {
  EXPECT_STREQ(StateName(State::Running), "RUNNING");
  EXPECT_STREQ(StateName(State::Paused), "PAUSED");
  EXPECT_STREQ(StateName(State::StartPending), "START_PENDING");
  // A value that names no state gives UNKNOWN.
  EXPECT_STREQ(StateName(static_cast<State>(0)), "UNKNOWN");
  int pending = 0;
  // Of the states 1 to 7, four count as pending.
  for (unsigned s = 1; s <= 7; ++s) pending += IsPending(static_cast<State>(s));
  EXPECT_EQ(pending, 4);
}

}  // namespace
}  // namespace zelk::svc::test
