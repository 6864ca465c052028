// boot_loader.h: the DSP boot loader behind the Out Station's routing: the handshake, the
// version text, the erase and the records of the two programming stages, with the faults
// that Options ask for. It sees raw characters only; the routing and the link are the
// Out Station's.
//
// Pure logic: bytes and the time come in, answers go out through the Host at once or once
// their delay has passed (Tick). No I/O, no thread, no clock of its own.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/outstation/outsim.h"

namespace outsim {

using Bytes = std::vector<std::uint8_t>;

class BootLoader {
  public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

    class Host {
      public:
        virtual ~Host() = default;
        // Raw characters to the line.
        virtual void Send(const Bytes& bytes) = 0;
        virtual void Note(const std::string& text) = 0;
        // The hang-up fault: drop the line and stop.
        virtual void HangUp() = 0;
        // The boot loader has reached `phase`: true when the armed fault ends the step there
        // (nothing more is to be answered for it).
        virtual bool FaultAt(const std::string& phase) = 0;
        // For inspection.
        virtual void OnPoke(bool begins_handshake) = 0;
        virtual void OnCommand(const std::string& command) = 0;
        virtual void OnStageBegins(int stage) = 0;
        virtual void OnRecord(int stage, const Bytes& record) = 0;
        // A write went through both stages (see RoutingEnded): version_text is the data of
        // stage 2's header record up to a zero byte, as it came.
        virtual void OnProgrammed(const Bytes& version_text) = 0;
    };

    BootLoader(const Options& options, Host& host, Counters* counters);

    // Routing has just begun: the next handshake expects a command.
    void RoutingStarted();
    // Back to the start: answers not yet sent are dropped, a record in progress is lost.
    void Restart();
    // The utility has gone back to the link. The boot loader cannot count a stage's records
    // (the image's header, which holds the counts, stays on the PC), so this is where a write
    // is known to be over: it is taken as the DSP's program when stage 1 was erased and had
    // every record acknowledged before stage 2 began, and stage 2 was erased and had every
    // record acknowledged too. Then the Host hears the version text carried by the first
    // header record (type 0) of stage 2, which programs the image's first section. Then as
    // Restart. For the same reason a write that the utility stopped between two records of
    // stage 2, after the header record, looks whole here.
    void RoutingEnded();
    // One byte routed from the line.
    void Take(std::uint8_t b, std::uint64_t now_ms);
    // Sends the answers whose time has come; drops a record stalled too long.
    void Tick(std::uint64_t now_ms);
    // When Tick next has work; kNever when nothing is waiting.
    std::uint64_t NextDueMs() const;
    // Between a record's type character and its last byte.
    bool MidRecord() const { return mid_record_; }

  private:
    enum class Phase {
        Listening,  // counting handshake pokes
        Command,    // after 'U' of the handshake that follows a routing start
        Busy,       // an answer (version text, erase result) is on its way
        Records,    // after '!': records, or a poke that starts the next stage
    };
    enum class Kind { VersionText, EraseResult, RecordAck };
    struct Answer {
        std::uint64_t due;
        Kind kind;
        int stage;
    };

    void Poke(std::uint64_t now_ms);
    void TakeCommandByte(std::uint8_t b, std::uint64_t now_ms);
    void TakeRecordByte(std::uint8_t b, std::uint64_t now_ms);
    void BeginStage(int stage, std::uint64_t now_ms);
    void RecordComplete(std::uint64_t now_ms);
    void Schedule(const Answer& a);
    void Fire(const Answer& a, std::uint64_t now_ms);
    void Garbage(std::size_t n);
    // "stage<N>-<what>" for the stage in progress.
    std::string StagePhase(const char* what) const;
    // The stage in progress was erased, and every record of it came whole and was
    // acknowledged.
    bool StageWentThrough() const;

    const Options& o_;
    Host& host_;
    Counters& counters_;

    Phase phase_ = Phase::Listening;
    bool expect_command_ = false;  // set by a routing start, cleared by the command
    bool in_handshake_ = false;
    int pokes_ = 0;  // in the current handshake
    std::string command_;
    int stage_ = 0;
    int records_in_stage_ = 0;
    bool mid_record_ = false;
    Bytes record_;
    std::uint64_t last_record_byte_ms_ = 0;
    // The write in progress, for the version it carries.
    bool stage_erased_ = false;
    bool stage_spoiled_ = false;  // a record cut short, unacknowledged or ended by a fault
    int acks_in_stage_ = 0;
    bool stage1_went_through_ = false;  // the run of stage 1 before this stage 2
    bool have_header_ = false;
    Bytes header_text_;
    std::vector<Answer> answers_;  // in order of due time
    std::uint64_t stray_due_ms_ = kNever;
};

// Bytes for a log line: printable ASCII as it stands, anything else as \xNN.
std::string Printable(const Bytes& bytes);

}  // namespace outsim
