// A file written beside its final name and put in its place only when every byte is
// written and on the disk, so that neither a failed write nor a crash or power cut after
// the commit harms a file already there or leaves a part of the new one. Each platform
// (app/linux/, app/windows/) implements these calls; the reasons given in error are the
// system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PendingFile {
    std::string tempName;  // empty while the file has no name (Linux: O_TMPFILE)
    intptr_t handle = -1;  // the platform's open file: a descriptor or a HANDLE
    uint64_t size = 0;           // bytes written
    uint64_t writebackFrom = 0;  // where the writes not yet sent on to the disk begin
    uint64_t flushedTo = 0;      // what a flush has seen on the disk
};

// Creates a new, empty file in the directory of finalName, for writing: on Linux one without
// a name where the file system allows it, else one under a temporary name. A directory in
// which no name could be taken back (append-only or immutable) is refused first. A signal that
// ends the process (on Linux every one that can be caught) removes a temporary name first,
// until the file is committed or discarded. Call it while no other thread runs: the signals
// are held back only in the calling thread while a name is given and recorded.
bool createBeside(const char* finalName, PendingFile& file, std::string& error);

// Writes all of data at the end of the file, and sends what is written on to the disk as it
// goes where the system can, flushing it now and then, so that the flush of the commit waits
// for the last parts only. A failed flush fails the write.
bool writeBytes(PendingFile& file, const void* data, size_t size, std::string& error);

// Gives the file its name once its data is on the disk: flushes and closes it and renames it
// to finalName, replacing any file of that name (a file without a name is first linked in
// under a temporary one), then flushes the directory, so that the name is on the disk too.
// Any failure, of a flush too, leaves the file of that name as it was and nothing beside
// it. Call it while no other thread runs, as createBeside.
bool commitFile(PendingFile& file, const char* finalName, std::string& error);

// Closes the file if still open and deletes it: the end of a write that failed.
void discardFile(PendingFile& file);
