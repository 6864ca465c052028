// Any byte string given to the firmware image validator: no crash, no read outside the
// input, and a result that agrees with its code.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firmware/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvel::firmware::FirmwareHeader header{};
    int code = 0;
    orvel::firmware::ImageCheck check;
    const bool ok =
        orvel::firmware::ValidateFirmwareBytes(std::span(data, size), &header, &code, &check);
    if (ok != (code == 0) || check.code != code || (!ok && check.reason.empty())) {
        std::abort();
    }
    (void)orvel::firmware::FirmwareVersionText(header);
    return 0;
}
