// The message vocabulary between the main window, the session worker and the
// serial port: numbers, parameter values and notification codes.
#pragma once

#include "platform/win_types.h"

namespace qv {

// Serial port → worker.
inline constexpr UINT WM_USER_COM_NOTIFY = WM_USER + 1;  // 1025
inline constexpr WPARAM WM_COM_RX_DATA = 1026;
inline constexpr WPARAM WM_COM_DSR_CHANGE = 1027;
inline constexpr WPARAM WM_COM_EVENT_ERROR = 1029;
inline constexpr WPARAM WM_PORT_OPEN_CONTROL = 1030;
inline constexpr LPARAM DSR_ON = 0x20;

// Worker → main window.
inline constexpr UINT WM_USER_WORKER_READY = 3024;
inline constexpr UINT WM_USER_END = 3026;
inline constexpr UINT WM_USER_PROG_SETUP = 3027;
inline constexpr UINT WM_USER_PROG_PROC = 3028;
inline constexpr UINT WM_USER_BTN_CTRL = 3029;
inline constexpr UINT WM_USER_STATIC_LOG_CTRL = 3030;
inline constexpr UINT WM_USER_THREAD_END = 3036;
inline constexpr UINT WM_USER_PORT_SELECTED = 3038;
inline constexpr UINT WM_USER_DEVICE_COUNT = 3044;
inline constexpr UINT WM_USER_QUESTION = 3045;
inline constexpr UINT WM_USER_DATA_TO_CTRL = 1124;  // modem path: refresh the controls

// Main window → worker.
inline constexpr UINT WM_USER_START_UPGRADE = 3025;
inline constexpr UINT WM_USER_LOG_VIEW = 3034;
inline constexpr UINT WM_USER_DEV_MODE = 3035;
inline constexpr UINT WM_USER_PORT_SETUP = 3037;
inline constexpr UINT WM_USER_START_DEVICE_CHECK = 3042;

// The program's own messages, each window to itself or to its owner, beside the
// vocabulary above: one list, so that no two share a number.
inline constexpr UINT WM_QV_WORKER_ENDED = WM_USER + 900;     // a session's end arrived (WorkerDriver → owner)
inline constexpr UINT WM_QV_START_MODEM = WM_USER + 904;      // command line: the modem procedure starts
inline constexpr UINT WM_QV_INTERRUPT = WM_USER + 905;        // command line: a signal to act on (wparam)
inline constexpr UINT WM_QV_MODEM_EXIT = WM_USER + 906;       // command line: the modem path ends (wparam: status)
inline constexpr UINT WM_QV_PORT_ERROR = WM_USER + 907;       // command line: why a port could not be used
inline constexpr UINT WM_QV_MODEM_ENDED = WM_USER + 908;      // command line: the modem procedure's thread ended
inline constexpr UINT WM_QV_STATION_SCAN = WM_USER + 920;     // station: look at the ports now
inline constexpr UINT WM_QV_STATION_INTERRUPT = WM_USER + 921;  // station: a signal (wparam)
inline constexpr UINT WM_QV_STATION_FREE = WM_USER + 922;     // station: free the ended sessions
inline constexpr UINT WM_QV_FOLLOW_RESTART = WM_USER + 2060;  // worker: follow its handset's restart

// Log sink → worker (sent; wparam: const std::string*, lparam: colour).
inline constexpr UINT WM_USER_LOG_NOTE = 3031;
inline constexpr UINT WM_USER_LOG_TX = 3032;
inline constexpr UINT WM_USER_LOG_RX = 3033;

// Parameter values.
inline constexpr LPARAM CHECK_COM_PORT_PART = 101;
inline constexpr LPARAM UPGRADE_PART = 102;
inline constexpr WPARAM BTN_ENABLE = 1;
inline constexpr LPARAM DEV_MODE_OFF = 7001;
inline constexpr LPARAM DEV_MODE_ON = 7002;
inline constexpr LPARAM LOG_VIEW_TOGGLE = 8001;
inline constexpr LPARAM DUMP_TOGGLE = 8002;

// Option bits of WM_USER_START_UPGRADE.
inline constexpr LPARAM OPTION_DOWNGRADE = 1 << 0;
inline constexpr LPARAM OPTION_FORCED_STACK = 1 << 1;
inline constexpr LPARAM OPTION_FORCED_BOOTLOADER = 1 << 2;
// Only the handset's versions are read and the version policy's verdict given: the
// session ends before the download command, and an empty image path is allowed.
inline constexpr LPARAM OPTION_INFO_ONLY = 1 << 3;
// The handset will be read again after this upgrade: should it end upgraded, its
// adapter stays held against other upgraders until the worker ends or a start without
// OPTION_READ_BACK comes.
inline constexpr LPARAM OPTION_CONFIRM = 1 << 4;
// With OPTION_INFO_ONLY, after an upgrade: the handset that was upgraded is read again.
// Only its adapter is searched (with a port chosen by hand and no adapter known, that
// port under its latest name), nothing is loaded, and its versions are compared with
// those of the bytes it was sent and its hardware with the one read before.
inline constexpr LPARAM OPTION_READ_BACK = 1 << 5;

// Answers to WM_USER_QUESTION.
inline constexpr LRESULT IDYES = 6;
inline constexpr LRESULT IDNO = 7;

// String numbers carried in messages.
inline constexpr LPARAM IDS_INIT_IN_PROGRESS = 139;
inline constexpr LPARAM IDS_UPGRADE_IN_PROGRESS = 140;
inline constexpr LPARAM IDS_UPGRADE_COMPLETE_2 = 149;

}  // namespace qv
