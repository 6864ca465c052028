// channel.h: the direct port as the Base Station dialogues and the window see it: opening and
// reopening the device, and the byte dialogue. The window and the command line use a
// PortChannel over a DirectPort; unit tests hand in a fake. It adds no behaviour of its own:
// every call is the direct port's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "basestation/direct_port.h"
#include "platform/clock.h"

namespace orvel {

class IDirectChannel {
  public:
    virtual ~IDirectChannel() = default;

    // Opens the device for exclusive use and configures it; IsOpen() follows the result.
    virtual bool Open(const std::string& name) = 0;
    // When the device is open: closes it and opens it again without touching its line
    // settings (the version read does this). False, and closed, when that open fails.
    virtual bool Reopen(const std::string& name) = 0;
    virtual void Close() = 0;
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
    // Over a port of its own.
    explicit PortChannel(serial::Clock& clock)
        : own_(std::make_unique<DirectPort>(clock)), port_(*own_) {}

    bool Open(const std::string& name) override { return port_.Open(name); }
    bool Reopen(const std::string& name) override;
    void Close() override { port_.Close(); }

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
    std::unique_ptr<DirectPort> own_;
    DirectPort& port_;
};

}  // namespace orvel
