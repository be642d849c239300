// What only the CSV writer does: its exact text, and every double back bit
// for bit (what every writer does is in export_contract_test.cpp). Values are
// read back twice: with std::from_chars, and with
// Python's float() (Debian's /usr/bin/python3), a reader that shares no code
// with the writer.

#include "export/csv_export.h"

#include "export_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace halvorn::exporting {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing_support;

constexpr const char* header_line =
    "Time (s),Channel1_Raw (C),Channel2_Raw (C),Channel1_Filtered (C),Channel2_Filtered (C)";

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) throw std::runtime_error("a line without CR LF at its end");
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

std::string bits_of(double value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return text;
}

class CsvExport : public ::testing::Test {
protected:
    CsvExport() : folder_("halvorn_csv_export_test"), dir_(folder_.path()) {}

    ScratchFolder folder_;
    fs::path dir_;
};

// The exact text: CR LF after every line, the shortest form of each number,
// and an empty field for each non-finite value, even a whole line of them.
TEST_F(CsvExport, WritesTheHeaderAndOneLinePerSample) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    Record record;
    record.push({0.0, 21.4567, 21.4411, 21.4501, 21.4432});
    record.push({0.05, 9.998833, -273.15, 1e-7, 12345678.9});
    record.push({0.5, nan, 21.5, inf, 21.6});
    record.push({1.0, 22.0, -inf, 22.1, nan});
    record.push({nan, nan, nan, nan, nan});
    const fs::path file = dir_ / "Vendra_Data_filtered_20240305_140709.csv";
    write_csv(file, record.columns());

    std::string expected = header_line;
    expected.append("\r\n"
                    "0,21.4567,21.4411,21.4501,21.4432\r\n"
                    "0.05,9.998833,-273.15,1e-07,12345678.9\r\n"
                    "0.5,,21.5,,21.6\r\n"
                    "1,22,,22.1,\r\n"
                    ",,,,\r\n");
    EXPECT_EQ(read_bytes(file), expected);
    EXPECT_EQ(folder_.names(), std::set<std::string>{file.filename().string()});
}

// Every double comes back as the very same bits, in every column. The
// awkward ones: signed zero, the smallest subnormal and the largest, the
// smallest normal, the extremes, values with no short decimal form, and
// neighbours of 1.
TEST_F(CsvExport, EveryDoubleReadsBackBitForBit) {
    using limits = std::numeric_limits<double>;
    const std::vector<double> awkward = {0.0,
                                         -0.0,
                                         limits::denorm_min(),
                                         -limits::denorm_min(),
                                         std::nextafter(limits::min(), 0.0),
                                         limits::min(),
                                         1e308,
                                         limits::max(),
                                         -limits::max(),
                                         0.1,
                                         0.2,
                                         0.1 + 0.2,
                                         1.0 / 3.0,
                                         2.0 / 3.0,
                                         24.123456789012345,
                                         0.7501 * 13.33,
                                         9.998833,
                                         -273.15,
                                         1e-7,
                                         1e21,
                                         1e22,
                                         123456789012345678.0,
                                         9007199254740993.0,
                                         std::nextafter(1.0, 2.0),
                                         std::nextafter(1.0, 0.0),
                                         4.35,
                                         5e-324 * 3,
                                         86400.000001};
    // Row i, column c holds awkward[(i + c) % n]: each value in every column.
    Record record;
    const std::size_t n = awkward.size();
    for (std::size_t i = 0; i < n; ++i)
        record.push({awkward[i], awkward[(i + 1) % n], awkward[(i + 2) % n], awkward[(i + 3) % n],
                    awkward[(i + 4) % n]});
    const fs::path file = dir_ / "awkward.csv";
    write_csv(file, record.columns());

    const std::vector<std::string> lines = lines_of(read_bytes(file));
    ASSERT_EQ(lines.size(), 1 + n);
    EXPECT_EQ(lines[0], header_line);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<std::string> fields = fields_of(lines[1 + i]);
        ASSERT_EQ(fields.size(), 5u) << lines[1 + i];
        for (std::size_t c = 0; c < 5; ++c) {
            const double written = record.sample(i)[c];
            double read = 0;
            const auto [end, error] =
                std::from_chars(fields[c].data(), fields[c].data() + fields[c].size(), read);
            ASSERT_TRUE(error == std::errc() && end == fields[c].data() + fields[c].size())
                << "not a number: " << fields[c];
            EXPECT_EQ(bits_of(read), bits_of(written)) << "wrote " << fields[c];
        }
    }

    // The same through Python's csv module and float(), as bit patterns.
    ASSERT_EQ(python_module_problem("csv", "python3"), "");
    const std::string script =
        "import csv, struct, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
        "for row in rows[1:]:\n"
        "    print(' '.join(struct.pack('>d', float(f)).hex() for f in row))\n";
    std::istringstream python_lines(
        run(std::string(python) + " -c " + shell_quote(script) + " " + shell_quote(file.string())));
    std::size_t i = 0;
    for (std::string line; std::getline(python_lines, line); ++i) {
        ASSERT_LT(i, n);
        std::string expected;
        for (std::size_t c = 0; c < 5; ++c) {
            if (c > 0) expected += ' ';
            expected += bits_of(record.sample(i)[c]);
        }
        EXPECT_EQ(line, expected) << "line " << i + 2;
    }
    EXPECT_EQ(i, n);
}

}  // namespace
}  // namespace halvorn::exporting
