#pragma once
// The process's volume disks told as not answering after a few seconds of silence, not the job's
// minutes, for as long as it lives: a drive a test holds is held for good, and the test need not
// wait the real bound to see the window tell it.
#include "Tallyport/disk/VolumeDisks.h"

namespace guitest {

class ShortSilenceBound {
public:
    ShortSilenceBound() { tallyport::VolumeDisks::shared().setSilenceBound(tallyport::diskNotAnsweringAfter); }
    ~ShortSilenceBound() { tallyport::VolumeDisks::shared().setSilenceBound(tallyport::diskSilenceBound); }
    ShortSilenceBound(const ShortSilenceBound&) = delete;
    ShortSilenceBound& operator=(const ShortSilenceBound&) = delete;
};

}  // namespace guitest
