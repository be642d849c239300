#pragma once
// A helper program run as a child process: fed through its standard input,
// heard through its standard output, its standard error left to the
// program's. Internal to export/. This is the one place that knows how this
// platform starts, watches and ends a process (POSIX: posix_spawn, in
// helper_process_posix.cpp); a port gives this header another source file.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::exporting::detail {

class HelperProcess {
public:
    // Starts `program` with `arguments` (no shell: each is passed as it is).
    // It inherits no open descriptor of this process but its standard error.
    // Throws std::runtime_error with the system's reason if it cannot start.
    HelperProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    // Kills it unless it has been waited for, and waits for it: whichever way
    // its user ends, every descriptor and byte it held is given back.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Writes up to `length` bytes to its input, waiting at most `timeout` for
    // room. The bytes written (0 when the wait ran out), or nothing once it no
    // longer reads its input (it closed it or ended).
    std::optional<std::size_t> write_some(const char* data, std::size_t length,
                                          std::chrono::milliseconds timeout);
    // Reads up to `length` bytes of its output, waiting at most `timeout`. The
    // bytes read (0 when the wait ran out), or nothing at the end of its
    // output.
    std::optional<std::size_t> read_some(char* data, std::size_t length,
                                         std::chrono::milliseconds timeout);
    // Closes its input: it reads the end of the file.
    void close_input();

    // Bytes it has read so far (files and pipes alike), or -1 where the
    // platform cannot say.
    long long bytes_read() const;

    // Waits for it to end. "" when it exited with status 0; otherwise how it
    // ended ("exit status 1", "signal 9").
    std::string wait();

private:
    struct Handles;  // the platform's
    std::unique_ptr<Handles> handles_;
};

// The folder of the running program's executable; empty if it cannot be found.
std::filesystem::path running_program_folder();

}  // namespace halvorn::exporting::detail
