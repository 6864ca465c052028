// The Out Station road's dialogues with arbitrary answers: the version and charger
// transactions (link messages of any size and content, at any time) and the boot loader's
// replies behind the routing (version text, erase results, record acknowledgements, noise).
//
// Input: one byte choosing the dialogue, then chunks. Each chunk is a head byte (bit 7: a
// link message, else raw boot loader bytes; bits 0-6: how many poll steps later it becomes
// visible), a length byte and that many bytes. Time moves only when the code waits, so every
// time-out runs its full course in microseconds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "firmware/dsp_access.h"
#include "firmware/dsp_program.h"
#include "firmware/outstation_queries.h"
#include "tests/support/fake_link.h"
#include "trans/trans.h"

namespace {

using outstation_testing::Bytes;
using outstation_testing::FakeLink;

class StepClock final : public serial::Clock {
  public:
    std::uint64_t NowMs() override { return now_us_ / 1000; }
    void SleepMs(std::uint32_t ms) override { now_us_ += std::uint64_t{ms} * 1000; }
    void SleepUs(std::uint32_t us) override { now_us_ += us; }
    int Poll(pollfd*, nfds_t, int timeout_ms) override {
        now_us_ += timeout_ms > 0 ? std::uint64_t(timeout_ms) * 1000 : 0;
        return 0;
    }

  private:
    std::uint64_t now_us_ = 1'000'000'000;
};

// Shortened limits: the same logic, a fraction of the waiting.
orvel::firmware::OutStationTimings FastTimings() {
    orvel::firmware::OutStationTimings t;
    t.poll_interval_us = 2000;
    t.line_byte_us = 0;
    t.version_reply_ms = 300;
    t.charger_reply_ms = 300;
    t.route_reset_pause_ms = 5;
    t.route_start_pause_ms = 5;
    t.poke_interval_ms = 20;
    t.handshake_limit_ms = 300;
    t.after_read_version_ms = 5;
    t.version_silence_ms = 100;
    t.version_limit_ms = 400;
    t.after_load_ms = 5;
    t.erase_limit_ms = 300;
    t.record_limit_ms = 300;
    t.between_stages_ms = 5;
    t.second_stage_pause_ms = 5;
    return t;
}

// A small sound image: three records in section 1, two in section 2. One file per process,
// removed when the fuzzer exits.
struct ScratchImage {
    std::string path;
    ~ScratchImage() { ::unlink(path.c_str()); }
};

const std::string& ImagePath() {
    static const ScratchImage image{[] {
        std::vector<std::uint8_t> img(256, 0);
        const std::uint8_t magic[4] = {0xCE, 0xFA, 0xEF, 0xBE};
        std::copy(magic, magic + 4, img.begin());
        auto record = [](std::vector<std::uint8_t>* out, std::uint8_t type, std::size_t n) {
            std::uint8_t sum = static_cast<std::uint8_t>(n + 1);
            out->push_back(type);
            out->push_back(static_cast<std::uint8_t>(n + 1));
            for (std::size_t i = 0; i < n; ++i) {
                out->push_back(static_cast<std::uint8_t>(i * 7));
                sum = static_cast<std::uint8_t>(sum + i * 7);
            }
            out->push_back(static_cast<std::uint8_t>(~sum));
        };
        std::vector<std::uint8_t> s1, s2;
        for (int i = 0; i < 3; ++i) {
            record(&s1, 2, 8);
        }
        record(&s2, 2, 4);
        record(&s2, 8, 2);
        const auto off = static_cast<std::uint32_t>(256 + s1.size());
        img[166] = 3;
        img[172] = 2;
        for (int i = 0; i < 4; ++i) {
            img[168 + i] = static_cast<std::uint8_t>(off >> (8 * i));
        }
        img.insert(img.end(), s1.begin(), s1.end());
        img.insert(img.end(), s2.begin(), s2.end());
        char name[] = "/tmp/orvel-outstation-fuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        std::FILE* f = ::fdopen(fd, "wb");
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
        return std::string(name);
    }()};
    return image.path;
}

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    StepClock clock;
    FakeLink link(clock);
    link.comm_open_str("fuzz", 57600);
    const orvel::firmware::OutStationTimings timings = FastTimings();
    std::size_t i = 1;
    while (i + 2 <= size) {
        const std::uint8_t head = data[i];
        const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
        const Bytes bytes(data + i + 2, data + i + 2 + n);
        const std::uint64_t delay =
            static_cast<std::uint64_t>(head & 0x7F) * timings.poll_interval_us / 1000;
        if ((head & 0x80) != 0) {
            link.QueueMessage(bytes, delay);
        } else {
            link.QueueRaw(bytes, delay);
        }
        i += 2 + n;
    }

    orvel::firmware::CCommsSession session;
    // The stages program what the image held when it was taken; the fuzzer feeds the line.
    static const orvel::firmware::ValidatedImage image = [] {
        orvel::firmware::ValidatedImage v;
        v.path = ImagePath();
        if (std::FILE* f = std::fopen(v.path.c_str(), "rb")) {
            (void)!std::fread(v.header.data(), 1, v.header.size(), f);
            std::rewind(f);
            orvel::firmware::IdentifyStream(f, &v.identity);
            std::fclose(f);
        }
        return v;
    }();
    int steps = 0;
    orvel::firmware::OutStationContext ctx{link, clock, session, timings, [&steps] { ++steps; },
                                           {}};
    std::int32_t code = orvel::ERR_NONE;
    switch (data[0] % 5) {
        case 0: {
            const bool ok = orvel::firmware::QueryFirmwareVersion(ctx, &code);
            // The text is built from fixed fields: never longer than they allow.
            Check(session.FirmwareVersion().size() <= 64);
            Check(ok || session.FirmwareVersion().empty());
            break;
        }
        case 1: {
            bool charger = false;
            orvel::firmware::QueryCharger(ctx, &charger, &code);
            break;
        }
        case 2: {
            std::uint8_t reply[64] = {};
            std::uint16_t reported = 0;
            const std::uint8_t request[1] = {0};
            orvel::trans::trans_request(link, clock, request, 1, reply, 32, 300);
            orvel::trans::trans_receive(link, clock, reply, sizeof reply, &reported, 300);
            break;
        }
        case 3: {
            const bool ok = orvel::firmware::ReadBootVersion(ctx, &code);
            Check(session.BootVersion().size() <= 4 * orvel::firmware::kBootVersionMaxChars);
            Check(ok || code == orvel::ERR_HANDSHAKE || code == orvel::ERR_USER_ABORT);
            break;
        }
        default: {
            const bool first = orvel::firmware::ProgramFirstStage(ctx, image, &code);
            Check(steps <= 2);
            if (first) {
                orvel::firmware::ProgramSecondStage(ctx, image, &code);
            }
            // One step per acknowledged record, never more than the image holds.
            Check(steps <= 5);
            break;
        }
    }
    return 0;
}
