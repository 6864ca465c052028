// The library against the Out Station simulator's link peer, which keeps the protocol's
// rules to the letter (it answers a repeated frame with an ACK carrying the number it
// expects next), over a pseudo-terminal whose bytes the test passes on, cuts short or holds
// back, frame by frame: a frame whose tail is lost with nothing behind it, an ACK lost, an
// ACK late enough for a probe to go first. Every message arrives once and in order, and the
// link never fails: the probes it takes are frames such a peer already knows how to answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "sim/outstation/link_peer.h"
#include "tests/support/pty_pair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// A frame as it went on the line (escapes and all), and its control byte.
struct LineFrame {
    Bytes raw;
    int control = -1;  // -1: bytes outside any frame
};

// Cuts a byte stream into the frames it carries, the way a receiver sees them.
class FrameCutter {
  public:
    void Feed(const Bytes& in, std::vector<LineFrame>* out) {
        for (std::uint8_t b : in) {
            if (b == 0x24) {
                Flush(out);
                cur_.raw = {b};
                decoded_ = 1;
                escape_ = false;
                continue;
            }
            if (cur_.raw.empty()) {
                out->push_back({{b}, -1});
                continue;
            }
            cur_.raw.push_back(b);
            if (!escape_ && b == 0xAA) {
                escape_ = true;
                continue;
            }
            const std::uint8_t d = !escape_ ? b : b == 0xFE ? 0x24 : b == 0x22 ? 0xAA : b;
            escape_ = false;
            ++decoded_;
            if (decoded_ == 2) {
                length_ = d;
            } else if (decoded_ == 3) {
                cur_.control = d;
            }
            if (decoded_ >= 3 && decoded_ == length_ + 2) {
                out->push_back(cur_);
                cur_ = {};
            }
        }
    }

  private:
    void Flush(std::vector<LineFrame>* out) {
        if (!cur_.raw.empty()) {
            out->push_back(cur_);
            cur_ = {};
        }
    }
    LineFrame cur_;
    int decoded_ = 0;
    int length_ = 0;
    bool escape_ = false;
};

// What the line does to one frame.
struct Fate {
    bool cut_tail = false;  // its last byte is lost
    int late_ms = 0;        // it arrives this much later than it would
};

// Chooses each frame's fate by its control byte and how many times that control byte has
// gone this way before (0: the first copy).
using LinePolicy = std::function<Fate(int control, int copy)>;

class Peer final : public outsim::LinkPeer::Listener {
  public:
    void OnMessage(const Bytes& message) override { messages.push_back(message); }
    void OnLinkReset() override { ++resets; }
    void OnNote(const std::string&) override {}

    std::vector<Bytes> messages;
    int resets = 0;
};

struct Outcome {
    std::vector<Bytes> taken;  // by the peer, in order
    int peer_resets = 0;       // the library's RESETs the peer took
    bool failed = false;       // STATUS_LINK_FAILED seen
    bool all_acknowledged = false;
    std::uint32_t probes = 0;
    std::uint32_t passes = 0;
};

