#include "sim/outstation/outsim.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "sim/common/event_log.h"
#include "sim/common/line.h"
#include "sim/common/phase_fault.h"
#include "sim/outstation/boot_loader.h"
#include "sim/outstation/link_peer.h"
#include "wire/outstation.h"

namespace outsim {
namespace w = orvel::outwire;
using simcommon::Line;

namespace {

constexpr std::uint64_t kNever = LinkPeer::kNever;

// The largest reply the size options may ask for; far beyond any real reply, small enough
// to stay one short burst on the line.
constexpr int kMaxReplySize = 4096;

// A silence fault lasts until nothing has arrived for this long: longer than the utility's
// 2 s between retransmissions, so that it ends only once the utility has given up.
constexpr std::uint64_t kSilenceQuietMs = 2500;

// The garbage fault's noise with a frame start every 16 bytes, so that the link's receiver
// meets broken frames as well as stray bytes.
Bytes LinkGarbage() {
    Bytes noise = simcommon::GarbageBytes();
    for (std::size_t i = 0; i < noise.size(); i += 16) {
        noise[i] = kFrameStart;
    }
    return noise;
}

std::string Hex2(unsigned v) {
    char s[4];
    std::snprintf(s, sizeof s, "%02x", v & 0xFF);
    return s;
}

// dsp_text: the DSP's part, text 2 (the option's, or the version of the image last written).
Bytes VersionReply(const Options& o, const std::string& dsp_text) {
    Bytes r(w::kVersionReplySize, 0);
    r[0] = w::REQ_VERSION;
    r[w::kVersionMajorOffset] = o.version_major;
    r[w::kVersionMinorOffset] = o.version_minor;
    r[w::kVersionRevisionOffset] = o.version_revision;
    auto put = [&r](std::size_t at, std::size_t field, const std::string& text) {
        // Keeps the terminating zero inside the field.
        std::copy_n(text.begin(), std::min(text.size(), field - 1), r.begin() + at);
    };
    if (o.version_text1_unterminated) {
        const std::string& t = o.version_text1.empty() ? std::string("?") : o.version_text1;
        for (std::size_t i = 0; i < w::kVersionText1Size; ++i) {
            r[w::kVersionText1Offset + i] = static_cast<std::uint8_t>(t[i % t.size()]);
        }
    } else {
        put(w::kVersionText1Offset, w::kVersionText1Size, o.version_text1);
    }
    put(w::kVersionText2Offset, w::kVersionText2Size, dsp_text);
    r.resize(static_cast<std::size_t>(o.version_reply_size), 0);
    return r;
}

Bytes ChargerReply(const Options& o) {
    Bytes r(w::kChargerReplySize, 0);
    r[0] = w::REQ_CHARGER;
    r[w::kChargerFlagOffset] = o.charger_flag;
    r.resize(static_cast<std::size_t>(o.charger_reply_size), 0);
    return r;
}

bool CheckOptions(const Options& o, std::string* error) {
    auto bad = [error](const std::string& what) {
        *error = what;
        return false;
    };
    if (o.version_reply_size < 0 || o.version_reply_size > kMaxReplySize ||
        o.charger_reply_size < 0 || o.charger_reply_size > kMaxReplySize) {
        return bad("reply sizes must be 0 to " + std::to_string(kMaxReplySize));
    }
    if (o.handshake_answer_poke < 0) {
        return bad("handshake_answer_poke must be 0 or more");
    }
    if (o.missing_ack_stage < 0 || o.missing_ack_stage > 2 || o.missing_ack_record < 1) {
        return bad("missing_ack_stage must be 0 to 2 and missing_ack_record 1 or more");
    }
    if (o.hangup_stage != -1 && o.hangup_stage != 1 && o.hangup_stage != 2) {
        return bad("hangup_stage must be 1, 2 or -1");
    }
    if (o.retransmit_limit < 0) {
        return bad("retransmit_limit must be 0 or more");
    }
    return true;
}

}  // namespace

struct OutStationSim::Impl final : simcommon::Equipment, LinkPeer::Listener, BootLoader::Host {
    Impl(Options opts, simcommon::Serving& s)
        : o(std::move(opts)),
          serving(s),
          clock(s.clock),
          line(s.line),
          link(*this, o.retransmit_limit, &work),
          boot(o, *this, &work),
          dsp_version(o.version_text2) {}

