// The system calls behind the engine copies a run brings itself when the system directory will
// not take its engine: the user's cached copy and the private copy in the run directory; and
// behind clearing what runs that ended early left in the folders a run writes its engine into.
// Win32 only; the native tests record them.
//
// A path here has two parts: its first rootLength bytes name a folder of the user's (temp, local
// application data), which the user may have made a link and which is taken as it is; every
// name below it must be a real folder or file, never a link.
#pragma once

#include <cstdint>
#include <string>

// The user's local application data folder (LOCALAPPDATA), as the path queries of
// process_services.h give theirs: the wide form, and the ANSI one.
std::uint32_t QueryLocalAppDataWide(wchar_t* buffer, std::uint32_t size);
std::uint32_t QueryLocalAppData(char* buffer, std::uint32_t size);

// Creates each missing folder of path below its root, up to its last separator. True when the
// last is then a real directory at that path, no link on the way from the root: a place to
// write into.
bool MakeRealFolders(const std::string& path, std::size_t rootLength);

// A file open for reading that others may read but neither write, replace nor delete until it is
// released: what was checked through it is what gets loaded.
using HeldFile = void*;

enum class HoldResult : std::uint8_t {
    Held,
    Missing,     // no such file, or no such folder on the way
    NotRegular,  // a link, reparse point or directory, or a folder on the way is one
    Failed,      // it cannot be opened so (in use, no access); see the system's error
};

HoldResult HoldFile(const std::string& path, std::size_t rootLength, HeldFile& held);
// Bytes read into buffer, 0 at the end, negative after an error.
int ReadHeldFile(HeldFile held, void* buffer, unsigned size);
void ReleaseHeldFile(HeldFile held);

// Runs of one user take turns at the cache (a mutex of the session, named CACHE_TURN_NAME).
// Moving a file into place keeps a handle with delete access to its new name until the move
// closes it, and a run that opens the copy to check it in that moment is refused.
using CacheTurn = void*;

inline constexpr char CACHE_TURN_NAME[] = "Local\\Ilvarc engine cache";

enum class TurnState : std::uint8_t {
    Taken,
    Busy,         // another run has it: wait for it
    Unavailable,  // none to be had, or not in time; see the system's error: go on without
};

// Opens the turn and takes it when it is free.
TurnState TakeCacheTurn(CacheTurn& turn);
// Waits for a busy turn, long enough for another run's check or write of a large engine on a
// busy machine: a program that holds the turn for ever delays each run this much, no more.
TurnState WaitForCacheTurn(CacheTurn turn);
// Gives the turn back if taken, and closes it; nullptr does nothing.
void EndCacheTurn(CacheTurn turn);

// Calls found for each directory directly in dir, with its last-write time (only their order
// counts), until it returns false.
void ForEachFolder(const std::string& dir,
                   bool (*found)(void* context, const char* name, std::uint64_t lastWrite),
                   void* context);

// Removes the folder path names when it holds nothing but a file named fileName and the payload
// reader's temporary files (temp_name.h): those, then the folder, never through a link; true
// when it is gone. Anything else in it keeps it as it is, and a file in use keeps it.
bool RemoveEngineFolder(const std::string& path, std::size_t rootLength, const char* fileName);

// Removes the payload reader's temporary files (temp_name.h) directly in dir that no process has
// open: a run ended while it wrote one left it. One still open is in use and stays, and nothing
// of another name is touched.
void RemoveAbandonedTempFiles(const std::string& dir);
