// A stand-in for the game client on Windows (and under Wine): writes its arguments and working
// directory to started-with.txt. It carries a key block so the key step can patch it. Given
// "stay" as its last argument it keeps running until it is killed, as a game being played does.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern "C" {
// The key block signature the patcher searches for, with keys 1, 2, 3.
__attribute__((used)) const unsigned char qv_fake_key_block[] = {
    0xC1, 0xE8, 0x10, 0x25, 0xFF, 0x7F, 0x00, 0x00, // shr eax,16; and eax,0x7FFF
    0xC7, 0x41, 0x04, 0x01, 0x00, 0x00, 0x00,       // mov [ecx+4], key1
    0xC7, 0x41, 0x08, 0x02, 0x00, 0x00, 0x00,       // mov [ecx+8], key2
    0xC7, 0x41, 0x0C, 0x03, 0x00, 0x00, 0x00};      // mov [ecx+12], key3
}

int main(int argc, char** argv) {
    std::FILE* out = std::fopen("started-with.txt", "w");
    if (out == nullptr)
        return 1;
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    std::u8string folder =
        std::filesystem::current_path().u8string(); // UTF-8, whatever the code page
    std::fprintf(out, "%s\n", reinterpret_cast<const char*>(folder.c_str()));
    std::fclose(out);
    if (argc > 1 && std::strcmp(argv[argc - 1], "stay") == 0)
        std::this_thread::sleep_for(std::chrono::hours(24));
    return qv_fake_key_block[0] == 0xC1 ? 0 : 2;
}
