/*
 * Passes every call of the link interface on to the library's function of the same name, turning
 * its integer answers into bool where the interface asks for one. The only state added is a flag
 * that remembers whether the last open succeeded and was not followed by a close through here.
 */
#include "trans/link_api.h"

#include "link/vexcom.h"

namespace orvel::trans {
namespace {

class Vexcom final : public ILink {
  public:
    std::int16_t comm_open_str(const char* name, std::int32_t baud) override {
        // The leading :: is needed: without it the name would find this method and call itself
        // without end.
        const std::int16_t result = ::comm_open_str(name, baud);
        // A failed open clears the flag too, so port_lost() stays false after it.
        opened_ = result == 0;
        return result;
    }
    void comm_close() override {
        ::comm_close();
        opened_ = false;
    }
    bool comm_is_open() override { return ::comm_is_open() == 1; }
    void comm_reset() override { ::comm_reset(); }
    std::uint16_t put_message(const std::uint8_t* data, std::uint16_t length) override {
        return ::put_message(data, length);
    }
    std::uint16_t get_message(std::uint8_t* buffer, std::uint16_t size) override {
        return ::get_message(buffer, size);
    }
    std::uint16_t get_message_size() override { return ::get_message_size(); }
    std::uint16_t get_status() override { return ::get_status(); }
    void link_timer() override { ::link_timer(); }
    std::int32_t read_buffer() override { return ::read_buffer(); }
    void put_raw_char(std::int32_t c) override { ::put_raw_char(c); }
    bool get_raw_char(std::uint8_t* byte) override { return ::get_raw_char(byte) == 1; }
    void put_raw_string(const char* text) override { ::put_raw_string(text); }
    void put_raw_bytes(const std::uint8_t* data, std::uint16_t length) override {
        ::put_raw_bytes(data, length);
    }
    bool raw_char_waiting() override { return ::raw_char_waiting() == 1; }
    bool port_lost() override { return opened_ && ::comm_is_open() == 0; }

  private:
    bool opened_ = false;  // opened through here and not closed through here since
};

}  // namespace

ILink& VexcomLink() {
    // Built on the first call and shared by all callers, so opened_ is one flag for the program.
    static Vexcom link;
    return link;
}

}  // namespace orvel::trans
