// outsim_fixture.h: starts the Out Station simulator on a fresh pseudo-terminal and opens
// the utility's end on it, with the few exchanges most tests begin with, spelled out in
// bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/outstation/outsim.h"
#include "tests/outsim/frames.h"
#include "tests/outsim/utility_end.h"
#include "tests/support/fake_clock.h"

namespace outsimtest {

constexpr int kReply = 2000;  // generous wait for an answer that must come
constexpr int kQuiet = 200;   // long enough to tell that nothing comes (delays here are short)

// The request bytes (the simulator's reply layouts are checked byte by byte in the tests).
inline Bytes VersionRequest() {
    return Bytes(32, 0x00);
}
inline const Bytes kChargerRequest = B({0x05});
inline const Bytes kResetFrame = B({0x24, 0x02, 0xBF, 0x41});          // RESET 31
inline const Bytes kAck31 = B({0x24, 0x02, 0x1F, 0xE1});               // its answer
inline const Bytes kStartRouting = B({0x24, 0x03, 0xC0, 0x0E, 0x32});  // DATA_LAST 0: 0x0E

class OutSimTest : public ::testing::Test {
  protected:
    void TearDown() override {
        u_.reset();
        sim_.reset();
    }

    // Short delays keep the tests fast; each stays well apart from the waits in them.
    static outsim::Options Fast() {
        outsim::Options o;
        o.reply_delay_ms = 5;
        o.erase_delay_ms = 20;
        o.version_reply_delay_ms = 5;
        o.release_exclusive_idle_ms = 0;
        return o;
    }

    UtilityEnd& Start(outsim::Options o) {
        sim_ = std::make_unique<outsim::OutStationSim>(std::move(o));
        std::string error;
        EXPECT_TRUE(sim_->Start(&error)) << error;
        u_ = std::make_unique<UtilityEnd>(sim_->device_path());
        EXPECT_TRUE(u_->is_open());
        return *u_;
    }

    // RESET 31, answered with ACK 31: both directions at 0.
    void ResetLink() {
        u_->Write(kResetFrame);
        ASSERT_EQ(u_->Read(4, kReply), kAck31);
    }

    // One request as DATA_LAST n: its ACK n, then the reply frame, acknowledged unless told
    // otherwise.
    std::optional<Decoded> Request(unsigned n, const Bytes& request, bool ack_reply = true) {
        u_->Write(Frame(Ctl(DATA_LAST, n), request));
        auto ack = u_->ReadFrame(kReply);
        EXPECT_TRUE(ack && ack->control == Ctl(ACK, n)) << "no ACK " << n;
        auto reply = u_->ReadFrame(kReply);
        if (reply && ack_reply) {
            u_->Write(Ack(reply->number()));
        }
        return reply;
    }

    // The routing frames as the utility writes them, each answered with its ACK.
    void Route() {
        u_->Write(kResetFrame);
        ASSERT_EQ(u_->Read(4, kReply), kAck31);
        u_->Write(kStartRouting);
        ASSERT_EQ(u_->Read(4, kReply), Ack(0));
        ASSERT_TRUE(sim_->routing());
    }

    // Pokes until 'U' comes back; the pokes it took, or -1 after max_pokes unanswered ones.
    int Handshake(int max_pokes = 5) {
        for (int pokes = 1; pokes <= max_pokes; ++pokes) {
            u_->Write(B({0x00}));
            if (u_->Read(1, 100) == B({'U'})) {
                return pokes;
            }
        }
        return -1;
    }

    // TearDown stops the simulator before this clock goes.
    testing_support::FakeClock fake_clock_;
    std::unique_ptr<outsim::OutStationSim> sim_;
    std::unique_ptr<UtilityEnd> u_;
};

}  // namespace outsimtest
