// The tail-loss probe over an in-memory wire with a fake clock, driven as a caller that waits
// on the link drives it (link_timer every millisecond): when it goes, what it sends, what it
// leaves alone (the passes, the link clock, link failure), and why new frames wait until its
// answer is due. Each frame is one write to the port.
#include <functional>
#include <string>
#include <vector>

#include "tests/link/link_test_fixture.h"

using vexcom::g_link;

namespace {

// Line time at 57600 baud, in whole milliseconds rounded up, of n bytes.
std::uint64_t LineMs(std::size_t n) {
    return (n * 10'000'000 / 57600 + 999) / 1000;
}

}  // namespace

class Probe : public LinkFixture {
  protected:
    // Drives the link every millisecond for ms milliseconds, as a caller waiting on it does;
    // returns what went on the line, one entry per write, with the time it went.
    struct Sent {
        std::uint64_t at_ms;  // since the start of this drive
        Bytes bytes;
    };
    std::vector<Sent> Drive(std::uint64_t ms, const std::function<void(std::uint64_t)>& each = {}) {
        std::vector<Sent> out;
        for (std::uint64_t t = 1; t <= ms; ++t) {
            clock_.Advance(1);
            if (each) {
                each(t);
            }
            link_timer();
            for (Bytes& w : Writes()) {
                out.push_back({t, std::move(w)});
            }
        }
        return out;
    }
};

TEST_F(Probe, GoesOnceWhenTheAcknowledgementIsOverdue) {
    // A frame of 252 payload bytes: 257 bytes on the line, about 45 ms.
    const Bytes m = Pattern(252, 3);
    link_timer();  // the caller is driving the link
    Put(m);
    const std::vector<Bytes> first = Writes();
    ASSERT_EQ(first.size(), 1u) << "the frame is one write";
    const std::vector<Sent> sent = Drive(1500);
    ASSERT_EQ(sent.size(), 1u) << "one probe, then nothing until the pass";
    EXPECT_EQ(sent[0].bytes, first[0]) << "the newest frame, unchanged";
    // Due once the frame has left the line and the margin has passed, not before.
    const std::uint64_t due = LineMs(first[0].size()) + vexcom::kProbeMarginUs / 1000;
    EXPECT_GE(sent[0].at_ms, due - 1);
    EXPECT_LE(sent[0].at_ms, due + 1);
    EXPECT_EQ(Stats().retransmissions, 0u) << "a probe is not a pass";
    EXPECT_EQ(g_link.retry_count, 0u);
    EXPECT_EQ(Stats().frames_sent, 2u) << "but a frame started on the line";
    EXPECT_EQ(g_link.probes_sent, 1u);

    // Its answer acknowledges the frame as any ACK does.
    Feed(Ack(0));
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0);
    EXPECT_TRUE(Drive(1000).empty());
}

TEST_F(Probe, APeerThatIsGoneFailsTheLinkAtTheSameMoments) {
    // Passes 2, 4 and 6 s after the frame went out (the link clock counts whole seconds from
    // the fixture's start, a whole second), the third raising the failure; one probe after
    // the frame and one after each pass, none of them moving any of it.
    link_timer();
    Put({0x42});
    Writes();
    std::vector<std::uint64_t> passes;
    std::uint64_t failed_at = 0;
    int probes = 0;
    const std::vector<Sent> sent = Drive(6500, [&](std::uint64_t t) {
        if (Stats().retransmissions > passes.size()) {
            passes.push_back(t - 1);
        }
        if (failed_at == 0 && (LinkStatus() & STATUS_LINK_FAILED) != 0) {
            failed_at = t - 1;
        }
        probes = static_cast<int>(g_link.probes_sent);
    });
    EXPECT_EQ(passes, (std::vector<std::uint64_t>{2000, 4000, 6000}));
    EXPECT_EQ(failed_at, 6000u);
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(sent.size(), 7u) << "four probes and three passes";
}

