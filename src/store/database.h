#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vigla {

// One SQLite connection. Every failure comes back as a Status whose message
// carries SQLite's own text; nothing throws. A connection is used by one
// thread at a time (its owner's lock sees to that).
class Database {
 public:
  struct Options {
    bool read_only = false;
    // How long a statement waits for another connection's lock before it
    // fails: a reader never waits for the writer in WAL mode, but the
    // writer may meet a checkpoint of another connection.
    int busy_timeout_ms = 5000;
  };

  // Opens (a writer creates, mode 0600) the database at path.
  static Result<Database> Open(const std::string& path, const Options& options);

  // No connection; what a closed one becomes.
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that take no parameters.
  Status Exec(std::string_view sql);
  // The first column of the first row of a statement without parameters, as
  // text; empty when there is no row.
  Result<std::string> QueryText(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  sqlite3* Handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

// The Status of a failed SQLite call: kIo with SQLite's message, what it
// was doing and the result code; kUnavailable for a database that another
// connection holds locked (SQLITE_BUSY, SQLITE_LOCKED); kProtocol for a
// file that is not a database or is damaged (SQLITE_NOTADB, SQLITE_CORRUPT).
Status SqliteError(sqlite3* db, int code, std::string_view doing);

// A prepared statement of one connection. Parameters are bound by their
// index, starting at 1; values are never spliced into the SQL text.
class Statement {
 public:
  static Result<Statement> Prepare(Database& db, std::string_view sql);

  // Holds no statement until one is moved in.
  Statement() = default;

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, double value);
  Statement& BindNull(int index);
  // Bytes kept as they are (a BLOB), whatever they hold.
  Statement& BindBlob(int index, std::string_view bytes);

  // The next row: true while there is one, false when the statement is done.
  Result<bool> Step();
  // Runs a statement that returns no rows (or whose rows do not matter),
  // then resets it for the next use.
  Status Run();
  // Makes the statement ready to run again; bound values are cleared.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  // Rows changed by the connection's last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // The rowid of the connection's last INSERT.
  int64_t LastInsertId() const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The first failure of a Bind, reported by the next Step or Run.
  std::optional<Status> bind_error_;
};

// BEGIN IMMEDIATE on construction (the write lock is taken at once, so a
// transaction never fails half-way for a lock another writer took);
// rolled back unless Commit succeeds.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status Commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}

  Database* db_;
};

}  // namespace vigla
