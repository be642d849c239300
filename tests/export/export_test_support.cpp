/*
 * Reads exported files back through Python and sets up the conditions a save is tested under: a
 * small disk, a file size cap, a comma locale. For a workbook, the path is quoted for the shell,
 * the command's whole output is captured, and each tab-separated line is split and parsed into the
 * sheet announced last. Helpers that depend on how the machine is set up return a reason, empty on
 * success, while failed commands and system calls elsewhere mostly throw. The mount namespace, the
 * C locale and LOCPATH belong to the whole process, so changes to them outlast the call.
 */
#include "export_test_support.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvorn::exporting::testing_support {

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // The output is drained to its end before pclose waits, so a command with much to print is not
    // cut off. The status is the raw wait status: exit code 1 appears as 256 in the message.
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed (status " + std::to_string(status) + "): " + command);
    return output;
}

std::string python_module_problem(const std::string& module, const std::string& package) {
    // The interpreter is checked first, because without it the import probe would fail too and
    // blame the module.
    if (::access(python, X_OK) != 0)
        return std::string(python) +
               " is missing; the tests read files back with Debian's "
               "python3 (apt-get install python3 " +
               package + ")";
    const std::string probe = std::string(python) + " -c 'import " + module + "' 2>/dev/null";
    if (std::system(probe.c_str()) != 0)
        return module + " is missing for " + python +
               "; the tests read files back with it "
               "(apt-get install " +
               package + ")";
    return {};
}

Record numbered_record(std::size_t n) {
    Record r;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        // Row 2, for example, is 0.1, 22, -7, 22.5, -7.5: each column has its own offset or sign,
        // so swapped columns show as well.
        r.push({t * 0.05, 20.0 + t, -5.0 - t, 20.5 + t, -5.5 - t});
    }
    return r;
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter separates folders within
    // one. Process ids get reused, so leftovers under the same name are cleared first.
    path_ = fs::temp_directory_path() /
            (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::set<std::string> ScratchFolder::names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        names.insert(entry.path().filename().string());
    return names;
}

std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error) continue;  // the listing's own descriptor, closed meanwhile
        const std::string text = target.string();
        if (text.rfind("/proc/", 0) == 0) continue;  // the listing itself
        open[std::stoi(entry.path().filename().string())] = text;
    }
    return open;
}

std::string mount_small_disk(const fs::path& folder, std::size_t bytes) {
    // Runs once per process and keeps its outcome: later calls mount in the same namespace, or get
    // the first failure's text again without another try.
    static const std::string private_namespace = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        // Mounts made here must not reach the rest of the system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    if (!private_namespace.empty()) return private_namespace;
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return "cannot mount a small tmpfs: " + std::string(std::strerror(errno));
    return {};
}

// MNT_DETACH takes the mount out of the tree at once even if files on it are still open; the file
// system itself goes when the last one closes.
void unmount_small_disk(const fs::path& folder) { ::umount2(folder.c_str(), MNT_DETACH); }

unsigned long long free_bytes(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        throw std::runtime_error("statvfs " + folder.string() + ": " + std::strerror(errno));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 256 blocks of
    // 4096 bytes give 1048576. Widening first keeps the product from overflowing a narrower type.
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}

std::string run_with_file_size_limit(unsigned long long limit,
                                     const std::function<std::string()>& job) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // Set after the fork, so the parent keeps its own limit. It applies to regular files, not
        // pipes, so the result can still be sent back when it is longer than the limit.
        const rlimit size_limit{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(3);
        std::string result;
        try {
            result = job();
        } catch (const std::exception& e) {
            result = std::string("unexpected exception: ") + e.what();
        }
        const char* p = result.data();
        std::size_t left = result.size();
        // write may accept only part of the text, so the loop goes on from where it stopped. The
        // child leaves through _exit, which skips exit handlers and does not flush stdio buffers
        // copied from the parent.
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) ::_exit(4);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's copy of the write end must be closed by now, or read would never report the
    // end. Reading comes before waitpid because a child with more text than the pipe holds blocks
    // until someone reads.
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 3 means the limit could not be set, 4 that the result could not be sent; as raw
    // statuses they print as 768 and 1024.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the limited child ended with status " + std::to_string(status));
    return result;
}

