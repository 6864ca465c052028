/* vexcom_com_client.c: uses vexcom.dll as another author's Windows program would, through
 * vexcom.h and the import library vexcom.lib only. It opens the COM port named on its command
 * line at 57600 baud, waits for the link's RESET to be acknowledged, sends the message
 * 01 24 AA 02 and prints the first message that comes back as hexadecimal bytes on one line.
 * The far end is played by hand on the other side of the line (wine_cli_tests). Exit status 0
 * when all of that happened within 10 s; otherwise a line on stderr says what did not.
 *
 * By default the program has no message loop: the library's system timer never runs, and the
 * program drives the link itself, as the header asks of such a caller. With --message-loop
 * (after the port name) it never calls read_buffer() or link_timer(): it only dispatches its
 * thread's messages, as a window program does, and the library's own tick carries the link.
 * After comm_close() it then checks that no tick is left to run. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "vexcom.h"

enum { BAUD = 57600, DRIVE_MS = 10, LIMIT_MS = 10000 };

static ULONGLONG g_deadline;

static int fail(const char* what) {
    fprintf(stderr, "vexcom_com_client: %s\n", what);
    comm_close();
    return 1;
}

static int reset_acknowledged(void) {
    return (get_status() & STATUS_TX_PENDING) == 0;
}

static int message_waiting(void) {
    const uint16_t header = get_message_size();
    return header != 0xFFFF && (header & 0x8000) == 0;
}

static int g_message_loop;

/* Dispatches this thread's messages (timer calls among them) for up to ms; the number of
 * messages dispatched. */
static int dispatch_for(DWORD ms) {
    int n = 0;
    MSG msg;
    MsgWaitForMultipleObjects(0, NULL, FALSE, ms, QS_ALLINPUT);
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
        ++n;
    }
    return n;
}

/* Drives the link until cond() holds; 0 then, -1 once the program's time is up. */
static int drive_until(int (*cond)(void)) {
    while (!cond()) {
        if (GetTickCount64() >= g_deadline) {
            return -1;
        }
        if (g_message_loop) {
            dispatch_for(DRIVE_MS);
        } else {
            read_buffer();
            link_timer();
            Sleep(DRIVE_MS);
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    static const uint8_t request[] = {0x01, 0x24, 0xAA, 0x02};
    uint8_t reply[256];

    if (argc == 3 && strcmp(argv[2], "--message-loop") == 0) {
        g_message_loop = 1;
    } else if (argc != 2) {
        fprintf(stderr, "usage: vexcom_com_client COMn [--message-loop]\n");
        return 2;
    }
    g_deadline = GetTickCount64() + LIMIT_MS;
    const int16_t opened = comm_open_str(argv[1], BAUD);
    if (opened != 0) {
        fprintf(stderr, "vexcom_com_client: comm_open_str(%s) returned %d\n", argv[1], opened);
        return 1;
    }
    if (drive_until(reset_acknowledged) != 0) {
        return fail("the RESET was not acknowledged within 10 s");
    }
    if (put_message(request, (uint16_t)sizeof request) != 0) {
        return fail("put_message refused the message");
    }
    if (drive_until(message_waiting) != 0) {
        return fail("no whole message arrived within 10 s");
    }
    const uint16_t got = get_message(reply, (uint16_t)sizeof reply);
    if (got == 0xFFFF) {
        return fail("the message is longer than 256 bytes");
    }
    for (uint16_t i = 0; i < got; ++i) {
        printf(i == 0 ? "%02X" : " %02X", (unsigned)reply[i]);
    }
    printf("\n");
    comm_close();
    /* The tick went with the port: a second of messages holds no timer call. */
    if (g_message_loop && dispatch_for(4 * 250) != 0) {
        fprintf(stderr, "vexcom_com_client: a timer message came after comm_close\n");
        return 1;
    }
    return 0;
}
