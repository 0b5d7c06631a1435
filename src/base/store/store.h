// The services' durable memory: one SQLite file per service, opened so that a committed change
// survives a crash of the process or the machine (WAL, synchronous=FULL), checked whole when it is
// opened, and never reset or rewritten from what could not be read. Every change of state goes
// through a Transaction, which takes the write lock at its start (BEGIN IMMEDIATE), so that a
// claim made in it holds against every other connection to the same file.
//
// Failures raise StoreError, whose text names the file, the step and SQLite's own reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::store {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement;

class Store {
 public:
  // Opens the file Path, creating it (mode 0600) when missing, refuses anything but a regular
  // file there, checks it whole (PRAGMA integrity_check) and brings its schema up to date:
  // Schema[i] takes user_version i to i + 1, each step in a transaction of its own. A file whose
  // user_version is beyond Schema was written by a newer program and is refused.
  // A file found empty, or with no schema, is damaged and refused: a store is put in place only
  // once built whole, so it is never taken for a new one.
  static Store Open(const std::string& Path, const std::vector<std::string>& Schema);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Runs one or more statements without parameters.
  void Exec(std::string_view Sql);
  Statement Prepare(std::string_view Sql);
  std::int64_t LastInsertId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int Changes() const;
  const std::string& path() const { return path_; }
  // True when Open made the file: the one moment to take over what an older program kept.
  bool Created() const { return created_; }

  // The text of a failure of Step on this store, with SQLite's reason.
  [[noreturn]] void Fail(std::string_view Step) const;

 private:
  Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  std::int64_t Version();
  void Upgrade(const std::vector<std::string>& Schema);

  sqlite3* db_ = nullptr;
  std::string path_;
  bool created_ = false;
};

// BEGIN IMMEDIATE on construction; rolled back when it goes without Commit().
class Transaction {
 public:
  explicit Transaction(Store& store);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Store& store_;
  bool open_ = true;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds Values to ?1 .. ?n, starting the statement afresh.
  template <class... A>
  Statement& Bind(const A&... Values) {
    Restart();
    int index = 0;
    (BindOne(++index, Values), ...);
    return *this;
  }
  // True when a row is ready; false when the statement is done.
  bool Step();
  // Steps to the end (an INSERT, UPDATE or DELETE).
  void Run();

  std::int64_t Int(int Col) const;
  std::string Text(int Col) const;
  bool IsNull(int Col) const;

 private:
  friend class Store;
  Statement(const Store& store, sqlite3_stmt* stmt) : store_(&store), stmt_(stmt) {}

  void Restart();
  void BindInt(int Index, std::int64_t Value);
  void BindText(int Index, std::string_view Value);
  void BindNull(int Index);

  template <class T>
  void BindOne(int Index, const T& Value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      BindNull(Index);
    } else if constexpr (std::is_same_v<T, bool>) {
      BindInt(Index, Value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      BindInt(Index, static_cast<std::int64_t>(Value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      BindText(Index, std::string_view(Value));
    } else {
      // std::optional of one of the above
      if (Value)
        BindOne(Index, *Value);
      else
        BindNull(Index);
    }
  }

  const Store* store_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool done_ = false;
};

}  // namespace zelk::store
