// What the job driver maps: FFmpeg's, cairo's and Pango's libraries only once a job needs them, and
// the desktop notifications' (libnotify, GIO, gdk-pixbuf) not at all (the loader's own record of
// the files it opens), and a PDF whose libraries cannot be loaded
// fails alone, with its reason, while the job delivers everything else.
#include "platform/Process.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace jobtest;

#ifdef TP_OFFLOAD_DRIVER

// This process's environment with `extra` set on top.
std::map<std::string, std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
}

platform::ProcessResult runDriverWith(std::vector<std::string> arguments,
                                      const std::map<std::string, std::string>& extra) {
    platform::ProcessOptions options;
    options.program = TP_OFFLOAD_DRIVER;
    options.arguments = std::move(arguments);
    options.environment = environmentWith(extra);
    options.timeout = std::chrono::minutes(2);
    return platform::Process::run(std::move(options));
}

// Whether the loader's record (LD_DEBUG=files) shows a library of that name loaded.
bool loaded(const std::string& record, const std::string& soname) {
    return record.find("file=" + soname + " ") != std::string::npos;
}

class DriverLoading : public ::testing::Test {
protected:
    void SetUp() override {
        card = root.path() / "card";
        dest = root.path() / "dest";
        fs::create_directories(dest);
        writeFile(card / "CLIP/A001.MOV", patternBytes(300'000, 1));
        writeFile(card / "CLIP/A001M01.XML", "<clip/>");
    }

    std::vector<std::string> job() const {
        return {"--source", card.string(), "--dest", dest.string(), "--folder-name", "Job", "--no-resume"};
    }

    TempDir root;
    fs::path card, dest;
};

TEST_F(DriverLoading, TheUsageMapsNoMediaOrDrawingLibraryAndAJobMapsThemForItsDocuments) {
    const auto usage = runDriverWith({"--help"}, {{"LD_DEBUG", "files"}});
    ASSERT_EQ(usage.exitStatus, 0) << usage.standardError;
    ASSERT_TRUE(loaded(usage.standardError, "libc.so.6")) << "the loader's record is there";
    for (const char* library :
         {"libavformat.so", "libavcodec.so", "libcairo.so.2", "libpango-1.0.so.0", "libpangocairo-1.0.so.0",
          "libfontconfig.so.1", "libharfbuzz.so.0", "libnotify.so.4", "libgdk_pixbuf-2.0.so.0", "libgio-2.0.so.0"}) {
        EXPECT_EQ(usage.standardError.find("file=" + std::string(library)), std::string::npos) << library;
    }

    // The job's PDF report draws with cairo and Pango, loaded then.
    const auto run = runDriverWith(job(), {{"LD_DEBUG", "files"}});
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
    EXPECT_TRUE(loaded(run.standardError, "libcairo.so.2"));
    EXPECT_TRUE(loaded(run.standardError, "libpangocairo-1.0.so.0"));
    bool pdf = false;
    for (const auto& entry : fs::directory_iterator(dest / "Job")) pdf = pdf || entry.path().extension() == ".pdf";
    EXPECT_TRUE(pdf);
}

// A cairo that cannot be loaded (a file of that name that is no library, found first): the PDF is
// not written and the reason names the library, while the copies, the CSV, the MHL and the HTML
// report are delivered as ever and the job succeeds with that warning.
TEST_F(DriverLoading, APdfWhoseLibrariesCannotBeLoadedFailsAloneWithItsReason) {
    const fs::path broken = root.path() / "broken-libraries";
    writeFile(broken / "libcairo.so.2", "not a library\n");
    const auto run = runDriverWith(job(), {{"LD_LIBRARY_PATH", broken.string()}});
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
    const std::string output = run.standardOutput + run.standardError;
    EXPECT_NE(output.find("Nu s-a putut genera raportul PDF la " + dest.string() + ": Raportul PDF nu poate fi desenat: bibliotecile cairo și "
                          "Pango nu pot fi încărcate ("),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("libcairo.so.2"), std::string::npos) << output;

    std::map<std::string, int> kinds;
    for (const auto& entry : fs::directory_iterator(dest / "Job")) ++kinds[entry.path().extension().string()];
    EXPECT_EQ(kinds[".pdf"], 0);
    EXPECT_EQ(kinds[".html"], 1);
    EXPECT_EQ(kinds[".csv"], 1);
    EXPECT_EQ(readFile(dest / "Job/CLIP/A001.MOV"), readFile(card / "CLIP/A001.MOV"));
    EXPECT_EQ(readFile(dest / "Job/CLIP/A001M01.XML"), "<clip/>");
}

#endif  // TP_OFFLOAD_DRIVER

}  // namespace
