// A workbook saved on Windows, under wine: the rows go to the packing helper
// (a second process, started with CreateProcessW and fed through pipes),
// which packs the .xlsx; the save reads it back in full and checks every cell
// before it puts it in place. The folder is named in letters the ANSI code
// page cannot spell, so every step must keep to UTF-16 paths.
//
//   windows_workbook_test.exe FOLDER
//
// Writes FOLDER\Données-Ωμέγα\record.xlsx (2,000 rows, two data worksheets)
// for the Linux side to read with openpyxl. Prints "N passed, N failed".
#include <windows.h>
#include <shellapi.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "export/workbook_export.h"

namespace fs = std::filesystem;

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        std::fprintf(stderr, "usage: windows_workbook_test FOLDER\n");
        return 2;
    }
    const fs::path folder = fs::path(argv[1]) / L"Donn\u00e9es-\u03a9\u03bc\u03ad\u03b3\u03b1";
    LocalFree(argv);
    int passed = 0;
    int failed = 0;
    const auto check = [&](const char* name, bool ok, const std::string& detail = {}) {
        std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name, ok || detail.empty() ? "" : ": ", ok ? "" : detail.c_str());
        (ok ? passed : failed) += 1;
    };

    std::error_code error;
    fs::create_directories(folder, error);
    check("the folder is made", !error, error.message());

    constexpr std::size_t rows = 2000;
    std::vector<double> time(rows), raw0(rows), raw1(rows), filtered0(rows), filtered1(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        time[i] = static_cast<double>(i) / 100.0;
        raw0[i] = 24.0 + std::sin(static_cast<double>(i) / 50.0);
        raw1[i] = 24.1 + std::cos(static_cast<double>(i) / 70.0);
        filtered0[i] = raw0[i] - 0.01;
        filtered1[i] = raw1[i] + 0.01;
    }
    halvorn::exporting::ExportColumns columns{time, raw0, raw1, filtered0, filtered1};
    halvorn::exporting::WorkbookOptions options;
    options.rows_per_sheet = 1500;  // two data worksheets
    options.info = {{"Port", std::string("COM5")}, {"Samples", static_cast<double>(rows)}};
    const fs::path target = folder / L"record.xlsx";
    try {
        halvorn::exporting::write_workbook(target, columns, options);
        check("the workbook is saved and read back whole", true);
    } catch (const std::exception& e) {
        check("the workbook is saved and read back whole", false, e.what());
    }
    check("the workbook is in place", fs::exists(target, error));
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename() != L"record.xlsx") ++leftovers;
    check("no scratch folder is left", leftovers == 0, std::to_string(leftovers) + " left");
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
