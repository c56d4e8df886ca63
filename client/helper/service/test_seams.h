// Seams through which the tests of the real helper hold one of its steps at a point they
// choose, signalled both ways through named pipes of the test tree. Only test builds
// (KN_HELPER_TEST_HOOKS) have them; in any other build they are empty.
#pragma once

#include <functional>
#include <string>

namespace kestrove::helper {

// The seam between an undo's decision and its turn (`SessionOptions::undoDecided`) in the test
// tree `root`. It holds only once a test has made the named pipes "<root>/seams/undo-held" and
// "<root>/seams/undo-release" and opened the first for reading: then the first undo to arrive
// removes "undo-held", writes "held" to it, and waits until the test has written to
// "undo-release" and closed it. Every other undo passes at once. Empty without a test root.
std::function<void()> undoSeam(const std::string& root);

}  // namespace kestrove::helper
