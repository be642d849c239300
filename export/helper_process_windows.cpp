/*
 * Starts a helper program as a Windows child process and exchanges bytes with it over two named
 * pipes, one for its input and one for its output. The constructor makes the pipes, quotes the
 * command line and starts the child with just its three standard handles. Both write_some and
 * read_some go through transfer, which turns an overlapped request into a call with a time limit.
 * A caller feeds the input, calls close_input so that the helper sees the end of it, reads the
 * output until nothing comes back, then calls wait. The process handle doubles as state: wait
 * clears it, which tells the destructor that there is nothing left to kill.
 */
#include "export/helper_process.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace halvorn::exporting::detail {

namespace {

// The system's text for an error code, as UTF-8. FormatMessageW allocates the buffer itself, hence
// the LocalFree, and ends its text with a line end, which is stripped so that the text can close a
// sentence. A code without a text gives "Windows error <code>".
std::string reason(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        message.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(), bytes, nullptr, nullptr);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
            message.pop_back();
    }
    if (text != nullptr) LocalFree(text);
    if (message.empty()) message = "Windows error " + std::to_string(code);
    return message;
}

// Converts in two calls, the first of which just measures the length. The size is passed
// explicitly, so no terminating zero is counted or added.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

// One argument quoted the way the C runtime's command line parser splits it
// back (backslashes are literal unless they precede a quote).
void append_quoted(std::wstring& line, const std::wstring& argument) {
    // Arguments are separated by one space; the first goes in without one. An empty argument must
    // take the quoted path and become "", or it would vanish from the child's argument list.
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. Before a quote
        // they are doubled and one more escapes the quote: a\"b has one, so 1 * 2 + 1 = 3 are
        // written, giving "a\\\"b". Before anything else they go out unchanged.
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

// One overlapped transfer on this end of a pipe, waited for at most
// `timeout`. The bytes moved (0 when the wait ran out), or nothing once the
// other end is gone.
std::optional<std::size_t> transfer(HANDLE pipe, HANDLE event, bool writing, void* data, std::size_t length,
                                     std::chrono::milliseconds timeout) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    // At most 1 MiB moves per call, so a longer buffer needs several calls, each advancing by the
    // count returned.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 20));
    const BOOL started = writing ? WriteFile(pipe, data, size, nullptr, &overlapped)
                                 : ReadFile(pipe, data, size, nullptr, &overlapped);
    if (!started) {
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED) return std::nullopt;
        if (code != ERROR_IO_PENDING)
            throw std::runtime_error(std::string(writing ? "cannot write to" : "cannot read from") +
                                     " the helper: " + reason(code));
        // A pending request is the normal case for a pipe with no data or no room yet. A timeout
        // of 0 makes this a mere check.
        if (WaitForSingleObject(event, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
            // Ran out of time: take back the request. Whatever it moved
            // before the cancel still counts.
            CancelIoEx(pipe, &overlapped);
        }
    }
    DWORD moved = 0;
    // Waits (TRUE) even after a cancel: the system uses `overlapped`, which lives on this stack
    // frame, and the caller's buffer until the request has really ended. Returning earlier would
    // let it write into memory that is no longer theirs.
    if (!GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) {
        const DWORD code = GetLastError();
        if (code == ERROR_OPERATION_ABORTED) return moved;
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED) return std::nullopt;
        throw std::runtime_error(std::string(writing ? "cannot write to" : "cannot read from") +
                                 " the helper: " + reason(code));
    }
    if (moved == 0 && !writing && length > 0) return std::nullopt;  // end of its output
    return moved;
}

// A pipe whose end here is overlapped (so waits can time out) and whose
// other end, for the child, is inheritable and plain. Anonymous pipes cannot
// do overlapped I/O; a uniquely named one can.
void make_pipe(bool child_reads, HANDLE& here, HANDLE& there) {
    // The process id separates running programs and the counter separates the pipes of this one,
    // also when several threads start helpers at once.
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\halvorn-helper-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if the name already exists, instead of
    // joining that pipe. Opening the other end below connects the two, so ConnectNamedPipe is not
    // needed.
    here = CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                            64 * 1024, 64 * 1024, 0, nullptr);
    if (here == INVALID_HANDLE_VALUE) {
        here = nullptr;
        throw std::runtime_error("cannot connect to the helper: " + reason(GetLastError()));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    there = CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (there == INVALID_HANDLE_VALUE) {
        there = nullptr;
        // Read before close_handle, whose own system call could replace the error code.
        const DWORD code = GetLastError();
        close_handle(here);
        throw std::runtime_error("cannot connect to the helper: " + reason(code));
    }
}

}  // namespace

// The destructor closes just the events; the pipe and process handles are closed by HelperProcess.
// The events are manual-reset, as overlapped requests need, and each direction has its own so that
// one transfer cannot wake the wait of the other.
struct HelperProcess::Handles {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // this end of its input
    HANDLE output = nullptr;  // this end of its output
    HANDLE input_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE output_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Handles() {
        close_handle(input_event);
        close_handle(output_event);
    }
};

