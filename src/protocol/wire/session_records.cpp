/*
 * Fills the hello and welcome records and answers which features they list. Features are stored as
 * texts rather than enum values, so a record can also carry names that match no Feature.
 * supports() compares texts and passes over such names.
 */
#include "protocol/wire/session_records.h"

#include <algorithm>
#include <fmt/format.h>

namespace orvo {

namespace {

// Order and duplicates are kept.
std::vector<std::string> featureNames(const std::vector<OrvoWire::Feature>& features) {
    std::vector<std::string> names;
    names.reserve(features.size());
    for (OrvoWire::Feature f : features) names.emplace_back(OrvoWire::rawValue(f));
    return names;
}

// An absent list gives false, the same as an empty one.
bool lists(const std::optional<std::vector<std::string>>& names, OrvoWire::Feature feature) {
    return names && std::find(names->begin(), names->end(), OrvoWire::rawValue(feature)) != names->end();
}

}  // namespace

std::string describe(const HostPermissions& p) {
    return fmt::format("HostPermissions(screenRecording: {}, accessibility: {})", p.screenRecording, p.accessibility);
}

// In features(featureNames(features)) the inner name is the parameter, not the member being
// initialised.
Hello::Hello(std::int64_t protocolVersion, std::string deviceName, std::string deviceModel, Viewport viewport,
             Quality quality, AudioSettings audio, const std::vector<OrvoWire::Feature>& features)
    : protocolVersion(protocolVersion),
      deviceName(std::move(deviceName)),
      deviceModel(std::move(deviceModel)),
      viewport(viewport),
      quality(quality),
      audio(audio),
      features(featureNames(features)) {}

bool Hello::supports(OrvoWire::Feature feature) const { return lists(features, feature); }

// A nullopt for addresses is kept, so that field can be absent, while features is set here even
// from an empty list.
Welcome::Welcome(std::string hostName, std::int64_t protocolVersion, HostPermissions permissions,
                 std::vector<DisplayInfo> displays, std::optional<std::vector<std::string>> addresses,
                 const std::vector<OrvoWire::Feature>& features)
    : hostName(std::move(hostName)),
      protocolVersion(protocolVersion),
      permissions(permissions),
      displays(std::move(displays)),
      addresses(std::move(addresses)),
      features(featureNames(features)) {}

bool Welcome::supports(OrvoWire::Feature feature) const { return lists(features, feature); }

}  // namespace orvo
