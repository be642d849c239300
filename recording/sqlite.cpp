#include "recording/sqlite.h"
#include "text/utf8.h"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace halvorn::recording::sqlite {
namespace {

// No string or blob in a recording comes anywhere near this; a hostile file
// that claims one is refused instead of being read into memory.
constexpr int max_value_bytes = 1 << 20;

// How long a write waits for another connection (a tool reading the file
// while it records) before it reports the file as busy.
constexpr int busy_timeout_ms = 2000;

bool is_io_failure(int primary) {
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_READONLY || primary == SQLITE_PERM;
}

using text::utf8;

// The errno of the last failed system call on the database file or its
// WAL / rollback journal. sqlite3_system_errno() alone misses a failed write
// to the WAL (it reads errno later, when something else may have reset it);
// each file keeps its own last errno, which is where "File too large" or
// "No space left on device" is still to be found.
int last_errno(sqlite3* db) {
    if (db == nullptr) return 0;
    int error = sqlite3_system_errno(db);
    if (error != 0) return error;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &error);
    if (error != 0) return error;
    sqlite3_file* journal = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK &&
        journal != nullptr && journal->pMethods != nullptr) {
        journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &error);
    }
    return error;
}

[[noreturn]] void throw_for(sqlite3* db, int code) {
    const int primary = code & 0xff;
    int system_errno = is_io_failure(primary) ? last_errno(db) : 0;
    // SQLite reports a write that stopped short for want of room as FULL
    // without any errno.
    if (system_errno == 0 && primary == SQLITE_FULL) system_errno = ENOSPC;
    std::string reason;
    if (system_errno != 0 && is_io_failure(primary)) {
        reason = std::generic_category().message(system_errno);
    } else if (db != nullptr) {
        reason = sqlite3_errmsg(db);
    } else {
        reason = sqlite3_errstr(code);
    }
    throw Error(code, is_io_failure(primary) ? system_errno : 0, reason);
}

}  // namespace

std::string library_version() { return sqlite3_libversion(); }

Error::Error(int code, int system_errno, const std::string& reason)
    : std::runtime_error(reason), code_(code), errno_(system_errno) {}

// "file:" URI of `path` with every byte but the unreserved ones escaped, so
// that no character of a file name ('?', '#', '%') is read as URI syntax.
static std::string file_uri(const std::filesystem::path& path) {
    const std::u8string generic = path.generic_u8string();
    std::string name(generic.begin(), generic.end());
#if defined(_WIN32)
    if (name.size() >= 2 && name[1] == ':') name.insert(0, "/");  // "/C:/..."
#endif
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '/' ||
            b == '-' || b == '_' || b == '.' || b == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += hex[b >> 4];
            uri += hex[b & 0xF];
        }
    }
    return uri;
}

Database::Database(const std::filesystem::path& path, Mode mode) {
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = utf8(path);
    switch (mode) {
    case Mode::read_only: flags |= SQLITE_OPEN_READONLY; break;
    case Mode::read_only_unchanging:
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = file_uri(path) + "?immutable=1";
        break;
    case Mode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open still allocates a handle that carries the message.
        try {
            throw_for(db_, rc);
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, max_value_bytes);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Database::~Database() {
    // close_v2 never fails for want of finalised statements: every Statement
    // finalises its own before the Database it refers to is destroyed.
    sqlite3_close_v2(db_);
}

void Database::check(int code) const {
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) throw_for(db_, code);
}

void Database::exec(const char* sql) {
    check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

std::int64_t Database::query_int(const char* sql) {
    Statement st(*this, sql);
    return st.step() ? st.column_int(0) : 0;
}

std::string Database::query_text(const char* sql) {
    Statement st(*this, sql);
    return st.step() ? st.column_text(0) : std::string();
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Error(SQLITE_TOOBIG, 0, "statement too long");
    }
    db_.check(sqlite3_prepare_v3(db_.handle(), sql.data(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, double value) {
    if (std::isnan(value)) {
        bind_null(index);
        return;
    }
    db_.check(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind(int index, std::int64_t value) {
    db_.check(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(max_value_bytes)) {
        throw Error(SQLITE_TOOBIG, 0, "text too long");
    }
    db_.check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
}

void Statement::bind_null(int index) { db_.check(sqlite3_bind_null(stmt_, index)); }

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement's error is also the connection's: throw_for reads it there.
    db_.check(rc);
    return false;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    const int n = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    // A rollback only fails when there is nothing left to roll back (SQLite
    // already rolled back after an I/O error): nothing to report then.
    if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

}  // namespace halvorn::recording::sqlite