// Sends the messages one at a time, each once the last is acknowledged, as a caller that
// waits for its request's acknowledgement does, through a line that treats the library's
// frames by to_peer and the peer's by to_library.
Outcome Exchange(const std::vector<Bytes>& messages, const LinePolicy& to_peer,
                 const LinePolicy& to_library) {
    Outcome o;
    testing_support::PtyPair pty;
    EXPECT_EQ(comm_open_str(pty.slave_path().c_str(), 57600), 0);
    Peer listener;
    outsim::Counters counters;
    outsim::LinkPeer peer(listener, 0, &counters);
    const auto start = SteadyClock::now();
    auto now_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
                .count());
    };
    FrameCutter from_library;
    FrameCutter from_peer;
    std::map<int, int> copies_to_peer;
    std::map<int, int> copies_to_library;
    std::deque<std::pair<std::uint64_t, Bytes>> late;  // due time, bytes for the library
    std::size_t next = 0;
    const std::uint64_t deadline_ms = 15000;
    while (now_ms() < deadline_ms) {
        link_timer();
        read_buffer();
        const std::uint16_t status = get_status();
        o.failed = o.failed || (status & STATUS_LINK_FAILED) != 0;
        if ((status & STATUS_TX_PENDING) == 0) {
            if (next == messages.size()) {
                o.all_acknowledged = true;
                break;
            }
            EXPECT_EQ(put_message(messages[next].data(),
                                  static_cast<std::uint16_t>(messages[next].size())),
                      0);
            ++next;
            continue;
        }

        // The library's bytes to the peer.
        Bytes in(4096);
        pollfd ready{pty.master(), POLLIN, 0};
        const ssize_t n = ::poll(&ready, 1, 0) > 0 ? ::read(pty.master(), in.data(), in.size()) : 0;
        if (n > 0) {
            in.resize(static_cast<std::size_t>(n));
            std::vector<LineFrame> frames;
            from_library.Feed(in, &frames);
            for (LineFrame& f : frames) {
                if (f.control >= 0 && to_peer(f.control, copies_to_peer[f.control]++).cut_tail) {
                    f.raw.pop_back();
                }
                for (std::uint8_t b : f.raw) {
                    peer.Receive(b, now_ms());
                }
            }
        }
        // The peer's bytes to the library, some of them late.
        peer.Tick(now_ms());
        std::vector<LineFrame> frames;
        from_peer.Feed(peer.TakeOutput(), &frames);
        for (LineFrame& f : frames) {
            const Fate fate =
                f.control >= 0 ? to_library(f.control, copies_to_library[f.control]++) : Fate{};
            if (fate.cut_tail) {
                f.raw.pop_back();
            }
            late.emplace_back(now_ms() + static_cast<std::uint64_t>(fate.late_ms), f.raw);
        }
        for (auto it = late.begin(); it != late.end();) {
            if (it->first <= now_ms()) {
                EXPECT_EQ(::write(pty.master(), it->second.data(), it->second.size()),
                          static_cast<ssize_t>(it->second.size()));
                it = late.erase(it);
            } else {
                ++it;
            }
        }
        pollfd p{pty.master(), POLLIN, 0};
        ::poll(&p, 1, 1);
    }
    o.taken = listener.messages;
    o.peer_resets = listener.resets;
    o.probes = vexcom::g_link.probes_sent;
    link_statistics stats{};
    get_statistics(&stats);
    o.passes = stats.retransmissions;
    comm_close();
    return o;
}

constexpr int kAck = 0x00;
constexpr int kDataMore = 0x80;
constexpr int kDataLast = 0xC0;

Bytes Message(std::size_t size, std::uint8_t seed) {
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i) {
        m[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return m;
}

}  // namespace

TEST(LetterPeer, LossesAreRecoveredAndNothingIsLostOrTakenTwice) {
    // One-frame messages numbered 0 to 4, then one of three frames (5, 6, 7). Short frames
    // first: a long one keeps this side's line busy (by its reckoning at 57600 baud) for a
    // while, and the timings below count from the frames before it.
    const std::vector<Bytes> messages = {Message(10, 1), Message(20, 2), Message(5, 3),
                                         Message(30, 4), Message(1, 5),  Message(600, 6)};
    const LinePolicy clean = [](int, int) { return Fate{}; };
    struct Case {
        const char* name;
        LinePolicy to_peer;
        LinePolicy to_library;
    };
    const Case cases[] = {
        {"clean", clean, clean},
        {"a one-frame message cut short at its tail",
         [](int c, int copy) {
             return Fate{c == (kDataLast | 1) && copy == 0, 0};
         },
         clean},
        {"the last frame of a long message cut short",
         [](int c, int copy) {
             return Fate{c == (kDataLast | 7) && copy == 0, 0};
         },
         clean},
        {"the middle frame of a long message cut short",
         [](int c, int copy) {
             return Fate{c == (kDataMore | 6) && copy == 0, 0};
         },
         clean},
        {"an acknowledgement lost", clean,
         [](int c, int copy) {
             return Fate{c == (kAck | 1) && copy == 0, 0};
         }},
        // ACK 2 comes late, after the probe of frame 2 has gone (the peer was busy); the
        // peer answers the probe, a repeat, with ACK 3 right behind it. Frame 3, cut short
        // on the line, must not have gone between the two: that answer would take it off
        // the ring, and it would be lost.
        {"an acknowledgement late, the next frame cut short",
         [](int c, int copy) {
             return Fate{c == (kDataLast | 3) && copy == 0, 0};
         },
         [](int c, int copy) {
             const int late = copy != 0 ? 0 : c == (kAck | 2) ? 45 : c == (kAck | 3) ? 10 : 0;
             return Fate{false, late};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Exchange(messages, c.to_peer, c.to_library);
        EXPECT_TRUE(o.all_acknowledged);
        EXPECT_FALSE(o.failed);
        EXPECT_EQ(o.peer_resets, 1) << "the open's RESET only";
        EXPECT_EQ(o.taken, messages) << "each once, in order";
        std::printf("%-52s probes %u, passes %u\n", c.name, o.probes, o.passes);
    }
}
