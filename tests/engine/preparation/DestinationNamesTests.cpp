// The names a destination's filesystem cannot hold, by its mount type, and what a job cannot put
// there. Real mounts of such filesystems are in the job driver's tests.
#include "Tallyport/engine/preparation/DestinationNames.h"

#include "platform/Volumes.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tallyport;

namespace {

// The first size FAT cannot hold, as it keeps file sizes in 32 bits. The LL makes the product
// 64-bit; in int it would overflow.
constexpr std::int64_t fourGiB = 4LL * 1024 * 1024 * 1024;

// The size defaults to 1, so only files given a size on purpose can be too large.
FileEntry file(std::string relPath, std::int64_t size = 1) { return FileEntry{"/card/" + relPath, relPath, size, 0}; }

}  // namespace

// One table of names is judged under every mount type: the Windows family must give the fault in
// the second column, the others none at all. Length and size limits are checked apart, at the end.
TEST(DestinationNames, EachFilesystemRefusesItsOwnNames) {
    using F = NameFault;
    // An empty optional is the answer for a name without fault.
    const std::optional<F> ok;
    struct Case {
        const char* name;
        std::optional<F> windows;  // vfat, exfat, ntfs and their FUSE drivers
    } names[] = {
        {"A001C002.MOV", ok},
        {"Ședință 名前 ü.wav", ok},
        {".hidden", ok},
        {"a.b.c", ok},
        {" leading space", ok},
        {"DEL\x7f", ok},
        {"take:1.mov", F::forbiddenCharacter},
        {"why?.mov", F::forbiddenCharacter},
        {"star*.mov", F::forbiddenCharacter},
        {"<a>.mov", F::forbiddenCharacter},
        {"a|b", F::forbiddenCharacter},
        {"say \"hi\"", F::forbiddenCharacter},
        {"back\\slash", F::forbiddenCharacter},
        {"tab\there", F::forbiddenCharacter},
        {"line\nfeed", F::forbiddenCharacter},
        {"\x01start", F::forbiddenCharacter},
        {"ends.", F::endsInDotOrSpace},
        {"ends ", F::endsInDotOrSpace},
        {"odd:ends.", F::forbiddenCharacter},
        {"bad\xff.mov", F::notUtf8},
        {"latin1 caf\xe9.mov", F::notUtf8},
        {"cut \xe5\x90", F::notUtf8},
        {"ctl\x01 and \xff", F::forbiddenCharacter},
    };
    // A bare fuseblk counts as a Windows filesystem, while plain fuse and fuse.sshfs in the next
    // list do not.
    for (const char* type : {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "fuse.exfat", "fuse.ntfs-3g",
                             "fuse.fusefat", "fuseblk.ntfs-3g"}) {
        const NameLimits limits = NameLimits::forFilesystem(type);
        EXPECT_TRUE(limits.windowsNames) << type;
        // A name with two faults reports one: "odd:ends." also ends in a dot and "ctl\x01 and
        // \xff" is also not UTF-8, yet both give forbiddenCharacter. Control characters below a
        // space are forbidden, but DEL is not.
        for (const auto& c : names) EXPECT_EQ(nameFault(c.name, limits), c.windows) << type << " " << c.name;
    }
    // Filesystems of this system hold every name but "/" and NUL, which no listed name has.
    for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "nfs4", "fuse", "fuse.sshfs", "overlay", ""}) {
        const NameLimits limits = NameLimits::forFilesystem(type);
        EXPECT_FALSE(limits.limitsAnything()) << type;
        // Even the names that are not UTF-8 pass here, since these filesystems take names as plain
        // bytes.
        for (const auto& c : names) EXPECT_EQ(nameFault(c.name, limits), ok) << type << " " << c.name;
    }
    // A name longer than the filesystem's longest one (statvfs's f_namemax, in bytes), wherever it is.
    for (const char* type : {"ext4", "vfat", ""}) {
        // The second argument is the longest name in bytes. Left out, as in the loops above, there
        // is no length limit, which is why ext4 limited nothing there.
        const NameLimits limits = NameLimits::forFilesystem(type, 20);
        EXPECT_TRUE(limits.limitsAnything()) << type;
        EXPECT_EQ(nameFault(std::string(20, 'a'), limits), ok) << type;
        EXPECT_EQ(nameFault(std::string(21, 'a'), limits), F::nameTooLong) << type;
        // Eleven characters but 25 bytes: seven of three bytes each, plus four for ".mov".
        // Counting characters would let it through a limit of 20.
        EXPECT_EQ(nameFault("\u540d\u524d\u540d\u524d\u540d\u524d\u540d.mov", limits), F::nameTooLong) << type;
    }
    // Only FAT stops at 4 GiB.
    for (const auto& [type, largest] : std::vector<std::pair<const char*, std::optional<std::int64_t>>>{
             {"vfat", fourGiB - 1}, {"msdos", fourGiB - 1}, {"fuse.fusefat", fourGiB - 1}, {"exfat", std::nullopt},
             {"ntfs3", std::nullopt}, {"fuseblk", std::nullopt}, {"ext4", std::nullopt}}) {
        // largestFile is the last size that still fits, so FAT gives 4 GiB less one byte.
        EXPECT_EQ(NameLimits::forFilesystem(type).largestFile, largest) << type;
    }
}

