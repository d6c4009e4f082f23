/*
 * Keeps one row of settings per user in an SQLite file. The constructor opens the database,
 * creates the table and prepares three statements that are reused for the store's lifetime. Each
 * use binds, steps and, through statement_use, resets its statement, so the next call finds it
 * ready. Since the statements are shared state, two calls must not run at the same time. SQLite
 * failures leave as exceptions, through fail once the database is open.
 */
#include "demo/platform/settings_store.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace platform {

namespace {

// Resets a statement when a use of it ends, however it ends.
struct statement_use {
  sqlite3_stmt* s;
  // sqlite3_reset keeps the bound values, so they are cleared separately.
  ~statement_use() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

std::string column_text(sqlite3_stmt* s, int i) {
  // The text is fetched before its byte count, the order SQLite asks for, as the fetch may convert
  // the value. Using the count keeps embedded zero bytes; NULL becomes an empty string.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

settings_store::settings_store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string file = (dir / file_name).string();
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails: the message is copied from it
    // first, then it is closed. It is null when memory ran out.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("open " + file + ": " + message);
  }
  // Waits up to two seconds for a lock held by another connection before reporting busy.
  sqlite3_busy_timeout(db_, 2000);
  sqlite3_stmt* schema = prepare(
      "CREATE TABLE IF NOT EXISTS user_settings ("
      " uid TEXT PRIMARY KEY NOT NULL,"
      " package TEXT NOT NULL,"
      " deployment TEXT NOT NULL,"
      " read_aloud INTEGER NOT NULL)");
  // The table must exist before the statements below are prepared, because preparing resolves its
  // name and columns. The schema statement is finalized before fail can run, as fail does not know
  // it and an open statement would keep sqlite3_close from closing.
  int rc = sqlite3_step(schema);
  sqlite3_finalize(schema);
  if (rc != SQLITE_DONE) fail("create schema");
  select_ = prepare("SELECT package, deployment, read_aloud FROM user_settings WHERE uid = ?1");
  insert_default_ = prepare(
      "INSERT INTO user_settings (uid, package, deployment, read_aloud) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT (uid) DO NOTHING");
  upsert_ = prepare(
      "INSERT INTO user_settings (uid, package, deployment, read_aloud) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT (uid) DO UPDATE SET package = excluded.package, deployment = excluded.deployment,"
      " read_aloud = excluded.read_aloud");
}

settings_store::~settings_store() {
  // Statements go before the connection: sqlite3_close refuses to close while any is left.
  sqlite3_finalize(select_);
  sqlite3_finalize(insert_default_);
  sqlite3_finalize(upsert_);
  sqlite3_close(db_);
}

void settings_store::fail(const char* what) {
  // Copied first, because closing the database below frees the message. Finalizing a null
  // statement does nothing, so it does not matter how many were prepared.
  std::string message = std::string(what) + ": " + sqlite3_errmsg(db_);
  if (!select_ || !insert_default_ || !upsert_) {  // still in the constructor: no destructor will run
    sqlite3_finalize(select_);
    sqlite3_finalize(insert_default_);
    sqlite3_finalize(upsert_);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  throw std::runtime_error(message);
}

sqlite3_stmt* settings_store::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  // fail throws, so a statement that is returned was prepared successfully.
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail("prepare");
  return s;
}

std::optional<user_settings> settings_store::find(std::string_view uid) {
  statement_use use{select_};
  sqlite3_bind_text(select_, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(select_);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail("read settings");
  // The columns are copied into strings before the statement is reset on return, which would
  // invalidate SQLite's own buffers.
  return user_settings{column_text(select_, 0), column_text(select_, 1), sqlite3_column_int(select_, 2) != 0};
}

namespace {
void bind_settings(sqlite3_stmt* s, std::string_view uid, const user_settings& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the views need not outlive this call. The
  // numbers match ?1 to ?4 in both INSERT statements.
  sqlite3_bind_text(s, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, v.package.data(), static_cast<int>(v.package.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, v.deployment.data(), static_cast<int>(v.deployment.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 4, v.read_aloud ? 1 : 0);
}
}  // namespace

user_settings settings_store::find_or_create(std::string_view uid, const user_settings& defaults) {
  {
    // Inserting first and letting a conflict do nothing serves new and known users alike, with no
    // gap between a check and an insert. The block ends this use, so the insert is reset before
    // find runs.
    statement_use use{insert_default_};
    bind_settings(insert_default_, uid, defaults);
    if (sqlite3_step(insert_default_) != SQLITE_DONE) fail("store default settings");
  }
  auto found = find(uid);
  if (!found) throw std::runtime_error("settings vanished after they were stored");
  return *found;
}

void settings_store::put(std::string_view uid, const user_settings& s) {
  // Inserts the row or overwrites all three settings of an existing one, so the caller has to pass
  // complete settings.
  statement_use use{upsert_};
  bind_settings(upsert_, uid, s);
  if (sqlite3_step(upsert_) != SQLITE_DONE) fail("store settings");
}

}  // namespace platform
