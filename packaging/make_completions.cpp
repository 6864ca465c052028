// orvel-make-completions DIR: writes the shell completions of orvel-cli, the window program
// and both simulators, made from the option tables their --help is laid out from:
// DIR/bash/PROGRAM, DIR/zsh/_PROGRAM and DIR/fish/PROGRAM.fish.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cmdline/completion.h"
#include "sim/basestation/cli_options.h"
#include "sim/outstation/outsim_cli.h"
#include "ui/launch_options.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "orvel-make-completions: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvel-make-completions DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // The tables' setters write into these; only the names and help are read here.
    basesim::Options basesim_options;
    outsim::Options outsim_options;
    const std::vector<orvel::cmdline::CompletionTable> tables = {
        orvel::cli::CompletionTable(),
        orvel::ui::LaunchCompletionTable(),
        simcommon::CompletionOf(basesim::DescribeCommandLine(basesim_options)),
        simcommon::CompletionOf(outsim::DescribeCommandLine(outsim_options)),
    };
    for (const orvel::cmdline::CompletionTable& table : tables) {
        const std::string& p = table.program;
        if (!Write(dir / "bash" / p, orvel::cmdline::BashCompletion(table)) ||
            !Write(dir / "zsh" / ("_" + p), orvel::cmdline::ZshCompletion(table)) ||
            !Write(dir / "fish" / (p + ".fish"), orvel::cmdline::FishCompletion(table))) {
            return 1;
        }
    }
    return 0;
}