TEST(DestinationNames, AJobListsTheFolderOnceThenEachFileAndWhatIsTooLarge) {
    const std::vector<FileEntry> files = {
        file("DCIM/100/A.MOV"),
        file("Take: one/a.mov"),  // the folder is named, once, for all its files
        file("Take: one/sub/b.mov"),
        file("DCIM/100/B.MOV."),
        file("DCIM/big.MXF", fourGiB),
        file("DCIM/edge.MXF", fourGiB - 1),
        file("DCIM/Bad?/huge.MXF", fourGiB),  // its folder is what is at fault
        file("ends./x"),
        file("ends./y"),
    };
    // Faults come in the order the files are listed, a folder standing where its first file does
    // and ending in a slash. edge.MXF is exactly the largest size that fits, so it is absent, and
    // huge.MXF is covered by its folder without a second entry for its size.
    const std::vector<UnholdableName> onFat = {
        {"Take: one/", NameFault::forbiddenCharacter}, {"DCIM/100/B.MOV.", NameFault::endsInDotOrSpace},
        {"DCIM/big.MXF", NameFault::fileTooLarge},     {"DCIM/Bad?/", NameFault::forbiddenCharacter},
        {"ends./", NameFault::endsInDotOrSpace},
    };
    EXPECT_EQ(unholdableNames(files, "Zi 1", NameLimits::forFilesystem("vfat")), onFat);

    std::vector<UnholdableName> onExfat = onFat;
    // exFAT refuses the same names but has no size limit here, so only big.MXF drops out;
    // DCIM/Bad?/ stays because its fault is in the name.
    std::erase(onExfat, UnholdableName{"DCIM/big.MXF", NameFault::fileTooLarge});
    EXPECT_EQ(unholdableNames(files, "Zi 1", NameLimits::forFilesystem("exfat")), onExfat);
    EXPECT_TRUE(unholdableNames(files, "Zi 1", NameLimits::forFilesystem("ext4")).empty());

    // The job folder's own name comes first.
    const auto named = unholdableNames({file("a.mov")}, "Proiect: Noapte", NameLimits::forFilesystem("ntfs3"));
    EXPECT_EQ(named, (std::vector<UnholdableName>{{"Proiect: Noapte/", NameFault::forbiddenCharacter}}));

    const DestinationNameRefusal refusal{"/media/x/CARD", "vfat", onFat};
    // Five names, two of them written out, leave a count of three; with room for ten, nothing is
    // left over.
    EXPECT_EQ(listedNames(refusal, 2), std::make_pair(std::string("Take: one/, DCIM/100/B.MOV."), std::size_t{3}));
    EXPECT_EQ(listedNames(refusal, 10).second, 0u);
}

TEST(DestinationNames, EachDestinationIsJudgedByItsOwnMount) {
    testsupport::TempDir dir;
    testsupport::FakeSystem system(dir.path());
    // CARD is FAT, RAID is ext4 and SHUTTLE is fuseblk, so the same two files must be judged
    // differently on each.
    system.setMountInfo("20 1 8:1 / /media/crew/CARD rw,relatime - vfat /dev/sdb1 rw\n"
                        "21 1 8:17 / /media/crew/RAID rw,relatime - ext4 /dev/sdc1 rw\n"
                        "22 1 8:33 / /media/crew/SHUTTLE rw,relatime - fuseblk /dev/sdd1 rw\n");
    const platform::Volumes volumes(system.roots());
    const std::vector<FileEntry> files = {file("A:1.MOV"), file("big.MXF", fourGiB)};

    const auto refusals = unholdableNamesByDestination(
        {"/media/crew/RAID/day", "/media/crew/CARD", "/media/crew/SHUTTLE/x"}, files, "Zi 1", volumes);
    // RAID holds both files and gets no entry. The others keep the order in which the destinations
    // were given, and a folder below a mount point is judged by that mount.
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].destination, "/media/crew/CARD");
    EXPECT_EQ(refusals[0].filesystem, "vfat");
    // Both the colon and the 4 GiB size are at fault on FAT; on fuseblk below, only the colon is.
    EXPECT_EQ(refusals[0].names.size(), 2u);
    EXPECT_EQ(refusals[1].destination, "/media/crew/SHUTTLE/x");
    EXPECT_EQ(refusals[1].filesystem, "fuseblk");
    EXPECT_EQ(refusals[1].names, (std::vector<UnholdableName>{{"A:1.MOV", NameFault::forbiddenCharacter}}));
}
