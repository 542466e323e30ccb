/*
 * Runs a program as a child process, with this process's token or a limited one, and watches it
 * until it exits or a timeout passes. Start creates the process from an ANSI or a wide command
 * line through one template. Watch polls the process every 50 ms. Between polls it enumerates
 * top-level windows through FindBox, looking for a visible window of the child with class name
 * #32770. For each new one it records the title, text and icon and the files present at that
 * moment, then posts OK to it. The two RunPackaged overloads differ only in how the command line
 * and current directory reach Start. ListFilesUnder supplies the directory snapshots to Watch and
 * to callers.
 */
#include "packaged_run.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "limited_token.h"

namespace {

// Carries the child's process ID into FindBox and the first matching window back out; box stays
// null when nothing matched.
struct BoxSearch {
    DWORD processId;
    HWND box;
};

// EnumWindows callback: returning FALSE stops the enumeration, so the first visible window of the
// child with that class name wins and later ones are not looked at.
BOOL CALLBACK FindBox(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char className[64] = {};
    GetClassNameA(window, className, sizeof className);
    if (owner == search->processId && IsWindowVisible(window) &&
        std::string(className) == "#32770") {
        search->box = window;
        return FALSE;
    }
    return TRUE;
}

std::string WindowText(HWND window) {
    char text[1024] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

}  // namespace

std::vector<std::string> ListFilesUnder(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    // Names are taken relative to root's parent, so each one begins with the watched directory's
    // own name: for dir C:\run\out and a file C:\run\out\a\b.txt the entry is out\a\b.txt.
    const std::filesystem::path root(dir);
    // The error_code forms do not throw: a missing dir gives an empty list, and the first failure
    // to advance ends the listing with what was gathered so far.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            names.push_back(std::filesystem::relative(it->path(), root.parent_path()).string());
        }
    }
    // Sorted, so that two snapshots compare equal whatever order the file system enumerates in.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Waits for the started process, answering its boxes; closes its handles.
PackagedRun Watch(const PROCESS_INFORMATION& process, const RunOptions& options) {
    PackagedRun run;
    run.started = true;
    const DWORD start = GetTickCount();
    // A box answered stays on screen until its process takes the answer, which on a busy
    // machine may take seconds: it is counted and answered once.
    HWND answered = nullptr;
    while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        // The difference is taken in DWORD arithmetic, so it stays right when GetTickCount wraps
        // between start and now.
        if (GetTickCount() - start > options.timeoutMs) {
            run.timedOut = true;
            // Waiting after TerminateProcess makes the exit code read below the one passed here
            // rather than STILL_ACTIVE.
            TerminateProcess(process.hProcess, 0xDEAD);
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
        BoxSearch search{process.dwProcessId, nullptr};
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
        // Nothing found, or the same window still waiting for its process to take the answer: poll
        // again without counting it.
        if (search.box == nullptr || search.box == answered) {
            continue;
        }
        answered = search.box;
        ++run.boxes;
        // Title, text and icon are overwritten for each box, so after several boxes they describe
        // the last one, while boxes counts them all.
        run.title = WindowText(search.box);
        char text[1024] = {};
        GetDlgItemTextA(search.box, 0xFFFF, text, sizeof text);
        run.text = text;
        run.hasIcon = SendMessageA(GetDlgItem(search.box, 0x0440), STM_GETICON, 0, 0) != 0;
        // Rebuilt for each new box and taken before OK is posted, so it shows the files while that
        // box was still open.
        run.filesWhileBoxOpen.clear();
        for (const auto& dir : options.watchedDirs) {
            const auto files = ListFilesUnder(dir);
            run.filesWhileBoxOpen.insert(run.filesWhileBoxOpen.end(), files.begin(), files.end());
        }
        run.watchedFilesWhileBoxOpen.clear();
        // One flag per entry of watchedFiles, in the same order; GetFileAttributesA failing for
        // any reason counts as absent.
        for (const auto& file : options.watchedFiles) {
            run.watchedFilesWhileBoxOpen.push_back(GetFileAttributesA(file.c_str()) !=
                                                   INVALID_FILE_ATTRIBUTES);
        }
        // Posted rather than sent, so this thread does not block on the child's message loop.
        PostMessageA(search.box, WM_COMMAND, IDOK, 0);
    }
    DWORD code = 0;
    // After a timeout this is the code given to TerminateProcess; otherwise it is the child's own
    // 32-bit exit code.
    GetExitCodeProcess(process.hProcess, &code);
    run.exitCode = code;
    // Both handles from process creation are released here, so the PROCESS_INFORMATION must not be
    // used afterwards.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

// CreateProcess, or CreateProcessAsUser with the limited token; false when it started nothing.
template <typename Char, typename Startup>
bool Start(std::basic_string<Char> line, const Char* currentDir, bool limited,
           PROCESS_INFORMATION& process) {
    // Only cb is set: handles are not inherited and the null environment gives the child this
    // process's own.
    Startup startup{};
    startup.cb = sizeof startup;
    if (!limited) {
        // line is a by-value copy because the CreateProcess functions may write into the
        // command-line buffer; data() gives them a writable one.
        if constexpr (sizeof(Char) == 1) {
            return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  currentDir, &startup, &process) != FALSE;
        } else {
            return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  currentDir, &startup, &process) != FALSE;
        }
    }
    // Without a limited token nothing is started; there is no fallback to this process's own
    // token.
    HANDLE token = LimitedToken();
    if (token == nullptr) {
        return false;
    }
    BOOL started = FALSE;
    if constexpr (sizeof(Char) == 1) {
        started = CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                       nullptr, currentDir, &startup, &process);
    } else {
        started = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                       nullptr, currentDir, &startup, &process);
    }
    // The token is released whether or not the process started.
    CloseHandle(token);
    return started != FALSE;
}

}  // namespace

PackagedRun RunPackaged(const std::string& commandLine, const RunOptions& options) {
    PROCESS_INFORMATION process{};
    // An empty currentDir becomes a null pointer, which starts the child in this process's current
    // directory.
    if (!Start<char, STARTUPINFOA>(
            commandLine, options.currentDir.empty() ? nullptr : options.currentDir.c_str(),
            options.limited, process)) {
        // A failed start gives a default PackagedRun, whose started flag is false.
        return PackagedRun{};
    }
    return Watch(process, options);
}

PackagedRun RunPackaged(const std::wstring& commandLine, const RunOptions& options) {
    PROCESS_INFORMATION process{};
    // The path converts the narrow directory to wide characters and must outlive the Start call,
    // because only its c_str() pointer is passed.
    const std::filesystem::path currentDir(options.currentDir);
    if (!Start<wchar_t, STARTUPINFOW>(commandLine,
                                      options.currentDir.empty() ? nullptr : currentDir.c_str(),
                                      options.limited, process)) {
        return PackagedRun{};
    }
    return Watch(process, options);
}
