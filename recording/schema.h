#pragma once
// The recording file's tables (format_version 1), shared by the writer and
// the reader. docs/recording-format.md documents every column.

namespace halvorn::recording::schema {

// The sample columns carry no declared type on purpose: SQLite stores a
// whole-number double in a REAL column as an integer, which turns −0.0 into
// 0.0; without a type every double is kept bit for bit. NULL stands for NaN.
inline constexpr const char* create_tables = R"sql(
CREATE TABLE recording (
    id                INTEGER PRIMARY KEY CHECK (id = 1),
    start_utc         TEXT NOT NULL,
    start_local       TEXT NOT NULL,
    port              TEXT NOT NULL,
    conversion_factor REAL NOT NULL,
    program_version   TEXT NOT NULL,
    end_utc           TEXT,
    end_reason        TEXT
);
CREATE TABLE sample (
    seq    INTEGER PRIMARY KEY,
    time_s,
    ch1_c,
    ch2_c
);
CREATE TABLE event (
    id         INTEGER PRIMARY KEY,
    time_utc   TEXT NOT NULL,
    sample_seq INTEGER NOT NULL,
    kind       TEXT NOT NULL,
    detail     TEXT NOT NULL
);
)sql";

inline constexpr const char* insert_recording =
    "INSERT INTO recording (id, start_utc, start_local, port, conversion_factor, "
    "program_version) VALUES (1, ?1, ?2, ?3, ?4, ?5)";
inline constexpr const char* insert_sample =
    "INSERT INTO sample (seq, time_s, ch1_c, ch2_c) VALUES (?1, ?2, ?3, ?4)";
inline constexpr const char* insert_event =
    "INSERT INTO event (time_utc, sample_seq, kind, detail) VALUES (?1, ?2, ?3, ?4)";
inline constexpr const char* set_end =
    "UPDATE recording SET end_utc = ?1, end_reason = ?2 WHERE id = 1";

}  // namespace halvorn::recording::schema
