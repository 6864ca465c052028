/*
 * Runs request and reply exchanges by polling: each wait turns the link over once, looks at its
 * state, then sleeps for a short interval before the next turn. A full transaction sends the
 * request, waits for a message, and checks its size before its first byte. The outcome is left in
 * trans_last_error, where a successful send writes TRANS_OK and a successful receive writes
 * nothing. The shorter overloads run the same code on the library's link and the default clock.
 */
#include "trans/trans.h"

#include "errors/errors.h"
#include "link/vexcom.h"

namespace orvel::trans {
namespace {

constexpr std::uint16_t kNothingWaiting = 0xFFFF;
constexpr std::uint16_t kTooLong = 0xFFFF;

void Fail(std::int32_t code) {
    trans_last_error.store(code);
}

// A null flag means the wait cannot be cancelled.
bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load();
}

// One turn of a wait: let the link retransmit, acknowledge and take in what has arrived.
// False once the port has gone: its read failed (the library closes it then), now or before.
bool Drive(ILink& link) {
    link.link_timer();
    return link.read_buffer() == -1 && !link.port_lost();
}

}  // namespace

bool trans_send(ILink& link, serial::Clock& clock, const std::uint8_t* request,
                std::uint16_t length, const std::atomic<bool>* cancel) {
    if (request == nullptr) {
        Fail(TRANS_BAD_PARAMETER);
        return false;
    }
    if (link.put_message(request, length) != 0) {
        Fail(TRANS_NO_SPACE);
        return false;
    }
    for (;;) {
        // Looked at before the pending bit, so a link that has failed is not mistaken for one that
        // has delivered everything.
        if (!Drive(link) || (link.get_status() & STATUS_LINK_FAILED) != 0) {
            Fail(TRANS_NO_ACK);
            return false;
        }
        if ((link.get_status() & STATUS_TX_PENDING) == 0) {
            break;
        }
        // Tested after the pending bit, so a request already acknowledged counts as sent even when
        // cancel is set. Nothing here takes a cancelled request back from the link.
        if (Cancelled(cancel)) {
            Fail(TRANS_TIMEOUT);
            return false;
        }
        clock.SleepUs(kLinkPollIntervalUs);
    }
    Fail(TRANS_OK);
    return true;
}

bool trans_receive(ILink& link, serial::Clock& clock, std::uint8_t* reply, std::uint16_t size,
                   std::uint16_t* reported, std::int32_t timeout_ms,
                   const std::atomic<bool>* cancel) {
    const std::uint64_t start = clock.NowMs();
    if (reply == nullptr || reported == nullptr) {
        Fail(TRANS_BAD_PARAMETER);
        return false;
    }
    for (;;) {
        const bool port_there = Drive(link);
        // A negative timeout_ms counts as 0; cast directly, -1 would become a huge unsigned number
        // and the wait would hardly end. The test is strictly greater: with 100, an elapsed 100 ms
        // still goes on and 101 ends it. It also comes before the link test, so a wait that is
        // both late and on a failed link reports TRANS_TIMEOUT.
        if (clock.NowMs() - start > static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms) ||
            Cancelled(cancel)) {
            Fail(TRANS_TIMEOUT);
            return false;
        }
        if (!port_there || (link.get_status() & STATUS_LINK_FAILED) != 0) {
            Fail(TRANS_NO_HEARTBEAT);
            return false;
        }
        *reported = link.get_message_size();
        if (*reported != kNothingWaiting) {
            break;
        }
        clock.SleepUs(kLinkPollIntervalUs);
    }
    if (link.get_message(reply, size) != kTooLong) {
        return true;
    }
    // Longer than the caller's buffer: take it out of the way so the next transaction does
    // not meet it. One longer still than the scratch area stays waiting.
    Fail(TRANS_NO_SPACE);
    static thread_local std::uint8_t scratch[kDropScratchSize];
    link.get_message(scratch, static_cast<std::uint16_t>(sizeof scratch));
    return false;
}

bool trans_request(ILink& link, serial::Clock& clock, const std::uint8_t* request,
                   std::uint16_t request_length, std::uint8_t* reply, std::uint16_t reply_length,
                   std::int32_t timeout_ms, const std::atomic<bool>* cancel) {
    if (request == nullptr || reply == nullptr) {
        Fail(TRANS_BAD_PARAMETER);
        return false;
    }
    // The reply may overwrite the request.
    const std::uint8_t code = request[0];
    if (!trans_send(link, clock, request, request_length, cancel)) {
        return false;
    }
    std::uint16_t reported = 0;
    if (!trans_receive(link, clock, reply, reply_length, &reported, timeout_ms, cancel)) {
        return false;
    }
    // A shorter reply reaches this test already copied: with reply_length 10 and a message of 6
    // bytes, reply has been written to, yet the result is TRANS_BAD_SIZE.
    if (reported != reply_length) {
        Fail(TRANS_BAD_SIZE);
        return false;
    }
    if (reply[0] != code) {
        Fail(TRANS_INVALID_MESSAGE);
        return false;
    }
    // trans_last_error is still the TRANS_OK that trans_send stored.
    return true;
}

// No cancel flag is passed here or in the next two, so only their own conditions end these waits.
bool trans_send(const std::uint8_t* request, std::uint16_t length) {
    return trans_send(VexcomLink(), serial::DefaultClock(), request, length);
}

bool trans_receive(std::uint8_t* reply, std::uint16_t size, std::uint16_t* reported,
                   std::int32_t timeout_ms) {
    return trans_receive(VexcomLink(), serial::DefaultClock(), reply, size, reported, timeout_ms);
}

bool trans_request(const std::uint8_t* request, std::uint16_t request_length, std::uint8_t* reply,
                   std::uint16_t reply_length, std::int32_t timeout_ms) {
    return trans_request(VexcomLink(), serial::DefaultClock(), request, request_length, reply,
                         reply_length, timeout_ms);
}

}  // namespace orvel::trans
