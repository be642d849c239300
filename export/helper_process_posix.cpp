#include "export/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace halvorn::exporting::detail {

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// poll() for one descriptor, retried after a signal until `timeout` is over
// (a signal then shortens the wait, which callers take as a timeout).
short wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd ready{fd, events, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (polled < 0 && errno != EINTR) throw std::runtime_error("cannot watch the helper: " + reason(errno));
    return polled > 0 ? ready.revents : 0;
}

}  // namespace

struct HelperProcess::Handles {
    pid_t pid = -1;
    // This end of its input: a socket rather than a pipe, so that writing to
    // a helper that has ended fails with EPIPE (MSG_NOSIGNAL) instead of
    // raising SIGPIPE, which would end the whole program.
    int input = -1;
    int output = -1;  // this end of the pipe of its output
};

HelperProcess::HelperProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    const auto give_up = [&](const std::string& what, int error) {
        for (int* fd : {&input[0], &input[1], &output[0], &output[1]}) close_fd(*fd);
        throw std::runtime_error(what + ": " + reason(error));
    };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        give_up("cannot connect to the helper", errno);
    if (::pipe2(output, O_CLOEXEC) != 0) give_up("cannot connect to the helper", errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors another thread opened without close-on-exec (the serial
    // port, the recording file) must not live on in the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // The saving thread's blocked signals are its own business, not the
    // helper's; signals this process ignores stay ignored (SIGXFSZ, so that
    // a file size limit fails a write instead of killing the helper).
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const int error = ::posix_spawn(&handles_->pid, program.c_str(), &actions, &attributes,
                                    argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        handles_->pid = -1;
        give_up("cannot start " + program.string(), error);
    }
    close_fd(input[1]);
    close_fd(output[1]);
    handles_->input = input[0];
    handles_->output = output[0];
}

HelperProcess::~HelperProcess() {
    close_fd(handles_->input);
    close_fd(handles_->output);
    if (handles_->pid > 0) {
        ::kill(handles_->pid, SIGKILL);
        wait();
    }
}

std::optional<std::size_t> HelperProcess::write_some(const char* data, std::size_t length,
                                                     std::chrono::milliseconds timeout) {
    if (handles_->input < 0) return std::nullopt;
    const short events = wait_for(handles_->input, POLLOUT, timeout);
    if ((events & (POLLERR | POLLHUP)) != 0) return std::nullopt;
    if ((events & POLLOUT) == 0) return 0;
    const ssize_t sent = ::send(handles_->input, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    if (errno == EPIPE || errno == ECONNRESET) return std::nullopt;
    throw std::runtime_error("cannot write to the helper: " + reason(errno));
}

std::optional<std::size_t> HelperProcess::read_some(char* data, std::size_t length,
                                                    std::chrono::milliseconds timeout) {
    if (handles_->output < 0) return std::nullopt;
    const short events = wait_for(handles_->output, POLLIN, timeout);
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
    const ssize_t got = ::read(handles_->output, data, length);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return std::nullopt;
    if (errno == EINTR || errno == EAGAIN) return 0;
    throw std::runtime_error("cannot read from the helper: " + reason(errno));
}

void HelperProcess::close_input() { close_fd(handles_->input); }

long long HelperProcess::bytes_read() const {
    if (handles_->pid <= 0) return -1;
    std::ifstream io("/proc/" + std::to_string(handles_->pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

std::string HelperProcess::wait() {
    if (handles_->pid <= 0) return "it was waited for already";
    int status = 0;
    while (::waitpid(handles_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    handles_->pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::filesystem::path running_program_folder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace halvorn::exporting::detail
