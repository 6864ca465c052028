// software.h: Write Software: one software file, or every file named in a File Transfer
// List, stored on the Base Station with CMD_WRITE_SOFTWARE, a name field and the block
// transfer of send.h. The lists are plain text, one source path per non-empty line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "basestation/channel.h"
#include "basestation/frontend.h"
#include "basestation/state.h"

namespace orvel {

// The lines of a list file's text: a line ends at LF, a CR just before the LF goes with it,
// the last line needs no line end, empty lines are dropped, the rest is kept unchanged.
std::vector<std::string> SplitTransferList(std::string_view content);

// The part of a path after its last '/' (on Windows, its last '/' or '\\').
std::string BareName(const std::string& path);

// A path names a transfer list when its last three characters, upper-cased, are "FTL".
bool IsTransferListPath(const std::string& path);

// Reads the list at `path` and checks that every entry opens for reading as a regular file.
// A relative entry names a file in the list's own folder; *entries holds the paths as found.
// Shows its own message and returns false when the list cannot be opened, names no file,
// or names a file that is missing or unreadable (named on a line of its own after the
// message); nothing has been sent then.
bool ReadTransferList(const std::string& path, std::vector<std::string>* entries, Reporter& report);

// The files WriteSoftware would send for `path`, looked at as it looks at them: the entries of
// a transfer list (ReadTransferList), or `path` itself. When one cannot be read it shows the
// same message as WriteSoftware and returns false, so that a caller can refuse the files
// before it opens the port.
bool SoftwareSources(const std::string& path, std::vector<std::string>* files, Reporter& report);

// Writes one file: its size and bare name (m_strSoftwareName), the progress range 0 ..
// size - 1, the link check ("Initialising communications..."), 'C', ACK_BYTE, the name
// field, then SendFile. In list mode (m_bListMode) the progress texts carry the list prefix.
// Shows its failure messages; the success message only when show_success. A source that
// cannot be opened or a name of 48 characters or more is reported before anything is sent.
// A closed port fails without a message.
bool WriteSoftwareFile(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                       const std::string& path, bool show_success, Reporter& report);

// Writes every file of the list at `path` in order, stopping at the first failure, and shows
// one summary (success: the files transferred; failure: the failed file and those done).
bool WriteSoftwareList(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state,
                       const std::string& path, Reporter& report);

// OnWriteSoftware, for m_strSoftwarePath: purges the port, then (unless the path is empty)
// DisableControls, the list or the single file, EnableControls; the progress bar ends at 0.
// ok: every file was stored (false for an empty path).
Outcome WriteSoftware(IDirectChannel& link, IFrontEnd& fe, BaseStationState& state);

}  // namespace orvel
