// fake_link.h: a working in-memory stand-in for the link library, for fast unit tests of the
// transactions and the Out Station operations under a fake clock. Messages and raw bytes the
// code sends are recorded with the time they left; replies and raw input are scripted, each
// becoming visible at a given time. Hooks let a test answer what the code writes, like a tiny
// peer. Not thread safe: one test thread drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/vexcom.h"
#include "platform/clock.h"
#include "trans/link_api.h"

namespace outstation_testing {

using Bytes = std::vector<std::uint8_t>;

class FakeLink final : public orvel::trans::ILink {
  public:
    explicit FakeLink(serial::Clock& clock) : clock_(clock) {}

    // --- Scripting ------------------------------------------------------------------------
    // A complete message that becomes visible delay_ms from now.
    void QueueMessage(Bytes m, std::uint64_t delay_ms = 0) {
        rx_.push_back({std::move(m), clock_.NowMs() + delay_ms, false});
    }
    // The first piece of a message whose rest never comes (its size header has bit 15 set).
    void QueuePartialMessage(std::uint16_t size_so_far) {
        rx_.push_back({Bytes(size_so_far, 0), clock_.NowMs(), true});
    }
    // Raw input bytes, visible delay_ms from now.
    void QueueRaw(const Bytes& bytes, std::uint64_t delay_ms = 0) {
        for (std::uint8_t b : bytes) {
            raw_in_.push_back({b, clock_.NowMs() + delay_ms});
        }
    }
    void QueueRaw(const std::string& text, std::uint64_t delay_ms = 0) {
        QueueRaw(Bytes(text.begin(), text.end()), delay_ms);
    }
    // Called for every message put_message accepts (after it is recorded).
    std::function<void(const Bytes&)> on_message;
    // Called for every raw byte written.
    std::function<void(std::uint8_t)> on_raw;

    // Sent messages stay unacknowledged for this many status looks (0: delivered at once).
    int ack_after_looks = 0;
    // The link fails instead of delivering the next message, or while waiting for a reply.
    bool fail_on_send = false;
    bool fail_while_waiting = false;
    bool refuse_put = false;  // put_message answers 0xFFFF
    std::int16_t open_result = 0;
    // From this time on (NowMs) the device is gone, as an unplugged adapter: the next read
    // fails (read_buffer returns EIO once), the port counts as closed, nothing more arrives.
    std::uint64_t hang_up_at_ms = UINT64_MAX;

    // --- Record ---------------------------------------------------------------------------
    struct Written {
        std::uint8_t byte;
        std::uint64_t at_ms;
    };
    std::vector<Bytes> sent;         // messages accepted by put_message
    std::vector<Written> raw_out;    // raw bytes written, with their times
    std::size_t raw_writes = 0;      // raw output calls (each one write to a device)
    std::vector<std::string> calls;  // comm_open_str, comm_close, comm_reset, in order
    std::string opened_name;

    Bytes RawOut() const {
        Bytes b;
        for (const Written& w : raw_out) {
            b.push_back(w.byte);
        }
        return b;
    }
    std::size_t RawCount(std::uint8_t byte) const {
        std::size_t n = 0;
        for (const Written& w : raw_out) {
            n += w.byte == byte;
        }
        return n;
    }
    std::size_t raw_waiting() const { return raw_in_.size(); }
    std::size_t messages_waiting() const { return rx_.size(); }

