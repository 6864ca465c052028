// channel.h: the byte channel the Base Station dialogues talk through. The window and the
// command line hand in a PortChannel over their DirectPort; unit tests hand in a fake.
// It adds no behaviour of its own: every call is the direct port's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "basestation/direct_port.h"
#include "platform/clock.h"

namespace orvel {

class IDirectChannel {
  public:
    virtual ~IDirectChannel() = default;

    // The last open attempt succeeded (m_bPortOpen).
    virtual bool IsOpen() const = 0;
    // Sends the bytes unchanged; false on a hard error.
    virtual bool Write(const std::uint8_t* data, std::size_t n) = 0;
    bool WriteByte(std::uint8_t b) { return Write(&b, 1); }
    // Exactly n bytes within the 5-second budget; false on a time-out or a hard error.
    virtual bool ReadExact(std::uint8_t* buf, std::size_t n) = 0;
    // Lets pending output go out, then discards stale input.
    virtual bool Purge() = 0;
    // RESET frame, then status words 25 and 25 or 28.
    virtual bool InitialiseBaseLink() = 0;

    // A hard error (device gone, I/O failure, port closed) since ClearError(), and why.
    virtual bool HadHardError() const = 0;
    virtual std::string LastError() const = 0;
    virtual void ClearError() = 0;

    // The time source of every wait in the dialogues.
    virtual serial::Clock& clock() = 0;
};

class PortChannel final : public IDirectChannel {
  public:
    explicit PortChannel(DirectPort& port) : port_(port) {}

    bool IsOpen() const override { return port_.m_bPortOpen; }
    bool Write(const std::uint8_t* data, std::size_t n) override { return port_.Write(data, n); }
    bool ReadExact(std::uint8_t* buf, std::size_t n) override { return port_.ReadExact(buf, n); }
    bool Purge() override { return port_.Purge(); }
    bool InitialiseBaseLink() override { return port_.InitialiseBaseLink(); }
    bool HadHardError() const override { return port_.HadHardError(); }
    std::string LastError() const override { return port_.LastError(); }
    void ClearError() override { port_.ClearError(); }
    serial::Clock& clock() override { return port_.clock(); }

  private:
    DirectPort& port_;
};

}  // namespace orvel