    // A reply waiting for its delay, or raw bytes due on the line.
    struct Scheduled {
        std::uint64_t due;
        bool reply;  // a link message (dropped by a link reset); otherwise raw bytes
        Bytes bytes;
        std::string what;
    };

    Options o;
    simcommon::Serving& serving;
    serial::Clock& clock;
    Line& line;

    // The serving thread's own state.
    Counters work;
    LinkPeer link;
    BootLoader boot;
    std::uint64_t now = 0;
    bool line_ok = true;  // false once a write failed, Stop() interrupted or the line hung up
    bool routing_now = false;
    FrameReceiver sniffer;  // a link frame that may be arriving while routing
    Bytes held;             // its bytes so far, not yet given to the boot loader
    std::vector<Scheduled> schedule;
    bool silenced = false;  // a silence or garbage fault: nothing goes out, input is dropped
    std::uint64_t last_input_ms = 0;
    // Text 2 of the version reply: the option's until a write goes through, then the version
    // text of the image written.
    std::string dsp_version;

    // What other threads may look at, under mu.
    mutable std::mutex mu;
    Counters shown;
    bool routing_shown = false;
    std::vector<Bytes> messages;
    std::vector<int> handshake_pokes;
    std::vector<std::string> commands;
    std::vector<Bytes> stage_records[3];  // by stage number; 0 unused

    void Log(const std::string& text) { serving.events.Add(text); }

    void Publish() {
        std::lock_guard<std::mutex> lock(mu);
        shown = work;
        routing_shown = routing_now;
    }

    void Write(const Bytes& bytes) {
        if (!line_ok || bytes.empty() || silenced) {
            return;
        }
        // Whatever the far end sees must already show in the figures.
        Publish();
        if (line.Write(bytes.data(), bytes.size()) != Line::Result::Ok) {
            line_ok = false;
            if (!line.error().empty()) {
                Log("line failed: " + line.error());
            }
        }
    }

    void FlushLink() { Write(link.TakeOutput()); }

    // --- LinkPeer::Listener ------------------------------------------------------------

    void OnNote(const std::string& text) override { Log(text); }

    void OnLinkReset() override { DropReplies("reset"); }

    void OnMessage(const Bytes& m) override {
        {
            std::lock_guard<std::mutex> lock(mu);
            messages.push_back(m);
        }
        if (m.empty()) {
            Log("message empty");
            return;
        }
        Log("message " + Hex2(m[0]) + " (" + std::to_string(m.size()) + " bytes)");
        const char* phase = m[0] == w::REQ_VERSION         ? "request-version"
                            : m[0] == w::REQ_CHARGER       ? "request-charger"
                            : m[0] == w::REQ_START_ROUTING ? "request-routing"
                                                           : "request-other";
        if (FaultAt(phase)) {
            return;
        }
        switch (m[0]) {
            case w::REQ_VERSION:
                Reply(o.no_version_reply, VersionReply(o, dsp_version), "version");
                return;
            case w::REQ_CHARGER:
                Reply(o.no_charger_reply, ChargerReply(o), "charger");
                return;
            case w::REQ_START_ROUTING:
                StartRouting();
                return;
            default:
                Log("message " + Hex2(m[0]) + " unknown: no reply");
                return;
        }
    }

    void Reply(bool fault, Bytes reply, const std::string& what) {
        if (fault) {
            Log("no reply to " + what + " (fault)");
            return;
        }
        Add({now + o.reply_delay_ms, true, std::move(reply), what});
    }