unsigned long long zip_member_size(const fs::path& file, const std::string& member) {
    const std::string script =
        "import sys, zipfile; "
        "print(zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).file_size)";
    // With -c, sys.argv[0] is "-c" itself, so the file is argv[1] and the member argv[2]. An
    // unknown member raises in Python, and run turns the failed exit into an exception.
    return std::stoull(run(std::string(python) + " -c " + shell_quote(script) + " " +
                           shell_quote(file.string()) + " " + shell_quote(member)));
}

// LOCPATH has to be set before setlocale, since glibc looks there for the freshly built locale.
// The printed probe then proves that number formatting really changed.
std::string use_decimal_comma_locale(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string build = "localedef -i de_DE -f UTF-8 " +
                              shell_quote((folder / "de_DE.UTF-8").string()) + " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0)
        return "cannot build a de_DE locale with localedef (Debian package 'locales')";
    ::setenv("LOCPATH", folder.c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return "setlocale(de_DE.UTF-8) failed";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 21.5);
    if (std::string(probe) != "21,5")
        return std::string("the de_DE locale did not take effect: ") + probe;
    return {};
}

// Goes back to "C", not to whichever locale was active before.
void restore_classic_locale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}


namespace {

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // After the last tab, tab is npos and the oversized count makes substr stop at the end of
        // the line. Empty fields are kept, and an empty line still gives one field, so callers may
        // read fields[0].
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Field 0 is the line's tag, so cells start at 1. The fields row, n:1.5, empty, s:x, empty become
// 1.5, an empty cell and "x": inner gaps stay to keep columns in place. A bare "s:" is an empty
// string, not an empty cell. strtod takes its decimal sign from the C locale, so call this with
// the classic one active; under a comma locale n:1.5 would read as 1.
Row parse_cells(const std::vector<std::string>& fields) {
    Row row;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (f.empty())
            row.emplace_back(std::monostate{});
        else if (f.rfind("n:", 0) == 0)
            row.emplace_back(std::strtod(f.c_str() + 2, nullptr));
        else if (f.rfind("s:", 0) == 0)
            row.emplace_back(f.substr(2));
        else
            throw std::runtime_error("unexpected cell: " + f);
    }
    // openpyxl pads rows to the sheet's width; trailing empties carry nothing.
    while (!row.empty() && std::holds_alternative<std::monostate>(row.back())) row.pop_back();
    return row;
}

}  // namespace

std::vector<std::string> dumped_sheet_rows(const fs::path& workbook, const std::string& sheet) {
    const std::string script = std::string(HALVORN_SOURCE_DIR) + "/tests/export/dump_workbook.py";
    std::istringstream dump(run(std::string(python) + " " + shell_quote(script) + " full " + shell_quote(workbook.string())));
    std::vector<std::string> rows;
    bool in_sheet = false;
    for (std::string line; std::getline(dump, line);) {
        if (line.rfind("sheet\t", 0) == 0) {
            // Each sheet line switches collecting on or off by exact name; a name that never
            // appears gives an empty result.
            in_sheet = line == "sheet\t" + sheet;
        } else if (in_sheet && line.rfind("row\t", 0) == 0) {
            rows.push_back(line);
        }
    }
    return rows;
}

std::vector<Sheet> read_workbook(const fs::path& file, const char* mode) {
    const std::string script = std::string(HALVORN_SOURCE_DIR) + "/tests/export/dump_workbook.py";
    std::istringstream lines(run(std::string(python) + " " + shell_quote(script) + " " + mode +
                                 " " + shell_quote(file.string())));
    std::vector<Sheet> sheets;
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = split_tabs(line);
        const std::string& tag = fields[0];
        if (tag == "sheet") {
            sheets.push_back(Sheet{fields.at(1), {}, 0, 0, 0, {}});
            continue;
        }
        if (sheets.empty()) throw std::runtime_error("row before any sheet: " + line);
        // Looked up anew for each line, because adding a sheet may move the vector's elements and
        // leave an older reference dangling.
        Sheet& sheet = sheets.back();
        if (tag == "row")
            sheet.rows.push_back(parse_cells(fields));
        else if (tag == "last")
            sheet.last = parse_cells(fields);
        else if (tag == "rows")
            sheet.row_count = std::stoull(fields.at(1));
        else if (tag == "last_row_number")
            sheet.last_row_number = std::stoull(fields.at(1));
        else if (tag == "sum_a")
            sheet.sum_a = std::strtod(fields.at(1).c_str(), nullptr);
        else
            throw std::runtime_error("unexpected line: " + line);
    }
    return sheets;
}


}  // namespace halvorn::exporting::testing_support
