#pragma once

// The UTF-8 rules live in platform, which needs them too (markup escaping); the rest of the
// product names them here.
#include "platform/UTF8.h"

namespace tallyport {

using platform::appendUTF8;
using platform::decodeUTF8;
using platform::replacingInvalidUTF8;

}  // namespace tallyport
