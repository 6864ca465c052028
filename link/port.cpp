// port.cpp: the exported port operations: open (direct or through a dial-up modem),
// close, the tick, raw bytes, the status word and the statistics.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "link/link_state.h"
#include "trace/wire_trace.h"

namespace vexcom {

LinkState g_link;

namespace {

void close_port(bool unloading);

#ifdef _WIN32
// The tick is a timer of the opening thread: the system calls it while that thread
// dispatches its messages, as a window's loop does. A thread without a message loop never
// sees it and drives the link itself, as on other systems.
bool start_tick() {
    const UINT_PTR id =
        ::SetTimer(nullptr, 0, kTickMs, reinterpret_cast<TIMERPROC>(&windll_link_timer));
    g_link.timer_id = static_cast<std::uintptr_t>(id);
    return id != 0;
}

void stop_tick() {
    if (g_link.timer_id != 0) {
        ::KillTimer(nullptr, static_cast<UINT_PTR>(g_link.timer_id));
    }
    g_link.timer_id = 0;
}

void trace_first_call() {}

void before_port_open() {
    // Once a port is opened the library stays loaded: a host that unloads it without
    // comm_close() would otherwise leave the tick and the writer thread running code that is
    // gone.
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return ::GetModuleHandleExW(
                   GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                   reinterpret_cast<LPCWSTR>(&before_port_open), &self) != FALSE;
    }();
    (void)pinned;
    // A DLL's recorder cannot be stopped while the library unloads: the loader lock is held
    // then and the writer thread could never be joined. It runs from each open to the next
    // close, and picks the environment's file up again at the next open.
    serial::wire_trace::StartFromEnvironment();
}

void trace_port_closed(bool can_stop) {
    if (can_stop) {
        (void)serial::wire_trace::Stop();
    }
}
#else
// No system timer here: the tick counts as registered and the caller drives it.
bool start_tick() {
    g_link.timer_id = kTickTimerId;
    return true;
}

void stop_tick() {
    g_link.timer_id = 0;
}

// The library's own recorder (it carries a private copy of the serial binding), switched on
// by the environment. Declared before the port closer, so it is destroyed after it: the
// close is recorded, then the lines still buffered are written out.
struct StopTraceOnUnload {
    ~StopTraceOnUnload() { serial::wire_trace::Stop(); }
} g_stop_trace_on_unload;

void trace_first_call() {
    serial::wire_trace::StartFromEnvironmentOnce();
}
void before_port_open() {}
void trace_port_closed(bool) {}
#endif

// Declared after g_link in the same file, so it is destroyed first: unloading the library
// (or leaving the process) closes the port while the record still exists.
struct CloseOnUnload {
    ~CloseOnUnload() { close_port(true); }
} g_close_on_unload;

struct Seam {
    serial::Clock* clock = nullptr;
    WireTap tap = nullptr;
    void* tap_ctx = nullptr;
    CarrierProbe carrier = nullptr;
    void* carrier_ctx = nullptr;
    OutputQueueProbe output_queue = nullptr;
    void* output_queue_ctx = nullptr;
};
Seam g_seam;

serial::Clock& clock() {
    return g_seam.clock != nullptr ? *g_seam.clock : serial::DefaultClock();
}

void sleep_ms(std::uint32_t ms) {
    clock().SleepMs(ms);
}

bool carrier_detect() {
    if (g_seam.carrier != nullptr) {
        return g_seam.carrier(g_seam.carrier_ctx);
    }
    return g_link.port.CarrierDetect();
}

void close_port(bool unloading) {
    LinkState& s = g_link;
    const bool was_open = s.port.IsOpen();
    stop_tick();
    if (s.timeouts_saved) {
        (void)s.port.RestoreSettings();
        s.timeouts_saved = false;
    }
    if (was_open) {
        s.port.Close();
        trace_port_closed(!unloading);
    }
}

// A read found the device gone: an unplugged adapter, a line that hung up. Its handle can
// never work again, so the port is closed as comm_close would, and callers see
// STATUS_CLOSED at once instead of a quiet line until their own time-outs.
void port_gone() {
    close_port(false);
}

// Longest line-settings text: "baud=" + 11 characters of a 32-bit value + the rest.
constexpr std::size_t kLineTextSize = 64;
constexpr std::uint32_t kModemBaud = 9600;

int16_t open_port(const char* name, std::int32_t baud) {
    LinkState& s = g_link;
    if (name == nullptr || !s.port.Open(name)) {
        trace_port_closed(true);
        return -2;
    }
    char text[kLineTextSize];
    if (s.connection_type == 1) {
        std::snprintf(text, sizeof text, "baud=%u parity=N data=8 stop=1", kModemBaud);
    } else {
        std::snprintf(text, sizeof text, "baud=%d parity=N data=8 stop=1", static_cast<int>(baud));
    }
    // From scratch: whatever the text does not name stays off, except the two lines the
    // equipment is powered and enabled by.
    serial::LineSettings line;
    line.baud = 0;
    line.data_bits = 0;
    line.stop_bits = 0;
    line.dtr = true;
    line.rts = true;

    if (!s.port.SaveSettings()) {
        comm_close();
        return -3;
    }
    s.timeouts_saved = true;
    // Reads never wait: ReadAvailable is the only read the library makes.
    if (!parse_line_settings(text, &line) || !s.port.Configure(line)) {
        comm_close();
        return -4;
    }
    const std::uint64_t byte_ns = 10'000'000'000ull / line.baud;  // start, 8 data, stop

    if (s.connection_type == 1) {
        sleep_ms(kModemSettleMs);
        put_string("ATZ\r");
        sleep_ms(kModemResetMs);
        put_string("ATD");
        put_string(s.dial_string);
        put_byte('\r');
        bool connected = false;
        for (int i = 0; i < kCarrierPolls && !connected; ++i) {
            connected = carrier_detect();
            sleep_ms(kCarrierPollMs);
        }
        if (!connected) {
            comm_close();
            return -5;
        }
    }

    init_link_state();
    s.byte_ns = static_cast<std::uint32_t>(std::max<std::uint64_t>(byte_ns, 1));
    if (!start_tick()) {
        comm_close();
        return -6;
    }
    comm_reset();
    return 0;
}

}  // namespace

