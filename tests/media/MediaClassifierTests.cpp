// The classification rules on hand-made facts, the kinds' raw values, and the catalogue holding
// every key the rules can name.
#include "Tallyport/media/MediaClassifier.h"

#include "Tallyport/localisation/Catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

using namespace tallyport;

namespace {

using C = MediaClass::Confidence;
// Taken from the classifier so the two boundary rows follow the limit if it changes. The limit
// itself still counts as a card: cardLimit gives cfexpress, while cardLimit + 1 falls through to
// externalDevice.
constexpr std::int64_t cardLimit = MediaClassifier::largestCardBytes;

// A removable volume root with a camera layout, within card size, nothing else known.
MediaFacts cameraCard() {
    // Protocol, model and the internal flag stay unset, so a case built on this can add one of
    // them and see its effect alone. The name "Untitled" carries no hint, which keeps a name rule
    // from producing the verdict by accident, and 64 GB lies far below the card limit.
    MediaFacts facts;
    facts.isVolumeRoot = true;
    facts.isRemovableMedia = true;
    facts.cameraCardStructure = true;
    facts.totalBytes = 64'000'000'000;
    facts.volumeName = "Untitled";
    return facts;
}

// One row of the table: the facts going in and the four parts of the verdict coming out. An empty
// connection means that no connection key may be given, which is different from an unknown device
// kind.
struct ClassifierCase {
    const char* what;
    MediaFacts facts;
    DeviceKind kind;
    C confidence;
    const char* reason;
    std::optional<std::string> connection;
};

// Takes the facts by value, so the change lands on a copy and the shared base stays as it was for
// the rows after it. Returning that copy lets a row be written inside the table's initialiser.
template <typename F>
MediaFacts with(MediaFacts facts, F change) {
    change(facts);
    return facts;
}

// Many rows satisfy more than one rule, so what they pin is the order of the rules as well as
// their content. Removable USB media reported as rotational gives hdd, but the same media reported
// as solid state gives usbStick: the rotational rule must come before the stick rule, and the
// stick rule before the solid state one. Swapping any two of these changes a verdict here.
TEST(MediaClassifier, TheFirstMatchingRuleDecides) {
    // Everything but the name keeps its default. The rows count on isVolumeRoot defaulting to
    // true, since the folder row has to clear it and the untouched facts are expected to end as
    // externalDevice.
    const MediaFacts plain{.volumeName = "Untitled"};
    // Model names are searched for parts of words. "Portable SSD T7" contains "SD", so with a
    // camera layout it becomes sdCard, and a model naming both CFexpress and SD settles neither
    // and stays memoryCard. Protocols are matched exactly instead: "usb" gives no connection where
    // "USB" gives conn.usb. A camera layout counts for nothing unless the media is known to be
    // removable and the capacity is known; leaving either unset leads to the fallback.
    const ClassifierCase cases[] = {
        {"a folder keeps the connection of its volume",
         with(plain, [](auto& f) { f.isVolumeRoot = false; f.deviceProtocol = "USB"; }),
         DeviceKind::folder, C::certain, "why.folder", "conn.usb"},
        {"internal over Thunderbolt",
         with(plain, [](auto& f) { f.isInternal = true; f.deviceProtocol = "Thunderbolt"; }),
         DeviceKind::internalVolume, C::certain, "why.internal", "conn.internal"},
        {"external Thunderbolt", with(plain, [](auto& f) { f.isInternal = false; f.deviceProtocol = "Thunderbolt"; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", "conn.thunderbolt"},
        {"external PCI-Express, solid state",
         with(plain, [](auto& f) { f.deviceProtocol = "PCI-Express"; f.medium = MediumType::solidState; }),
         DeviceKind::ssd, C::likely, "why.solidState", "conn.thunderbolt"},
        {"no protocol, internal unknown", plain, DeviceKind::externalDevice, C::fallback, "why.unknown", std::nullopt},
        {"no protocol, internal", with(plain, [](auto& f) { f.isInternal = true; }), DeviceKind::internalVolume,
         C::certain, "why.internal", "conn.internal"},
        {"the machine's fabric", with(plain, [](auto& f) { f.deviceProtocol = "Apple Fabric"; }),
         DeviceKind::internalVolume, C::certain, "why.internal", "conn.internal"},
        {"network over USB", with(plain, [](auto& f) { f.isNetwork = true; f.deviceProtocol = "USB"; }),
         DeviceKind::externalDevice, C::certain, "why.network", "conn.network"},
        {"disk image", with(cameraCard(), [](auto& f) { f.deviceProtocol = "Virtual Interface"; }),
         DeviceKind::externalDevice, C::certain, "why.virtual", "conn.virtual"},
        {"camera card in the SD slot", with(cameraCard(), [](auto& f) { f.deviceProtocol = "Secure Digital"; }),
         DeviceKind::sdCard, C::certain, "why.sdReader", "conn.sdReader"},
        {"CFexpress reader at exactly the card limit",
         with(cameraCard(), [](auto& f) { f.deviceProtocol = "USB"; f.totalBytes = cardLimit; f.deviceModel = "Kivo cfEXPRESS Reader"; }),
         DeviceKind::cfexpress, C::likely, "why.cameraCardModelCF", "conn.usb"},
        {"CFexpress reader one byte above the card limit",
         with(cameraCard(), [](auto& f) { f.deviceProtocol = "USB"; f.totalBytes = cardLimit + 1; f.deviceModel = "CFexpress"; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", "conn.usb"},
        {"camera card without a capacity", with(cameraCard(), [](auto& f) { f.totalBytes.reset(); }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", std::nullopt},
        {"a reader naming both", with(cameraCard(), [](auto& f) { f.deviceModel = "CFexpress + SD Reader"; }),
         DeviceKind::memoryCard, C::likely, "why.cameraCard", std::nullopt},
        {"a reader naming neither", with(cameraCard(), [](auto& f) { f.deviceModel = "Generic Reader"; }),
         DeviceKind::memoryCard, C::likely, "why.cameraCard", std::nullopt},
        {"no model at all", cameraCard(), DeviceKind::memoryCard, C::likely, "why.cameraCard", std::nullopt},
        {"SD inside SSD", with(cameraCard(), [](auto& f) { f.deviceModel = "Portable SSD T7"; }),
         DeviceKind::sdCard, C::likely, "why.cameraCardModelSD", std::nullopt},
        {"camera layout, removable unknown, on USB",
         with(cameraCard(), [](auto& f) { f.isRemovableMedia.reset(); f.deviceProtocol = "USB"; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", "conn.usb"},
        {"protocol in lower case is not USB",
         with(plain, [](auto& f) { f.deviceProtocol = "usb"; f.isRemovableMedia = true; f.totalBytes = 1; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", std::nullopt},
        {"unknown protocol of an internal disk", with(plain, [](auto& f) { f.deviceProtocol = "usb"; f.isInternal = true; }),
         DeviceKind::internalVolume, C::certain, "why.internal", "conn.internal"},
        {"USB stick reporting solid state",
         with(plain, [](auto& f) { f.deviceProtocol = "USB"; f.isRemovableMedia = true; f.totalBytes = 1; f.medium = MediumType::solidState; }),
         DeviceKind::usbStick, C::likely, "why.usbRemovable", "conn.usb"},
        {"removable USB, rotational",
         with(plain, [](auto& f) { f.deviceProtocol = "USB"; f.isRemovableMedia = true; f.totalBytes = 1; f.medium = MediumType::rotational; }),
         DeviceKind::hdd, C::likely, "why.rotational", "conn.usb"},
        {"SATA, rotational", with(plain, [](auto& f) { f.deviceProtocol = "SATA"; f.medium = MediumType::rotational; }),
         DeviceKind::hdd, C::likely, "why.rotational", "conn.sata"},
        {"Serial ATA spelled out", with(plain, [](auto& f) { f.deviceProtocol = "Serial ATA"; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", "conn.sata"},
        {"RAID before SSD in the name", with(plain, [](auto& f) { f.volumeName = "ssd-raid"; }), DeviceKind::hdd,
         C::hint, "why.nameHintHDD", std::nullopt},
        {"SSD in the name", with(plain, [](auto& f) { f.volumeName = "Shuttle Ssd"; }), DeviceKind::ssd, C::hint,
         "why.nameHintSSD", std::nullopt},
        {"EOS_DIGITAL, removable", with(plain, [](auto& f) { f.volumeName = "EOS_DIGITAL"; f.isRemovableMedia = true; }),
         DeviceKind::memoryCard, C::hint, "why.nameHintCard", std::nullopt},
        {"EOS_DIGITAL, fixed", with(plain, [](auto& f) { f.volumeName = "EOS_DIGITAL"; f.isRemovableMedia = false; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", std::nullopt},
        {"A00 in a removable name", with(plain, [](auto& f) { f.volumeName = "a001"; f.isRemovableMedia = true; }),
         DeviceKind::memoryCard, C::hint, "why.nameHintCard", std::nullopt},
        {"FireWire names no connection", with(plain, [](auto& f) { f.deviceProtocol = "FireWire"; }),
         DeviceKind::externalDevice, C::fallback, "why.unknown", std::nullopt},
    };
    // The checks below are EXPECTs, so a wrong row is reported and the remaining rows still run.
    // That shows at once how far a change in the rule order reaches.
    for (const auto& c : cases) {
        const MediaClass verdict = MediaClassifier::classify(c.facts);
        // The whole verdict is compared, so a right kind reached through the wrong rule still
        // fails on its reason or confidence. The message spells out the parts because the row's
        // text alone would not tell which one differs.
        EXPECT_EQ(verdict, (MediaClass{c.kind, c.confidence, c.reason, c.connection}))
            << c.what << ": got " << rawValue(verdict.kind) << " / " << rawValue(verdict.confidence) << " / "
            << verdict.reasonKey << " / " << verdict.connectionKey.value_or("(none)");
        // The connection is also asked for on its own and has to agree with the one inside the
        // verdict, whichever rule decided. A folder on a USB volume is settled by the folder rule
        // and still reports conn.usb.
        EXPECT_EQ(MediaClassifier::connectionKey(c.facts), c.connection) << c.what;
    }
}

// "Raid-Ärchiv" shows that a letter outside ASCII elsewhere in the name does not stop the match,
// while one inside the word does. In "RAİD" the combining dot ends up between "i" and "d", so the
// lowered text no longer contains "raid" in one piece.
TEST(MediaClassifier, NameHintsFoldCaseButNotDiacritics) {
    struct NameCase {
        const char* name;
        DeviceKind kind;
    } cases[] = {
        {"Raid-Ärchiv", DeviceKind::hdd},
        {"RÄID", DeviceKind::externalDevice},       // no diacritic folding
        {"RAİD", DeviceKind::externalDevice},       // "İ" lowers to "i" and a combining dot
        {"ＳＳＤ", DeviceKind::externalDevice},     // full-width letters are other letters
        {"ssd", DeviceKind::ssd},
    };
    for (const auto& c : cases) {
        // With nothing but a name in the facts, a name hint is the one thing that can move the
        // verdict away from the fallback. An externalDevice result therefore means that no hint
        // matched.
        const MediaFacts facts{.volumeName = c.name};
        EXPECT_EQ(MediaClassifier::classify(facts).kind, c.kind) << c.name;
    }
}

TEST(DeviceKinds, RawValuesRoundTripAndUnknownTextGivesNone) {
    // Written out by hand so that renaming a kind, or changing the order in which allDeviceKinds
    // lists them, fails here. Deriving this list from the code would let such a change pass
    // unnoticed.
    const std::vector<std::string> expected = {"cfexpress", "sdCard", "memoryCard", "ssd", "hdd",
                                               "usbStick", "internalVolume", "folder", "externalDevice"};
    std::vector<std::string> raws;
    for (DeviceKind kind : allDeviceKinds()) {
        raws.emplace_back(rawValue(kind));
        // Reading a raw value back must give the same kind, which also rules out two kinds sharing
        // one text.
        EXPECT_EQ(deviceKindFromRaw(rawValue(kind)), kind);
        EXPECT_EQ(labelKey(kind), "device." + std::string(rawValue(kind)));
    }
    EXPECT_EQ(raws, expected);
    // Parsing is exact: no case folding ("SSD"), no trimming ("folder ") and no default kind for
    // empty text.
    for (const char* text : {"", "SSD", "cfExpress", "usb stick", "folder "}) EXPECT_FALSE(deviceKindFromRaw(text)) << text;

    // MediumType::unknown has a raw value of its own and round-trips like the others. Unrecognised
    // text such as "Solid State" gives no value at all, so callers can tell the two apart.
    for (MediumType medium : {MediumType::solidState, MediumType::rotational, MediumType::unknown})
        EXPECT_EQ(mediumTypeFromRaw(rawValue(medium)), medium);
    EXPECT_FALSE(mediumTypeFromRaw("Solid State"));
}

TEST(DeviceKinds, EveryKeyTheRulesNameIsInTheCatalogue) {
    // Holds only the keys whose three texts are all filled in. A row lacking one of them is left
    // out and then counts as missing, so one lookup covers both faults.
    std::set<std::string> keys;
    for (const auto& table : {mainCatalogue(), extraCatalogue(), routeCatalogue()})
        for (const auto& row : table)
            if (!row.texts[0].empty() && !row.texts[1].empty() && !row.texts[2].empty()) keys.emplace(row.key);

    // This list is kept by hand: a new reason or connection key in the rules is checked only once
    // it is added here. The card keys at the end do not appear in the verdicts tested above.
    std::vector<std::string> wanted = {
        "why.folder", "why.internal", "why.network", "why.virtual", "why.sdReader", "why.cameraCardModelCF",
        "why.cameraCardModelSD", "why.cameraCard", "why.usbRemovable", "why.solidState", "why.rotational",
        "why.nameHintHDD", "why.nameHintSSD", "why.nameHintCard", "why.unknown", "conn.network", "conn.internal",
        "conn.usb", "conn.thunderbolt", "conn.sdReader", "conn.sata", "conn.virtual", "card.clips",
        "card.warn.empty", "card.warn.zeroBytes", "card.warn.large"};
    // Label keys come from allDeviceKinds, so a new kind listed there is checked without touching
    // this test.
    for (DeviceKind kind : allDeviceKinds()) wanted.push_back(labelKey(kind));
    for (const auto& key : wanted) EXPECT_TRUE(keys.count(key)) << key << " is missing or lacks a language";
}

}  // namespace