HelperProcess::HelperProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    : handles_(std::make_unique<Handles>()) {
    HANDLE child_input = nullptr;
    HANDLE child_output = nullptr;
    HANDLE child_error = nullptr;
    // When the constructor throws, ~HelperProcess does not run, so the pipe ends stored in
    // handles_ must be closed here along with the child's. Null handles are skipped, so it can be
    // called at any stage before the start.
    const auto give_up = [&](const std::string& what) {
        close_handle(child_input);
        close_handle(child_output);
        close_handle(child_error);
        close_handle(handles_->input);
        close_handle(handles_->output);
        throw std::runtime_error(what);
    };
    try {
        make_pipe(true, handles_->input, child_input);
        make_pipe(false, handles_->output, child_output);
    } catch (const std::runtime_error& e) {
        give_up(e.what());
    }
    // Its standard error is ours, where we have one (a windowed program may
    // have none: then it writes to nowhere).
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        // Duplicated as inheritable (TRUE), since the handle list below accepts inheritable
        // handles only and ours need not be one.
        DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &child_error, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    if (child_error == nullptr) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        child_error = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr);
        if (child_error == INVALID_HANDLE_VALUE) child_error = nullptr;
    }

    // Only these three handles are inherited: not the serial port, not the
    // recording file, which other threads hold open meanwhile.
    HANDLE inherited[3] = {child_input, child_output, child_error};
    const DWORD inherited_count = child_error != nullptr ? 3 : 2;
    SIZE_T list_size = 0;
    // This first call is expected to fail; it reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_storage(list_size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    // The list keeps a pointer to `inherited` rather than a copy, so the array must outlive
    // CreateProcessW.
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
        give_up("cannot start " + program.string() + ": " + reason(GetLastError()));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input;
    startup.StartupInfo.hStdOutput = child_output;
    startup.StartupInfo.hStdError = child_error;
    startup.lpAttributeList = attributes;

    std::wstring command_line;
    append_quoted(command_line, program.wstring());
    for (const std::string& argument : arguments) append_quoted(command_line, wide(argument));

    PROCESS_INFORMATION started{};
    // The program is also passed on its own, so Windows neither searches for it nor guesses where
    // its name ends in the command line. CreateProcessW may write into the command line, which
    // therefore has to be a modifiable buffer. Inheritance must be TRUE for the handle list to
    // apply.
    const BOOL ok = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                   &startup.StartupInfo, &started);
    const DWORD code = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!ok) give_up("cannot start " + program.string() + ": " + reason(code));
    CloseHandle(started.hThread);
    handles_->process = started.hProcess;
    // The child has its own copies now. If ours of its output end stayed open, read_some would
    // never see the end of the output after the child exits.
    close_handle(child_input);
    close_handle(child_output);
    close_handle(child_error);
}

HelperProcess::~HelperProcess() {
    close_handle(handles_->input);
    close_handle(handles_->output);
    if (handles_->process != nullptr) {
        // TerminateProcess just requests the end; wait() then blocks until the process is gone and
        // closes its handle.
        TerminateProcess(handles_->process, 1);
        wait();
    }
}

std::optional<std::size_t> HelperProcess::write_some(const char* data, std::size_t length,
                                                     std::chrono::milliseconds timeout) {
    if (handles_->input == nullptr) return std::nullopt;
    // The const_cast is sound because WriteFile only reads from the buffer.
    return transfer(handles_->input, handles_->input_event, true, const_cast<char*>(data), length, timeout);
}

std::optional<std::size_t> HelperProcess::read_some(char* data, std::size_t length,
                                                    std::chrono::milliseconds timeout) {
    if (handles_->output == nullptr) return std::nullopt;
    return transfer(handles_->output, handles_->output_event, false, data, length, timeout);
}

void HelperProcess::close_input() { close_handle(handles_->input); }

long long HelperProcess::bytes_read() const {
    IO_COUNTERS counters{};
    if (handles_->process == nullptr || !GetProcessIoCounters(handles_->process, &counters)) return -1;
    // Some systems (wine) keep no counts: a count that never moves is no
    // measure of progress.
    if (counters.ReadOperationCount == 0) return -1;
    return static_cast<long long>(counters.ReadTransferCount);
}

// Has no time limit: a helper still reading its input would hold it up until close_input is
// called. Clearing the handle makes a second call return at once with a text that is not empty,
// and makes bytes_read return -1.
std::string HelperProcess::wait() {
    if (handles_->process == nullptr) return "it was waited for already";
    WaitForSingleObject(handles_->process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(handles_->process, &status);
    close_handle(handles_->process);
    return status == 0 ? "" : "exit status " + std::to_string(status);
}

std::filesystem::path running_program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the returned length equals the buffer size. With 260
        // characters of room, a path of 300 returns 260, the buffer grows to 520, and the next
        // round returns 300, which is below 520 and so complete.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace halvorn::exporting::detail
