/* vexcom_peer.c: uses the installed link library as another author's program would. It
 * opens one end of a pseudo-terminal with the library and plays the far end of the link on
 * the other end by hand: answers the library's RESET, checks the frame of a message the
 * library sends byte for byte, and sends a frame back that must arrive as a message.
 * Plain C on purpose: vexcom.h is a C interface. Exit status 0 when all of it worked;
 * otherwise a line on stderr says what did not. */
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <vexcom.h>

/* Link frames: start byte, length L (control + payload + checksum), control byte, payload,
 * checksum making the bytes from the control byte on add up to 0; 0x24 and 0xAA inside a
 * frame go as 0xAA 0xFE and 0xAA 0x22. The control byte holds the class in bits 7 to 5 and
 * the number in bits 4 to 0. */
enum { START = 0x24, ESCAPE = 0xAA, ESCAPED_START = 0xFE, ESCAPED_ESCAPE = 0x22 };
enum { CLASS_ACK = 0x00, CLASS_RESET = 0xA0, CLASS_DATA_LAST = 0xC0 };
enum { RESET_NUMBER = 31, WAIT_MS = 3000 };

static int fail(const char* what) {
    fprintf(stderr, "vexcom_peer: %s\n", what);
    comm_close();
    return 1;
}

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* Reads one frame from the far end into frame[] without escapes (L, control, payload,
 * checksum); returns its length byte L, or -1 after WAIT_MS without a whole frame. */
static int read_frame(int fd, unsigned char* frame) {
    const long deadline = now_ms() + WAIT_MS;
    int have = -1; /* bytes of the frame so far; -1 before its start byte */
    int escaped = 0;
    while (now_ms() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        unsigned char b;
        if (poll(&p, 1, 50) <= 0 || read(fd, &b, 1) != 1) {
            continue;
        }
        if (b == START) {
            have = 0;
            escaped = 0;
            continue;
        }
        if (have < 0) {
            continue;
        }
        if (escaped) {
            b = b == ESCAPED_START ? START : b == ESCAPED_ESCAPE ? ESCAPE : b;
            escaped = 0;
        } else if (b == ESCAPE) {
            escaped = 1;
            continue;
        }
        frame[have++] = b;
        if (have > 1 && have == frame[0] + 1) {
            return frame[0];
        }
    }
    return -1;
}

/* Writes a frame with the given control byte and payload, escaped, to the far end. */
static int write_frame(int fd, unsigned char control, const char* payload, size_t n) {
    unsigned char raw[2 + 2 * 256];
    size_t len = 0;
    unsigned char sum = control;
    const unsigned char length = (unsigned char)(n + 2);
    raw[len++] = START;
    unsigned char body[256];
    size_t m = 0;
    body[m++] = length;
    body[m++] = control;
    for (size_t i = 0; i < n; ++i) {
        body[m++] = (unsigned char)payload[i];
        sum = (unsigned char)(sum + (unsigned char)payload[i]);
    }
    body[m++] = (unsigned char)-sum;
    for (size_t i = 0; i < m; ++i) {
        if (body[i] == START || body[i] == ESCAPE) {
            raw[len++] = ESCAPE;
            raw[len++] = body[i] == START ? ESCAPED_START : ESCAPED_ESCAPE;
        } else {
            raw[len++] = body[i];
        }
    }
    return write(fd, raw, len) == (ssize_t)len ? 0 : -1;
}

/* Drives the library until cond() holds or WAIT_MS pass; nothing in it runs by itself. */
static int drive_until(int (*cond)(void)) {
    const long deadline = now_ms() + WAIT_MS;
    while (!cond()) {
        if (now_ms() > deadline) {
            return -1;
        }
        read_buffer();
        link_timer();
        usleep(10000);
    }
    return 0;
}

static int reset_answered(void) {
    return (get_status() & STATUS_TX_PENDING) == 0;
}

static int message_waiting(void) {
    const uint16_t header = get_message_size();
    return header != 0xFFFF && (header & 0x8000) == 0;
}

int main(void) {
    static const char out_text[] = "status? from a C program";
    static const char in_text[] = "reply with $ and \xAA inside";
    unsigned char frame[256];

    const int far_end = posix_openpt(O_RDWR | O_NOCTTY);
    if (far_end < 0 || grantpt(far_end) != 0 || unlockpt(far_end) != 0) {
        return fail("no pseudo-terminal");
    }
    const char* device = ptsname(far_end);
    if (comm_open_str(device, 57600) != 0) {
        return fail("comm_open_str failed on the pseudo-terminal");
    }

    /* The library starts with a RESET numbered 31 and waits for its acknowledgement. */
    if (read_frame(far_end, frame) != 2 || frame[1] != (CLASS_RESET | RESET_NUMBER)) {
        return fail("no RESET frame after opening");
    }
    if (write_frame(far_end, CLASS_ACK | RESET_NUMBER, NULL, 0) != 0 ||
        drive_until(reset_answered) != 0) {
        return fail("the RESET's acknowledgement was not taken");
    }

    /* A message in one frame: the last piece, numbered 0, the text as its payload. */
    if (put_message((const uint8_t*)out_text, (uint16_t)strlen(out_text)) != 0) {
        return fail("put_message refused the message");
    }
    const int length = read_frame(far_end, frame);
    unsigned char sum = 0;
    for (int i = 1; i <= length; ++i) {
        sum = (unsigned char)(sum + frame[i]);
    }
    if (length != (int)strlen(out_text) + 2 || frame[1] != (CLASS_DATA_LAST | 0) || sum != 0 ||
        memcmp(frame + 2, out_text, strlen(out_text)) != 0) {
        return fail("the message's frame on the far end is not the one expected");
    }
    if (write_frame(far_end, CLASS_ACK | 0, NULL, 0) != 0) {
        return fail("cannot write to the far end");
    }

    /* And the other way: a frame with bytes that need escaping arrives as a message. */
    if (write_frame(far_end, CLASS_DATA_LAST | 0, in_text, strlen(in_text)) != 0 ||
        drive_until(message_waiting) != 0) {
        return fail("the far end's frame did not arrive as a message");
    }
    uint8_t message[64];
    const uint16_t got = get_message(message, sizeof message);
    if (got != strlen(in_text) || memcmp(message, in_text, got) != 0) {
        return fail("the message taken differs from the frame sent");
    }
    if (read_frame(far_end, frame) != 2 || frame[1] != (CLASS_ACK | 0)) {
        return fail("the library did not acknowledge the far end's frame");
    }

    link_statistics stats;
    get_statistics(&stats);
    comm_close();
    close(far_end);
    printf("vexcom_peer: a message each way over %s (%u frames sent, %u received)\n", device,
           (unsigned)stats.frames_sent, (unsigned)stats.frames_received);
    return 0;
}
