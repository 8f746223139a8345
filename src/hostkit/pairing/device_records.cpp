/*
 * Turns the records of paired and blocked tablets into JSON objects and back, and derives their
 * fingerprints and hashes. Dates go through a wrapper type whose codec uses the store-date text,
 * so a record that has been written and read again has its dates cut to whole seconds.
 */
#include "hostkit/pairing/device_records.h"

#include <string_view>

#include "protocol/secure/identity.h"
#include "protocol/wire/record_support.h"

namespace orvo {

namespace {

// A store date as one JSON value.
struct FileDate {
    // A type of its own gives these dates their own codec, while Date stays a plain chrono alias.
    Date value;
};

Date::rep ticks(Date date) { return date.time_since_epoch().count(); }

}  // namespace

}  // namespace orvo

// Stands ahead of the record codecs because a specialisation must be declared before the first use
// that would instantiate it.
template <>
struct orvo::json::Codec<orvo::FileDate> {
    static Json write(const FileDate& date) { return Json(formatStoreDate(date.value)); }
    static FileDate read(const Value& value) {
        auto date = parseStoreDate(value.string());
        if (!date) throw JsonDecodeError(JsonDecodeError::Case::dataCorrupted, "Expected date string to be ISO8601-formatted.");
        return {*date};
    }
};

namespace orvo {

// Depends on the key alone, so a renamed tablet keeps its fingerprint.
std::string TrustedDevice::fingerprint() const { return Identity::fingerprint(publicKey); }

std::string BlockedDevice::fingerprint() const { return Identity::fingerprint(publicKey); }

Json json::Codec<TrustedDevice>::write(const TrustedDevice& d) {
    return ObjectWriter()
        .put("lastSeen", FileDate{d.lastSeen})
        .put("model", d.model)
        .put("name", d.name)
        .put("pairedAt", FileDate{d.pairedAt})
        .put("publicKey", d.publicKey)
        .take();
}

TrustedDevice json::Codec<TrustedDevice>::read(const Value& value) {
    Object o = value.object();
    // The braces fill the members in declaration order, not in the order the keys are written.
    // Name and model are both strings, so swapping them would still compile.
    return {o.get<Bytes>("publicKey"), o.get<std::string>("name"), o.get<std::string>("model"),
            o.get<FileDate>("pairedAt").value, o.get<FileDate>("lastSeen").value};
}

Json json::Codec<BlockedDevice>::write(const BlockedDevice& d) {
    return ObjectWriter()
        .put("blockedAt", FileDate{d.blockedAt})
        .put("model", d.model)
        .put("name", d.name)
        .put("publicKey", d.publicKey)
        .put("refusals", d.refusals)
        .take();
}

BlockedDevice json::Codec<BlockedDevice>::read(const Value& value) {
    Object o = value.object();
    return {o.get<Bytes>("publicKey"), o.get<std::string>("name"), o.get<std::string>("model"),
            o.get<FileDate>("blockedAt").value, o.get<std::int64_t>("refusals")};
}

}  // namespace orvo

// Covers the same fields as the defaulted ==, with dates at full microsecond precision, so equal
// records hash alike. A field hashed but not compared would break that.
size_t std::hash<orvo::TrustedDevice>::operator()(const orvo::TrustedDevice& d) const noexcept {
    return orvo::hashValues(d.publicKey, d.name, d.model, orvo::ticks(d.pairedAt), orvo::ticks(d.lastSeen));
}

size_t std::hash<orvo::BlockedDevice>::operator()(const orvo::BlockedDevice& d) const noexcept {
    return orvo::hashValues(d.publicKey, d.name, d.model, orvo::ticks(d.blockedAt), d.refusals);
}
