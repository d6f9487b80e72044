#pragma once

#include "Tallyport/mainwindow/content/ContentPart.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyport::mainwindow {

class StartFlow;

// The outcome a queue run is summed up by: a card that failed is never outweighed by others that
// were verified. Failure when every card failed, partial failure when some did, else cancelled
// when one was, else verified with warnings when one had them, else verified. A card without an
// outcome counts as failed. None for an empty list.
std::optional<TransferOutcome> queueOutcome(const std::vector<QueueCardOutcome>& cards);

// The card queue and the end of a job: cards queued and started one after the other, and what
// the window does when a job ends (the queue goes on or stops, the result shows, the folder opens).
class CardQueue : public ContentPart {
public:
    explicit CardQueue(ContentView& view);

    // "Queue", or "Queue (n)" with the number of cards waiting.
    std::string queueButtonTitle() const;
    // The outcome of the queue run just ended, or stopped with cards left, when it counts two
    // cards or more (a card that did not start among them).
    std::optional<TransferOutcome> endedQueueOutcome() const;
    // The first source becomes a queued card; a queued card leaves the queue (a stopped run
    // whose last card leaves ends then, naming the cards it could not start).
    void addCurrentToQueue();
    void removeFromQueue(const std::string& id);
    // "Start queue" follows Start's rule: it is not offered while a start over the route would
    // not be (the reason, Start's own), with destinations that would hold up the queue's card.
    // None while it may be pressed, or while a job runs or a start is prepared.
    std::optional<std::string> queueBlockedReason();
    bool queueStartEnabled();
    // Starts the first queued card, or ends the queue run when none is left. A card inserted while
    // the result of the last run is still shown (the volume polling's automatic start) goes on
    // with that run: its outcomes stay, so a failed card is never left behind a later green one.
    // While the queue's rule holds the card back, it stays first in the queue and nothing starts
    // (a run under way stops there, the card counted as not started until it runs).
    void startNextInQueue();
    void continueQueueWithInsertedCards();
    // The run's card did not start (refused, its start step cancelled or not answered): it goes
    // back to the head of the queue, counted as not offloaded until it runs, and the run stops
    // there; the next start of the queue goes on with the same run.
    void queueCardNotStarted();
    // A plain start ends a stopped run first: its end names what it could not offload.
    void endStoppedRun();
    // The end of a job (isRunning true then false): the queue goes on or stops, the result shows,
    // the log opens after a cancel, the job folder is revealed when asked.
    void handleRunningChange(bool wasRunning, bool isRunning);
    // Opens the folder of the last job's first report in the file manager, through the window
    // (which asks the desktop off its thread and says so when the desktop does not open it).
    void openLastDestinationFolder();
    void setOpenFolder(std::function<void(const std::string& folder)> open) { openFolder_ = std::move(open); }

private:
    std::weak_ptr<CardQueue> weak_from_this() { return weakPart(this); }
    StartFlow& start() const;
    // Whether it took the first card (its start is under way).
    bool startNext(bool continueRun);
    // The run stops at `item`, first in the queue, which did not start. A copy: the state it is
    // taken from changes here.
    void stopAt(QueueItem item);
    void endRun();
    // What the window shows at the end of a job that no next card follows.
    void showJobEnd(bool cancelled);

    std::function<void(const std::string& folder)> openFolder_;
};

}  // namespace tallyport::mainwindow
