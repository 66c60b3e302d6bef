// A file written under a temporary name beside its final one and put in its place only
// when every byte is written, so that a failed write never harms a file already there.
// Each platform (app/linux/, app/windows/) implements these calls; the reasons given in
// error are the system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PendingFile {
    std::string tempName;
    intptr_t handle = -1;  // the platform's open file: a descriptor or a HANDLE
};

// Creates a new, empty temporary file in the directory of finalName, for writing. Until it
// is committed or discarded, a signal that ends the process (on Linux SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) removes it first. Call it while no other thread runs: the signals are
// held back only in the calling thread while the file is created and its name recorded.
bool createBeside(const char* finalName, PendingFile& file, std::string& error);

// Writes all of data at the end of the file.
bool writeBytes(PendingFile& file, const void* data, size_t size, std::string& error);

// Closes the file and renames it to finalName, replacing any file of that name.
bool commitFile(PendingFile& file, const char* finalName, std::string& error);

// Closes the file if still open and deletes it: the end of a write that failed.
void discardFile(PendingFile& file);
