/* vexcom.h: the whole exported interface of the link library (libvexcom.so, vexcom.dll).
 *
 * The library owns one serial port at a time and carries whole messages over it with a
 * framed, sequence-numbered, acknowledged link protocol; it also offers unframed (raw)
 * byte input and output on the same port. It has no handles: all state is one library-wide
 * record, so there is one port and one link per process that loads it. It owns all its
 * buffers; callers hand in their own and nothing crossing this interface is theirs to free.
 *
 * Threads. No locks and no threads of its own (but see Trace). Every call must come from
 * the thread that opened the port. While a port is open the periodic tick is registered
 * (the status word does not show STATUS_CLOSED).
 *   Linux: nothing ever calls the tick on its own: a caller that waits for the link drives
 *   it by calling link_timer() and read_buffer() (or windll_link_timer(), which runs both)
 *   every few tens of milliseconds.
 *   Windows (vexcom.dll): the tick is a 250 ms system timer of the opening thread
 *   (SetTimer), run by the system while that thread dispatches its window messages. A
 *   thread without a message loop never sees it, and drives the link as on Linux; driving
 *   it more often than the timer does no harm.
 *
 * Memory. Nothing is allocated while a port is open: two 8192-byte rings, a 256-byte frame
 * buffer and its dispatch copy, a 1024-byte read buffer, all fixed.
 *
 * Every call is safe while no port is open: writes go nowhere, reads find nothing.
 *
 * Trace. When the environment variable ORVEL_TRACE names a file at the first comm_open() or
 * comm_open_str() of the process, every open, close, line setting, purge and byte of the
 * port from then on is appended to that file as text (the wire trace; orvel-cli
 * decode-trace reads it). Only then does the library keep a thread of its own, which writes
 * the file, and a lock that the calls above take briefly; a file that cannot keep up loses
 * events, never time. Unloading the library writes out what is still held. On Windows the
 * file is looked up at every open and written out at every comm_close(): a DLL cannot wait
 * for its thread while it is being unloaded. For the same reason, once a port has been opened
 * vexcom.dll stays loaded until the process ends.
 */
#ifndef VEXCOM_H
#define VEXCOM_H

#include <stdint.h>

#if defined(_WIN32)
/* vexcom.dll's module-definition file names the exports; callers link vexcom.lib. */
#define VEXCOM_API
#else
#define VEXCOM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the status word returned by get_status(). */
enum vexcom_status_bits {
    /* The receive ring holds anything: a complete message, or the first pieces of one. */
    STATUS_RX_DATA = 0x01,
    /* Sent frames wait for acknowledgement (a lone outstanding heartbeat does not count). */
    STATUS_TX_PENDING = 0x02,
    /* No port is open: none was, comm_close() closed it, or a read found its device gone. */
    STATUS_CLOSED = 0x04,
    /* Three retransmission passes in a row went unacknowledged (passes that the peer's
     * NAK_CHECKSUM started count from the fourth after an ACK on: the peer answered, the
     * line damaged the frame). Tail-loss probes never count. Cleared only by a link reset:
     * comm_reset(), opening the port, or a reset from the peer. */
    STATUS_LINK_FAILED = 0x08
};

/* Counters since the last successful open, copied out by get_statistics(). */
typedef struct link_statistics {
    uint32_t frames_sent;     /* every frame started on the line, repeats and controls included */
    uint32_t retransmissions; /* retransmission passes, one per pass however many frames */
    uint32_t frames_received; /* received frames with a good checksum */
    uint32_t receive_errors;  /* bad checksums, frames ahead of sequence, receive-ring overflows */
} link_statistics;

/* Opens "COM1".."COM9" (port 1 to 9), resets the link and sends a RESET frame.
 *   0  open; the RESET waits for its acknowledgement (STATUS_TX_PENDING)
 *  -1  port number outside 1 to 9, or a port is already open (an open port stays open)
 *  -2  the device is missing or in use
 *  -3  the device's settings could not be read
 *  -4  the line settings could not be applied (a baud rate the device refuses, for one)
 *  -5  modem line only: no carrier within 30 polls (about 38 s)
 *  -6  the periodic tick could not be registered (Windows: SetTimer failed)
 * Every failure leaves the library closed and the device free. On a modem line
 * (comm_set_connection_type(1)) the call blocks while it dials. */
VEXCOM_API int16_t comm_open(int32_t port, int32_t baud);
/* As comm_open(), for a device name handed to the system unchanged ("COM1" and a device
 * path both work; on Windows "COM1" to "COM256" or a "\\.\NAME" device, nothing else). Never
 * returns -1; a port already open is closed first. */
