/*
 * Opens the index's SQLite catalogue, fills a new one with its schema and meta rows, and checks
 * the format and version of an existing one. Sqlite_Database owns the connection and keeps the
 * text of its last failure; Sqlite_Statement owns one prepared statement, which prepare() fills
 * in. A caller opens, prepares, binds from 1, then steps and reads columns from 0, or hands the
 * statement to run() when no rows are wanted. Statements must be finalized before their database
 * closes, or close() reports failure.
 */
#include "search/Catalogue.h"

#include "search/Index_Format.h"

namespace quendle {

Sqlite_Statement::~Sqlite_Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

std::string Sqlite_Statement::text(int column) const {
  // The text is fetched before the byte count, because fetching it may convert the value and the
  // count must be that of the converted form. An SQL NULL gives a null pointer and so an empty
  // string.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

bool Sqlite_Database::open(const std::string& path, bool writable, bool create, bool immutable) {
  close();
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (create) flags |= SQLITE_OPEN_CREATE;
  // Without SQLite's own mutex on the connection, two threads must not use this object at the same
  // time.
  flags |= SQLITE_OPEN_NOMUTEX;
  std::string name = path;
  if (immutable && !writable) {
    // A URI: the path percent-encoded where a URI reads a byte otherwise.
    static const char kHex[] = "0123456789ABCDEF";
    // "file://" and an absolute path: an empty authority, whatever the path's start.
    name = path.compare(0, 1, "/") == 0 ? "file://" : "file:";
    for (unsigned char c : path) {
      // A bare '?' would start the URI's query and '#' its fragment; '?' (0x3F) becomes %3F.
      if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
        name += '%';
        name += kHex[c >> 4];
        name += kHex[c & 15];
      } else {
        name += static_cast<char>(c);
      }
    }
    name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still hands back a handle, so its message is read and the handle
    // closed; it is null when none could be allocated.
    error_ = db_ ? sqlite3_errmsg(db_) : "cannot open the database";
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  // A file that is no database at all fails here rather than at first use.
  return exec("SELECT count(*) FROM sqlite_schema");
}

bool Sqlite_Database::close() {
  if (!db_) return true;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    // The plain close leaves the connection open while statements are unfinished; this one lets
    // SQLite free it after the last of them is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  db_ = nullptr;
  return true;
}

bool Sqlite_Database::Fail() {
  error_ = sqlite3_errmsg(db_);
  return false;
}

bool Sqlite_Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error_ = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Sqlite_Database::prepare(const char* sql, Sqlite_Statement& statement) {
  if (statement.stmt_) sqlite3_finalize(statement.stmt_);
  statement.stmt_ = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement.stmt_, nullptr) != SQLITE_OK) return Fail();
  return true;
}

bool Sqlite_Database::run(Sqlite_Statement& statement) {
  const int rc = statement.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    // The message is copied before the reset, a further call on the connection that may replace
    // it.
    Fail();
    statement.reset();
    return false;
  }
  statement.reset();
  return true;
}

bool Create_Catalogue(Sqlite_Database& db, int seed_length, const std::string& written_by) {
  static const char kSchema[] =
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE segments(id INTEGER PRIMARY KEY, residues INTEGER NOT NULL, chains INTEGER NOT NULL,"
      " first_chain INTEGER NOT NULL);"
      "CREATE TABLE files(name TEXT PRIMARY KEY, segment INTEGER NOT NULL REFERENCES segments(id),"
      " content TEXT NOT NULL, bytes INTEGER NOT NULL, checksum TEXT NOT NULL);"
      "CREATE TABLE sources(id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
      "CREATE TABLE chains(id INTEGER PRIMARY KEY, source INTEGER NOT NULL REFERENCES sources(id),"
      " model INTEGER NOT NULL, chain TEXT NOT NULL, length INTEGER NOT NULL, residues TEXT NOT NULL,"
      " sequence TEXT NOT NULL, letters TEXT NOT NULL, segment INTEGER NOT NULL REFERENCES segments(id),"
      " start INTEGER NOT NULL);"
      "CREATE VIEW chain_list AS SELECT chains.id AS id, sources.path AS source, model, chain, length,"
      " residues, sequence, letters FROM chains JOIN sources ON sources.id = chains.source;";
  // Fails on a database that already has these tables. No transaction is begun here, so a caller
  // that wants schema and meta rows to land together begins one first.
  if (!db.exec(kSchema)) return false;
  Sqlite_Statement meta;
  if (!db.prepare("INSERT INTO meta(key, value) VALUES(?, ?)", meta)) return false;
  const std::string rows[4][2] = {{"format", kIndexFormatName},
                                  {"version", std::to_string(kIndexFormatVersion)},
                                  {"seed_length", std::to_string(seed_length)},
                                  {"written_by", written_by}};
  for (const auto& row : rows) {
    meta.bind(1, row[0]);
    meta.bind(2, row[1]);
    if (!db.run(meta)) return false;
  }
  return true;
}

std::string Meta_Value(Sqlite_Database& db, const char* key) {
  Sqlite_Statement s;
  // A failed query and a missing key both give an empty string.
  if (!db.prepare("SELECT value FROM meta WHERE key = ?", s)) return {};
  s.bind(1, std::string(key));
  return s.step() == SQLITE_ROW ? s.text(0) : std::string();
}

bool Check_Catalogue_Version(Sqlite_Database& db, std::string& error) {
  Sqlite_Statement s;
  if (!db.prepare("SELECT value FROM meta WHERE key = 'format'", s) || s.step() != SQLITE_ROW ||
      s.text(0) != kIndexFormatName) {
    error = "not an index (its catalogue names no quendle-index format)";
    return false;
  }
  const std::string version = Meta_Value(db, "version");
  // Versions are compared as text, so "01" does not match 1.
  if (version != std::to_string(kIndexFormatVersion)) {
    error = "index format version " + (version.empty() ? std::string("unknown") : version) +
            "; this program reads version " + std::to_string(kIndexFormatVersion);
    return false;
  }
  return true;
}

}  // namespace quendle
