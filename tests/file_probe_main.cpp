// file_probe OPERATION PATH [PATH]: one change to a file or folder, as another program of the
// user's would try it while a packaged program runs. The exit code is 0 when it was made, else
// the system's error code.
//
//   move FROM TO   MoveFileExA(FROM, TO, MOVEFILE_REPLACE_EXISTING): rename, or replace TO
//   delete FILE    DeleteFileA
//   rmdir DIR      RemoveDirectoryA
//   write FILE     opens FILE for writing and writes one byte at its start
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* operation = argc > 2 ? argv[1] : "";
    BOOL done = FALSE;
    if (std::strcmp(operation, "move") == 0 && argc == 4) {
        done = MoveFileExA(argv[2], argv[3], MOVEFILE_REPLACE_EXISTING);
    } else if (std::strcmp(operation, "delete") == 0 && argc == 3) {
        done = DeleteFileA(argv[2]);
    } else if (std::strcmp(operation, "rmdir") == 0 && argc == 3) {
        done = RemoveDirectoryA(argv[2]);
    } else if (std::strcmp(operation, "write") == 0 && argc == 3) {
        HANDLE file = CreateFileA(argv[2], GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        done = file != INVALID_HANDLE_VALUE && WriteFile(file, "x", 1, &written, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        SetLastError(error);
    } else {
        std::fprintf(stderr,
                     "usage: file_probe move FROM TO | delete FILE | rmdir DIR | write FILE\n");
        return -1;
    }
    return done ? 0 : static_cast<int>(GetLastError());
}
