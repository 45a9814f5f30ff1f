// The device libraries start threads of their own and name none of them
// (JACK's process, notification and message threads, PipeWire's data
// loop): a new thread takes the name of the thread that made it, so that
// in a thread listing they would pass for ours, or for the program itself.
// Held around a library call that may start threads, the calling thread
// carries the library's name meanwhile, and its own name comes back after.
#pragma once

class LibraryThreadName {
public:
    // At most 15 bytes, as the system keeps.
    explicit LibraryThreadName(const char* name);
    ~LibraryThreadName();
    LibraryThreadName(const LibraryThreadName&) = delete;
    LibraryThreadName& operator=(const LibraryThreadName&) = delete;

    // The names the threads of each library take.
    static constexpr const char* kJack = "cv-jack";
    static constexpr const char* kPipeWireData = "cv-pw-data";

private:
    char mOwn[16] = {};
    bool mRenamed = false;
};
