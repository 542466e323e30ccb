#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <winternl.h>

#include "advapi32_win32.h"
#include "path.h"
#include "real_entries_win32.h"
#include "run_directory.h"

namespace {

constexpr NTSTATUS STATUS_NAME_TAKEN = static_cast<NTSTATUS>(0xC0000035);

// A descriptor in SDDL as the system's own structure, to be given back with LocalFree.
struct Descriptor {
    PSECURITY_DESCRIPTOR bytes = nullptr;
    ~Descriptor() { LocalFree(bytes); }
};

}  // namespace

bool CreateUniqueDirectory(const std::string& parent, const char* securityDescriptor,
                           std::string& created, HeldDirectory& held) {
    Descriptor descriptor;
    if (securityDescriptor != nullptr) {
        const auto convert =
            Advapi32Function<decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorA)>(
                "ConvertStringSecurityDescriptorToSecurityDescriptorA");
        if (convert == nullptr ||
            !convert(securityDescriptor, SDDL_REVISION_1, &descriptor.bytes, nullptr)) {
            return false;
        }
    }
    // CreateDirectoryA returns no handle: between it and an open, another program could rename
    // the new directory away and put one of its own under the name. Made relative to the parent's
    // handle, the directory is open from its creation, and without delete sharing.
    HANDLE parentDir = CreateFileA(parent.c_str(), FILE_TRAVERSE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parentDir == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Process id and tick count make clashes rare; an existing name only costs another try.
    const DWORD pid = GetCurrentProcessId();
    const DWORD seed = GetTickCount();
    NTSTATUS status = STATUS_NAME_TAKEN;
    for (int attempt = 0; attempt < 100 && status == STATUS_NAME_TAKEN; ++attempt) {
        char name[RUN_DIRECTORY_NAME_MAX + 1];
        const std::size_t length = static_cast<std::size_t>(
            PutRunDirectoryName(name, pid, seed + static_cast<DWORD>(attempt)) - name);
        wchar_t wideName[RUN_DIRECTORY_NAME_MAX];
        for (std::size_t i = 0; i < length; ++i) {
            wideName[i] = static_cast<wchar_t>(name[i]);
        }
        UNICODE_STRING objectName = {static_cast<USHORT>(length * sizeof(wchar_t)),
                                     static_cast<USHORT>(sizeof wideName), wideName};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, parentDir,
                                   descriptor.bytes);
        IO_STATUS_BLOCK io;
        HANDLE dir = nullptr;
        // Sharing binds only handles with access to the data, which for a folder is listing it.
        status =
            NtCreateFile(&dir, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr,
                         FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(status)) {
            created = JoinPath(parent, name);
            held = dir;
        }
    }
    CloseHandle(parentDir);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    return true;
}

bool RemoveRunDirectory(const std::string& path, HeldDirectory held) {
    // Its own handle would keep it; once released, whatever is left at the name is removed only
    // when it is an empty directory.
    CloseHandle(static_cast<HANDLE>(held));
    return RemoveDirectoryA(path.c_str()) != FALSE;
}

namespace {

// Only a process id that names no process at all counts as gone; any doubt keeps the directory.
bool ProcessIsGone(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

}  // namespace

void RemoveAbandonedRunDirectories(const std::string& parent) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((JoinPath(parent, RUN_DIRECTORY_PREFIX) + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    // Resolved only when there is something to sweep: most runs find nothing.
    WidePath resolved;
    bool resolvedKnown = false;
    do {
        std::uint32_t pid = 0;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            !ParseRunDirectoryName(found.cFileName, pid) || !ProcessIsGone(pid)) {
            continue;
        }
        if (!resolvedKnown) {
            resolvedKnown = ResolvedDirectory(parent, resolved);
            if (!resolvedKnown) {
                break;
            }
        }
        // The name was parsed as ASCII, which widens as it is.
        wchar_t name[MAX_PATH] = {};
        for (int i = 0; found.cFileName[i] != '\0'; ++i) {
            name[i] = static_cast<wchar_t>(found.cFileName[i]);
        }
        WidePath dir;
        if (Join(resolved.text, name, dir)) {
            RemoveDirectoryWithFiles(dir);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
