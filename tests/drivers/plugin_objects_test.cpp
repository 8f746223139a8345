// OrvoWindowAudio's entry, driver table and objects, driven as an audio server would.
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "support/plugin_host.h"
#include "support/spawned_process.h"

namespace orvo::test {
namespace {

// Calls the driver's function table directly and compares each answer, status and output size with
// what an audio server should see. Selectors are written as four-character text and turned into
// codes, and expected values are kept in tables that the tests walk row by row. The large property
// table describes a freshly loaded plug-in with no IO running; tests that need the microphone
// published start the feed and wait for the change before asking. Outputs are usually preset to
// odd values such as 12345, so an answer the driver failed to write does not pass as correct.
constexpr UInt32 fcc(const char (&s)[5]) { return ORVO_FOURCC(s[0], s[1], s[2], s[3]); }

constexpr UInt32 kGlobal = fcc("glob"), kInput = fcc("inpt"), kOutput = fcc("outp");
constexpr OSStatus kNope = fcc("nope"), kBadSize = fcc("!siz"), kWho = fcc("who?"), kBadObject = fcc("!obj"),
                   kUnsupported = fcc("unop");
// Unlike the statuses above it is not made of four characters.
constexpr OSStatus kNoInterface = OSStatus(0x80000004u);

// The runtime counterpart of fcc, for selectors kept as plain pointers in tables. It reads four
// characters without checking the length, so short selectors are padded, as in "uid " and "pft ".
UInt32 code(const char* s) { return ORVO_FOURCC(s[0], s[1], s[2], s[3]); }

// The element is fixed at 0, so these tests vary selector and scope alone.
AudioObjectPropertyAddress at(UInt32 selector, UInt32 scope = kGlobal) { return {selector, scope, 0}; }

// Bytes missing from the list stay zero. The copy does not check the length, so a list must not be
// longer than the array in OrvoUUIDBytes.
OrvoUUIDBytes uuid(std::initializer_list<uint8_t> bytes) {
    OrvoUUIDBytes u{};
    std::copy(bytes.begin(), bytes.end(), u.bytes);
    return u;
}
const OrvoUUIDBytes kPlugInType =
    uuid({0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB});
const OrvoUUIDBytes kDriverInterface =
    uuid({0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17});
const OrvoUUIDBytes kIUnknown =
    uuid({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});
const OrvoUUIDBytes kZero{};

TEST(PlugInLibrary, ExportsOnlyTheFactory) {
    // Lists the names of the symbols the library defines for dynamic linking, one per line.
    // Comparing the whole output makes any further exported symbol a failure.
    auto result = runProgram({"nm", "-D", "--defined-only", "--format=just-symbols", PluginHost::libraryPath().string()});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "OrvoWindowAudio_Create\n");
}

TEST(PlugInFactory, AnswersOnlyThePlugInType) {
    PluginHost host;
    const struct {
        const char* what;
        const OrvoUUIDBytes* type;
        bool driver;
    } rows[] = {
        {"plug-in type", &kPlugInType, true}, {"driver interface", &kDriverInterface, false},
        {"IUnknown", &kIUnknown, false},      {"zero", &kZero, false},
        {"no type", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The factory is called with a null first argument and still has to answer.
        void* made = host.plugIn().factory()(nullptr, row.type);
        // The pointer must be the very one the host already holds: the factory hands out one
        // shared driver, not a new one per call.
        EXPECT_EQ(made, row.driver ? static_cast<void*>(host.driver()) : nullptr);
    }
    // The factory does not count: the host's one QueryInterface is all there is.
    EXPECT_EQ(host->AddRef(host.driver()), 2u);
}

// The count starts at 1, the host's own. A successful query adds one and the AddRef that follows
// each row adds another, so the answers go 3, 5 and then rise by one for each failed query. The
// rows therefore depend on their order.
TEST(PlugInFactory, QueryInterfaceCountsTheInterfacesItHandsOut) {
    PluginHost host;
    int foreign = 0;
    const struct {
        const char* what;
        void* driver;
        const OrvoUUIDBytes& uuid;
        // Whether an out pointer is passed at all. Without one the query is refused and must not
        // count.
        bool out;
        HRESULT status;
        ULONG count;  // AddRef's answer afterwards, one more than the count
    } rows[] = {
        {"IUnknown", host.driver(), kIUnknown, true, 0, 3},
        {"driver interface", host.driver(), kDriverInterface, true, 0, 5},
        {"plug-in type", host.driver(), kPlugInType, true, kNoInterface, 6},
        {"zero", host.driver(), kZero, true, kNoInterface, 7},
        {"foreign reference", &foreign, kIUnknown, true, kBadObject, 8},
        {"no out pointer", host.driver(), kIUnknown, false, kBadObject, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        void* out = nullptr;
        EXPECT_EQ(host->QueryInterface(row.driver, row.uuid, row.out ? &out : nullptr), row.status);
        // A refused query leaves the caller with a null pointer, so there is nothing to release.
        EXPECT_EQ(out, row.status == 0 ? static_cast<void*>(host.driver()) : nullptr);
        EXPECT_EQ(host->AddRef(host.driver()), row.count);
    }
    // A reference that is not the driver answers 0 and leaves the driver's own count alone, which
    // the releases below confirm by starting from 9.
    EXPECT_EQ(host->AddRef(&foreign), 0u);
    EXPECT_EQ(host->Release(&foreign), 0u);
    // Nine releases undo the nine references, the host's first one among them, giving 8 down to 0.
    for (ULONG expected = 9; expected > 0; --expected) EXPECT_EQ(host->Release(host.driver()), expected - 1);
    // Nothing goes below zero, and nothing is freed there.
    EXPECT_EQ(host->Release(host.driver()), 0u);
    // The driver still answers and counts after reaching zero, so it can be picked up again from
    // there.
    EXPECT_EQ(host->AddRef(host.driver()), 1u);
}

TEST(PlugInFactory, DeviceManagementSlots) {
    PluginHost host;
    AudioObjectID made = 0;
    // The set of devices is the plug-in's own, so requests to create or destroy one are refused.
    // The client and configuration calls below succeed even with null arguments.
    EXPECT_EQ(host->CreateDevice(host.driver(), nullptr, nullptr, &made), kUnsupported);
    EXPECT_EQ(host->DestroyDevice(host.driver(), kOrvoObjectFeed), kUnsupported);
    EXPECT_EQ(host->AddDeviceClient(host.driver(), kOrvoObjectFeed, nullptr), 0);
    EXPECT_EQ(host->RemoveDeviceClient(host.driver(), kOrvoObjectFeed, nullptr), 0);
    EXPECT_EQ(host->PerformDeviceConfigurationChange(host.driver(), kOrvoObjectFeed, 0, nullptr), 0);
    EXPECT_EQ(host->AbortDeviceConfigurationChange(host.driver(), kOrvoObjectFeed, 0, nullptr), 0);
    EXPECT_EQ(host->_reserved, nullptr);
}

using Bytes = std::vector<uint8_t>;
// Copies the object as it lies in memory so that structures can be compared as bytes. Padding
// would be compared too, so use it for types without any.
template <typename T>
Bytes bytesOf(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
using Ids = std::vector<UInt32>;
using Value = std::variant<UInt32, Float64, std::string, Ids, Bytes>;

// One property of one object in one scope, with the answer expected before any IO has started.
struct PropertyRow {
    AudioObjectID object;
    const char* selector;
    UInt32 scope;
    // What HasProperty says for this scope. A row with false still has a value: the size and data
    // calls answer it all the same, and only HasProperty and IsPropertySettable turn it down.
    bool has;
    // The alternative chosen here also sets the expected size and how the returned bytes are
    // decoded, so UInt32(0) and Float64(0) are different expectations.
    Value value;
};

// A string counts 8 bytes because the property returns a reference, not the text. An id list takes
// 4 bytes per entry, so an empty one has size 0.
UInt32 sizeOf(const Value& v) {
    struct {
        UInt32 operator()(UInt32) const { return 4; }
        UInt32 operator()(Float64) const { return 8; }
        UInt32 operator()(const std::string&) const { return 8; }
        UInt32 operator()(const Ids& ids) const { return UInt32(ids.size() * 4); }
        UInt32 operator()(const Bytes& b) const { return UInt32(b.size()); }
    } size;
    return std::visit(size, v);
}

// Reads the bytes as the alternative that `like` holds, so both sides of the comparison have the
// same type. The data must be aligned to 8 and hold a whole value; check the size before calling.
Value decode(const Value& like, const uint8_t* data, UInt32 size) {
    if (std::holds_alternative<UInt32>(like)) return UInt32(*reinterpret_cast<const UInt32*>(data));
    if (std::holds_alternative<Float64>(like)) return *reinterpret_cast<const Float64*>(data);
    if (std::holds_alternative<std::string>(like)) {
        // The buffer holds a reference, and the text is compared rather than the pointer. Nothing
        // here releases it, so a property that makes a new string per call, as odbg does, does not
        // belong in the table.
        auto s = *reinterpret_cast<const OrvoStringRef*>(data);
        return std::string(s->bytes, s->length);
    }
    if (std::holds_alternative<Ids>(like)) {
        auto ids = reinterpret_cast<const UInt32*>(data);
        // The entry count comes from the returned size: 8 bytes give two ids.
        return Ids(ids, ids + size / 4);
    }
    return Bytes(data, data + size);
}

// One channel of 32 bits makes a frame of 4 bytes, and a packet is one frame.
const AudioStreamBasicDescription kFormat{48000.0, fcc("lpcm"), 9, 4, 1, 4, 1, 32, 0};
// Lowest and highest rate are equal, so 48 kHz is the one rate on offer.
const AudioStreamRangedDescription kRanged{kFormat, {48000.0, 48000.0}};
const AudioChannelLayout kMono{0, 0, 1, {{42, 0, {0, 0, 0}}}};

// Built on the first call and shared afterwards. The values hold for a plug-in at rest: the device
// list has the feed alone, while the microphone's properties can already be read by its id. A new
// row's value must fit the 128-byte buffer of the test below.
const std::vector<PropertyRow>& propertyTable() {
    static const std::vector<PropertyRow> rows = {
        // the plug-in
        {1, "bcls", kGlobal, true, fcc("aobj")},
        {1, "clas", kOutput, true, fcc("aplg")},
        {1, "stdv", kGlobal, true, UInt32(0)},
        {1, "lmak", kGlobal, true, std::string("Orvo Window")},
        {1, "dev#", kGlobal, true, Ids{4}},
        {1, "ownd", kInput, true, Ids{4}},
        {1, "rsrc", kGlobal, true, std::string("")},
        {1, "cust", kGlobal, true, bytesOf(AudioServerPlugInCustomPropertyInfo{fcc("odbg"), fcc("cfst"), 0})},
        // the microphone device
        {2, "bcls", kGlobal, true, fcc("aobj")},
        {2, "clas", kGlobal, true, fcc("adev")},
        {2, "stdv", kGlobal, true, UInt32(1)},
        {2, "lnam", kGlobal, true, std::string("Orvo Window Microphone")},
        {2, "lmak", kGlobal, true, std::string("Orvo Window")},
        {2, "uid ", kGlobal, true, std::string("app.orvowindow.Microphone")},
        {2, "muid", kGlobal, true, std::string("app.orvowindow.Model")},
        {2, "tran", kGlobal, true, fcc("virt")},
        {2, "akin", kGlobal, true, Ids{2}},
        {2, "clkd", kGlobal, true, UInt32(0)},
        {2, "livn", kGlobal, true, UInt32(1)},
        {2, "goin", kGlobal, true, UInt32(0)},
        {2, "dflt", kInput, true, UInt32(1)},
        {2, "dflt", kGlobal, true, UInt32(0)},
        {2, "sflt", kInput, true, UInt32(0)},
        {2, "hidn", kGlobal, true, UInt32(0)},
        {2, "ltnc", kInput, true, UInt32(0)},
        {2, "ltnc", kOutput, false, UInt32(0)},
        {2, "saft", kInput, true, UInt32(0)},
        {2, "saft", kGlobal, false, UInt32(0)},
        {2, "stm#", kGlobal, true, Ids{3}},
        {2, "stm#", kInput, true, Ids{3}},
        {2, "stm#", kOutput, true, Ids{}},
        {2, "ownd", kInput, true, Ids{3}},
        {2, "ownd", kOutput, true, Ids{}},
        {2, "ctrl", kGlobal, true, Ids{}},
        {2, "nsrt", kGlobal, true, Float64(48000.0)},
        {2, "nsr#", kGlobal, true, bytesOf(AudioValueRange{48000.0, 48000.0})},
        {2, "ring", kGlobal, true, UInt32(16384)},
        {2, "dch2", kInput, true, Ids{1, 1}},
        {2, "dch2", kGlobal, false, Ids{1, 1}},
        {2, "srnd", kInput, true, bytesOf(kMono)},
        {2, "srnd", kOutput, false, bytesOf(kMono)},
        // the feed device
        {4, "clas", kGlobal, true, fcc("adev")},
        {4, "stdv", kGlobal, true, UInt32(1)},
        {4, "lnam", kGlobal, true, std::string("Orvo Window Microphone Feed")},
        {4, "uid ", kGlobal, true, std::string("app.orvowindow.MicrophoneFeed")},
        {4, "muid", kGlobal, true, std::string("app.orvowindow.Model")},
        {4, "akin", kGlobal, true, Ids{4}},
        {4, "dflt", kOutput, true, UInt32(0)},
        {4, "hidn", kGlobal, true, UInt32(1)},
        {4, "ltnc", kOutput, true, UInt32(0)},
        {4, "ltnc", kInput, false, UInt32(0)},
        {4, "saft", kOutput, true, UInt32(0)},
        {4, "stm#", kOutput, true, Ids{5}},
        {4, "stm#", kGlobal, true, Ids{5}},
        {4, "stm#", kInput, true, Ids{}},
        {4, "ownd", kGlobal, true, Ids{5}},
        {4, "dch2", kOutput, true, Ids{1, 1}},
        {4, "srnd", kOutput, true, bytesOf(kMono)},
        {4, "srnd", kInput, false, bytesOf(kMono)},
        // the streams
        {3, "bcls", kGlobal, true, fcc("aobj")},
        {3, "clas", kGlobal, true, fcc("astr")},
        {3, "stdv", kGlobal, true, UInt32(2)},
        {3, "ownd", kGlobal, true, Ids{}},
        {3, "sact", kGlobal, true, UInt32(1)},
        {3, "sdir", kGlobal, true, UInt32(1)},
        {3, "term", kGlobal, true, fcc("micr")},
        {3, "schn", kGlobal, true, UInt32(1)},
        {3, "ltnc", kOutput, true, UInt32(0)},
        {3, "pft ", kGlobal, true, bytesOf(kFormat)},
        {3, "sfmt", kGlobal, true, bytesOf(kFormat)},
        {3, "pfta", kGlobal, true, bytesOf(kRanged)},
        {3, "sfma", kGlobal, true, bytesOf(kRanged)},
        {5, "stdv", kGlobal, true, UInt32(4)},
        {5, "sdir", kGlobal, true, UInt32(0)},
        {5, "term", kGlobal, true, fcc("spkr")},
        {5, "schn", kGlobal, true, UInt32(1)},
        {5, "sfmt", kGlobal, true, bytesOf(kFormat)},
        {5, "pfta", kGlobal, true, bytesOf(kRanged)},
    };
    return rows;
}

// Asks five questions about each row: whether the property exists, whether it can be set, its
// size, its data, and what a set does. One host serves the whole table, since none of these calls
// changes its state.
TEST(PlugInProperties, TableOfEveryObject) {
    PluginHost host;
    for (const auto& row : propertyTable()) {
        SCOPED_TRACE(std::to_string(row.object) + " '" + row.selector + "' scope " + std::to_string(row.scope));
        const auto address = at(code(row.selector), row.scope);
        EXPECT_EQ(host->HasProperty(host.driver(), row.object, 0, &address), row.has);
        // Preset to true, so the driver has to clear it for the check below to pass.
        Boolean settable = true;
        EXPECT_EQ(host->IsPropertySettable(host.driver(), row.object, 0, &address, &settable), row.has ? 0 : kWho);
        if (row.has) {
            EXPECT_FALSE(settable);
        }
        UInt32 size = 12345;
        // Asked for rows that HasProperty denies too. An ASSERT, since the remaining checks of the
        // row make no sense without an answer.
        ASSERT_EQ(host.size(row.object, address, &size), 0);
        EXPECT_EQ(size, sizeOf(row.value));
        // Aligned because decode reads doubles and string references straight out of it.
        alignas(8) uint8_t data[128] = {};
        size = 12345;
        ASSERT_EQ(host.get(row.object, address, data, sizeof data, &size), 0);
        // Must hold before decode, which takes the size on trust when it builds lists and byte
        // vectors.
        ASSERT_EQ(size, sizeOf(row.value));
        EXPECT_EQ(decode(row.value, data, size), row.value);
        // Offers the property its own current value, and even that is refused.
        EXPECT_EQ(host->SetPropertyData(host.driver(), row.object, 0, &address, 0, nullptr, size, data), kUnsupported);
    }
}

TEST(PlugInProperties, BadCallsAreAnsweredWithTheirStatus) {
    PluginHost host;
    const auto clas = at(fcc("clas"));
    uint8_t data[64] = {};
    UInt32 size = 0;
    Boolean settable = false;
    // The rows are close variants of a call that would succeed, each with one thing wrong, so the
    // status can be put down to that fault.
    const struct {
        const char* what;
        AudioObjectID object;
        const AudioObjectPropertyAddress* address;
        UInt32 dataSize;
        // Whether the size and data pointers are passed or null.
        bool outSize, outData;
        OSStatus status;
    } rows[] = {
        {"object 0", 0, &clas, 64, true, true, kBadObject},
        {"object 6", 6, &clas, 64, true, true, kBadObject},
        {"null address", 1, nullptr, 64, true, true, kNope},
        {"null size out", 1, &clas, 64, false, true, kNope},
        {"null data out", 1, &clas, 64, true, false, kNope},
        {"short fixed value", 2, &clas, 3, true, true, kBadSize},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Goes through the driver table because the null address and null outputs have to reach
        // the driver.
        EXPECT_EQ(host->GetPropertyData(host.driver(), row.object, 0, row.address, 0, nullptr, row.dataSize,
                                        row.outSize ? &size : nullptr, row.outData ? data : nullptr),
                  row.status);
    }
    const auto pft = at(fcc("pft "));
    // One byte less than the 40 of the format. A fixed-size value is refused as a whole and not
    // cut short, unlike the lists further down.
    EXPECT_EQ(host.get(3, pft, data, 39, &size), kBadSize);
    const auto nsrt = at(fcc("nsrt"));
    EXPECT_EQ(host.get(4, nsrt, data, 4, &size), kBadSize);

    // Selectors that are valid on some other object: lnam belongs to the devices, odbg and cust to
    // the plug-in. This shows that lookup goes by object and not by selector alone.
    const struct {
        AudioObjectID object;
        const char* selector;
        UInt32 scope;
    } unknown[] = {{1, "lnam", kGlobal}, {1, "goin", kGlobal}, {2, "odbg", kGlobal}, {4, "cust", kGlobal},
                   {3, "lnam", kGlobal}, {5, "dev#", kGlobal}, {5, "dch2", kOutput}};
    for (const auto& row : unknown) {
        SCOPED_TRACE(std::to_string(row.object) + " '" + row.selector + "'");
        const auto address = at(code(row.selector), row.scope);
        EXPECT_FALSE(host->HasProperty(host.driver(), row.object, 0, &address));
        EXPECT_EQ(host->IsPropertySettable(host.driver(), row.object, 0, &address, &settable), kWho);
        EXPECT_EQ(host.get(row.object, address, data, sizeof data, &size), kWho);
        // The size query fails as well, unlike for the table rows whose scope HasProperty denies.
        EXPECT_EQ(host.size(row.object, address, &size), kWho);
    }
    // HasProperty has no status to return, so a bad object or a null address simply gives false.
    EXPECT_FALSE(host->HasProperty(host.driver(), 6, 0, &clas));
    EXPECT_FALSE(host->HasProperty(host.driver(), 1, 0, nullptr));
    EXPECT_EQ(host->IsPropertySettable(host.driver(), 1, 0, nullptr, &settable), kNope);
    EXPECT_EQ(host->IsPropertySettable(host.driver(), 1, 0, &clas, nullptr), kNope);
    EXPECT_EQ(host->GetPropertyDataSize(host.driver(), 1, 0, &clas, 0, nullptr, nullptr), kNope);
    EXPECT_EQ(host.size(7, clas, &size), kBadObject);
}

// A buffer too small for the list is no error. The driver fills in as many whole ids as fit: 7
// bytes hold one id, 3 bytes hold none, and the call still succeeds with the size it used.
TEST(PlugInProperties, DeviceListTruncatesToWholeEntries) {
    PluginHost host;
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    // The microphone is published from another thread, so without this wait the list could still
    // have one entry.
    ASSERT_EQ(host.waitForChanges(1, std::chrono::seconds(20)).size(), 1u);
    const auto list = at(fcc("dev#"));
    const struct {
        UInt32 dataSize;
        Ids expected;
    } rows[] = {{0, {}}, {3, {}}, {4, {4}}, {7, {4}}, {8, {4, 2}}, {64, {4, 2}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dataSize);
        UInt32 data[16] = {};
        UInt32 size = 12345;
        ASSERT_EQ(host.get(1, list, data, row.dataSize, &size), 0);
        // Built from the returned size, so an id written beyond that size would not be seen here.
        EXPECT_EQ(Ids(data, data + size / 4), row.expected);
        EXPECT_EQ(size, row.expected.size() * 4);
    }
    // Size-only mode reports the whole list.
    UInt32 size = 0;
    ASSERT_EQ(host.size(1, at(fcc("ownd")), &size), 0);
    // Two devices of 4 bytes each, counted without a buffer to limit them.
    EXPECT_EQ(size, 8u);
}

// The UID travels as the qualifier, which is a pointer to a string reference and not the reference
// itself. An unknown UID is not an error: the call succeeds and gives object 0.
TEST(PlugInProperties, DeviceForUID) {
    PluginHost host;
    // Passes the qualifier and its size through unchanged so that the test can also send wrong
    // ones.
    auto lookUp = [&](const void* qualifier, UInt32 qualifierSize, AudioObjectID* device) {
        UInt32 size = 0;
        return host.get(1, at(fcc("uidd")), device, sizeof *device, &size, qualifier, qualifierSize);
    };
    const OrvoString mic = ORVO_STRING_LITERAL("app.orvowindow.Microphone");
    const OrvoString feed = ORVO_STRING_LITERAL("app.orvowindow.MicrophoneFeed");
    const OrvoString otherCase = ORVO_STRING_LITERAL("app.orvowindow.microphonefeed");
    const OrvoString prefix = ORVO_STRING_LITERAL("app.orvowindow.Micro");
    // 29 is the length of the text. The copy lies at another address than the literal, so finding
    // the feed by it proves a comparison by content.
    OrvoStringRef created = OrvoStringCreate("app.orvowindow.MicrophoneFeed", 29);
    const OrvoStringRef none = nullptr;
    struct Row {
        const char* what;
        OrvoStringRef uid;
        // The expected id before and after the feed starts. Only the microphone's differs: it
        // cannot be found by UID until it is published.
        AudioObjectID withdrawn, published;
    } rows[] = {
        {"microphone", &mic, 0, 2}, {"feed", &feed, 4, 4},        {"a created copy of the feed's", created, 4, 4},
        {"other case", &otherCase, 0, 0}, {"prefix", &prefix, 0, 0}, {"null string", none, 0, 0},
    };
    // The withdrawn pass has to come first, because both passes use one host and the second leaves
    // the microphone published.
    for (bool published : {false, true}) {
        if (published) {
            ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
            ASSERT_EQ(host.waitForChanges(1, std::chrono::seconds(20)).size(), 1u);
        }
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (published ? ", published" : ", withdrawn"));
            AudioObjectID device = 12345;
            ASSERT_EQ(lookUp(&row.uid, sizeof row.uid, &device), 0);
            EXPECT_EQ(device, published ? row.published : row.withdrawn);
        }
    }
    AudioObjectID device = 12345;
    const OrvoStringRef feedRef = &feed;
    // The qualifier must be exactly one reference, 8 bytes. Smaller, larger, empty and null ones
    // are refused.
    EXPECT_EQ(lookUp(&feedRef, 4, &device), kBadSize);
    EXPECT_EQ(lookUp(&feedRef, 16, &device), kBadSize);
    EXPECT_EQ(lookUp(nullptr, 8, &device), kBadSize);
    EXPECT_EQ(lookUp(&feedRef, 0, &device), kBadSize);
    // The four refused lookups have not touched the output.
    EXPECT_EQ(device, 12345u);
    // The created string belongs to the test, unlike the literals.
    OrvoStringRelease(created);
}

TEST(PlugInProperties, StatusTextIsMadeForTheCaller) {
    PluginHost host;
    const auto odbg = at(fcc("odbg"));
    UInt32 size = 0;
    ASSERT_EQ(host.size(1, odbg, &size), 0);
    EXPECT_EQ(size, 8u);
    // Too little room: no string is made (the sanitizer run would report one left behind).
    uint8_t small[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    size = 12345;
    // One byte less than a reference needs. The size query above gives 8, the size of the
    // reference and not of the text.
    EXPECT_EQ(host.get(1, odbg, small, 7, &size), kBadSize);
    EXPECT_EQ(host.get(1, odbg, small, 4, &size), kBadSize);
    for (uint8_t b : small) EXPECT_EQ(b, 0xAA);
    // A refused call leaves both the buffer and the reported size as they were.
    EXPECT_EQ(size, 12345u);

    EXPECT_EQ(host.status(),
              "running mic=0 feed=0 periods=0 writes=0 lastWrite=0 writtenEnd=0 reads=0 lastRead=0 validFrames=0");
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    std::vector<Float32> frames(512, 0.25f);
    host.write(1000, frames);
    // Frames 1000 to 1511 were written, so the end is 1512 and a read from 1200 finds 1512 - 1200
    // = 312 valid frames. The remaining 200 lie past the end.
    host.read(1200, frames);
    // The period is rounded up here: three of them make 1,024,000,002 ticks, 2 past the exact end
    // of the third period, so the count is 3 and not 2.
    host.setHostTime(host.hostTime() + 3 * 341333334ull);
    host.zeroTimeStamp();
    EXPECT_EQ(host.status(), "running mic=1 feed=1 periods=3 writes=1 lastWrite=1000 writtenEnd=1512 reads=1 "
                             "lastRead=1200 validFrames=312");
    // Each answer is a string of its own.
    OrvoStringRef a = nullptr, b = nullptr;
    ASSERT_EQ(host.get(1, odbg, &a, 8, &size), 0);
    ASSERT_EQ(host.get(1, odbg, &b, 8, &size), 0);
    EXPECT_NE(a, b);
    // The caller is the sole owner of each string and must release it once.
    EXPECT_EQ(a->refCount, 1u);
    EXPECT_TRUE(OrvoStringEqual(a, b));
    OrvoStringRelease(a);
    OrvoStringRelease(b);
    // Held strings are constants: releasing them does nothing.
    OrvoStringRef name = nullptr;
    ASSERT_EQ(host.get(2, at(fcc("lnam")), &name, 8, &size), 0);
    OrvoStringRelease(name);
    // Asked again after the release, to show that the name is still there and its text intact.
    ASSERT_EQ(host.get(2, at(fcc("lnam")), &name, 8, &size), 0);
    EXPECT_EQ(std::string(name->bytes), "Orvo Window Microphone");
}

}  // namespace
}  // namespace orvo::test