std::int64_t link_now() {
    return static_cast<std::int64_t>(clock().NowMs() / 1000);
}

std::uint64_t link_now_us() {
    return clock().NowMs() * 1000;
}

void set_clock(serial::Clock* c) {
    g_seam.clock = c;
}

void set_wire_tap(WireTap tap, void* ctx) {
    g_seam.tap = tap;
    g_seam.tap_ctx = ctx;
}

void set_carrier_probe(CarrierProbe probe, void* ctx) {
    g_seam.carrier = probe;
    g_seam.carrier_ctx = ctx;
}

void set_output_queue_probe(OutputQueueProbe probe, void* ctx) {
    g_seam.output_queue = probe;
    g_seam.output_queue_ctx = ctx;
}

int output_queued() {
    if (g_seam.output_queue != nullptr) {
        return g_seam.output_queue(g_seam.output_queue_ctx);
    }
    if (g_seam.tap != nullptr || !g_link.port.IsOpen()) {
        return 0;
    }
    return std::max(g_link.port.OutputQueued(), 0);
}

void write_line(const std::uint8_t* bytes, std::size_t n) {
    LinkState& s = g_link;
    if (n == 0) {
        return;
    }
    // The line sends what the driver holds in order, at the port's rate: these bytes are
    // gone from it n byte times after the later of now and the end of what went before.
    const std::uint64_t now = link_now_us();
    s.tx_line_free_us =
        std::max(s.tx_line_free_us, now) + (n * std::uint64_t{s.byte_ns} + 999) / 1000;
    if (g_seam.tap != nullptr) {
        g_seam.tap(g_seam.tap_ctx, bytes, n);
        return;
    }
    if (!s.port.IsOpen()) {
        return;
    }
    // A failed write is not reported: the protocol recovers lost frames by retransmission,
    // and a device that has gone shows at the next read.
    (void)s.port.Write(bytes, n);
}

void put_byte(std::uint8_t b) {
    write_line(&b, 1);
}

