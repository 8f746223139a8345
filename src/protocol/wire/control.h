/*
 * Holds one control message as a variant whose index is the message's case, and lists the names
 * and fields under which it is coded as JSON. Senders build a message through the named factories,
 * which all go through make; receivers branch on kind and fetch the payload with get. The Case
 * enum, the variant's alternatives and the table of wire names are three parallel lists joined
 * only by position, so a new case must be put at the same place in each of them.
 */
#pragma once
// The control messages: every request, answer and notice that is not video, audio
// or input. Each travels as a JSON object with exactly one key, the case name,
// holding an object of the case's fields ("_0" for an unlabelled payload, nothing
// for a case without one; an absent optional payload leaves its key out).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "protocol/wire/catalog_records.h"
#include "protocol/wire/input_event.h"
#include "protocol/wire/json.h"
#include "protocol/wire/session_records.h"
#include "protocol/wire/stream_request.h"

namespace orvo {

// Not compared for equality.
struct Control {
    // In declared order, which is also the order of the alternatives of value.
    enum class Case : std::uint8_t {
        // The numbers follow from the position and serve as indices into value and into the name
        // table: requestKeyframe is 10, the eleventh entry of each. They are not sent, since the
        // wire carries the name.
        hello, pairing, welcome, incompatible, ping, pong, setViewport, setSource, sourceState, setQuality,
        requestKeyframe, frameAck, hostStats, permissions, apps, displays, requestIcon, icon,
        requestInstalledApps, installedApps, clipboard, setAudio, audioState, installMicrophone, dictation,
        dictationEnded, requestCaret, caret, requestBrightness, brightness, setBrightness, resume, resumed,
        handover, speedTest, speedTestDone,
    };
    // Kept by hand; the assertions below compare it with the name table and with the variant, but
    // not with the enum itself.
    static constexpr std::size_t caseCount = 36;

    // A case without payload.
    struct None {};
    // One unlabelled payload, under the key "_0".
    template <class T>
    struct Unlabelled {
        // The member's name matches the wire key. For example, setBrightness(0.5) travels as
        // {"setBrightness":{"_0":0.5}}.
        T _0;
    };
    // Labelled payloads, under their field names.
    struct Incompatible {
        std::int64_t hostProtocolVersion = 0;
    };
    struct Ping {
        std::uint32_t id = 0;
        std::uint64_t clientTime = 0;
    };
    struct Pong {
        std::uint32_t id = 0;
        std::uint64_t clientTime = 0;
        std::uint64_t hostTime = 0;  // host uptime in nanoseconds when the answer is built
    };
    struct RequestIcon {
        std::string bundleID;
    };
    struct Icon {
        std::string bundleID;
        Bytes png;
    };
    struct Clipboard {
        std::string text;
    };
    struct Dictation {
        // Empty when no shortcut is given; the key is then left out and the message is an empty
        // object under "dictation".
        std::optional<KeyShortcut> shortcut;
    };
    struct SpeedTest {
        std::int64_t milliseconds = 0;
    };

    // One alternative per case, in case order (several are None).
    std::variant<Unlabelled<Hello>, Unlabelled<PairingState>, Unlabelled<Welcome>, Incompatible, Ping, Pong,
                 Unlabelled<Viewport>, Unlabelled<Source>, Unlabelled<SourceState>, Unlabelled<Quality>, None,
                 Unlabelled<FrameAck>, Unlabelled<HostStats>, Unlabelled<HostPermissions>,
                 Unlabelled<std::vector<AppInfo>>, Unlabelled<std::vector<DisplayInfo>>, RequestIcon, Icon, None,
                 Unlabelled<std::vector<InstalledApp>>, Clipboard, Unlabelled<AudioSettings>, Unlabelled<AudioState>,
                 None, Dictation, None, None, Unlabelled<std::optional<NormalizedRect>>, None,
                 Unlabelled<std::optional<float>>, Unlabelled<float>, None, None, None, SpeedTest, None>
        value;

private:
    // Maps an alternative to the type callers work with. This general form leaves None and the
    // labelled structs as they are; the specialization below turns Unlabelled<Hello> into Hello.
    template <class T>
    struct Unwrapped {
        using type = T;
    };
    template <class T>
    struct Unwrapped<Unlabelled<T>> {
        using type = T;
    };
    // The type stored for case C, found by position, so a misplaced alternative gives its case the
    // wrong payload type.
    template <Case C>
    using Alternative = std::variant_alternative_t<static_cast<std::size_t>(C), decltype(value)>;

public:
    // The payload of case C as the caller sees it: an unlabelled payload unwrapped.
    template <Case C>
    using PayloadOf = typename Unwrapped<Alternative<C>>::type;

