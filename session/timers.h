// The worker's timers: ids, names and periods.
#pragma once

#include <cstdint>

#include "platform/win_types.h"
#include "protocol/transfer_engine.h"  // the response timers

namespace qv {

inline constexpr UINT IDT_CONNECT_RESPONSE = 1;
inline constexpr UINT IDT_BOOT_LOADER_TIMER_TEMP = 9;
inline constexpr UINT IDT_PORT_SEARCH = 10;
inline constexpr UINT IDT_WAIT_COM_RESTORE = 11;

// Every timer a session arms, in the order a session end kills them.
inline constexpr UINT kSessionTimers[] = {IDT_BOOT_LOADER_TIMER_TEMP, IDT_CONNECT_RESPONSE,
                                          IDT_WAIT_COM_RESTORE,       IDT_SETUP_RESPONSE,
                                          IDT_WRITE_RESPONSE,         IDT_PORT_SEARCH,
                                          IDT_FINISH_RESPONSE};

inline constexpr std::int64_t kConnectResponseMs = 1000;
inline constexpr std::int64_t kBootLoaderAfterDownloadMs = 3000;
inline constexpr std::int64_t kBootLoaderAfterUpappMs = 15000;
inline constexpr std::int64_t kPortSearchMs = 500;
inline constexpr std::int64_t kWaitComRestoreMs = 400;

// "IDT_CONNECT_RESPONSE" …; "IDT_UNKNOWN" for an id without a name.
const char* TimerName(UINT id);

}  // namespace qv
