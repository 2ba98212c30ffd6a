#pragma once

#include <functional>

namespace qel::test {

// Runs the body in a forked copy of the test process and answers its exit code, or -1 when the
// child did not exit normally. Suits checks that change process-wide state for good (user id,
// resource limits). The child leaves through _exit, so no test framework state runs twice; the
// body reports through its answer, not through test assertions.
int runInChild(const std::function<int()>& body);

} // namespace qel::test
