#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

// What a source or destination is, as the windows draw and label it.
enum class DeviceKind { cfexpress, sdCard, memoryCard, ssd, hdd, usbStick, internalVolume, folder, externalDevice };

// The case name ("cfexpress", "sdCard" …); the text a kind is stored and exchanged as.
std::string_view rawValue(DeviceKind kind);
std::optional<DeviceKind> deviceKindFromRaw(std::string_view raw);
// Every kind, in the order above.
const std::vector<DeviceKind>& allDeviceKinds();
// "device." followed by the raw value: the key of the kind's label.
std::string labelKey(DeviceKind kind);

enum class MediumType { solidState, rotational, unknown };
std::string_view rawValue(MediumType medium);
std::optional<MediumType> mediumTypeFromRaw(std::string_view raw);

// The verdict of the classification rules, with the localisation keys of its reason ("why.…")
// and of the connection ("conn.…").
struct MediaClass {
    enum class Confidence { certain, likely, hint, fallback };

    DeviceKind kind = DeviceKind::externalDevice;
    Confidence confidence = Confidence::fallback;
    std::string reasonKey;
    std::optional<std::string> connectionKey;

    bool operator==(const MediaClass&) const = default;
};
std::string_view rawValue(MediaClass::Confidence confidence);

// What the system tells about the device behind a path. Absent values are unknown, which the
// rules treat as false.
struct MediaFacts {
    bool isVolumeRoot = true;
    // "USB", "Secure Digital", "Thunderbolt", "PCI-Express", "SATA", "FireWire",
    // "Virtual Interface" … compared exactly.
    std::optional<std::string> deviceProtocol = std::nullopt;
    std::optional<bool> isInternal = std::nullopt;
    std::optional<bool> isRemovableMedia = std::nullopt;
    std::optional<bool> isEjectable = std::nullopt;  // gathered for the windows; no rule reads it
    bool isNetwork = false;
    MediumType medium = MediumType::unknown;
    std::optional<std::int64_t> totalBytes = std::nullopt;
    std::optional<std::string> deviceModel = std::nullopt;
    bool cameraCardStructure = false;
    std::string volumeName;

    bool operator==(const MediaFacts&) const = default;
};

// The classification rules: pure, stateless, callable from any thread.
class MediaClassifier {
public:
    MediaClassifier() = delete;

    // The largest capacity a camera card is believed to have (decimal bytes).
    static constexpr std::int64_t largestCardBytes = 4'000'000'000'000;

    // The first rule that matches decides; the connection key is the same in every verdict.
    static MediaClass classify(const MediaFacts& facts);
    static std::optional<std::string> connectionKey(const MediaFacts& facts);
};

}  // namespace tallyport