    // --- ILink ----------------------------------------------------------------------------
    std::int16_t comm_open_str(const char* name, std::int32_t baud) override {
        calls.push_back("comm_open_str " + std::string(name) + " " + std::to_string(baud));
        opened_name = name;
        open_ = open_result == 0;
        return open_result;
    }
    void comm_close() override {
        calls.push_back("comm_close");
        open_ = false;
        lost_ = false;
    }
    bool comm_is_open() override {
        Look();
        return open_;
    }
    void comm_reset() override {
        calls.push_back("comm_reset");
        failed_ = false;
        rx_.clear();
    }
    std::uint16_t put_message(const std::uint8_t* data, std::uint16_t length) override {
        if (refuse_put || (data == nullptr && length != 0)) {
            return 0xFFFF;
        }
        sent.emplace_back(data, data + length);
        pending_looks_ = ack_after_looks;
        pending_ = true;
        if (fail_on_send) {
            failed_ = true;
        }
        if (on_message) {
            on_message(sent.back());
        }
        return 0;
    }
    std::uint16_t get_message(std::uint8_t* buffer, std::uint16_t size) override {
        const Rx* m = Front();
        if (m == nullptr || m->partial) {
            return 0;
        }
        if (m->bytes.size() > size || buffer == nullptr) {
            return 0xFFFF;
        }
        const auto n = static_cast<std::uint16_t>(m->bytes.size());
        std::copy(m->bytes.begin(), m->bytes.end(), buffer);
        rx_.pop_front();
        return n;
    }
    std::uint16_t get_message_size() override {
        const Rx* m = Front();
        if (m == nullptr) {
            return 0xFFFF;
        }
        return static_cast<std::uint16_t>(m->bytes.size() | (m->partial ? 0x8000 : 0));
    }
    std::uint16_t get_status() override {
        Look();
        std::uint16_t s = 0;
        const bool was_pending = pending_;
        if (pending_) {
            if (pending_looks_ > 0) {
                --pending_looks_;
            } else if (!failed_) {
                pending_ = false;
            }
            if (pending_) {
                s |= STATUS_TX_PENDING;
            }
        }
        if (Front() != nullptr) {
            s |= STATUS_RX_DATA;
        }
        if (!was_pending && fail_while_waiting) {
            failed_ = true;
        }
        if (failed_) {
            s |= STATUS_LINK_FAILED;
        }
        if (!open_) {
            s |= STATUS_CLOSED;
        }
        return s;
    }
    void link_timer() override {}
    std::int32_t read_buffer() override {
        const bool was_open = open_;
        Look();
        return was_open && lost_ ? 5 /* EIO */ : -1;
    }
    void put_raw_char(std::int32_t c) override {
        ++raw_writes;
        Raw(static_cast<std::uint8_t>(c));
    }
    bool get_raw_char(std::uint8_t* byte) override {
        if (!raw_char_waiting()) {
            return false;
        }
        *byte = raw_in_.front().byte;
        raw_in_.pop_front();
        return true;
    }
    void put_raw_string(const char* text) override {
        ++raw_writes;
        for (const char* p = text; *p != '\0'; ++p) {
            Raw(static_cast<unsigned char>(*p));
        }
    }
    void put_raw_bytes(const std::uint8_t* data, std::uint16_t length) override {
        ++raw_writes;
        for (std::uint16_t i = 0; i < length; ++i) {
            Raw(data[i]);
        }
    }
    bool raw_char_waiting() override {
        Look();
        return !lost_ && !raw_in_.empty() && raw_in_.front().at_ms <= clock_.NowMs();
    }
    bool port_lost() override {
        Look();
        return lost_;
    }

  private:
    struct Rx {
        Bytes bytes;
        std::uint64_t at_ms;
        bool partial;
    };
    struct RawIn {
        std::uint8_t byte;
        std::uint64_t at_ms;
    };
    const Rx* Front() const {
        return !rx_.empty() && rx_.front().at_ms <= clock_.NowMs() ? &rx_.front() : nullptr;
    }
    void Raw(std::uint8_t b) {
        raw_out.push_back({b, clock_.NowMs()});
        if (on_raw) {
            on_raw(b);
        }
    }
    // The library closes a port whose device has gone, at the first read that finds it.
    void Look() {
        if (open_ && clock_.NowMs() >= hang_up_at_ms) {
            open_ = false;
            lost_ = true;
        }
    }

    serial::Clock& clock_;
    std::deque<Rx> rx_;
    std::deque<RawIn> raw_in_;
    bool open_ = false;
    bool lost_ = false;  // the port went away under the code, not closed by it
    bool pending_ = false;
    int pending_looks_ = 0;
    bool failed_ = false;
};

}  // namespace outstation_testing
