// orvel_updater_app.h: the application object: names the product, builds the main
// window, runs it and ends the program when it ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/launch_options.h"

namespace orvel::ui {

// What the command line asks for.
enum class Launch {
    Run,         // the window
    Help,        // --help: the usage on standard error, exit status 0
    UsageError,  // an unknown argument: said on standard error with the usage line, status 2
};

class COrvelUpdaterApp {
  public:
    // Parses the command line, once, before Qt starts: a recording named by --trace (--trace
    // FILE or --trace=FILE) sets an environment variable, which must happen before Qt's
    // threads. Takes the window's own options, --port NAME replacing the start-up port for
    // this run; the other arguments may be Qt's, which Qt takes out of m_qtArgv.
    void ParseArguments(int argc, char** argv);
    // What the command line asks for once Qt has taken its options out of m_qtArgv, leaving
    // qt_argc: an argument that neither took is unknown, unless --help came before it.
    Launch Outcome(int qt_argc);
    // Runs the main window modally; returns the program's exit status.
    int InitInstance(int argc, char** argv);

    LaunchOptions m_options;
    std::string m_unknownArgument;  // Launch::UsageError's

  private:
    // The command line as QApplication takes it, ending in a null pointer; Qt removes its
    // options in place.
    std::vector<char*> m_qtArgv;
    // The arguments that are not the window's own and came before any --help.
    std::vector<char*> m_beforeHelp;
};

}  // namespace orvel::ui
