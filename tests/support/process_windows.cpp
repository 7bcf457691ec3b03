// Windows: the program under test runs in a process group of its own, so that the
// console interrupt can be sent to it alone. Windows delivers Ctrl+Break to one group
// (Ctrl+C aimed at a group is dropped there), and the programs treat both alike. Wine 8
// cannot send Ctrl+Break (ERROR_INVALID_HANDLE) but does deliver Ctrl+C to one group, to
// a program that has taken Ctrl+C back from the new group's "ignore" (ours do); so
// Ctrl+Break is tried first and Ctrl+C second. There is no polite request to end a
// console program other than those, so terminate() sends the same.
//
// Both need a console shared by the test and the program. Wine gives a program started
// without a terminal a console that carries no control events (ERROR_INVALID_ACCESS);
// the test then takes a console of its own before it starts the first program.

#include <stdexcept>

#include "common/os/windows_api.h"
#include "tests/support/process.h"

namespace tarvex::test {

namespace {

std::runtime_error windows_failure(const std::string& what) {
    return std::runtime_error(what + ": Windows error " + std::to_string(::GetLastError()));
}

// One argument quoted as the C runtime's command-line parser reads it back: backslashes
// are literal except before a quote, where they and the quote are escaped.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

HANDLE open_inheritable(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle = ::CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw windows_failure("open " + file.string());
    return handle;
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Process ids are multiples of four, so no process group has the id 2: the event reaches
// nobody, and only whether it could be sent at all is learnt.
void ensure_console_for_control_events() {
    static const bool ready = [] {
        if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 2)) return true;
        ::FreeConsole();
        return ::AllocConsole() != 0;
    }();
    (void)ready;
}

}  // namespace

struct Process::Impl {
    OwnedHandle process;
    DWORD id = 0;
    std::optional<int> status;
    std::filesystem::path directory;

    bool reap(DWORD wait_ms) {
        if (status) return true;
        if (::WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        status = static_cast<int>(code);
        return true;
    }
};

// descriptor_limit has no counterpart: Windows does not limit a process's sockets.
Process::Process(const std::string& program, const std::vector<std::string>& arguments, const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->directory = options.working_directory;
    ensure_console_for_control_events();
    std::filesystem::path program_path = std::filesystem::absolute(program);
    std::wstring command_line = quoted(program_path.wstring());
    for (const std::string& argument : with_test_loops(program, arguments)) {
        command_line += L" " + quoted(std::filesystem::path(argument).wstring());
    }

    // Appending: FILE_APPEND_DATA without FILE_WRITE_DATA makes every write go to the end.
    OwnedHandle in(open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
    OwnedHandle out(open_inheritable(stdout_path(), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS));
    OwnedHandle err;
    if (options.standard_error_unread) {
        // The reading end is closed at once; the program holds the only end.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) throw windows_failure("CreatePipe");
        ::CloseHandle(read_end);
        err.reset(write_end);
    } else {
        err.reset(open_inheritable(stderr_path(), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS));
    }

    // Only these three handles are inherited; nothing else of the test leaks into the program.
    HANDLE inherited[] = {in.get(), out.get(), err.get()};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
        throw windows_failure("prepare the handle list for " + program);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.get();
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = err.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    std::wstring directory = options.working_directory.wstring();
    BOOL created = ::CreateProcessW(program_path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                    directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &started);
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) throw windows_failure("start " + program);
    ::CloseHandle(started.hThread);
    impl_->process.reset(started.hProcess);
    impl_->id = started.dwProcessId;
}

Process::~Process() {
    if (!impl_->reap(0)) {
        ::TerminateProcess(impl_->process.get(), 137);
        impl_->reap(INFINITE);
    }
}

std::optional<int> Process::wait_for_exit(Milliseconds timeout) {
    impl_->reap(static_cast<DWORD>(timeout.count()));
    return impl_->status;
}

bool Process::running() {
    return !impl_->reap(0);
}

long long Process::id() const noexcept {
    return impl_->id;
}

void Process::interrupt() {
    if (!running()) return;
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->id)) ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, impl_->id);
}

void Process::terminate() {
    interrupt();
}

std::filesystem::path Process::stdout_path() const {
    return impl_->directory / "stdout.txt";
}
std::filesystem::path Process::stderr_path() const {
    return impl_->directory / "stderr.txt";
}

}  // namespace tarvex::test
