// link_test_fixture.h: an in-memory wire and a fake clock around the link library's
// one state record, for the frame and delivery unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "link/link_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_bytes.h"

class LinkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        comm_close();
        wire_.clear();
        writes_.clear();
        vexcom::set_clock(&clock_);
        vexcom::set_wire_tap(&Tap, this);
        vexcom::init_link_state();
        vexcom::reset_link_state(0);
        vexcom::g_link.pending_control = vexcom::kNoControl;
    }
    void TearDown() override {
        vexcom::set_wire_tap(nullptr, nullptr);
        vexcom::set_clock(nullptr);
    }

    static void Tap(void* ctx, const std::uint8_t* bytes, std::size_t n) {
        auto* self = static_cast<LinkFixture*>(ctx);
        self->wire_.insert(self->wire_.end(), bytes, bytes + n);
        self->writes_.emplace_back(bytes, bytes + n);
    }

    // Everything written since the last call.
    Bytes Wire() {
        Bytes out;
        out.swap(wire_);
        writes_.clear();
        return out;
    }
    // The same, one entry per write to the port.
    std::vector<Bytes> Writes() {
        std::vector<Bytes> out;
        out.swap(writes_);
        wire_.clear();
        return out;
    }
    static void Feed(const Bytes& bytes) {
        for (std::uint8_t b : bytes) {
            vexcom::receive_byte(b);
        }
    }
    static void Feed(std::initializer_list<std::uint8_t> bytes) { Feed(Bytes(bytes)); }

    static link_statistics Stats() {
        link_statistics s{};
        get_statistics(&s);
        return s;
    }
    // The status word without STATUS_CLOSED: these tests run with no port open.
    static std::uint16_t LinkStatus() { return get_status() & ~STATUS_CLOSED; }

    void AdvanceSeconds(int s) { clock_.Advance(static_cast<std::uint64_t>(s) * 1000); }

    // Empties the transmit ring as an acknowledgement of everything would.
    static void DropTransmitRing() {
        auto& g = vexcom::g_link;
        g.tx_tail = g.tx_head = g.tx_unsent = g.tx_sent_end = 0;
        g.tx_in_flight = 0;
    }

    testing_support::FakeClock clock_;
    Bytes wire_;
    std::vector<Bytes> writes_;
};

// An ACK frame for sequence number n.
inline Bytes Ack(std::uint8_t n) {
    return EncodeFrame(n, {});
}

// Queues m on the link as a caller does.
inline std::uint16_t Put(const Bytes& m) {
    return put_message(m.data(), static_cast<std::uint16_t>(m.size()));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}
