#pragma once

namespace qel::platform {

// The names this build compares with the "os" and "arch" fields of a Java runtime row.
extern const char* const kOSName;
extern const char* const kArchName;

} // namespace qel::platform
