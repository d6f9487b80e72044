#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallyport {

// A camera card recognised by the folders at its root.
struct CameraCardInfo {
    std::string cardType;  // the camera family: "Canon", "Sony XAVC", "Card foto/video (DCIM)" …
    std::optional<int> clipCount;
    // Already in the interface language of the moment of detection: empty, zero-byte, large.
    std::vector<std::string> warnings;

    bool operator==(const CameraCardInfo&) const = default;

    // The card type, then " — " and the clip count's text when the count is known.
    std::string summary() const;
};

// Stateless; every operation may run on several threads at once. They read the card, so none
// of them belongs on the main thread.
class CameraCardDetector {
public:
    CameraCardDetector() = delete;

    // The walk stops after examining this many entries, so a huge card cannot hold it for long.
    static constexpr int maxExaminedEntries = 60'000;
    // The zero-byte warning names at most this many clips.
    static constexpr int maxZeroByteNames = 5;

    // The extensions (lower-case) of the files that count as clips.
    static const std::set<std::string, std::less<>>& clipExtensions();

    // The card at `root` (links followed): its type from the folders at the top, then a walk
    // that counts the clips and collects the warnings. Nothing when the root is not a folder or
    // shows no camera's layout. Unreadable folders count as empty.
    static std::optional<CameraCardInfo> detect(const std::string& root);

    // Only the type, from at most two folder listings and without the walk: present exactly
    // when detect() gives a card.
    static std::optional<std::string> cardType(const std::string& root);

    // The nearest of the parent, grandparent and great-grandparent of `path` that is a card's
    // root, so that a folder picked inside a card can be pointed out. Never looks at "/" itself.
    static std::optional<std::string> parentLooksLikeCard(const std::string& path);
};

}  // namespace tallyport
