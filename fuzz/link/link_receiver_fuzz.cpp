// Line bytes into the link receiver and dispatcher, interleaved with the caller's own
// calls (taking messages, queuing messages, the timer as time passes, resets). After every
// step the rings must still hold well-formed frames and messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/link_state.h"

namespace {

using vexcom::g_link;
using vexcom::kRingMask;

class StepClock final : public serial::Clock {
  public:
    std::uint64_t NowMs() override { return now_; }
    void SleepMs(std::uint32_t ms) override { now_ += ms; }
    int Poll(pollfd*, nfds_t, int timeout_ms) override {
        now_ += timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0;
        return 0;
    }
    void Advance(std::uint64_t ms) { now_ += ms; }

  private:
    std::uint64_t now_ = 1'000'000;
};

StepClock g_clock;
std::size_t g_written = 0;

void Discard(void*, const std::uint8_t*, std::size_t n) {
    g_written += n;
}

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void CheckRings() {
    // Transmit ring: frames of length 2 to 254 back to back; the unsent mark on a frame
    // boundary; the frames before it counted in flight, never more than the window.
    int at = g_link.tx_tail;
    int in_flight = 0;
    bool passed_unsent = at == g_link.tx_unsent;
    while (at != g_link.tx_head) {
        const int length = g_link.tx_ring[at];
        Check(length >= 2 && length <= 254);
        if (!passed_unsent) {
            ++in_flight;
        }
        at = (at + length + 1) & kRingMask;
        Check(((g_link.tx_head - g_link.tx_tail) & kRingMask) >=
                  ((at - g_link.tx_tail) & kRingMask) ||
              at == g_link.tx_head);
        if (at == g_link.tx_unsent) {
            passed_unsent = true;
        }
    }
    Check(passed_unsent);
    Check(in_flight == g_link.tx_in_flight);
    Check(in_flight <= vexcom::kSendWindow);

    // Receive ring: headers and payloads back to back; only the last may be open.
    const int used = (g_link.rx_write - g_link.rx_read) & kRingMask;
    int walked = 0;
    int pos = g_link.rx_read;
    bool open_seen = false;
    while (walked < used) {
        Check(!open_seen);
        Check(used - walked >= 2);
        const int header = g_link.rx_ring[pos] << 8 | g_link.rx_ring[(pos + 1) & kRingMask];
        if ((header & 0x8000) != 0) {
            open_seen = true;
            Check(g_link.rx_open_header == pos);
        }
        const int length = header & 0x7FFF;
        walked += 2 + length;
        Check(walked <= used);
        pos = (pos + 2 + length) & kRingMask;
    }
    Check(open_seen == (g_link.rx_open_header != -1) || used == 0);
    Check(g_link.frame_index < vexcom::kFrameSize);
    Check(g_link.rx_expected < 32 && g_link.tx_seq < 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::uint8_t message[31 * 260 + 256];  // the longest length an input can ask for
    static std::uint8_t buffer[8192];
    vexcom::set_clock(&g_clock);
    vexcom::set_wire_tap(&Discard, nullptr);
    comm_close();
    vexcom::init_link_state();
    vexcom::reset_link_state(0);

    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t op = data[i++];
        const int arg = op & 31;
        switch (op >> 5) {
            case 5: {  // the caller takes a message into a buffer of some size
                const std::uint16_t room = static_cast<std::uint16_t>(arg * 263);
                const std::uint16_t header = get_message_size();
                const std::uint16_t n = get_message(buffer, room);
                Check(n == 0xFFFF || n <= room);
                if (header != 0xFFFF && (header & 0x8000) == 0 && header <= room) {
                    Check(n == header);
                }
                break;
            }
            case 6: {  // the caller queues a message
                std::uint16_t length = static_cast<std::uint16_t>(arg * 260);
                if (i < size) {
                    length = static_cast<std::uint16_t>(length + data[i++]);
                }
                for (std::uint16_t k = 0; k < length; ++k) {
                    message[k] = static_cast<std::uint8_t>(k * 31 + op);
                }
                const int free_before = vexcom::tx_free();
                const std::uint16_t r = put_message(message, length);
                Check(r == 0 || (r == 0xFFFF && vexcom::tx_free() == free_before));
                break;
            }
            case 7:  // time passes and the timer runs, or the caller resets the link
                if (arg == 31) {
                    comm_reset();
                } else {
                    g_clock.Advance(static_cast<std::uint64_t>(arg & 7) * 1000);
                    link_timer();
                }
                break;
            default: {  // line bytes
                const std::size_t n = static_cast<std::size_t>(arg) + 1;
                for (std::size_t k = 0; k < n && i < size; ++k) {
                    vexcom::receive_byte(data[i++]);
                }
                break;
            }
        }
        CheckRings();
    }
    (void)get_status();
    vexcom::set_wire_tap(nullptr, nullptr);
    vexcom::set_clock(nullptr);
    return 0;
}