VEXCOM_API int16_t comm_open_str(const char* name, int32_t baud);
/* Puts back the device's settings as found and closes it. Safe in any state. Leaves the
 * rings, sequence numbers and statistics alone and sends nothing. Also runs when the
 * library is unloaded. */
VEXCOM_API void comm_close(void);
/* 1 when STATUS_CLOSED is clear, else 0. */
VEXCOM_API uint8_t comm_is_open(void);
/* Empties both rings, restarts both directions at 0 and sends a RESET frame numbered 31.
 * Unacknowledged messages and messages not yet taken are lost. */
VEXCOM_API void comm_reset(void);
/* 1: the next open dials through a modem at 9600 baud; anything else: a direct line. */
VEXCOM_API void comm_set_connection_type(int32_t type);
/* Keeps the first 254 characters of the text as the modem's dial string. */
VEXCOM_API void comm_set_modem_dial_string(const char* text);

/* Queues a message of 0 to 8063 bytes and sends it at once, or as acknowledgements make
 * room when it is longer than 15 frames of 252 bytes. Does not wait. On a serial device whose
 * driver tells how much it still holds, frames are handed over only while about 10 ms of
 * line time waits there (or twice the caller's pause between link_timer() calls), so that
 * acknowledgements never queue behind seconds of data; link_timer() hands over the rest.
 *   0       queued (a message of length 0 sends nothing)
 *   0xFFFF  the transmit ring lacks room, or data is NULL with a non-zero length;
 *           nothing was queued */
VEXCOM_API uint16_t put_message(const uint8_t* data, uint16_t length);
/* Takes the first complete message into the buffer.
 *   n       bytes copied; 0 also when an empty message was taken
 *   0       no complete message is waiting
 *   0xFFFF  the first message is longer than size (or buffer is NULL); it stays */
VEXCOM_API uint16_t get_message(uint8_t* buffer, uint16_t size);
/* 0xFFFF when nothing is waiting, else the first message's header: its length, with bit
 * 15 set while more of it is still to come. */
VEXCOM_API uint16_t get_message_size(void);
/* The status word (vexcom_status_bits). Performs no input or output. */
VEXCOM_API uint16_t get_status(void);
/* Copies the four counters into *stats. */
VEXCOM_API void get_statistics(link_statistics* stats);

/* One timing step: a deferred acknowledgement, a heartbeat after 3 s of quiet, a
 * retransmission pass after 2 s without progress, and the tail-loss probe. The probe: when
 * frames wait for their acknowledgement, this side's line has sent them and nothing has come
 * from the peer for longer than an acknowledgement takes (the frame's line time and a few
 * tens of milliseconds), the newest frame goes once more, for a caller that drives the link
 * at least every half second. A frame cut short by a lost byte is then complete at the peer
 * within milliseconds instead of at the next pass. A probe is not a pass: it does not count
 * towards link failure and moves neither timer. A RESET is never probed. */
VEXCOM_API void link_timer(void);
/* Takes what the port has buffered (up to 1024 bytes, never waiting) and hands it to the
 * frame receiver. -1 in every ordinary case, closed port included; the system's error code
 * (errno; on Windows GetLastError()'s) when the read itself failed: the device went away or
 * the line hung up. The library then closes the port (as comm_close()), so the status word
 * shows STATUS_CLOSED from then on; get_raw_char() and raw_char_waiting() do the same when
 * their read fails. */
VEXCOM_API int32_t read_buffer(void);
/* The tick: read_buffer() then link_timer(). The arguments are ignored; the signature is
 * that of a system timer callback, for a caller with a loop of its own. */
VEXCOM_API void windll_link_timer(void* window, uint32_t message, uintptr_t timer_id,
                                  uint32_t time);

/* Unframed output and input, bypassing the link protocol. Bytes taken by get_raw_char()
 * are never seen by the frame receiver, and bytes taken by read_buffer() never by
 * get_raw_char(): do raw exchanges only while nothing drives the link. Each output call is
 * one write to the device, as is each link frame. */
VEXCOM_API void put_raw_char(int32_t c); /* low 8 bits */
/* 1 and the byte stored when one was waiting; 0 and *byte untouched otherwise. */
VEXCOM_API uint8_t get_raw_char(uint8_t* byte);
/* The text up to its terminating NUL. */
VEXCOM_API void put_raw_string(const char* text);
/* length bytes from data, zero bytes included; nothing when data is NULL. */
VEXCOM_API void put_raw_bytes(const uint8_t* data, uint16_t length);
/* 1 when the port's input queue holds at least one byte. */
VEXCOM_API uint8_t raw_char_waiting(void);
/* Writes 1320 bytes of 0x55, an attention burst for attached equipment, in one write. */
VEXCOM_API void vantor_attention(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXCOM_H */
