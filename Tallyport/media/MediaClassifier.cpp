/*
 * Judges what kind of device a path lies on from facts already gathered, without touching the
 * disk. classify runs down a fixed ladder where the first match wins: certain facts first, then
 * likely readings of size and medium, then hints in the volume's name, then a fallback. Each
 * verdict carries a reason key and the connection key, which connectionKey works out separately.
 * The other functions turn the enums into raw names and back.
 */
#include "Tallyport/media/MediaClassifier.h"

#include "Tallyport/core/UTF8.h"

#include <array>
#include <initializer_list>

namespace tallyport {

namespace {

struct KindName {
    DeviceKind kind;
    std::string_view raw;
};

// One table serves both directions, the list of kinds and the label keys. A kind without an entry
// would be written as "externalDevice" and read back as that, and its order is the one
// allDeviceKinds gives.
constexpr std::array<KindName, 9> kindNames{{
    {DeviceKind::cfexpress, "cfexpress"},
    {DeviceKind::sdCard, "sdCard"},
    {DeviceKind::memoryCard, "memoryCard"},
    {DeviceKind::ssd, "ssd"},
    {DeviceKind::hdd, "hdd"},
    {DeviceKind::usbStick, "usbStick"},
    {DeviceKind::internalVolume, "internalVolume"},
    {DeviceKind::folder, "folder"},
    {DeviceKind::externalDevice, "externalDevice"},
}};

// An unknown protocol matches nothing; a known one must match to the letter, case included.
bool protocolIs(const MediaFacts& facts, std::string_view protocol) {
    return facts.deviceProtocol && *facts.deviceProtocol == protocol;
}

// An unreported fact counts as false here and in removable.
bool internal(const MediaFacts& facts) { return facts.isInternal.value_or(false); }
bool removable(const MediaFacts& facts) { return facts.isRemovableMedia.value_or(false); }

// An unknown size does not pass, so the rungs that need a card's size are skipped for it.
bool withinCardSize(const MediaFacts& facts) {
    return facts.totalBytes && *facts.totalBytes <= MediaClassifier::largestCardBytes;
}

// Case-blind, without locale rules or diacritic folding.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return unicode::lowercased(text).find(unicode::lowercased(part)) != std::string::npos;
}

bool modelContains(const MediaFacts& facts, std::string_view part) {
    return containsIgnoringCase(facts.deviceModel.value_or(""), part);
}

bool nameContainsAny(const MediaFacts& facts, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts)
        if (containsIgnoringCase(facts.volumeName, part)) return true;
    return false;
}

}  // namespace

std::string_view rawValue(DeviceKind kind) {
    for (const auto& entry : kindNames)
        if (entry.kind == kind) return entry.raw;
    return "externalDevice";
}

std::optional<DeviceKind> deviceKindFromRaw(std::string_view raw) {
    for (const auto& entry : kindNames)
        if (entry.raw == raw) return entry.kind;
    return std::nullopt;
}

const std::vector<DeviceKind>& allDeviceKinds() {
    static const std::vector<DeviceKind> kinds = [] {
        std::vector<DeviceKind> all;
        for (const auto& entry : kindNames) all.push_back(entry.kind);
        return all;
    }();
    return kinds;
}

// For example sdCard gives "device.sdCard", so changing a raw name changes the key its label is
// looked up by.
std::string labelKey(DeviceKind kind) { return "device." + std::string(rawValue(kind)); }

std::string_view rawValue(MediumType medium) {
    switch (medium) {
        case MediumType::solidState: return "solidState";
        case MediumType::rotational: return "rotational";
        case MediumType::unknown: break;
    }
    return "unknown";
}

// Compares through rawValue, so the two directions cannot drift apart.
std::optional<MediumType> mediumTypeFromRaw(std::string_view raw) {
    for (MediumType medium : {MediumType::solidState, MediumType::rotational, MediumType::unknown})
        if (rawValue(medium) == raw) return medium;
    return std::nullopt;
}

std::string_view rawValue(MediaClass::Confidence confidence) {
    switch (confidence) {
        case MediaClass::Confidence::certain: return "certain";
        case MediaClass::Confidence::likely: return "likely";
        case MediaClass::Confidence::hint: return "hint";
        case MediaClass::Confidence::fallback: break;
    }
    return "fallback";
}

