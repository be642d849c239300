#pragma once
// What write_workbook and the workbook packer (tools/workbook_packer), the
// helper program that writes and packs a .xlsx file in a process of its own,
// say to each other. Both ends are built from the same tree and run on the
// same machine, so numbers travel in the machine's own byte order and double
// format; the first word tells a packer of another build apart.
//
// The packer is started as
//     halvorn-workbook-packer <workbook file> <folder for its temporary files>
// Its standard input then carries, in this order:
//     the header   u64 magic, u64 rows, u64 rows per worksheet, u64 local
//                  time (1: the rows carry it, 0: they do not), u64 info lines
//     info lines   u64 label length, the label (UTF-8), u8 kind, then
//                  for info_text: u64 length and the text (UTF-8); for
//                  info_number: one f64; for info_empty: nothing
//     tables       u64 count, then per table: u64 name length and the name,
//                  u64 rows (below the header), u64 columns, the header's
//                  texts (u64 length and the text each), then row by row
//                  each cell as an info line's value (u8 kind, then its text
//                  or number); written after the data, before "Info"
//     rows         5 × f64 per sample: time, the two raw, the two filtered;
//                  with local time, then local_time_bytes of the sample's
//                  local date and time as text, padded with NUL bytes (all
//                  NUL: an empty cell). The data worksheets then have a
//                  column "Time (local)" after "Time (s)".
// Texts arrive ready for the workbook (valid UTF-8, no forbidden control
// characters). Its standard output answers with one line per report:
//     "packing <bytes>"  every row is written (<bytes> spilled in temporary
//                        files); assembling the .xlsx file begins
//     "done"             the workbook file is complete; exit status 0
//     "failed <reason>"  it gave up, with the system's words where it has
//                        them ("No space left on device"); exit status 1
// It writes the workbook file and its temporary files in the given places and
// nowhere else, and ends when its input ends early.

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvorn::exporting::packing {

inline constexpr std::uint64_t magic = 0x324b4150'564c4148;  // "HALVPAK2"

enum InfoKind : std::uint8_t { info_text = 0, info_number = 1, info_empty = 2 };

inline constexpr std::size_t columns = 5;

// The room of a row's local time ("2026-12-17T03:00:00.125+01:00" takes 29).
inline constexpr std::size_t local_time_bytes = 32;

inline constexpr const char* local_time_header = "Time (local)";

// The file name of the packer's executable.
#if defined(_WIN32)
inline constexpr const char* program_name = "halvorn-workbook-packer.exe";
#else
inline constexpr const char* program_name = "halvorn-workbook-packer";
#endif

// "Data", "Data 2", "Data 3", … for the worksheets in order from 0.
inline std::string data_sheet_name(std::size_t index) {
    return index == 0 ? std::string("Data") : "Data " + std::to_string(index + 1);
}

}  // namespace halvorn::exporting::packing