    void Add(Scheduled s) {
        const auto at =
            std::upper_bound(schedule.begin(), schedule.end(), s.due,
                             [](std::uint64_t due, const Scheduled& x) { return due < x.due; });
        schedule.insert(at, std::move(s));
    }

    void DropReplies(const std::string& why) {
        for (auto it = schedule.begin(); it != schedule.end();) {
            if (it->reply) {
                Log("reply " + it->what + " cancelled by " + why);
                it = schedule.erase(it);
            } else {
                ++it;
            }
        }
    }

    // --- Routing -------------------------------------------------------------------------

    void StartRouting() {
        // Link frames would break into the raw dialogue: nothing of the link goes out until
        // routing ends, and that ends with a link reset anyway.
        DropReplies("routing");
        if (const std::size_t dropped = link.DropUnacknowledged()) {
            Log("routing drops " + std::to_string(dropped) + " unacknowledged frames");
        }
        routing_now = true;
        held.clear();
        ++work.routing_starts;
        boot.RoutingStarted();
        Log("routing on");
    }

    // A whole link frame came where the boot loader is between records: the utility is back
    // on the link.
    void EndRouting(const std::uint8_t* frame) {
        routing_now = false;
        boot.RoutingEnded();
        ++work.frames_received;
        const std::uint8_t control = frame[2];
        const unsigned n = control & 0x1F;
        if (control >> 5 == kReset) {
            ++work.resets_received;
            link.RestartAsIfReset(static_cast<std::uint8_t>(n), now);
            Log("routing off");
            FlushLink();
            return;
        }
        // Any other frame: the utility's numbers went on from before routing (the routing
        // frames bypass its link), so only a restart puts both ends in step again. Our RESET
        // makes the utility drop what it had queued, so the message of this frame, if it is
        // whole, counts as received: it is answered on the restarted link.
        link.RestartWithOwnReset(now);
        Log("routing off by frame " + Hex2(control) + ": sent reset 31");
        FlushLink();
        if (control >> 5 == kDataLast) {
            ++work.messages_received;
            OnMessage(Bytes(frame + 3, frame + 1 + frame[1]));
        }
    }

    // A byte while routing. It goes to the boot loader, except from a start byte that comes
    // where the boot loader is between records (its dialogue never has one there): those
    // bytes are held while they may still make a link frame, and passed on if they do not.
    // So a RESET inside a record is record data, and one between records ends routing.
    void Route(std::uint8_t b) {
        if (held.empty()) {
            if (b != kFrameStart || boot.MidRecord()) {
                ++work.bytes_to_dsp;
                boot.Take(b, now);
                return;
            }
            sniffer.Reset();
        }
        held.push_back(b);
        switch (sniffer.Feed(b)) {
            case FrameReceiver::Step::Complete:
                held.clear();
                if (sniffer.ChecksumOk()) {
                    EndRouting(sniffer.frame());
                    return;
                }
                ++work.checksum_errors;
                Log("routing: link frame with a bad checksum dropped");
                return;
            case FrameReceiver::Step::Dropped:
            case FrameReceiver::Step::Restarted: {
                // Not a frame after all: the boot loader gets what was held, and a start byte
                // that cut it short is looked at afresh.
                Bytes replay;
                replay.swap(held);
                const bool restart = replay.back() == kFrameStart;
                if (restart) {
                    replay.pop_back();
                }
                for (std::uint8_t x : replay) {
                    ++work.bytes_to_dsp;
                    boot.Take(x, now);
                }
                if (restart) {
                    Route(kFrameStart);
                }
                return;
            }
            case FrameReceiver::Step::Outside:
            case FrameReceiver::Step::Pending:
                return;
        }
    }

    // --- BootLoader::Host -------------------------------------------------------------------

