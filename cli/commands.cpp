#include "commands.h"

#include <string>

#include "errors.h"
#include "image.h"
#include "terminal_frontend.h"

namespace orvel::cli {
namespace {

constexpr const char* kValidationFailed = "Firmware file validation failed.\n\n";

void Print(std::FILE* f, const std::string& text) {
    std::fputs(text.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

int RunValidate(const Args& args, const Io& io) {
    firmware::FirmwareHeader header{};
    int code = ERR_NONE;
    firmware::ImageCheck check;
    if (!firmware::ValidateFirmwareImage(args.operand, &header, &code, &check)) {
        Print(io.err, kValidationFailed + check.reason);
        return kExitFailed;
    }
    Print(io.out, firmware::FirmwareVersionText(header));
    return kExitOk;
}

}  // namespace

int RunCommand(const Args& args, const Io& io) {
    switch (args.command) {
        case Command::Validate:
            return RunValidate(args, io);
        default:
            break;
    }
    Print(io.err, "not available yet");
    return kExitFailed;
}

}  // namespace orvel::cli