bool get_byte(std::uint8_t* b) {
    LinkState& s = g_link;
    if (!s.port.IsOpen()) {
        return false;
    }
    std::uint8_t got_byte = 0;
    std::size_t got = 0;
    const serial::IoResult r = s.port.ReadAvailable(&got_byte, 1, &got);
    if (r == serial::IoResult::HardError) {
        port_gone();
        return false;
    }
    if (r != serial::IoResult::Ok || got != 1) {
        return false;
    }
    *b = got_byte;
    return true;
}

void put_string(const char* text) {
    if (text == nullptr) {
        return;
    }
    write_line(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

bool input_waiting() {
    LinkState& s = g_link;
    if (!s.port.IsOpen()) {
        return false;
    }
    const int queued = s.port.InputQueued();
    if (queued < 0) {
        port_gone();  // the system no longer answers for the device
        return false;
    }
    return queued > 0;
}

void init_link_state() {
    LinkState& s = g_link;
    s.frame_index = 0;
    s.frame_end = 0;
    s.escape_pending = false;
    s.dispatch_busy = false;
    s.pending_control = kNoControl;
    s.tx_busy = 0;
    s.tx_seq = 0;
    s.rx_expected = 0;
    s.link_statistics = {};
    s.rx_read = 0;
    s.rx_write = 0;
    s.rx_open_header = -1;
    s.tx_tail = 0;
    s.tx_head = 0;
    s.tx_unsent = 0;
    s.tx_sent_end = 0;
    s.tx_in_flight = 0;
    s.byte_ns = 10'000'000'000 / kDefaultBaud;
    s.tx_line_free_us = 0;
    s.rx_last_us = 0;
    s.last_timer_us = 0;
    s.drive_gap_us = 0;
    s.probe_from_us = 0;
    s.probe_armed = false;
    s.probe_hold_until_us = 0;
    s.probes_sent = 0;
    s.line_len = 0;
}

bool parse_line_settings(const char* text, serial::LineSettings* out) {
    if (text == nullptr) {
        return false;
    }
    serial::LineSettings line = *out;
    const char* p = text;
    while (*p != '\0') {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* key = p;
        while (*p != '\0' && *p != '=' && *p != ' ') {
            ++p;
        }
        if (*p != '=') {
            return false;
        }
        const std::size_t key_len = static_cast<std::size_t>(p - key);
        const char* value = ++p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        const std::size_t value_len = static_cast<std::size_t>(p - value);
        if (value_len == 0) {
            return false;
        }
        auto is = [&](const char* name) {
            return std::strlen(name) == key_len && std::strncmp(key, name, key_len) == 0;
        };
        // Decimal digits only: a sign, a blank or a suffix makes the text unusable.
        auto number = [&](std::uint64_t max, std::uint64_t* v) {
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < value_len; ++i) {
                if (value[i] < '0' || value[i] > '9') {
                    return false;
                }
                n = n * 10 + static_cast<std::uint64_t>(value[i] - '0');
                if (n > max) {
                    return false;
                }
            }
            *v = n;
            return true;
        };
        std::uint64_t v = 0;
        if (is("baud")) {
            if (!number(0xFFFFFFFFu, &v) || v == 0) {
                return false;
            }
            line.baud = static_cast<std::uint32_t>(v);
        } else if (is("data")) {
            if (!number(8, &v) || v < 5) {
                return false;
            }
            line.data_bits = static_cast<int>(v);
        } else if (is("stop")) {
            if (!number(2, &v) || v < 1) {
                return false;
            }
            line.stop_bits = static_cast<int>(v);
        } else if (is("parity")) {
            if (value_len != 1) {
                return false;
            }
            switch (value[0]) {
                case 'N':
                case 'n':
                    line.parity = serial::Parity::None;
                    break;
                case 'E':
                case 'e':
                    line.parity = serial::Parity::Even;
                    break;
                case 'O':
                case 'o':
                    line.parity = serial::Parity::Odd;
                    break;
                case 'M':
                case 'm':
                    line.parity = serial::Parity::Mark;
                    break;
                case 'S':
                case 's':
                    line.parity = serial::Parity::Space;
                    break;
                default:
                    return false;
            }
        } else {
            return false;
        }
    }
    if (line.baud == 0 || line.data_bits == 0 || line.stop_bits == 0) {
        return false;  // the text must name the whole frame format
    }
    *out = line;
    return true;
}

}  // namespace vexcom

