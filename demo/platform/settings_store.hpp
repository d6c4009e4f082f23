// The users' speech settings, kept in one SQLite database file under the demo's state folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

struct user_settings {
  std::string package;     // package short name, e.g. "espeak"
  std::string deployment;  // deployment id inside that package
  bool read_aloud = true;
  bool operator==(const user_settings&) const = default;
};

// One open database. Every statement is prepared once with bound parameters; user ids are stored
// and compared as they are given, byte for byte. Failures throw std::runtime_error.
class settings_store {
 public:
  // Opens (and on first use creates, with its schema) `dir`/settings.sqlite3; `dir` is created too.
  explicit settings_store(const std::filesystem::path& dir);
  ~settings_store();
  settings_store(const settings_store&) = delete;
  settings_store& operator=(const settings_store&) = delete;

  // The stored settings, or nullopt for a user never seen.
  std::optional<user_settings> find(std::string_view uid);
  // The stored settings; a user never seen is stored with `defaults` first.
  user_settings find_or_create(std::string_view uid, const user_settings& defaults);
  // Stores (inserts or replaces) the user's settings.
  void put(std::string_view uid, const user_settings& s);

  static constexpr const char* file_name = "settings.sqlite3";

 private:
  sqlite3_stmt* prepare(const char* sql);
  void fail(const char* what);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* insert_default_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

}  // namespace platform
