#pragma once
// A thin RAII layer over SQLite's C API for the recording file: a connection
// and a prepared statement, each closing what it owns, and one error type
// that carries SQLite's result code and the operating system's own words for
// an I/O failure ("No space left on device", "Permission denied").
//
// Not thread safe: a connection and its statements are used by one thread at
// a time (the recording journal's writer thread, or the caller of a reader
// function).

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace halvorn::recording::sqlite {

// A failed SQLite call. what() is the human reason: for an I/O failure the
// system's description of errno (as strerror gives it), otherwise SQLite's
// own message.
class Error : public std::runtime_error {
public:
    Error(int code, int system_errno, const std::string& reason);
    int code() const { return code_; }                 // extended result code
    int primary_code() const { return code_ & 0xff; }  // SQLITE_FULL, SQLITE_CORRUPT, ...
    int system_errno() const { return errno_; }        // 0 when no OS call failed
private:
    int code_;
    int errno_;
};

class Statement;

// The version of the SQLite library in use, e.g. "3.40.1" (for an About box).
std::string library_version();

class Database {
public:
    // read_only_unchanging: read-only, and the caller knows the file does
    // not change while it is open and has no WAL to fold in (a recording
    // that ended, or was marked, and that no writer holds). SQLite then
    // creates no -wal or -shm file beside it and takes no lock, so a file on
    // read-only media opens and the folder is left exactly as it was.
    enum class Mode { read_only, read_only_unchanging, read_write, create };

    // Opens `path` (create: the file may be empty or missing). The connection
    // is hardened for files from anywhere: defensive mode on, schema code
    // untrusted, no extension loading. Throws Error.
    Database(const std::filesystem::path& path, Mode mode);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements that return no rows. Throws Error.
    void exec(const char* sql);
    // The first column of the first row of `sql`, as an integer (0 if no row).
    std::int64_t query_int(const char* sql);
    // The first column of the first row of `sql`, as text ("" if no row or NULL).
    std::string query_text(const char* sql);

    // Throws Error for `code` if it is not SQLITE_OK / SQLITE_ROW / SQLITE_DONE.
    void check(int code) const;

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binders (1-based index); a NaN double is bound as NULL, since SQLite has
    // no NaN (it would turn it into NULL anyway).
    void bind(int index, double value);
    void bind(int index, std::int64_t value);
    void bind(int index, std::string_view text);
    void bind_null(int index);

    // Steps once: true while a row is there, false when done. Throws Error.
    bool step();
    // Makes it ready to run again; keeps bindings unless rebound.
    void reset();

    // Column accessors for the current row (0-based).
    int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, ...
    double column_double(int column) const;
    std::int64_t column_int(int column) const;
    std::string column_text(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// RAII transaction: BEGIN on construction (IMMEDIATE: take the write lock at
// once), ROLLBACK on destruction unless commit() was called.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace halvorn::recording::sqlite