using namespace vexcom;

extern "C" {

int16_t comm_open(int32_t port, int32_t baud) {
    trace_first_call();
    if (port < 1 || port > 9 || g_link.port.IsOpen()) {
        return -1;
    }
    before_port_open();
    char name[8];
    std::snprintf(name, sizeof name, "COM%d", static_cast<int>(port));
    return open_port(name, baud);
}

int16_t comm_open_str(const char* name, int32_t baud) {
    trace_first_call();
    // Opening over an open port would lose its saved settings and leave its tick
    // registered; close it properly first.
    if (g_link.port.IsOpen()) {
        comm_close();
    }
    before_port_open();
    return open_port(name, baud);
}

void comm_close(void) {
    close_port(false);
}

uint8_t comm_is_open(void) {
    return (get_status() & STATUS_CLOSED) == 0 ? 1 : 0;
}

void comm_set_connection_type(int32_t type) {
    g_link.connection_type = type;
}

void comm_set_modem_dial_string(const char* text) {
    char* out = g_link.dial_string;
    std::size_t n = 0;
    if (text != nullptr) {
        for (; n < kDialStringSize - 1 && text[n] != '\0'; ++n) {
            out[n] = text[n];
        }
    }
    out[n] = '\0';
}

uint16_t get_status(void) {
    const LinkState& s = g_link;
    uint16_t status = 0;
    if (s.tx_tail != s.tx_head && !s.heartbeat_outstanding) {
        status |= STATUS_TX_PENDING;
    }
    if (s.rx_read != s.rx_write) {
        status |= STATUS_RX_DATA;
    }
    if (s.link_failed) {
        status |= STATUS_LINK_FAILED;
    }
    if (!s.port.IsOpen() || s.timer_id == 0) {
        status |= STATUS_CLOSED;
    }
    return status;
}

void get_statistics(link_statistics* stats) {
    if (stats != nullptr) {
        *stats = g_link.link_statistics;
    }
}

int32_t read_buffer(void) {
    LinkState& s = g_link;
    if (!s.port.IsOpen()) {
        return -1;
    }
    std::size_t got = 0;
    errno = 0;
    if (s.port.ReadAvailable(s.read_buf, kReadChunk, &got) != serial::IoResult::Ok) {
#ifdef _WIN32
        const unsigned long code = s.port.LastSystemError();
        const int32_t err = code != 0 ? static_cast<int32_t>(code) : ERROR_DEVICE_NOT_CONNECTED;
#else
        // errno holds the failing read's reason; a hang-up that poll saw after a read
        // found nothing leaves none (or EAGAIN), and means the device has gone.
        const int code = errno;
        const int32_t err = code != 0 && code != EAGAIN && code != EWOULDBLOCK ? code : ENXIO;
#endif
        port_gone();
        return err;
    }
    if (got > 0) {
        s.rx_last_us = link_now_us();
    }
    for (std::size_t i = 0; i < got; ++i) {
        receive_byte(s.read_buf[i]);
    }
    return -1;
}

void windll_link_timer(void*, uint32_t, uintptr_t, uint32_t) {
    read_buffer();
    link_timer();
}

void put_raw_char(int32_t c) {
    put_byte(static_cast<std::uint8_t>(c & 0xFF));
}

uint8_t get_raw_char(uint8_t* byte) {
    if (byte == nullptr) {
        return 0;
    }
    return get_byte(byte) ? 1 : 0;
}

void put_raw_string(const char* text) {
    put_string(text);
}

void put_raw_bytes(const uint8_t* data, uint16_t length) {
    if (data != nullptr) {
        write_line(data, length);
    }
}

uint8_t raw_char_waiting(void) {
    return input_waiting() ? 1 : 0;
}

void vantor_attention(void) {
    constexpr int kAttentionBytes = 1320;
    static const auto burst = [] {
        std::array<std::uint8_t, kAttentionBytes> b;
        b.fill(0x55);
        return b;
    }();
    write_line(burst.data(), burst.size());
}

}  // extern "C"
