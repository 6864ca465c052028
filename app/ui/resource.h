// resource.h: ids of the dialogs, controls, strings and the icon.
#pragma once

namespace orvel::ui {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_ORVELUPDATER_DIALOG = 102;
inline constexpr int IDD_COM_SETTINGS = 129;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDS_PRODUCT_NAME = 102;

// The platform's own button ids, which its headers define with these values.
#ifndef IDOK
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
#endif

inline constexpr int IDM_ABOUTBOX = 16;  // system-menu command of the About item

// Main window.
inline constexpr int IDC_BOOT_VERSION = 1007;
inline constexpr int IDC_FIRMWARE_VERSION_BOX = 1008;
inline constexpr int IDC_SOFTWARE_VERSION_BOX = 1009;
inline constexpr int IDC_READ = 1010;
inline constexpr int IDC_FIRMWARE_FILE = 1011;
inline constexpr int IDC_BROWSE_FIRMWARE = 1012;
inline constexpr int IDC_SOFTWARE_FILE = 1013;
inline constexpr int IDC_BROWSE_SOFTWARE = 1014;
inline constexpr int IDC_FIRMWARE_VERSION = 1015;
inline constexpr int IDC_SOFTWARE_VERSION = 1016;
inline constexpr int IDC_WRITE_SOFTWARE = 1017;
inline constexpr int IDC_IMPORT_LIST = 1018;
inline constexpr int IDC_PROGRESS = 1019;
inline constexpr int IDC_WRITE_FIRMWARE = 1020;
inline constexpr int IDC_IMPORT_PATH = 1021;
inline constexpr int IDC_BROWSE_IMPORT = 1022;
inline constexpr int IDC_IMPORT_FILE = 1023;
inline constexpr int IDC_LIST_FILES = 1024;
inline constexpr int IDC_OUT_STATION = 1029;
inline constexpr int IDC_BASE_STATION = 1030;
inline constexpr int IDC_COMM_SETTINGS = 1032;
inline constexpr int IDC_STATUS = 1037;

// COM port settings (1029 and 1030 are reused by the radio buttons there).
inline constexpr int IDC_COM1 = 1029;
inline constexpr int IDC_COM2 = 1030;
inline constexpr int IDC_COM3 = 1033;
inline constexpr int IDC_COM4 = 1034;
inline constexpr int IDC_COM_USER = 1035;
inline constexpr int IDC_COM_USER_NAME = 1036;

}  // namespace orvel::ui