    // Builds the message of case C from its unwrapped payload. The default argument lets cases
    // with a None payload be made without an argument; for other cases it gives a
    // value-initialized payload.
    template <Case C>
    static Control make(PayloadOf<C> payload = {}) {
        using A = Alternative<C>;
        // The alternative is picked by index because its type is not enough: None stands at 10, 18
        // and several more places, and a variant cannot be constructed by a type that it lists
        // more than once.
        constexpr auto index = std::in_place_index<static_cast<std::size_t>(C)>;
        // The types are equal for None and the labelled structs, which are stored directly.
        // Otherwise the payload is first wrapped in Unlabelled.
        if constexpr (std::is_same_v<A, PayloadOf<C>>)
            return Control{decltype(value)(index, std::move(payload))};
        else
            return Control{decltype(value)(index, A{std::move(payload)})};
    }

    // One factory per case. Payloads that can own heap memory are taken by value and moved on, so
    // a caller who passes a temporary pays for no deep copy.
    static Control hello(Hello v) { return make<Case::hello>(std::move(v)); }
    static Control pairing(PairingState v) { return make<Case::pairing>(v); }
    static Control welcome(Welcome v) { return make<Case::welcome>(std::move(v)); }
    static Control incompatible(std::int64_t hostProtocolVersion) { return make<Case::incompatible>({hostProtocolVersion}); }
    static Control ping(std::uint32_t id, std::uint64_t clientTime) { return make<Case::ping>({id, clientTime}); }
    static Control pong(std::uint32_t id, std::uint64_t clientTime, std::uint64_t hostTime) {
        // The braces fill Pong in member order. clientTime and hostTime have the same type, so the
        // compiler would not notice if they were swapped.
        return make<Case::pong>({id, clientTime, hostTime});
    }
    static Control setViewport(Viewport v) { return make<Case::setViewport>(v); }
    static Control setSource(Source v) { return make<Case::setSource>(std::move(v)); }
    static Control sourceState(SourceState v) { return make<Case::sourceState>(std::move(v)); }
    static Control setQuality(Quality v) { return make<Case::setQuality>(v); }
    static Control requestKeyframe() { return make<Case::requestKeyframe>(); }
    static Control frameAck(FrameAck v) { return make<Case::frameAck>(v); }
    static Control hostStats(HostStats v) { return make<Case::hostStats>(v); }
    static Control permissions(HostPermissions v) { return make<Case::permissions>(v); }
    static Control apps(std::vector<AppInfo> v) { return make<Case::apps>(std::move(v)); }
    static Control displays(std::vector<DisplayInfo> v) { return make<Case::displays>(std::move(v)); }
    static Control requestIcon(std::string bundleID) { return make<Case::requestIcon>({std::move(bundleID)}); }
    static Control icon(std::string bundleID, Bytes png) { return make<Case::icon>({std::move(bundleID), std::move(png)}); }
    static Control requestInstalledApps() { return make<Case::requestInstalledApps>(); }
    static Control installedApps(std::vector<InstalledApp> v) { return make<Case::installedApps>(std::move(v)); }
    static Control clipboard(std::string text) { return make<Case::clipboard>({std::move(text)}); }
    static Control setAudio(AudioSettings v) { return make<Case::setAudio>(v); }
    static Control audioState(AudioState v) { return make<Case::audioState>(v); }
    static Control installMicrophone() { return make<Case::installMicrophone>(); }
    static Control dictation(std::optional<KeyShortcut> shortcut = std::nullopt) { return make<Case::dictation>({shortcut}); }
    static Control dictationEnded() { return make<Case::dictationEnded>(); }
    static Control requestCaret() { return make<Case::requestCaret>(); }
    // Without an argument the message still is a caret, only with no rectangle in it; brightness
    // works the same way with its level.
    static Control caret(std::optional<NormalizedRect> v = std::nullopt) { return make<Case::caret>(v); }
    static Control requestBrightness() { return make<Case::requestBrightness>(); }
    static Control brightness(std::optional<float> v = std::nullopt) { return make<Case::brightness>(v); }
    static Control setBrightness(float v) { return make<Case::setBrightness>(v); }
    static Control resume() { return make<Case::resume>(); }
    static Control resumed() { return make<Case::resumed>(); }
    static Control handover() { return make<Case::handover>(); }
    static Control speedTest(std::int64_t milliseconds) { return make<Case::speedTest>({milliseconds}); }
    static Control speedTestDone() { return make<Case::speedTestDone>(); }