    void Send(const Bytes& bytes) override {
        work.bytes_from_dsp += bytes.size();
        Write(bytes);
    }
    void Note(const std::string& text) override { Log(text); }
    void HangUp() override {
        // In this order, so that the far end, once it sees the hang-up, finds it logged.
        Publish();
        serving.running = false;
        line_ok = false;
        Log("hangup");
        line.HangUp();
    }
    bool FaultAt(const std::string& phase) override {
        using Kind = simcommon::PhaseFault::Kind;
        switch (serving.FaultDue(phase)) {
            case Kind::HangUp:
                HangUp();
                return true;
            case Kind::Garbage:
                Write(LinkGarbage());
                Silence();
                return true;
            case Kind::Silence:
                Silence();
                return true;
            case Kind::Pause:
                if (line.Sleep(o.fault.pause_ms) != Line::Result::Ok) {
                    line_ok = false;
                    return true;
                }
                now = clock.NowMs();
                return false;
            case Kind::None:
                break;
        }
        return false;
    }

    void Silence() {
        silenced = true;
        schedule.clear();
        Publish();
    }

    // The utility has given up: the Out Station listens again, its boot loader back at the
    // start and the link as it was (the utility's next RESET puts both ends in step).
    void EndSilence() {
        silenced = false;
        boot.Restart();
        link.DropUnacknowledged();
        link.TakeOutput();
        Log("silence ends");
    }

    void OnPoke(bool begins_handshake) override {
        std::lock_guard<std::mutex> lock(mu);
        if (begins_handshake || handshake_pokes.empty()) {
            handshake_pokes.push_back(0);
        }
        ++handshake_pokes.back();
    }
    void OnCommand(const std::string& command) override {
        std::lock_guard<std::mutex> lock(mu);
        commands.push_back(command);
    }
    void OnStageBegins(int stage) override {
        std::lock_guard<std::mutex> lock(mu);
        stage_records[stage].clear();
    }
    void OnRecord(int stage, const Bytes& record) override {
        std::lock_guard<std::mutex> lock(mu);
        stage_records[stage].push_back(record);
    }
    void OnProgrammed(const Bytes& version_text) override {
        // The reply's field keeps its terminating zero.
        const std::size_t n = std::min(version_text.size(), w::kVersionText2Size - 1);
        dsp_version.assign(version_text.begin(),
                           version_text.begin() + static_cast<std::ptrdiff_t>(n));
        Log("dsp version now \"" + Printable(Bytes(dsp_version.begin(), dsp_version.end())) + "\"");
    }

    // --- Serving ---------------------------------------------------------------------------

    void OnByte(std::uint8_t b) {
        if (o.silent || silenced) {
            ++work.ignored_bytes;
        } else if (routing_now) {
            Route(b);
        } else {
            link.Receive(b, now);
            FlushLink();
        }
    }

    void RunDue() {
        if (silenced) {
            if (now < last_input_ms + kSilenceQuietMs) {
                return;
            }
            EndSilence();
        }
        while (line_ok && !schedule.empty() && schedule.front().due <= now) {
            Scheduled s = std::move(schedule.front());
            schedule.erase(schedule.begin());
            if (!s.reply) {
                Log(s.what);
                Write(s.bytes);
                continue;
            }
            if (FaultAt("reply-" + s.what)) {
                continue;
            }
            link.Send(s.bytes, now);
            ++work.replies_sent;
            Log("reply " + s.what + " (" + std::to_string(s.bytes.size()) + " bytes)");
            if (o.fault.phase == "mid-reply") {
                // Half the reply's frame, then the fault's point, then the rest.
                Bytes out = link.TakeOutput();
                const std::size_t half = out.size() / 2;
                Write(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(half)));
                if (FaultAt("mid-reply")) {
                    continue;
                }
                Write(Bytes(out.begin() + static_cast<std::ptrdiff_t>(half), out.end()));
            }
            if (s.what == "charger" && !o.stray_after_charger.empty()) {
                Scheduled stray{now + o.stray_after_charger_ms, false,
                                Bytes(o.stray_after_charger.begin(), o.stray_after_charger.end()),
                                "stray " + std::to_string(o.stray_after_charger.size()) +
                                    " bytes after charger"};
                if (o.stray_after_charger_ms == 0) {
                    // Behind the frame in one write, so that nothing can come between.
                    Bytes out = link.TakeOutput();
                    out.insert(out.end(), stray.bytes.begin(), stray.bytes.end());
                    Log(stray.what);
                    Write(out);
                    continue;
                }
                Add(std::move(stray));
            }
            FlushLink();
        }
        if (!line_ok) {
            return;
        }
        if (routing_now) {
            boot.Tick(now);
        } else {
            link.Tick(now);
            FlushLink();
        }
    }

