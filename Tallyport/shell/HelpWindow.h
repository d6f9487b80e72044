#pragma once

#include <QScrollArea>

#include <string>
#include <utility>
#include <vector>

namespace tallyport::shell {

// The help window: the seven steps of the workflow, in the interface language of the moment it
// is built. It deletes itself when closed.
class HelpWindow : public QScrollArea {
public:
    // ("help.step<N>.title", "help.step<N>.body") looked up now, N from 1 to 7.
    static std::vector<std::pair<std::string, std::string>> steps();

    explicit HelpWindow(QWidget* parent = nullptr);
};

}  // namespace tallyport::shell
