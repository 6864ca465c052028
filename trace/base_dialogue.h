// base_dialogue.h: reads the Base Station's direct-port dialogue back from the two byte
// streams of one device: command bytes by name, acknowledgements, status words with their
// values, name fields, transfer blocks with their counts, and the listing's count, size and
// name records. It follows the dialogue as the PC runs it (each side waits for the other)
// and shares the Base Station's wire constants; it uses none of the engine's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "trace/decoded.h"

namespace orvel::trace {

class BaseDialogue {
  public:
    void Tx(const std::uint8_t* p, std::size_t n, std::uint64_t time_us, Items* out);
    void Rx(const std::uint8_t* p, std::size_t n, std::uint64_t time_us, Items* out);
    // The input was purged: the PC starts a dialogue afresh (a file receive purges after its
    // request, and its blocks are still awaited).
    void Purge(std::uint64_t time_us, Items* out);
    // Opened, closed or bytes lost: whatever is pending is reported and the dialogue ends.
    void Reset(std::uint64_t time_us, Items* out);

  private:
    enum class State {
        Idle,             // tx: a command byte
        LinkCheckFrame,   // tx: the rest of the RESET frame
        LinkCheckStatus,  // rx: two status words
        VersionStatus,    // rx: status words until 0 or a failure
        VersionBlock,     // rx: 80 bytes of texts
        StoreAck,         // tx: ACK after 'B' or 'C'
        StoreName,        // tx: 48-byte name field
        StoreBlock,       // tx: 50-byte block
        StoreBlockAck,    // rx: ACK of that block
        FirmwareStatus,   // rx: status words until a final one
        ListAck,          // tx: ACK after 'D'
        ListCount,        // rx: one byte
        ListSizeAck,      // tx: ACK
        ListSize,         // rx: 8-byte size record
        ListNameAck,      // tx: ACK
        ListName,         // rx: 50-byte name record
        ExportAck,        // rx: ACK of the request
        ExportIndex,      // tx: the listed position
        ExportBlock,      // rx: 50-byte block
        ExportBlockAck,   // tx: ACK of that block
    };
    struct Expect {
        Dir dir;
        std::size_t size;
        const char* what;
    };

    Expect Expected() const;
    void Run(std::uint64_t t, Items* out);
    void Take(const std::uint8_t* p, std::uint64_t t, Items* out);
    void Emit(std::uint64_t t, Dir dir, std::string text, Items* out);
    void ReportPending(std::uint64_t t, Items* out);

    State state_ = State::Idle;
    std::uint8_t command_ = 0;  // the store command under way: firmware or software
    unsigned files_ = 0;        // the listing's count
    unsigned file_ = 0;         // the listed file being described
    unsigned block_ = 0;        // blocks of the transfer under way, from 1
    bool end_block_ = false;    // the block awaiting its ACK was the end block
    unsigned status_words_ = 0;
    std::uint64_t rx_time_ = 0;  // when the last rx bytes came
    std::deque<std::uint8_t> tx_;
    std::deque<std::uint8_t> rx_;
};

}  // namespace orvel::trace