    // Valid because each enumerator equals the index of its alternative.
    Case kind() const { return static_cast<Case>(value.index()); }
    // The case name on the wire, exactly as written ("requestKeyframe").
    static std::string_view name(Case c);
    std::string_view name() const { return name(kind()); }

    // The payload when this is case C, else nullptr.
    template <Case C>
    const PayloadOf<C>* get() const {
        // Looked up by index for the same reason as in make. The pointer leads into this message
        // and is valid only while the message lives and value is not replaced. For caret and
        // brightness there are two levels of absence: nullptr means another case, while a pointer
        // to an empty optional means this case without a value.
        const auto* held = std::get_if<static_cast<std::size_t>(C)>(&value);
        if constexpr (std::is_same_v<Alternative<C>, PayloadOf<C>>)
            return held;
        else
            return held ? &held->_0 : nullptr;
    }
};

template <>
struct json::Cases<Control> {
    // Must follow the order of Case, as name() indexes it directly. These strings are the wire
    // format, so changing one breaks peers that use the old name.
    static constexpr std::string_view names[] = {
        "hello", "pairing", "welcome", "incompatible", "ping", "pong", "setViewport", "setSource", "sourceState",
        "setQuality", "requestKeyframe", "frameAck", "hostStats", "permissions", "apps", "displays", "requestIcon",
        "icon", "requestInstalledApps", "installedApps", "clipboard", "setAudio", "audioState", "installMicrophone",
        "dictation", "dictationEnded", "requestCaret", "caret", "requestBrightness", "brightness", "setBrightness",
        "resume", "resumed", "handover", "speedTest", "speedTestDone",
    };
};

// These two catch an entry that was added to one list and forgotten in another. They compare
// counts only: two swapped entries would still compile, and messages would then go out under each
// other's names.
static_assert(std::size(json::Cases<Control>::names) == Control::caseCount);
static_assert(std::variant_size_v<decltype(Control::value)> == Control::caseCount);

// Defined down here because it needs the name table, which is specialized only after Control is
// complete. c is not range-checked and must be one of the declared cases.
inline std::string_view Control::name(Case c) { return json::Cases<Control>::names[static_cast<std::size_t>(c)]; }

// The field lists tie each wire key to a member. The key is a separate string, so a member can be
// renamed without changing the wire. None has no fields, which makes its object empty.
template <>
struct json::Fields<Control::None> {
    static constexpr auto list = std::tuple{};
};
// One partial specialization serves all the unlabelled payloads; T itself needs its own JSON
// mapping.
template <class T>
struct json::Fields<Control::Unlabelled<T>> {
    static constexpr auto list = std::tuple{field("_0", &Control::Unlabelled<T>::_0)};
};
template <>
struct json::Fields<Control::Incompatible> {
    static constexpr auto list = std::tuple{field("hostProtocolVersion", &Control::Incompatible::hostProtocolVersion)};
};
template <>
struct json::Fields<Control::Ping> {
    static constexpr auto list = std::tuple{field("id", &Control::Ping::id), field("clientTime", &Control::Ping::clientTime)};
};
template <>
struct json::Fields<Control::Pong> {
    // hostTime is a third key beside the two that Ping has as well.
    static constexpr auto list = std::tuple{field("id", &Control::Pong::id), field("clientTime", &Control::Pong::clientTime),
                                            field("hostTime", &Control::Pong::hostTime)};
};
template <>
struct json::Fields<Control::RequestIcon> {
    static constexpr auto list = std::tuple{field("bundleID", &Control::RequestIcon::bundleID)};
};
template <>
struct json::Fields<Control::Icon> {
    static constexpr auto list = std::tuple{field("bundleID", &Control::Icon::bundleID), field("png", &Control::Icon::png)};
};
template <>
struct json::Fields<Control::Clipboard> {
    static constexpr auto list = std::tuple{field("text", &Control::Clipboard::text)};
};
template <>
struct json::Fields<Control::Dictation> {
    static constexpr auto list = std::tuple{field("shortcut", &Control::Dictation::shortcut)};
};
template <>
struct json::Fields<Control::SpeedTest> {
    static constexpr auto list = std::tuple{field("milliseconds", &Control::SpeedTest::milliseconds)};
};

}  // namespace orvo
