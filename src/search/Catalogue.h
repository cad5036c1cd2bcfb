// Catalogue: the index's SQLite database, through a small wrapper that
// turns every SQLite failure into a one-line message, and the schema of
// format version 1 (docs/index-format.md):
//
//   meta(key, value)            format 'quendle-index', version, seed_length,
//                               written_by
//   segments(id, residues, chains, first_chain)
//   files(name, segment, content, bytes, checksum)
//   sources(id, path)
//   chains(id, source, model, chain, length, residues, sequence, letters,
//          segment, start)      residues: the labels (Encode_Labels);
//                               start: the chain's first residue in its
//                               segment's files; id: index order from 1
//   chain_list                  a view: chains with their source's path
#ifndef QUENDLE_CATALOGUE_H
#define QUENDLE_CATALOGUE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace quendle {

class Sqlite_Statement {
public:
  Sqlite_Statement() = default;
  ~Sqlite_Statement();
  Sqlite_Statement(const Sqlite_Statement&) = delete;
  Sqlite_Statement& operator=(const Sqlite_Statement&) = delete;
  Sqlite_Statement(Sqlite_Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }

  void bind(int i, long long v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  void finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const;
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
  friend class Sqlite_Database;
  sqlite3_stmt* stmt_ = nullptr;
};

class Sqlite_Database {
public:
  Sqlite_Database() = default;
  ~Sqlite_Database() { close(); }
  Sqlite_Database(const Sqlite_Database&) = delete;
  Sqlite_Database& operator=(const Sqlite_Database&) = delete;

  // False with error() set when it cannot be opened.
  // `immutable` (read-only only): SQLite takes the file as one that never
  // changes while open, so it takes no locks and never checks for changes.
  // True of an index's catalogue: writers replace it by a rename, never
  // change it in place, and an open file keeps what it held.
  bool open(const std::string& path, bool writable, bool create, bool immutable = false);
  bool close();  // false when closing failed (error() says why)
  bool exec(const char* sql);
  bool prepare(const char* sql, Sqlite_Statement& statement);
  // Steps a statement with no result rows (an insert); resets it.
  bool run(Sqlite_Statement& statement);
  long long last_row_id() const { return sqlite3_last_insert_rowid(db_); }
  // The last failure: "SQLite: <message>".
  const std::string& error() const { return error_; }
  sqlite3* handle() const { return db_; }

private:
  bool Fail();
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The schema, meta rows and view of a new catalogue.
bool Create_Catalogue(Sqlite_Database& db, int seed_length, const std::string& written_by);

// Reads meta 'format' and 'version'; false with `error` a one-line reason
// when the database is no index, or one of another version.
bool Check_Catalogue_Version(Sqlite_Database& db, std::string& error);

// A meta value; empty when there is none.
std::string Meta_Value(Sqlite_Database& db, const char* key);

}  // namespace quendle

#endif
