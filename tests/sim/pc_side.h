// pc_side.h: the utility's end of the line for simulator tests, as raw bytes: it opens the
// device the way the utility does (exclusive, locked, 115200 8N1) and writes and reads
// exactly what a test spells out. No dialogue logic lives here on purpose.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/serial_port.h"
#include "wire/basestation.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) {
        out.push_back(static_cast<std::uint8_t>(x));
    }
    return out;
}

inline Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes Word(std::uint32_t v) {
    Bytes b(4);
    orvel::wire::PutU32(b.data(), v);
    return b;
}

inline Bytes NameField(const std::string& name) {
    Bytes f(orvel::wire::NAME_FIELD_SIZE, 0);
    for (std::size_t i = 0; i < name.size() && i < f.size(); ++i) {
        f[i] = static_cast<std::uint8_t>(name[i]);
    }
    return f;
}

inline Bytes Block(const Bytes& data, std::size_t off, std::uint16_t count) {
    Bytes b(orvel::wire::BLOCK_SIZE, 0);
    orvel::wire::PutU16(b.data(), count);
    for (std::size_t i = 0; i < count && off + i < data.size(); ++i) {
        b[2 + i] = data[off + i];
    }
    return b;
}

inline const Bytes kLinkFrame = B({0x24, 0x02, 0xBF, 0x41});
inline const Bytes kAck = B({0x40});

class PcSide {
  public:
    explicit PcSide(const std::string& device) { Open(device); }

    bool Open(const std::string& device) {
        if (!port_.Open(device)) {
            return false;
        }
        serial::LineSettings s;
        return port_.Configure(s);
    }
    void Close() { port_.Close(); }
    serial::SerialPort& port() { return port_; }
    bool is_open() const { return port_.IsOpen(); }

    void Write(const Bytes& b) { port_.Write(b.data(), b.size()); }
    void Write(std::uint8_t b) { port_.Write(&b, 1); }

    // Collects up to n bytes within timeout_ms.
    Bytes Read(std::size_t n, int timeout_ms) {
        using C = std::chrono::steady_clock;
        const auto end = C::now() + std::chrono::milliseconds(timeout_ms);
        Bytes out;
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - C::now()).count();
            if (left <= 0) {
                break;
            }
            pollfd p{port_.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            std::uint8_t buf[512];
            std::size_t got = 0;
            if (port_.ReadAvailable(buf, std::min(sizeof buf, n - out.size()), &got) !=
                serial::IoResult::Ok) {
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // True when nothing at all arrives for ms.
    bool Quiet(int ms) { return Read(1, ms).empty(); }

    std::uint32_t ReadWord(int timeout_ms = 2000) {
        Bytes b = Read(4, timeout_ms);
        return b.size() == 4 ? orvel::wire::GetU32(b.data()) : 0xFFFFFFFFu;
    }

  private:
    serial::SerialPort port_;
};

}  // namespace simtest
