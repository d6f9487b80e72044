#pragma once

#include "Tallyport/engine/job/OffloadRunner.h"

#include <QObject>

#include <memory>

namespace tallyport::ui {

// One runner's changes as a Qt signal: however many changes a job makes between two passes of the
// event loop, `changed` is emitted once, on the next pass. GUI thread only (the runner's
// observers run on the main thread, which is the GUI thread here).
class RunnerModel : public QObject {
    Q_OBJECT

public:
    explicit RunnerModel(std::shared_ptr<OffloadRunner> runner, QObject* parent = nullptr);
    ~RunnerModel() override;

    OffloadRunner& runner() const { return *runner_; }
    const RunnerState& state() const { return runner_->state(); }

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<OffloadRunner> runner_;
    OffloadRunner::ObserverId observer_;
    bool pending_ = false;
};

}  // namespace tallyport::ui
