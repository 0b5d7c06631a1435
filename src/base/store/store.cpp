#include "base/store/store.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/posix/file.h"
#include "base/posix/folder.h"

namespace zelk::store {

namespace {

// How long a connection retries against another connection's lock before giving up with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// When sqlite3_open_v2 cannot even allocate a handle, db stays null and there is no message to ask
// for.
std::string Reason(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

}  // namespace

namespace {

// Opens Path with SQLite; the file must be there already.
sqlite3* OpenFile(const std::string& Path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection unserialized: one thread at a time may use it.
  const int rc =
      sqlite3_open_v2(Path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The reason is read before closing, since it comes from the handle that close releases.
    const std::string reason = Reason(db);
    sqlite3_close_v2(db);
    throw StoreError(Path + ": open: " + reason);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

}  // namespace

std::int64_t Store::Version() {
  Statement version = Prepare("PRAGMA user_version");
  if (!version.Step()) Fail("reading the schema version");
  return version.Int(0);
}

void Store::Upgrade(const std::vector<std::string>& Schema) {
  const std::int64_t have = Version();
  // Example: a file at version 3 with five steps runs Schema[3] and Schema[4], ending at
  // user_version 5; a file at 6 is refused.
  if (have < 0 || static_cast<std::uint64_t>(have) > Schema.size())
    throw StoreError(path_ + ": schema version " + std::to_string(have) +
                     " is newer than this program knows (" + std::to_string(Schema.size()) + ")");
  for (std::size_t step = static_cast<std::size_t>(have); step < Schema.size(); ++step) {
    // The step and its version bump commit together, so the stored version always matches the
    // steps applied.
    Transaction t(*this);
    Exec(Schema[step]);
    Exec("PRAGMA user_version=" + std::to_string(step + 1));
    t.Commit();
  }
}

Store Store::Open(const std::string& Path, const std::vector<std::string>& Schema) {
  if (Schema.empty()) throw StoreError(Path + ": no schema given");
  // The file is opened here first rather than by SQLite, so that a FIFO or a device in its place is
  // refused before SQLite could wait on it, and so that a missing file is told from an emptied one.
  bool missing = false;
  try {
    // The descriptor closes at the end of this block; it is opened only to test what lies at Path.
    posix::UniqueFd fd = posix::OpenRegular(Path, O_RDWR | O_CLOEXEC);
  } catch (const posix::FileError& e) {
    if (e.code().value() != ENOENT) throw StoreError(Path + ": open: " + e.what());
    missing = true;
  }
  if (missing) {
    // A new store is built whole beside its place and then renamed into it, so that a store in its
    // place always has its schema: one found without is damaged, never taken for a new one.
    const std::string fresh = Path + ".new";
    // Leftovers of an interrupted build go first, or the O_EXCL create below would fail on them.
    posix::DiscardFile(fresh);
    posix::DiscardFile(fresh + "-journal");
    try {
      posix::UniqueFd fd = posix::OpenRegular(fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } catch (const posix::FileError& e) {
      throw StoreError(Path + ": create: " + e.what());
    }
    {
      // The scope closes the building connection before the rename, so the file renamed is
      // complete.
      Store building(OpenFile(fresh), fresh);
      building.Exec("PRAGMA synchronous=FULL");
      building.Upgrade(Schema);
    }
    if (::rename(fresh.c_str(), Path.c_str()) != 0)
      throw StoreError(Path + ": putting the new store in place: " + std::strerror(errno));
    // The folder holding Path is synced after the rename: "db" gives ".", "/db" gives "/",
    // "a/b/db" gives "a/b".
    const auto slash = Path.rfind('/');
    try {
      posix::SyncFolder(slash == std::string::npos ? "."
                        : slash == 0               ? "/"
                                                   : Path.substr(0, slash));
    } catch (const posix::FileError& e) {
      throw StoreError(Path + ": " + e.what());
    }
  }

  Store store(OpenFile(Path), Path);
  // A file that is not a database, or one damaged inside, is refused here, before anything reads
  // or writes its content.
  {
    // A sound file yields the single row "ok"; other rows are collected, joined by "; ", and
    // reading stops once more than 400 characters have gathered.
    Statement check = store.Prepare("PRAGMA integrity_check");
    std::string problems;
    while (check.Step()) {
      const std::string line = check.Text(0);
      if (line == "ok") continue;
      if (!problems.empty()) problems += "; ";
      problems += line;
      if (problems.size() > 400) break;
    }
    if (!problems.empty()) throw StoreError(Path + ": integrity check: " + problems);
  }
  // A store that Open put in place has run at least one step, because Schema is non-empty; version
  // 0 therefore means a file that lost or never had its schema.
  if (store.Version() == 0)
    throw StoreError(Path + ": holds no records at all (emptied or replaced?)");
  store.Exec("PRAGMA journal_mode=WAL");
  store.Exec("PRAGMA synchronous=FULL");
  store.Exec("PRAGMA foreign_keys=ON");
  store.Upgrade(Schema);
  store.created_ = missing;
  return store;
}

// The source is left with a null handle, so its destructor closes nothing.
Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      created_(other.created_) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    // This store's own connection is closed before it takes the other's.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    created_ = other.created_;
  }
  return *this;
}

Store::~Store() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Store::Fail(std::string_view Step) const {
  throw StoreError(path_ + ": " + std::string(Step) + ": " + Reason(db_));
}

void Store::Exec(std::string_view Sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view need not be.
  const std::string sql(Sql);
  char* message = nullptr;
  // All statements in Sql run in order until the first failure; SQLite's message is freed with
  // sqlite3_free.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message != nullptr ? message : Reason(db_);
    sqlite3_free(message);
    throw StoreError(path_ + ": " + reason);
  }
}

Statement Store::Prepare(std::string_view Sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in Sql is compiled; the rest is ignored.
  if (sqlite3_prepare_v2(db_, Sql.data(), static_cast<int>(Sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    Fail("preparing \"" + std::string(Sql.substr(0, 60)) + "\"");
  return Statement(*this, stmt);
}

std::int64_t Store::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

int Store::Changes() const {
  return sqlite3_changes(db_);
}

Transaction::Transaction(Store& store) : store_(store) {
  // The write lock is taken now, waiting up to the busy timeout, not at the first write.
  store_.Exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    store_.Exec("ROLLBACK");
  } catch (const StoreError&) {
    // SQLite has rolled back on its own (a failed COMMIT, an I/O error): nothing is left open.
  }
}

void Transaction::Commit() {
  // open_ clears only after COMMIT succeeds; a failed COMMIT leaves the destructor to try
  // ROLLBACK.
  store_.Exec("COMMIT");
  open_ = false;
}

Statement::Statement(Statement&& other) noexcept
    : store_(other.store_), stmt_(std::exchange(other.stmt_, nullptr)), done_(other.done_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    store_ = other.store_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    done_ = other.done_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::Restart() {
  // After the reset, the cleared bindings set every parameter back to NULL until bound again.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  done_ = false;
}

void Statement::BindInt(int Index, std::int64_t Value) {
  if (sqlite3_bind_int64(stmt_, Index, Value) != SQLITE_OK) store_->Fail("binding a value");
}

void Statement::BindText(int Index, std::string_view Value) {
  if (sqlite3_bind_text64(stmt_, Index, Value.data(), Value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    store_->Fail("binding a value");
}

void Statement::BindNull(int Index) {
  if (sqlite3_bind_null(stmt_, Index) != SQLITE_OK) store_->Fail("binding a value");
}

bool Statement::Step() {
  // After a false Step, the next Step reruns the statement with the values still bound, so Run can
  // be called again.
  if (done_) {
    sqlite3_reset(stmt_);  // runs again with the same values
    done_ = false;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  // The reset lets the statement be bound and stepped again after the failure is raised.
  sqlite3_reset(stmt_);
  store_->Fail("running \"" + std::string(sqlite3_sql(stmt_)).substr(0, 60) + "\"");
}

void Statement::Run() {
  while (Step()) {
  }
}

std::int64_t Statement::Int(int Col) const {
  return sqlite3_column_int64(stmt_, Col);
}

std::string Statement::Text(int Col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, Col));
  // The text is fetched before its length so the byte count is that of the text form; a NULL
  // column gives an empty string.
  return text != nullptr
             ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, Col)))
             : std::string();
}

bool Statement::IsNull(int Col) const {
  return sqlite3_column_type(stmt_, Col) == SQLITE_NULL;
}

}  // namespace zelk::store
