/*
 * Turns device records into the Chinese detail lines of the settings rows. relativeDate measures
 * elapsed time against a `now` the caller passes in; trustedDetail and blockedDetail put the model
 * name in front of a relative or a calendar date.
 */
#include "ui/relative_date.h"

#include <QDateTime>

#include "ui/look.h"

namespace orvo::ui {

QString relativeDate(Date then, Date now) {
    using namespace std::chrono;
    // A day below is a span of 24 hours, not a calendar day: 23 hours ago reads as hours even
    // across midnight, and 24 to 47 hours as "昨天". A negative count takes the first branch.
    const auto ago = duration_cast<seconds>(now - then).count();
    constexpr long long minute = 60, hour = 3600, day = 86400;
    if (ago < minute) return "现在";
    if (ago < hour) return QString("%1 分钟前").arg(ago / minute);
    if (ago < day) return QString("%1 小时前").arg(ago / hour);
    const long long days = ago / day;
    if (days == 1) return "昨天";
    if (days == 2) return "前天";
    if (days < 7) return QString("%1 天前").arg(days);
    // 13 days still gives "上周", 14 gives "2 周前" and 29 gives "4 周前".
    if (days < 30) return days < 14 ? QString("上周") : QString("%1 周前").arg(days / 7);
    if (days < 365) return days < 60 ? QString("上个月") : QString("%1 个月前").arg(days / 30);
    return days < 730 ? QString("去年") : QString("%1 年前").arg(days / 365);
}

QString shortDate(Date date) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
    const QDate d = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
    return QString("%1年%2月%3日").arg(d.year()).arg(d.month()).arg(d.day());
}

QString trustedDetail(const TrustedDevice& device, Date now) {
    return look::peerText(device.model) + " · 上次连接 " + relativeDate(device.lastSeen, now);
}

QString blockedDetail(const BlockedDevice& device) {
    QString text = look::peerText(device.model) + " · " + shortDate(device.blockedAt) + " 屏蔽";
    if (device.refusals >= 1) text += QString(" · 之后又拒绝了 %1 次请求").arg(device.refusals);
    return text;
}

}  // namespace orvo::ui
