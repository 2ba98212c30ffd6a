/*
 * Defines the platform names, fixed to Linux on x64.
 */
#include "platform/PlatformNames.h"

namespace qel::platform {

const char* const kOSName = "linux";
const char* const kArchName = "x64";

} // namespace qel::platform
