// What a virus scanner or a backup tool does to a file on Windows (and under Wine): opens it
// sharing it for reading only, so that no one may write, rename or delete it meanwhile, says
// "held" on its standard output, and lets it go after the given milliseconds (0: when it is
// killed).
//   hold_file.exe PATH MILLISECONDS
#include <cstdio>
#include <cwchar>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    long milliseconds = std::wcstol(argv[2], nullptr, 10);
    ::Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : INFINITE);
    ::CloseHandle(file);
    return 0;
}
