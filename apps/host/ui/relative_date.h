#pragma once
// Dates as the settings window writes them, in Chinese: relative ("现在", "5 分钟前",
// "昨天", ...) for when a device was last seen, and the short calendar date for when it
// was blocked.
#include <QString>

#include "hostkit/pairing/device_records.h"

namespace orvo::ui {

// How long ago `then` was at `now`, named where the language has a word for it. A date
// in the future counts as now.
QString relativeDate(Date then, Date now);
// "2026年12月19日" in the local time zone.
QString shortDate(Date date);

// "型号 · 上次连接 昨天"
QString trustedDetail(const TrustedDevice& device, Date now);
// "型号 · 2026年12月19日 屏蔽", then " · 之后又拒绝了 N 次请求" when it was refused since.
QString blockedDetail(const BlockedDevice& device);

}  // namespace orvo::ui
