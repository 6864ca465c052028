// engine.h: the Base Station operations in one include, and how the front ends call them.
// The engine holds no state of its own between calls: the caller owns one BaseStationState,
// one direct-port channel (IDirectChannel) and one IFrontEnd, and passes them in.
//
//   Window handler / command       Engine call
//   OnListFiles / list             ListFiles(link, fe, state)
//   OnImportSelChange              SelectImportItem(state, selected_index)
//   OnImportFile / import          ImportFile(link, fe, state)
//   OnSetImportPath                when state.m_strImportName is not empty, the window's
//                                  save dialog; once confirmed ImportToChosenPath(link, fe,
//                                  state, chosen_path)
//   OnWriteSoftware /              state.m_strSoftwarePath = the Software File box, then
//     write-software               WriteSoftware(link, fe, state)
//   firmware data phase            SendFile(port, fe, path, &code)
//
// Setup: state.import_root is the folder that the import path starts at (ending in '/');
// set state.m_strImportPath to it before the first listing. The command line's
// "import INDEX --to FOLDER" sets both to FOLDER + "/", lists, selects INDEX and imports;
// with "--to FILE" it sets m_strImportPath to FILE after the selection.
//
// Every call returns an Outcome: ok, and each message shown with its role, so a command
// line can print success texts on stdout and failures on stderr and choose its exit status.
#pragma once

#include "basestation/channel.h"
#include "basestation/listing.h"
#include "basestation/receive.h"
#include "basestation/send.h"
#include "basestation/software.h"
#include "basestation/state.h"
