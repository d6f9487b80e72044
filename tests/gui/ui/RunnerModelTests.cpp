// A runner's changes reach the window as one Qt signal per pass of the event loop, and none once
// the model is gone.
#include "tests/gui/support/GuiTestSupport.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/ui/RunnerModel.h"

#include <gtest/gtest.h>

namespace {

using namespace tallyport;

TEST(RunnerModel, ManyChangesInOnePassAreOneSignalOnTheNextPass) {
    auto runner = OffloadRunner::create();
    ui::RunnerModel model(runner);
    int signals = 0;
    QObject::connect(&model, &ui::RunnerModel::changed, [&] { ++signals; });
    runner->logActivity("unu");
    runner->logActivity("doi");
    runner->markDestination("/media/x", false);
    EXPECT_EQ(signals, 0);  // not inside the runner's own change
    guitest::settle();
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(model.state().activityLines.size(), 2u);

    runner->logActivity("trei");
    guitest::settle();
    EXPECT_EQ(signals, 2);
}

TEST(RunnerModel, AModelGoneBeforeThePassSignalsNothingAndLeavesTheRunnerUntouched) {
    auto runner = OffloadRunner::create();
    int signals = 0;
    {
        ui::RunnerModel model(runner);
        QObject::connect(&model, &ui::RunnerModel::changed, [&] { ++signals; });
        runner->logActivity("unu");
    }
    runner->logActivity("doi");
    guitest::settle();
    EXPECT_EQ(signals, 0);
}

}  // namespace
