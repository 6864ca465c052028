#include "sim/common/option_table.h"

#include <utility>

namespace simcommon {
namespace {

// Every program's own, listed last; "-h" is taken but not listed.
std::vector<Option> CommonOptions(bool* quiet, bool* help) {
    return {
        {"--quiet", "", "no log lines", Flag(*quiet)},
        {"--help", "", "this text", Flag(*help)},
        {"-h", "", "", Flag(*help)},
    };
}

void AddRows(const std::vector<Option>& options, std::size_t column, std::string* out) {
    for (const Option& o : options) {
        if (o.help.empty()) {
            continue;
        }
        std::string head = "  ";
        head += !o.head.empty() ? o.head : o.value.empty() ? o.name : o.name + " " + o.value;
        std::size_t at = 0;
        bool first = true;
        while (true) {
            const std::size_t end = o.help.find('\n', at);
            const std::string line = o.help.substr(at, end - at);
            if (first) {
                *out += head;
                if (!line.empty()) {
                    // A head that reaches the column keeps two blanks before its text.
                    *out += head.size() < column ? std::string(column - head.size(), ' ') : "  ";
                    *out += line;
                }
            } else {
                *out += std::string(column, ' ') + line;
            }
            *out += '\n';
            first = false;
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
    }
}

const Option* Find(const std::vector<Option>& options, const std::string& name) {
    for (const Option& o : options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

}  // namespace

std::string HelpText(const CommandLineLayout& layout) {
    std::string out =
        layout.about +
        "\n"
        "usage: " +
        layout.program +
        " [options]\n"
        "\n" +
        "Prints \"DEVICE <path>\" on its first line once the line is ready, then serves until\n"
        "interrupted (SIGINT or SIGTERM). " +
        layout.log_note +
        "\n"
        "\n";
    for (const OptionGroup& g : layout.groups) {
        out += g.title + ":\n";
        AddRows(g.options, layout.column, &out);
    }
    bool unused = false;
    out += "other:\n";
    AddRows(CommonOptions(&unused, &unused), layout.column, &out);
    return out + "\n" + layout.notes;
}

bool ParseOptions(const CommandLineLayout& layout, const std::vector<std::string>& args,
                  bool* quiet, bool* help, std::string* error) {
    const std::vector<Option> common = CommonOptions(quiet, help);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const Option* option = Find(common, a);
        for (auto g = layout.groups.begin(); option == nullptr && g != layout.groups.end(); ++g) {
            option = Find(g->options, a);
        }
        if (option == nullptr) {
            *error = "unknown option " + a;
            return false;
        }
        std::string value;
        if (!option->value.empty()) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            value = args[++i];
        }
        std::string refused;
        if (!option->set(value, &refused)) {
            *error = !refused.empty() ? refused : "bad value for " + a + ": \"" + value + "\"";
            return false;
        }
    }
    return true;
}

OptionSetter Flag(bool& field, bool to) {
    return [&field, to](const std::string&, std::string*) {
        field = to;
        return true;
    };
}

OptionSetter Text(std::string& field) {
    return [&field](const std::string& value, std::string*) {
        field = value;
        return true;
    };
}

OptionSetter Fault(PhaseFault& field) {
    return [&field](const std::string& value, std::string* error) {
        return ParsePhaseFault(value, &field, error);
    };
}

Option DeviceOption(std::string& device, std::uint32_t line_baud) {
    return {"--device", "PATH",
            "serve this serial device (" + std::to_string(line_baud) +
                " 8N1) instead of a new\n"
                "pseudo-terminal",
            Text(device)};
}

Option ByteGapOption(std::uint32_t& gap_ms, const std::string& what) {
    return {"--byte-gap", "MS", "send " + what + " one byte at a time, MS apart", Number(gap_ms)};
}

Option ReleaseExclusiveOption(std::uint32_t& idle_ms) {
    return {"--release-exclusive", "MS",
            "clear an exclusive-use mark left on the pseudo-terminal\n"
            "after MS of idle line (default 1000; 0: never)",
            Number(idle_ms)};
}

OptionGroup FaultGroup(PhaseFault& fault, std::string help) {
    return {"a fault at any point, played once",
            {{"--fault", "KIND@PHASE[#N][:MS]", std::move(help), Fault(fault)}}};
}

}  // namespace simcommon