TEST_F(Probe, WaitsWhileThePeerIsTalkingAndWhileItsOwnLineIsBusy) {
    // The peer's answer may be queued behind the frame it is sending: the probe waits for
    // the peer to fall quiet, but no longer than one full frame of its after ours left the
    // line (a peer that talks on is sending data of its own, and would have answered).
    const std::uint64_t margin = vexcom::kProbeMarginUs / 1000;
    // Our 5-byte frame, then the longest frame the peer can be sending (255 line bytes).
    const std::uint64_t longest_wait = LineMs(5 + 255) + margin;
    struct Case {
        std::uint64_t talks_ms;  // the peer's bytes keep coming this long after ours
        std::uint64_t due_ms;
    };
    for (const Case c :
         {Case{0, LineMs(5) + margin}, Case{10, 10 + margin}, Case{200, longest_wait}}) {
        SCOPED_TRACE(c.talks_ms);
        SetUp();
        link_timer();
        Put({1});
        ASSERT_EQ(Writes()[0].size(), 5u);
        const std::vector<Sent> sent = Drive(400, [&](std::uint64_t t) {
            if (t <= c.talks_ms) {
                g_link.rx_last_us = vexcom::link_now_us();
            }
        });
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at_ms, c.due_ms);
    }

    // A full window of large frames keeps this side's line busy for about 0.7 s: no probe
    // before the newest has left it.
    SetUp();
    link_timer();
    Put(Pattern(15 * 252, 4));
    const std::vector<Bytes> frames = Writes();
    ASSERT_EQ(frames.size(), 15u) << "one write per frame";
    std::size_t bytes = 0;
    for (const Bytes& f : frames) {
        bytes += f.size();
    }
    const std::vector<Sent> busy = Drive(1500);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].bytes, frames.back()) << "the newest frame";
    EXPECT_GE(busy[0].at_ms, LineMs(bytes) + vexcom::kProbeMarginUs / 1000 - 1);
}

TEST_F(Probe, NotForAResetNorForACallerBackFromAPause) {
    // A peer that took the RESET would reset again and drop what it queued since.
    link_timer();
    comm_reset();
    Writes();
    EXPECT_TRUE(Drive(1500).empty());

    // A caller that looks at the link after a second's pause has not read what came
    // meanwhile: no probe in that call, and the pass comes at its time.
    SetUp();
    Put({5});
    Writes();
    AdvanceSeconds(1);
    link_timer();
    EXPECT_TRUE(Writes().empty());
    AdvanceSeconds(1);
    link_timer();
    EXPECT_EQ(Stats().retransmissions, 1u);
}

TEST_F(Probe, AHeartbeatIsProbedLikeData) {
    link_timer();
    const std::vector<Sent> sent = Drive(3100);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, EncodeFrame(0xE0, {}));
    EXPECT_EQ(sent[1].bytes, EncodeFrame(0xE0, {}));
    EXPECT_EQ(sent[1].at_ms - sent[0].at_ms, LineMs(4) + vexcom::kProbeMarginUs / 1000);
}

TEST_F(Probe, NewFramesWaitUntilTheProbesAnswerIsDue) {
    // Frame 4 is probed; meanwhile its own late ACK arrives and the caller sends frame 5. A
    // peer that answers a repeat with the number it expects next answers the probe with
    // ACK 5. Had frame 5 gone out at once, that ACK would take it off the ring while it is
    // still on its way and may yet be lost. So frame 5 waits until the probe's answer is due,
    // and only its own ACK acknowledges it.
    g_link.tx_seq = 4;
    link_timer();
    Put({0x44});
    const std::size_t frame_bytes = Writes()[0].size();
    std::uint64_t probed_at = 0;
    for (std::uint64_t t = 1; g_link.probes_sent == 0 && t < 1000; ++t) {
        clock_.Advance(1);
        link_timer();
        probed_at = t;
    }
    ASSERT_EQ(Writes().size(), 1u) << "the probe";
    Feed(Ack(4));  // the ACK of the first copy, late
    Put({0x55});
    EXPECT_TRUE(Writes().empty()) << "frame 5 waits";
    clock_.Advance(5);
    Feed(Ack(5));  // the probe's answer
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, STATUS_TX_PENDING) << "frame 5 is not taken";
    const std::vector<Sent> sent = Drive(60);  // before frame 5 is due a probe of its own
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, EncodeFrame(0xC5, {0x55}));
    // Due the probe's line time and the margin after it went.
    EXPECT_EQ(probed_at + 5 + sent[0].at_ms,
              probed_at + LineMs(frame_bytes) + vexcom::kProbeMarginUs / 1000);
    Feed(Ack(5));  // its own
    EXPECT_EQ(LinkStatus() & STATUS_TX_PENDING, 0);
}
