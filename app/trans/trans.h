// trans.h: request/reply transactions with the Out Station over the link: send one request
// and wait until the link has delivered it, then wait a bounded time for one reply of the
// expected size that starts with the request's code. Failures leave their reason in
// trans_last_error (errors.h). Nothing here opens, resets or closes the link.
//
// Thread: the one that opened the link's port (the Out Station worker). The waits drive the
// link themselves (link_timer, read_buffer), pausing kLinkPollIntervalUs between looks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "trans/link_api.h"

namespace orvel::trans {

// A scratch area of this size takes a reply too long for the caller's buffer out of the way.
inline constexpr std::size_t kDropScratchSize = 4069;

// Queues the request and waits until every frame of it is acknowledged. No time-out of its
// own: the link declares itself failed after about 6 s without acknowledgement.
// False: null request (TRANS_BAD_PARAMETER), no room (TRANS_NO_SPACE), link failed or the
// port gone (TRANS_NO_ACK; ILink::port_lost() tells which). True sets TRANS_OK.
bool trans_send(ILink& link, serial::Clock& clock, const std::uint8_t* request,
                std::uint16_t length, const std::atomic<bool>* cancel = nullptr);

// Waits up to timeout_ms for a complete message and copies it into reply. *reported receives
// the size header the link gave when the wait ended. False: null buffer
// (TRANS_BAD_PARAMETER), time-out (TRANS_TIMEOUT), link failed or the port gone
// (TRANS_NO_HEARTBEAT), message
// longer than size (TRANS_NO_SPACE; the message is taken out and dropped when it fits the
// scratch area). True leaves trans_last_error unchanged.
bool trans_receive(ILink& link, serial::Clock& clock, std::uint8_t* reply, std::uint16_t size,
                   std::uint16_t* reported, std::int32_t timeout_ms,
                   const std::atomic<bool>* cancel = nullptr);

// trans_send, then trans_receive into reply (reply_length bytes, also its size); then the
// reply must be exactly reply_length bytes (else TRANS_BAD_SIZE) and start with the request's
// first byte (else TRANS_INVALID_MESSAGE). request and reply may be the same buffer.
bool trans_request(ILink& link, serial::Clock& clock, const std::uint8_t* request,
                   std::uint16_t request_length, std::uint8_t* reply, std::uint16_t reply_length,
                   std::int32_t timeout_ms, const std::atomic<bool>* cancel = nullptr);

// Each wait also ends, with false and TRANS_TIMEOUT, as soon as *cancel turns true (the program
// is ending); cancel may be null.
//
// The same three over the link library and the real clock.
bool trans_send(const std::uint8_t* request, std::uint16_t length);
bool trans_receive(std::uint8_t* reply, std::uint16_t size, std::uint16_t* reported,
                   std::int32_t timeout_ms);
bool trans_request(const std::uint8_t* request, std::uint16_t request_length, std::uint8_t* reply,
                   std::uint16_t reply_length, std::int32_t timeout_ms);

}  // namespace orvel::trans
