/*
 * Wraps one serial port so that failures can be told apart after the fact. A failed write, read or
 * purge latches a hard-error flag with its text, while a plain time-out only returns false, so
 * callers clear the error before a dialogue and ask for it afterwards. Status words and the link
 * check are built on the exact read, which gathers short port reads under one time budget. The
 * remaining code packs names and counted blocks into fixed-size records.
 */
#include "basestation/direct_port.h"

#include <cstring>

#include "basestation/channel.h"
#include "platform/text.h"

namespace orvel {

bool DirectPort::Open(std::string_view name) {
    m_bPortOpen = OpenRaw(name) && ConfigurePort();
    return m_bPortOpen;
}

bool DirectPort::OpenRaw(std::string_view name) {
    port_.Close();
    ClearError();
    if (!port_.Open(name)) {
        error_ = port_.LastError();
        m_bPortOpen = false;
        return false;
    }
    // m_bPortOpen is not set on success: Open() and PortChannel::Reopen() do that, each after its
    // own further steps.
    return true;
}

void DirectPort::Close() {
    port_.Close();
    m_bPortOpen = false;
}

bool DirectPort::ConfigurePort() {
    if (!port_.IsOpen()) {
        return false;
    }
    serial::LineSettings line;
    line.baud = wire::DIRECT_BAUD;
    line.dtr = false;
    line.rts = false;
    // The device's answer is not examined: a port that opened counts as configured.
    if (!port_.Configure(line)) {
        error_ = port_.LastError();
    }
    return true;
}

void DirectPort::ClearError() {
    hard_error_ = false;
    error_.clear();
}

void DirectPort::NoteHardError() {
    hard_error_ = true;
    error_ = port_.LastError();
}

bool DirectPort::Write(const std::uint8_t* data, std::size_t n) {
    if (port_.Write(data, n, clock_) != serial::IoResult::Ok) {
        NoteHardError();
        return false;
    }
    return true;
}

bool DirectPort::ReadExact(std::uint8_t* buf, std::size_t n) {
    const std::uint64_t deadline = clock_.NowMs() + kReadExactBudgetMs;
    std::size_t received = 0;
    for (;;) {
        if (stop_ != nullptr && stop_->load()) {
            hard_error_ = true;
            error_ = "stopped";
            return false;
        }
        std::size_t got = 0;
        if (port_.Read(buf + received, n - received, &got, kReadTimeouts, clock_) !=
            serial::IoResult::Ok) {
            NoteHardError();
            return false;
        }
        received += got;
        if (received >= n) {
            return true;
        }
        // The count is tested before the deadline, so a request completed late still succeeds. On
        // a silent line a 4-byte read lasts up to 50 + 10 * 4 = 90 ms, which with the pause makes
        // a round of about 190 ms.
        if (clock_.NowMs() >= deadline) {
            return false;
        }
        clock_.SleepMs(kReadExactPauseMs);
    }
}

bool DirectPort::ReadStatus(std::uint32_t* value) {
    std::uint8_t raw[wire::STATUS_WORD_SIZE] = {};
    if (!ReadExact(raw, sizeof raw)) {
        return false;
    }
    *value = wire::GetU32(raw);
    return true;
}

bool DirectPort::Purge() {
    if (!port_.Purge(clock_)) {
        NoteHardError();
        return false;
    }
    return true;
}

bool DirectPort::InitialiseBaseLink() {
    if (!m_bPortOpen) {
        return false;
    }
    if (!Write(wire::LINK_RESET_FRAME, sizeof wire::LINK_RESET_FRAME)) {
        return false;
    }
    clock_.SleepMs(kLinkCheckSettleMs);
    std::uint8_t word[wire::STATUS_WORD_SIZE] = {};
    bool ok = ReadExact(word, sizeof word) && wire::GetU32(word) == wire::STATUS_LINK_READY;
    if (hard_error_) {
        return false;
    }
    // The second word is read even after a wrong or absent first one. A silent device therefore
    // holds the caller for 500 ms plus two read budgets, a little over 10 s.
    if (!ReadExact(word, sizeof word)) {
        ok = false;
    }
    // After a failed read, word may still hold the first answer, so ok has to carry that failure
    // into the result.
    const std::uint32_t second = wire::GetU32(word);
    return (second == wire::STATUS_LINK_READY || second == wire::STATUS_LINK_ALT) && ok;
}

bool BuildNameField(std::string_view name, std::array<std::uint8_t, wire::NAME_FIELD_SIZE>* field,
                    std::string* error) {
    const std::string low8 = Utf8ToLow8(name);
    if (low8.size() > wire::NAME_MAX_CHARS) {
        if (error) {
            *error = "The file name \"" + std::string(name) + "\" is too long: at most " +
                     std::to_string(wire::NAME_MAX_CHARS) + " characters can be sent.";
        }
        return false;
    }
    // The fill also supplies the zero after the last character.
    field->fill(0);
    std::memcpy(field->data(), low8.data(), low8.size());
    return true;
}

std::array<std::uint8_t, wire::BLOCK_SIZE> TransferBlock::Encode() const {
    std::array<std::uint8_t, wire::BLOCK_SIZE> raw{};
    wire::PutU16(raw.data(), count);
    std::memcpy(raw.data() + 2, data.data(), data.size());
    return raw;
}

bool TransferBlock::Decode(const std::uint8_t* raw, TransferBlock* out) {
    const std::uint16_t count = wire::GetU16(raw);
    // A count of 49 is refused before *out is touched.
    if (count > wire::BLOCK_DATA_SIZE) {
        return false;
    }
    out->count = count;
    std::memcpy(out->data.data(), raw + 2, wire::BLOCK_DATA_SIZE);
    return true;
}

bool PortChannel::Reopen(const std::string& name) {
    if (!port_.IsHandleOpen()) {
        return true;
    }
    port_.Close();
    if (!port_.OpenRaw(name)) {
        return false;
    }
    // Close() cleared the flag and OpenRaw() leaves it alone, so it is restored here without
    // ConfigurePort().
    port_.m_bPortOpen = true;
    return true;
}

}  // namespace orvel
