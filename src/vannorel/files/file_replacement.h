// Writing an output file so that nothing already there is lost: a regular
// file is written under a new name in its folder and moved onto its name
// only when it is complete; special files are written in place.
#pragma once

#include <cstdio>
#include <string>

namespace vannorel {

// How an output is written, decided before anything is written.
enum class OutputPlan {
    replace,     // a new file beside the destination, renamed onto it when complete
    inPlace,     // a device, a FIFO, or a folder that cannot take a new file
    cannotOpen,  // the output cannot be opened for writing (nothing created)
    diskFull,    // an existing destination's filesystem has no room for a new file
};

// An output being written. From the open to the close SIGPIPE and SIGXFSZ
// are ignored, so that a closed pipe or a file-size limit shows as a failed
// write; while a new file exists, SIGINT, SIGTERM and SIGHUP remove it
// before they end the process.
struct OutputFile {
    OutputPlan plan = OutputPlan::cannotOpen;
    std::FILE* stream = nullptr;
    std::string destination;  // the file the output's name leads to, through any symbolic links
    std::string newPath;      // the new file, when replacing
    bool replacesEarlier = false;  // replacing a file that exists
    // When the system refuses to move the complete new file onto the
    // destination: copy it there in place (truncating the destination), as a
    // write in place would have written it, rather than report renameRefused.
    bool copyWhenRefused = false;
};

// Which ways an output may be written.
enum class OutputWays {
    either,       // a new file where one can be made, else in place
    inPlaceOnly,  // the destination itself, created or truncated
    replaceOnly,  // a new file or nothing: inPlace is returned with nothing opened or created
};

// Opens the output named path for writing in binary mode: a new file
// beside the destination, or path itself (created or truncated) when the
// destination is not a regular file, its folder cannot take a new file, or
// ways is inPlaceOnly. Returns the plan followed; the stream is open for
// replace and inPlace only (with replaceOnly, for replace only).
OutputPlan openOutputFile(const char* path, OutputWays ways, OutputFile& out);

enum class OutputOutcome {
    written,        // the destination holds the whole output
    failed,         // not written whole; a new file, or a partial regular file written in place, is removed
    renameRefused,  // complete, but the system refused to move it onto the destination
                    // (a mount point; a sticky folder): the new file is removed, nothing changed
};

// Closes the stream (complete: every write succeeded) and, when replacing
// and the close succeeded, moves the new file onto the destination (or,
// with copyWhenRefused, copies it there when the move is refused; ending
// signals wait until the copy is done).
OutputOutcome closeOutputFile(OutputFile& out, bool complete);

}  // namespace vannorel
