/*
 * Wraps the SQLite C API in owning objects and turns its result codes into values that carry the
 * library's message. A Connection is opened first; statements are prepared on it, bound, stepped
 * and then read column by column, while a Transaction brackets them between BEGIN and COMMIT or
 * ROLLBACK. Reads check a value's storage class instead of letting SQLite convert it silently. A
 * Transaction keeps a pointer to its Connection object, which therefore must stay in place until
 * the transaction ends.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

namespace marlix::db {

namespace {

// sqlite3_errmsg describes the latest call on the handle, so this has to run before another call
// replaces the text. Without a handle only the general text for the code is left.
std::string message_of(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use one connection
  // at the same time. With URI, a path that starts with "file:" is read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The library hands out a handle even when the open fails; owning it at once closes it on every path.
  Connection connection(raw);
  if (rc != SQLITE_OK) return fail(message_of(raw, rc));
  if (const int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK) {
    return fail(message_of(raw, busy));
  }
  // SQLite keeps this setting per connection and normally starts with it off; without it the
  // FOREIGN KEY clauses of the schema would not be enforced.
  if (auto st = connection.execute("PRAGMA foreign_keys = ON"); !st) return fail(std::move(st.error()));
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // The v2 close tolerates statements that are not finalized yet: the handle lives on until the
  // last of them is gone, so a Statement destroyed after its Connection still finalizes correctly.
  if (db_) sqlite3_close_v2(db_);
}

// Runs the statements of the text in turn and stops at the first error; rows are dropped, as no
// callback is passed. SQLite allocates the message, so it is copied and then freed, which is also
// allowed for null.
Status Connection::execute(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  std::string text = message ? message : message_of(db_, rc);
  sqlite3_free(message);
  return fail(std::move(text));
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE. Other statements leave the
// number standing, so it has to be read right after the write it is meant for.
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::string Connection::error_text() const {
  return sqlite3_errmsg(db_);
}

// --- Statement ----------------------------------------------------------------------------------------------

Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed along, so the view needs no terminating zero. Only the first statement of
  // the text is compiled; the null tail argument means that text after it goes unnoticed.
  const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw, connection.handle());
  if (rc != SQLITE_OK) return fail(message_of(connection.handle(), rc));
  // An empty text or a mere comment compiles with SQLITE_OK but yields no statement.
  if (!raw) return fail("the statement text holds no statement");
  return stmt;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind_result(int rc) {
  if (rc == SQLITE_OK) return ok();
  return fail(message_of(db_, rc));
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // right afterwards.
  return bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::nullopt_t) {
  return bind_result(sqlite3_bind_null(stmt_, index));
}

// True means that a row is ready for the column readers, false that the statement has finished.
// Views read from the row before are invalid after this call.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_, rc));
}

// Steps to the end and discards rows, so a statement that returns some is still carried through.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return ok();
  }
}

// Needed before a statement is used again: SQLite refuses to bind while it is in mid-run, and
// bindings outlive a reset, so a parameter not bound the next time would keep its old value
// instead of being NULL.
void Statement::reset() {
  (void)sqlite3_reset(stmt_);  // repeats the error of the last step, which its caller has had already
  (void)sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The index is checked first because the name and type lookups need a real column. A NULL in
// column 4, file_name, gives "Invalid column type Null at index: 4, name: file_name".
tl::unexpected<std::string> Statement::column_type_error(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) {
    return fail("Invalid column index: " + std::to_string(column));
  }
  const char* name = sqlite3_column_name(stmt_, column);
  return fail(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, column)) +
              " at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
}

Result<std::string> Statement::text(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_) || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return column_type_error(column);
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so that it is the size of the text just returned; building
  // the string by length keeps zero bytes inside it.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!bytes) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // An index out of range is not mistaken for NULL: it falls through to text(), which reports it.
  if (column >= 0 && column < sqlite3_column_count(stmt_) && is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// Takes no REAL, not even 3.0, so a fraction cannot be cut off unnoticed.
Result<std::int64_t> Statement::integer(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_) || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return column_type_error(column);
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (column >= 0 && column < sqlite3_column_count(stmt_) && is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

Result<double> Statement::real(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return column_type_error(column);
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  // A whole number may be stored as INTEGER, so 5 reads as 5.0; beyond 2^53 in size the conversion
  // may round.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return column_type_error(column);
}

Result<std::optional<double>> Statement::optional_real(int column) const {
  if (column >= 0 && column < sqlite3_column_count(stmt_) && is_null(column)) return std::optional<double>();
  auto value = real(column);
  if (!value) return fail(std::move(value.error()));
  return std::optional<double>(*value);
}

// Goes through the view overload and assigns, so a string reused from row to row can keep its
// buffer. On an error `into` is left as it was.
Status Statement::read(int column, std::string& into) const {
  std::string_view view;
  if (auto st = read(column, view); !st) return st;
  into.assign(view);
  return ok();
}

Status Statement::read(int column, std::optional<std::string>& into) const {
  std::optional<std::string_view> view;
  if (auto st = read(column, view); !st) return st;
  if (!view) {
    into.reset();
  } else if (into) {
    into->assign(*view);
  } else {
    into.emplace(*view);
  }
  return ok();
}

// The view points into SQLite's memory and holds only until the statement is stepped, reset or
// finalized; a caller that needs the text for longer must copy it.
Status Statement::read(int column, std::string_view& into) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_) || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return column_type_error(column);
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  into = bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string_view();
  return ok();
}

// The view has the same short life as in the overload above. NULL and empty text stay apart: NULL
// clears `into`, empty text gives an empty view.
Status Statement::read(int column, std::optional<std::string_view>& into) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return column_type_error(column);
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) {
    into.reset();
    return ok();
  }
  if (type != SQLITE_TEXT) return column_type_error(column);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  into = bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string_view();
  return ok();
}

Status Statement::read(int column, std::int64_t& into) const {
  auto value = integer(column);
  if (!value) return fail(std::move(value.error()));
  into = *value;
  return ok();
}

Status Statement::read(int column, std::optional<std::int64_t>& into) const {
  auto value = optional_integer(column);
  if (!value) return fail(std::move(value.error()));
  into = *value;
  return ok();
}

Status Statement::read(int column, std::optional<double>& into) const {
  auto value = optional_real(column);
  if (!value) return fail(std::move(value.error()));
  into = *value;
  return ok();
}

// --- Transaction --------------------------------------------------------------------------------------------

Result<Transaction> Transaction::begin_deferred(Connection& connection) {
  // Takes no lock yet; the first read or write does, so a busy database can still show up later.
  if (auto st = connection.execute("BEGIN DEFERRED"); !st) return fail(std::move(st.error()));
  return Transaction(&connection);
}

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
  // Asks for the write lock at once, so a competing writer is waited for, or reported, here and
  // not at the first write.
  if (auto st = connection.execute("BEGIN IMMEDIATE"); !st) return fail(std::move(st.error()));
  return Transaction(&connection);
}

// Reached with a connection on paths without a successful commit. The result is dropped because a
// destructor cannot report it, and SQLite may already have rolled back by itself after some
// errors.
Transaction::~Transaction() {
  if (connection_) (void)connection_->execute("ROLLBACK");
}

Status Transaction::commit() {
  if (!connection_) return fail("the transaction has already ended");
  Status st = ok();
  if (commit_) {
    st = commit_->run();
    // Reset after failure as well as success, so the prepared COMMIT can run again; `st` already
    // holds the outcome.
    commit_->reset();
  } else {
    st = connection_->execute("COMMIT");
  }
  // A failed COMMIT (busy) leaves the transaction open; the destructor then rolls it back.
  if (st) connection_ = nullptr;
  return st;
}

}  // namespace marlix::db
