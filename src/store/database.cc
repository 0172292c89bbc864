#include "store/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vigla {

Status SqliteError(sqlite3* db, int code, std::string_view doing) {
  const int primary = code & 0xff;
  ErrorCode ours = ErrorCode::kIo;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ours = ErrorCode::kUnavailable;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ours = ErrorCode::kProtocol;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error(ours, fmt::format("{}: {} (SQLite {})", doing, message, code));
}

Result<Database> Database::Open(const std::string& path, const Options& options) {
  if (!options.read_only) {
    // SQLite would create the file 0644; made here first, it is closed to
    // other users, and SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(ErrorCode::kIo, fmt::format("{} açılamadı: {}", path, std::strerror(errno)));
    ::close(fd);
  }
  sqlite3* db = nullptr;
  const int flags =
      (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Database database(db);
  if (opened != SQLITE_OK) return SqliteError(db, opened, "veritabanı açılamadı");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return database;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Database::Exec(std::string_view sql) {
  const std::string text(sql);
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return SqliteError(db_, code, "SQL çalıştırılamadı");
  return Status::Ok();
}

Result<std::string> Database::QueryText(std::string_view sql) {
  Result<Statement> statement = Statement::Prepare(*this, sql);
  if (!statement) return statement.error();
  Result<bool> row = statement->Step();
  if (!row) return row.error();
  return *row ? statement->Text(0) : std::string();
}

int64_t Database::Changes() const { return sqlite3_changes64(db_); }

Result<Statement> Statement::Prepare(Database& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int code = sqlite3_prepare_v3(db.Handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
  if (code != SQLITE_OK) return SqliteError(db.Handle(), code, "SQL hazırlanamadı");
  return Statement(db.Handle(), stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, std::string_view text) {
  const int code = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(db_, code, "değer bağlanamadı");
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  const int code = sqlite3_bind_int64(stmt_, index, value);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(db_, code, "değer bağlanamadı");
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  const int code = sqlite3_bind_double(stmt_, index, value);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(db_, code, "değer bağlanamadı");
  return *this;
}

Statement& Statement::BindNull(int index) {
  const int code = sqlite3_bind_null(stmt_, index);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(db_, code, "değer bağlanamadı");
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  // A null pointer would bind NULL rather than no bytes.
  const int code =
      sqlite3_bind_blob64(stmt_, index, bytes.data() != nullptr ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT);
  if (code != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(db_, code, "değer bağlanamadı");
  return *this;
}

Result<bool> Statement::Step() {
  if (bind_error_) {
    Status error = *std::exchange(bind_error_, std::nullopt);
    Reset();
    return error;
  }
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  Status error = SqliteError(db_, code, "SQL adımı başarısız");
  Reset();
  return error;
}

Status Statement::Run() {
  Result<bool> stepped = Step();
  while (stepped && *stepped) stepped = Step();
  Reset();
  return stepped ? Status::Ok() : stepped.error();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::Blob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::Changes() const { return sqlite3_changes64(db_); }
int64_t Statement::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Result<Transaction> Transaction::Begin(Database& db) {
  if (Status begun = db.Exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed COMMIT (a full disk) may leave the transaction open; a
  // ROLLBACK that finds none fails harmlessly.
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  Status committed = db_->Exec("COMMIT");
  if (committed.ok()) db_ = nullptr;
  return committed;
}

}  // namespace vigla
