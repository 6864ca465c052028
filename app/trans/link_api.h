// link_api.h: the link library's exports behind one interface, so that the transactions and
// the Out Station operations run against libvexcom.so in the program and against a scripted
// fake in unit tests. Method names are the exports' own; their results mean what vexcom.h
// says. It owns nothing: VexcomLink() forwards every call to the library, and notes only
// whether the port it opened is still meant to be open (port_lost).
#pragma once

#include <cstdint>

namespace orvel::trans {

class ILink {
  public:
    virtual ~ILink() = default;
    virtual std::int16_t comm_open_str(const char* name, std::int32_t baud) = 0;
    virtual void comm_close() = 0;
    virtual bool comm_is_open() = 0;
    virtual void comm_reset() = 0;
    virtual std::uint16_t put_message(const std::uint8_t* data, std::uint16_t length) = 0;
    virtual std::uint16_t get_message(std::uint8_t* buffer, std::uint16_t size) = 0;
    virtual std::uint16_t get_message_size() = 0;
    virtual std::uint16_t get_status() = 0;
    virtual void link_timer() = 0;
    virtual std::int32_t read_buffer() = 0;
    virtual void put_raw_char(std::int32_t c) = 0;
    virtual bool get_raw_char(std::uint8_t* byte) = 0;
    virtual void put_raw_string(const char* text) = 0;
    virtual void put_raw_bytes(const std::uint8_t* data, std::uint16_t length) = 0;
    virtual bool raw_char_waiting() = 0;
    // Not an export: the port this link opened went away (an unplugged adapter, a hung-up
    // line) without comm_close(). The library closes a port whose read fails, so this is a
    // port opened here and not closed here that the library no longer has open.
    virtual bool port_lost() = 0;
};

// The link library itself. Every call must come from the thread that opened its port.
ILink& VexcomLink();

// How long a loop that waits on the link pauses between two looks. The library offers no
// descriptor to wait on, only non-blocking calls. The figure is a compromise measured with the
// Out Station firmware benchmark: at 57600 baud one byte takes 174 us, so a boot loader's
// answer is noticed within about two byte times, while the loop wakes few enough times a
// second to stay well under 1 % of a core.
inline constexpr std::uint32_t kLinkPollIntervalUs = 250;

}  // namespace orvel::trans
