// What a page fault costs on this machine, to read the late tick when a save
// forks its packing child: maps 64 MB and writes it, forks a child that only
// sleeps, then writes one byte per page again (each a copy-on-write fault),
// and writes one byte per page of a fresh mapping (each a first-touch fault).
// A write to a resident page is timed first for scale.
//
// usage: bench_fork_fault_cost

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = std::size_t{64} << 20;
constexpr std::size_t kPage = 4096;
constexpr double kPages = double(kBytes / kPage);

char* map_bytes() {
    void* bytes = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return static_cast<char*>(bytes);
}

// Microseconds per page to write one byte into each page of `bytes`.
double touch_each_page(char* bytes, char value) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBytes; i += kPage) bytes[i] = value;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPages;
}

}  // namespace

int main() {
    char* shared = map_bytes();
    std::memset(shared, 1, kBytes);
    const double resident_us = touch_each_page(shared, 2);

    const auto fork_start = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        sleep(30);
        _exit(0);
    }
    const double fork_ms = std::chrono::duration<double, std::milli>(Clock::now() - fork_start).count();
    const double copy_on_write_us = touch_each_page(shared, 3);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    const double first_touch_us = touch_each_page(map_bytes(), 3);
    std::printf("write to a resident page %.3f us, fork with 64 MB written %.1f ms, "
                "copy-on-write fault %.2f us per page, first-touch fault %.2f us per page\n",
                resident_us, fork_ms, copy_on_write_us, first_touch_us);
    return 0;
}