    std::uint64_t NextDue() const {
        if (silenced) {
            return last_input_ms + kSilenceQuietMs;
        }
        std::uint64_t due = routing_now ? boot.NextDueMs() : link.NextDueMs();
        if (!schedule.empty()) {
            due = std::min(due, schedule.front().due);
        }
        return due;
    }

    bool Check(std::string* error) override { return CheckOptions(o, error); }

    void Serve() override {
        if (o.silent) {
            Log("silent: answering nothing");
        }
        const bool may_release = o.device.empty() && o.release_exclusive_idle_ms != 0;
        bool release_due = may_release;
        last_input_ms = clock.NowMs();
        while (line_ok) {
            now = clock.NowMs();
            RunDue();
            Publish();
            if (!line_ok) {
                break;
            }
            std::uint64_t due = NextDue();
            if (release_due) {
                due = std::min(due, last_input_ms + o.release_exclusive_idle_ms);
            }
            int timeout = -1;
            if (due != kNever) {
                timeout =
                    due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, INT_MAX));
            }
            std::uint8_t b = 0;
            const Line::Result r = line.ReadByte(&b, timeout);
            now = clock.NowMs();
            if (r == Line::Result::Ok) {
                // Paced, a byte has been received only once the line could have carried it;
                // every delay that it starts counts from then. Rounded up: the clock's whole
                // milliseconds already bring each wake-up half a millisecond early on average.
                now +=
                    static_cast<std::uint64_t>((line.ArrivalLag().count() + 999'999) / 1'000'000);
                last_input_ms = now;
                release_due = may_release;
                OnByte(b);
                continue;
            }
            if (r == Line::Result::Timeout) {
                if (release_due && now >= last_input_ms + o.release_exclusive_idle_ms) {
                    // Once per idle spell: the line has been quiet, nobody is mid-dialogue.
                    release_due = false;
                    if (line.ReleaseExclusive()) {
                        Log("line idle: cleared its exclusive-use mark");
                    }
                }
                continue;
            }
            if (r == Line::Result::Failed) {
                Log("line failed: " + line.error());
            }
            break;
        }
        Publish();
    }
};

OutStationSim::OutStationSim(Options options)
    : Simulator(simcommon::SetupOf(options, static_cast<std::uint32_t>(w::kOutStationBaud))),
      impl_(Adopt(std::make_unique<Impl>(std::move(options), serving()))) {}

Counters OutStationSim::counters() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.shown;
}

std::vector<std::vector<std::uint8_t>> OutStationSim::MessagesReceived() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.messages;
}

bool OutStationSim::routing() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.routing_shown;
}

int OutStationSim::pokes_seen() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    int n = 0;
    for (int pokes : impl_.handshake_pokes) {
        n += pokes;
    }
    return n;
}

std::vector<int> OutStationSim::HandshakePokes() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.handshake_pokes;
}

std::vector<std::string> OutStationSim::CommandsSeen() const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    return impl_.commands;
}

std::vector<std::vector<std::uint8_t>> OutStationSim::StageRecords(int stage) const {
    std::lock_guard<std::mutex> lock(impl_.mu);
    if (stage != 1 && stage != 2) {
        return {};
    }
    return impl_.stage_records[stage];
}

}  // namespace outsim
