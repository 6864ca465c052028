// orvel_updater_app.h: the application object: names the product, builds the main
// window, runs it and ends the program when it ends.
#pragma once

#include <optional>
#include <string>

namespace orvel::ui {

class COrvelUpdaterApp {
  public:
    // Parses the command line; --port NAME replaces the start-up port for this run.
    // Returns false (with the usage in *error) on a bad argument.
    bool ParseArguments(int argc, char** argv, std::string* error);
    // Runs the main window modally; returns the program's exit status.
    int InitInstance(int argc, char** argv);

    // The file --trace names (--trace FILE or --trace=FILE), or empty; looked for before Qt
    // starts, since recording names the file in the environment for the link library.
    static std::string TraceArgument(int argc, char** argv);

    std::optional<std::string> m_startupPort;
    bool m_outStation = false;     // --out-station
    std::string m_outStationPort;  // --out-station-port
    std::string m_trace;           // --trace
};

}  // namespace orvel::ui