// Network is tested before any protocol. PCI-Express reads as internal or as Thunderbolt depending
// on the internal flag; an unlisted protocol on a device not known to be internal gives no key.
std::optional<std::string> MediaClassifier::connectionKey(const MediaFacts& facts) {
    if (facts.isNetwork) return "conn.network";
    if (!facts.deviceProtocol) return internal(facts) ? std::optional<std::string>("conn.internal") : std::nullopt;
    if (protocolIs(facts, "USB")) return "conn.usb";
    if (protocolIs(facts, "Thunderbolt") || protocolIs(facts, "PCI-Express"))
        return internal(facts) ? "conn.internal" : "conn.thunderbolt";
    if (protocolIs(facts, "Secure Digital")) return "conn.sdReader";
    if (protocolIs(facts, "Serial ATA") || protocolIs(facts, "SATA")) return "conn.sata";
    if (protocolIs(facts, "Apple Fabric")) return "conn.internal";
    if (protocolIs(facts, "Virtual Interface")) return "conn.virtual";
    return internal(facts) ? std::optional<std::string>("conn.internal") : std::nullopt;
}

MediaClass MediaClassifier::classify(const MediaFacts& facts) {
    using C = MediaClass::Confidence;
    const std::optional<std::string> connection = connectionKey(facts);
    auto verdict = [&connection](DeviceKind kind, C confidence, const char* reason) {
        return MediaClass{kind, confidence, reason, connection};
    };

    // Comes before every test of the device: a folder on an SD card is a folder, not a card.
    if (!facts.isVolumeRoot) return verdict(DeviceKind::folder, C::certain, "why.folder");
    if (internal(facts)) return verdict(DeviceKind::internalVolume, C::certain, "why.internal");
    if (protocolIs(facts, "Apple Fabric")) return verdict(DeviceKind::internalVolume, C::certain, "why.internal");
    if (facts.isNetwork) return verdict(DeviceKind::externalDevice, C::certain, "why.network");
    if (protocolIs(facts, "Virtual Interface")) return verdict(DeviceKind::externalDevice, C::certain, "why.virtual");
    if (protocolIs(facts, "Secure Digital")) return verdict(DeviceKind::sdCard, C::certain, "why.sdReader");

    // The folder layout alone is not enough, since a card copied to a large or fixed disk shows
    // the same one.
    if (facts.cameraCardStructure && withinCardSize(facts) && removable(facts)) {
        const bool cf = modelContains(facts, "CFexpress");
        const bool sd = modelContains(facts, "SD");
        if (cf && !sd) return verdict(DeviceKind::cfexpress, C::likely, "why.cameraCardModelCF");
        if (sd && !cf) return verdict(DeviceKind::sdCard, C::likely, "why.cameraCardModelSD");
        // Reached when the model matches both names or neither, so the kind of card stays open.
        return verdict(DeviceKind::memoryCard, C::likely, "why.cameraCard");
    }
    // An unknown medium still passes; only a rotational one is ruled out. A USB drive that does
    // not report removable media goes on to the tests of its medium.
    if (protocolIs(facts, "USB") && withinCardSize(facts) && removable(facts) &&
        facts.medium != MediumType::rotational)
        return verdict(DeviceKind::usbStick, C::likely, "why.usbRemovable");
    if (facts.medium == MediumType::solidState) return verdict(DeviceKind::ssd, C::likely, "why.solidState");
    if (facts.medium == MediumType::rotational) return verdict(DeviceKind::hdd, C::likely, "why.rotational");
    // Names count only once the medium is unknown. This test precedes the next, so "SSD RAID"
    // becomes hdd.
    if (nameContainsAny(facts, {"RAID", "HDD"})) return verdict(DeviceKind::hdd, C::hint, "why.nameHintHDD");
    if (nameContainsAny(facts, {"SSD"})) return verdict(DeviceKind::ssd, C::hint, "why.nameHintSSD");
    // Asks for removable media as well, because a plain disk may be named "Card backups".
    if (removable(facts) && nameContainsAny(facts, {"CARD", "SDCARD", "EOS_DIGITAL", "A00"}))
        return verdict(DeviceKind::memoryCard, C::hint, "why.nameHintCard");
    return verdict(DeviceKind::externalDevice, C::fallback, "why.unknown");
}

}  // namespace tallyport
